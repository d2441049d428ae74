// Message boxes go to the handler the application registered, else to the host's
// default. The handler is process-wide, like the one media state.
#include "platform/default_message_box.h"
#include "platform/platform.h"

namespace velk::platform {

namespace {

struct Registration {
    MessageBoxHandler handler = nullptr;
    void* ctx = nullptr;
};

Registration& Registered() {
    static Registration registration;
    return registration;
}

}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler, void* ctx) {
    Registered() = Registration{handler, handler != nullptr ? ctx : nullptr};
}

int ShowMessageBox(const char* text, unsigned style) {
    const Registration& r = Registered();
    if (r.handler != nullptr) return r.handler(r.ctx, text, style);
    return DefaultMessageBox(text, style);
}

}  // namespace velk::platform
