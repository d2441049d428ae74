// Building tokens and moving blocks over a player's pipes, for the simulator's tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/player.h"
#include "wire/byte_order.h"

namespace velk::sim::testing {

inline std::array<std::uint8_t, 64> Token(std::uint8_t op, std::uint32_t address,
                                          std::uint32_t length, std::uint16_t chip = 0) {
    std::array<std::uint8_t, 64> t{};
    t[0] = op;
    t[1] = 1;
    StoreLe32(t, 2, address);
    StoreLe32(t, 6, length);
    StoreLe16(t, 11, chip);
    return t;
}

inline bool Send(Player& p, std::span<const std::uint8_t> token) {
    std::uint32_t count = 0;
    return p.BulkWrite(kCommandPipe, token, count);
}

// A recognisable page: its number and its byte index mixed.
inline std::vector<std::uint8_t> Pattern(std::size_t bytes, std::uint8_t seed) {
    std::vector<std::uint8_t> v(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 9));
    return v;
}

// Write setup and the block's pages in 512-byte transfers, each sent whatever became
// of the one before (as the library does); false when any failed.
inline bool WriteBlock(Player& p, std::uint16_t address, std::span<const std::uint8_t> data) {
    bool ok = Send(p, Token(opcode::kWriteSetup, address, static_cast<std::uint32_t>(data.size())));
    for (std::size_t at = 0; at < data.size(); at += kPageBytes) {
        std::uint32_t count = 0;
        ok = p.BulkWrite(kDataOutPipe,
                         data.subspan(at, std::min<std::size_t>(kPageBytes, data.size() - at)),
                         count) &&
             ok;
    }
    return ok;
}

// length bytes from page of chip in one read; empty when the read failed.
inline std::vector<std::uint8_t> ReadPages(Player& p, int chip, std::uint32_t page,
                                           std::uint32_t length) {
    if (!Send(p, Token(opcode::kRead, page, length, static_cast<std::uint16_t>(chip)))) return {};
    std::vector<std::uint8_t> out(length);
    std::uint32_t count = 0;
    if (!p.BulkRead(kDataInPipe, out, count)) return {};
    out.resize(count);
    return out;
}

inline std::array<std::uint8_t, 512> Reply(Player& p, std::uint8_t op) {
    std::array<std::uint8_t, 512> reply{};
    Send(p, Token(op, 0, 0));
    std::uint32_t count = 0;
    p.BulkRead(kDataInPipe, reply, count);
    return reply;
}

inline std::unique_ptr<Player> MakePlayer(std::vector<ChipId> chips = {{0xEC, 0x73}},
                                          std::vector<std::uint16_t> bad = {}) {
    PlayerConfig config;
    config.chips = std::move(chips);
    config.bad_blocks = std::move(bad);
    return Player::InMemory(config);
}

}  // namespace velk::sim::testing
