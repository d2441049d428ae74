// The raw structures as velk dump decodes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Makes simulated players, asks velk dump for their system block, allocation table, directories
// and block chains, and compares fragments of the decoded text. The class adds nothing to the
// fixture, so each test creates the image it needs first. The expected numbers follow from the
// sizes chosen there.
class DumpTest : public CliTest {};

TEST_F(DumpTest, SystemBlockFieldByField) {
    ASSERT_EQ(
        Velk({"sim", "create", image(), "--chips", "2x8", "--bad", "0x4003", "--format"}).code, 0);
    const Result r = Velk({"dump", "system"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("descriptor of chip 1: maker 0xEC, device 0xE6"));
    EXPECT_THAT(r.out, HasSubstr("MB \"8\", blocks \"1024\", pages \"16\", page bytes \"512\", "
                                 "MB (BE16) 8"));
    EXPECT_THAT(r.out, HasSubstr(" 464 signature: \"Talvorin Co. Ltd\" (valid)"));
    EXPECT_THAT(r.out, HasSubstr(" 511 chip count: 2"));
    EXPECT_THAT(r.out, HasSubstr(" 512 bad-block table (1): 0x4003"));
    EXPECT_THAT(r.out, HasSubstr("the copy at 3072 agrees"));
    // The counter reads the same as info's, from its word-swapped bytes.
    const long long counter = JsonNumber(Velk({"info", "--json"}).out, "free_counter");
    EXPECT_THAT(r.out, HasSubstr("free-space counter: " + std::to_string(counter)));

    const Result hex = Velk({"dump", "system", "--hex"});
    // Offset 0x1d0 is 464, where the decoded listing places the signature, and the sixteen bytes
    // are its ASCII text.
    EXPECT_THAT(hex.out, HasSubstr("0001d0  54 61 6c 76 6f 72 69 6e 20 43 6f 2e 20 4c 74 64"));
}

TEST_F(DumpTest, TablesAndChains) {
    MakePlayer("1x16");  // 16 KiB blocks
    MakeFolder("D");
    WriteFile("D/a.mp3", Pattern(40000, 1));  // three blocks
    ASSERT_EQ(Velk({"put", "D", "/"}).code, 0);

    const Result fat = Velk({"dump", "fat"});
    ASSERT_EQ(fat.code, 0) << fat.err;
    EXPECT_THAT(fat.out, HasSubstr("slot 0: kind 0xE7 (mp3/dir), 1 sectors, 1 blocks"));
    // 40000 bytes need 78.1 sectors of 512 and 2.4 blocks of 16384, so the counts round up to 79
    // and 3. Slot 0 is the directory D itself.
    EXPECT_THAT(fat.out, HasSubstr("slot 1: kind 0xE7 (mp3/dir), 79 sectors, 3 blocks"));
    EXPECT_THAT(fat.out, HasSubstr("2 slots in use"));

    const Result dir = Velk({"dump", "dir", "/D"});
    ASSERT_EQ(dir.code, 0) << dir.err;
    EXPECT_THAT(dir.out, ContainsRegex("slot 0: \".\" attr 0x10, .* size 0"));
    EXPECT_THAT(dir.out, ContainsRegex("slot 1: \"..\" attr 0x10, .* start 0x0000, size 0"));
    EXPECT_THAT(dir.out, HasSubstr("slot 2: \"a.mp3\""));
    EXPECT_THAT(dir.out, HasSubstr("slot 3: end of table; 3 of 128 slots listed"));
    // The root has no link entries, so D sits in slot 0 and the end mark follows at once, where /D
    // spends two slots on "." and "..".
    EXPECT_THAT(Velk({"dump", "dir", "/"}).out, HasSubstr("slot 1: end of table; 1 of 128"));

    const Result chain = Velk({"dump", "chain", "/D/a.mp3"});
    ASSERT_EQ(chain.code, 0) << chain.err;
    EXPECT_THAT(chain.out, ContainsRegex("run 0: 0x[0-9A-F]{4}, 3 blocks from chip 0 block"));
    // 79 whole sectors of 512 bytes make 40448, so the chain can only bound the length; the entry
    // holds the exact size.
    EXPECT_THAT(chain.out, HasSubstr("sectors hold 40448 bytes; the entry says 40000"));

    const Result not_dir = Velk({"dump", "dir", "/D/a.mp3"});
    EXPECT_EQ(not_dir.code, 1);
    EXPECT_THAT(not_dir.err, HasSubstr("is not a directory"));
}

}  // namespace
}  // namespace velk::cli_test
