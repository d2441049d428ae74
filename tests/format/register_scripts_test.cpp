// Parses each register script pair by pair and checks its framing against what the
// player's firmware expects, independently of how the scripts are built.
#include "format/register_scripts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velk {
namespace {

using Pair = std::pair<int, int>;  // register, value

// Steps two bytes at a time. The bound `at + 1 < bytes.size()` gives an empty result for an empty
// span and drops a lone last byte, which is why the test compares the byte count before the pair
// count.
std::vector<Pair> PairsOf(std::span<const std::uint8_t> bytes) {
    std::vector<Pair> out;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2)
        out.emplace_back(bytes[at], bytes[at + 1]);
    return out;
}

// The eight registers 0x20..0x27 match the eight slots of regs and written in ReadBank, indexed by
// reg - 0x20, so 0x27 is slot 7. A wider range needs larger arrays there.
bool IsDataRegister(int reg) {
    return reg >= 0x20 && reg <= 0x27;
}

// What one bank part of a script holds, read from the pairs from `at` on; stops at the
// next bank select. Adds a failure for every data write that breaks the rules.
struct BankPart {
    std::vector<int> addresses;
    int data_writes = 0;
};

// On return `at` stands on the next 0x2A pair, or on pairs.size() if none follows. A caller must
// step past a bank select first, or the loop ends at once with an empty part. regs carries the
// last value of each data register from call to call. Failures are non-fatal, so the scan goes on
// to the end of the bank.
BankPart ReadBank(const std::vector<Pair>& pairs, std::size_t& at, std::array<int, 8>& regs,
                  const std::string& where) {
    BankPart part;
    std::array<bool, 8> written{};
    for (; at < pairs.size() && pairs[at].first != 0x2A; ++at) {
        const auto [reg, value] = pairs[at];
        if (reg == 0x28) {
            part.addresses.push_back(value);
            // A new address lets each data register be written once more. regs is kept, because
            // values last across addresses: if 0x20 holds 5, writing 5 again at the next address
            // is a failure.
            written.fill(false);
            continue;
        }
        if (reg == 0x29) continue;  // the opening's one write, counted on its own
        if (!IsDataRegister(reg)) {
            ADD_FAILURE() << where << ": register " << reg << " inside a bank at pair " << at;
            continue;
        }
        if (part.addresses.empty()) ADD_FAILURE() << where << ": data before any address";
        const auto r = static_cast<std::size_t>(reg - 0x20);
        EXPECT_FALSE(written[r]) << where << ": register " << reg << " twice at pair " << at;
        // Slots that start at -1 differ from any byte, so the first write to a register passes
        // whatever its value.
        EXPECT_NE(regs[r], value) << where << ": unchanged register " << reg << " at pair " << at;
        written[r] = true;
        regs[r] = value;
        ++part.data_writes;
    }
    return part;
}

std::vector<int> Iota(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
}

// index counts from 0, and bytes is twice pairs: 2007 pairs make 4014 bytes. trailer holds the
// pairs that follow the closing, and is empty for a script that ends there.
struct ScriptCase {
    int index;
    int offset;
    std::size_t bytes;
    std::size_t pairs;
    int bank1_addresses;
    std::vector<Pair> trailer;
};

class RegisterScriptTest : public ::testing::TestWithParam<ScriptCase> {};

