// Byte order: every multi-byte field of a token, a reply, a record on flash or an
// image header is read and written through these, never by laying a struct over
// bytes. Little-endian mostly; a chain's sector count and a chip descriptor's size
// are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk {

using Bytes = std::span<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

constexpr std::uint16_t LoadLe16(ConstBytes b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
constexpr std::uint32_t LoadLe32(ConstBytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
constexpr std::uint16_t LoadBe16(ConstBytes b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
constexpr std::uint32_t LoadBe24(ConstBytes b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 16) |
           (static_cast<std::uint32_t>(b[at + 1]) << 8) | static_cast<std::uint32_t>(b[at + 2]);
}

constexpr void StoreLe16(Bytes b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
constexpr void StoreLe32(Bytes b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    b[at + 2] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
    b[at + 3] = static_cast<std::uint8_t>((v >> 24) & 0xFF);
}
constexpr void StoreBe16(Bytes b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}
constexpr void StoreBe24(Bytes b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    b[at + 2] = static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace velk
