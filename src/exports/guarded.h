// Every export is a C entry point: nothing the library throws may cross it.
#pragma once

namespace velk {

// f's result, or on_exception when f throws.
template <typename F, typename R>
R Guarded(F&& f, R on_exception) noexcept {
    try {
        return f();
    } catch (...) {
        return on_exception;
    }
}

}  // namespace velk
