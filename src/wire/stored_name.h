// A directory slot whose name begins with 0xE5 is a free slot, yet 0xE5 begins every
// UTF-8 character from U+5000 to U+5FFF. Such a name is stored with 0x05 as its first
// byte, the escape FAT uses for the same clash, and 0x05 reads back as 0xE5 wherever
// a name reaches the host. So a stored 0x05 always stands for 0xE5, and a host name
// that itself begins with 0x05 cannot be stored.
#pragma once

#include <string>
#include <string_view>

#include "wire/fdt_layout.h"

namespace velk {

inline constexpr char kFreeSlotMark = static_cast<char>(fdt::kSlotFree);
inline constexpr char kFreeSlotEscape = '\x05';

// The first byte a name has in its slot, for its first byte on the host.
constexpr char StoredFirstByte(char host) {
    return host == kFreeSlotMark ? kFreeSlotEscape : host;
}

// The first byte a name has on the host, for its first byte in a slot.
constexpr char HostFirstByte(char stored) {
    return stored == kFreeSlotEscape ? kFreeSlotMark : stored;
}

// A name read from a slot, as the host sees it.
inline std::string HostNameOf(std::string_view stored) {
    std::string name(stored);
    if (!name.empty()) name.front() = HostFirstByte(name.front());
    return name;
}

// A host name that would read back as another name: its first byte is the escape.
constexpr bool BeginsWithEscape(std::string_view host) {
    return !host.empty() && host.front() == kFreeSlotEscape;
}

}  // namespace velk