// `at` moves once from front to back: bank 4, bank 1, closing, trailer. The ASSERT checks keep the
// iterator arithmetic after them in range, so they must stay fatal.
TEST_P(RegisterScriptTest, HoldsTheFramingTheFirmwareExpects) {
    const ScriptCase& c = GetParam();
    const std::span<const std::uint8_t> bytes = RegisterScript(c.index);
    ASSERT_EQ(bytes.size(), c.bytes);
    EXPECT_EQ(kRegisterScriptShapes[static_cast<std::size_t>(c.index)].image_offset, c.offset);
    const std::vector<Pair> pairs = PairsOf(bytes);
    ASSERT_EQ(pairs.size(), c.pairs);

    const std::vector<Pair> opening{{0x3A, 0x01}, {0x2A, 0x04}, {0x28, 0x00}, {0x29, 0x00},
                                    {0x20, 0x00}, {0x21, 0x00}, {0x22, 0x00}, {0x23, 0x00},
                                    {0x24, 0x00}, {0x25, 0x00}, {0x26, 0x00}, {0x27, 0x00}};
    ASSERT_EQ(std::vector<Pair>(pairs.begin(), pairs.begin() + 12), opening);

    int address_high_writes = 0;
    for (const auto& [reg, value] : pairs) {
        if (reg == 0x29) {
            ++address_high_writes;
            EXPECT_EQ(value, 0);
        }
    }
    EXPECT_EQ(address_high_writes, 1);

    // Bank 4 from its address 0 (in the opening) on; the registers start unknown.
    std::array<int, 8> regs;
    regs.fill(-1);
    // Pair 2 is the opening's {0x28, 0x00}, so ReadBank records address 0 itself. Starting one
    // pair later would report the eight zero writes as data before any address.
    std::size_t at = 2;
    const BankPart bank4 = ReadBank(pairs, at, regs, "bank 4");
    EXPECT_EQ(bank4.addresses, Iota(256));

    // Without a second bank select `at` would equal pairs.size(), and the reads below would run
    // past the end.
    ASSERT_LT(at + 1, pairs.size());
    EXPECT_EQ(pairs[at], Pair(0x2A, 0x01));
    EXPECT_EQ(pairs[at + 1], Pair(0x28, 0x00));
    // Steps over the bank select only, so {0x28, 0x00} is still counted as address 0. regs is not
    // reset: bank 1's first writes are compared with bank 4's last values.
    ++at;
    const BankPart bank1 = ReadBank(pairs, at, regs, "bank 1");
    EXPECT_EQ(bank1.addresses, Iota(c.bank1_addresses));

    const std::vector<Pair> closing{{0x2A, 0x08}, {0x10, 0x01}, {0x3A, 0x00}};
    // Closing and trailer must use up the rest exactly, 3 + 9 = 12 pairs for the first script.
    // This also makes `at + 3` valid below.
    ASSERT_EQ(pairs.size() - at, closing.size() + c.trailer.size());
    EXPECT_EQ(std::vector<Pair>(pairs.begin() + static_cast<std::ptrdiff_t>(at),
                                pairs.begin() + static_cast<std::ptrdiff_t>(at + 3)),
              closing);
    EXPECT_EQ(std::vector<Pair>(pairs.begin() + static_cast<std::ptrdiff_t>(at + 3), pairs.end()),
              c.trailer);
}

INSTANTIATE_TEST_SUITE_P(AllThree, RegisterScriptTest,
                         ::testing::Values(ScriptCase{0,
                                                      5120,
                                                      4014,
                                                      2007,
                                                      256,
                                                      {{0x64, 0x3A},
                                                       {0x65, 0xBB},
                                                       {0x08, 0x3A},
                                                       {0x09, 0xBB},
                                                       {0x50, 0x10},
                                                       {0x52, 0x67},
                                                       {0x51, 0x77},
                                                       {0x05, 0xA1},
                                                       {0x18, 0x04}}},
                                           ScriptCase{1, 9216, 3762, 1881, 256, {}},
                                           ScriptCase{2, 13312, 2766, 1383, 176, {}}),
                         [](const ::testing::TestParamInfo<ScriptCase>& p) {
                             return "Script" + std::to_string(p.param.index + 1);
                         });

// The first script ends at 5120 + 4014 = 9134, below 9216. The third ends at 13312 + 2766 = 16078,
// exactly its limit, so one more pair fails here.
TEST(RegisterScripts, FitTheirPlacesInTheSystemBlock) {
    // Each script ends before the next begins; the last leaves 16078..16383 free.
    const std::array<int, 4> next{9216, 13312, 16078, 16384};
    for (int s = 0; s < kRegisterScriptCount; ++s) {
        const auto& shape = kRegisterScriptShapes[static_cast<std::size_t>(s)];
        EXPECT_LE(shape.image_offset + static_cast<int>(RegisterScript(s).size()),
                  next[static_cast<std::size_t>(s)]);
    }
    // An index just outside either end gives an empty span.
    EXPECT_TRUE(RegisterScript(3).empty());
    EXPECT_TRUE(RegisterScript(-1).empty());
}

}  // namespace
}  // namespace velk
