// The fuzz input that describes a player: its chips, its bad blocks and the bytes of
// the blocks that are not erased (block 0, the tables, some data blocks). The same
// encoding is written by the seed generator from real formatted players.
//
//   byte 0         chip count - 1 (low 2 bits)
//   per chip       maker code, device selector (mostly a small chip, see DeviceOf)
//   1 byte         bad block count (low 3 bits), then that many LE16 BlockAddress values
//   records        to the end: address LE16, length LE16, fill, then length bytes;
//                  the block holds those bytes, the rest of it filled by the fill rule
//                  (0: erased, 1: zeros, 2: the last 128 bytes again, as blank slots)
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/player.h"

namespace velk::fuzz {

struct BlockRecord {
    std::uint16_t address = 0;
    std::vector<std::uint8_t> bytes;  // the whole block, as it is to be programmed
};

struct PlayerInput {
    sim::PlayerConfig config;
    std::vector<BlockRecord> blocks;
};

// Whatever the bytes, a description (possibly of no chips, which InMemory refuses).
PlayerInput DecodePlayer(std::span<const std::uint8_t> data);

// A player built from the description: chips, bad blocks, blocks programmed. Null
// when the simulator refuses the chip set.
std::shared_ptr<sim::Player> BuildPlayer(const PlayerInput& input);

// The description of a player as it stands: every block that is not erased, cut
// short where the fill rules give back the rest.
std::vector<std::uint8_t> EncodePlayer(const sim::Player& player);

}  // namespace velk::fuzz
