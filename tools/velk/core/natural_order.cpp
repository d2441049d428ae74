#include "core/natural_order.h"

#include <cstddef>

namespace velk::cli {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The run of digits at `at`, without its leading zeros; `at` moves past the run.
std::string_view TakeNumber(std::string_view s, std::size_t& at) {
    while (at < s.size() && s[at] == '0' && at + 1 < s.size() && IsDigit(s[at + 1])) ++at;
    const std::size_t start = at;
    while (at < s.size() && IsDigit(s[at])) ++at;
    return s.substr(start, at - start);
}

// <0, 0 or >0 as a is before, level with or after b; numbers of any length compare exactly.
int CompareNumbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

int CompareNatural(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            const int by_number = CompareNumbers(TakeNumber(a, i), TakeNumber(b, j));
            if (by_number != 0) return by_number;
            continue;
        }
        const auto ca = static_cast<unsigned char>(FoldCase(a[i]));
        const auto cb = static_cast<unsigned char>(FoldCase(b[j]));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
    const int natural = CompareNatural(a, b);
    if (natural != 0) return natural < 0;
    return a < b;
}

}  // namespace velk::cli
