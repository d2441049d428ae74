// The simulated player is written apart from the library: its firmware keeps its own
// geometry table, pipes and opcodes, and its tests build tokens by hand. Here the two
// sides are held to the wire layer, so that neither can drift from the other alone.
#include <gtest/gtest.h>

#include "wire/block_address.h"
#include "wire/geometry.h"
#include "wire/pipes.h"
#include "wire/token.h"
#include "wire_helpers.h"

namespace velk::sim {
namespace {

using namespace testing;

TEST(WireLayer, TheFirmwareGivesEveryDeviceCodeTheGeometryTheHostReadsItWith) {
    // Every code, the ones outside the table included: the host's fallback and the
    // firmware's must be the same chip, or the host would address blocks the player
    // lays out otherwise.
    for (int code = 0; code <= 0xFF; ++code) {
        const auto device = static_cast<std::uint8_t>(code);
        const ChipGeometry firmware = GeometryOf(device);
        const GeometryRow& host = GeometryOrFallback(device);
        EXPECT_EQ(firmware.blocks, host.blocks) << std::hex << code;
        EXPECT_EQ(firmware.pages_per_block, host.pages_per_block) << std::hex << code;
        EXPECT_EQ(firmware.block_bytes(), host.block_bytes()) << std::hex << code;
    }
    EXPECT_EQ(sim::kPageBytes, velk::kPageBytes);
    EXPECT_EQ(sim::kMaxChips, velk::kMaxChips);
    for (const GeometryRow& row : kGeometry) {
        EXPECT_LE(row.blocks, kMaxBlocksPerChip);
        EXPECT_LE(row.pages_per_block, kMaxPagesPerBlock);
    }
}

TEST(WireLayer, PipesAndOpcodesAreTheFirmwares) {
    EXPECT_EQ(kCommandPipe, kPipeCommand);
    EXPECT_EQ(kDataOutPipe, kPipeDataOut);
    EXPECT_EQ(kDataInPipe, kPipeDataIn);
    EXPECT_EQ(sim::kTokenBytes, static_cast<std::size_t>(velk::kTokenBytes));
    EXPECT_EQ(sim::kReplyBytes, static_cast<std::size_t>(velk::kReplyBytes));
    EXPECT_EQ(opcode::kWriteSetup, static_cast<std::uint8_t>(Opcode::WriteSetup));
    EXPECT_EQ(opcode::kRead, static_cast<std::uint8_t>(Opcode::Read));
    EXPECT_EQ(opcode::kReadId, static_cast<std::uint8_t>(Opcode::ReadId));
    EXPECT_EQ(opcode::kErase, static_cast<std::uint8_t>(Opcode::Erase));
    EXPECT_EQ(opcode::kBadBlocks, static_cast<std::uint8_t>(Opcode::BadBlockQuery));
}

TEST(WireLayer, BlockAddressesNameTheSameChipAndBlock) {
    for (const int address : {0x0000, 0x0001, 0x3FFF, 0x4000, 0x7FFF, 0x8123, 0xC000, 0xFFFF}) {
        EXPECT_EQ(AddressChip(static_cast<std::uint32_t>(address)), ChipOf(address)) << address;
        EXPECT_EQ(AddressBlock(static_cast<std::uint32_t>(address)), BlockOf(address)) << address;
        EXPECT_EQ(MakeBlockAddress(ChipOf(address), BlockOf(address)),
                  MakeAddress(ChipOf(address), BlockOf(address)))
            << address;
    }
}

TEST(WireLayer, ATokenIsBuiltByteForByteAsTheFirmwareReadsIt) {
    struct Case {
        Opcode opcode;
        std::uint32_t address;
        std::uint32_t length;
        std::uint16_t chip;
    };
    for (const Case c :
         {Case{Opcode::WriteSetup, 0xC123, 16384, 0}, Case{Opcode::Read, 0x0003FFFF, 512, 3},
          Case{Opcode::ReadId, 0, 0, 0}, Case{Opcode::Erase, 0x4001, 0, 0},
          Case{Opcode::Read, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF}}) {
        const CommandToken wire = MakeToken(c.opcode, c.address, c.length, c.chip);
        const auto by_hand =
            Token(static_cast<std::uint8_t>(c.opcode), c.address, c.length, c.chip);
        EXPECT_EQ(wire, by_hand) << int(c.opcode) << " " << c.address;
    }
}

TEST(WireLayer, TheReadIdReplyIsLaidOutAsTheHostReadsIt) {
    auto player = MakePlayer({{0xEC, 0x73}, {0x98, 0x5A}, {0x12, 0x79}});
    const auto reply = Reply(*player, static_cast<std::uint8_t>(Opcode::ReadId));
    EXPECT_EQ(reply[read_id::kChipCount], 3);
    EXPECT_EQ(reply[read_id::MakerAt(0)], 0xEC);
    EXPECT_EQ(reply[read_id::DeviceAt(0)], 0x73);
    EXPECT_EQ(reply[read_id::MakerAt(1)], 0x98);
    EXPECT_EQ(reply[read_id::DeviceAt(1)], 0x5A);
    EXPECT_EQ(reply[read_id::MakerAt(2)], 0x12);
    EXPECT_EQ(reply[read_id::DeviceAt(2)], 0x79);
}

}  // namespace
}  // namespace velk::sim
