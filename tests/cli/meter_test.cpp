// velk --meter: the one JSON line after a command, with counts that hold from run to run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The number of a key of the meter line that holds a plain number, or -1.
double Seconds(const std::string& line, const std::string& key) {
    const std::string quoted = "\"" + key + "\":";
    const std::size_t at = line.find(quoted);
    if (at == std::string::npos) return -1;
    return std::strtod(line.c_str() + at + quoted.size(), nullptr);
}

// The last line of err, which the meter writes after everything else.
std::string MeterLine(const std::string& err) {
    std::string text = err;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

constexpr std::array<const char*, 5> kTokens{"write_setup", "read", "read_id", "erase",
                                             "bad_block_query"};

struct Counts {
    const char* workload;
    std::vector<std::string> args;
    long long transfers;
    std::array<long long, 5> tokens;  // as kTokens
    long long pauses;
    long long page_programs, page_reads, erases;
    long long payload, freed_blocks, tables_changed;
};

class MeterTest : public CliTest {
  protected:
    Result VelkWithMeterVariable(std::vector<std::string> args, const std::string& value) {
        RunOptions options;
        options.env["VELK_METER"] = value;
        return Velk(std::move(args), options);
    }

    // Runs the workloads in turn on one fresh player, the link grouped as fast_link
    // (VELK_FAST_LINK) says, and checks each one's meter line.
    void ExpectCounts(const std::vector<Counts>& workloads, const std::string& fast_link) {
        for (const Counts& w : workloads) {
            SCOPED_TRACE(w.workload);
            std::vector<std::string> args = w.args;
            args.insert(args.begin(), "--meter");
            RunOptions options;
            options.env["VELK_FAST_LINK"] = fast_link;
            const Result r = Velk(args, options);
            ASSERT_EQ(r.code, 0) << r.err;
            const std::string line = MeterLine(r.err);
            ASSERT_THAT(line, StartsWith("{\"transfers\":")) << r.err;
            EXPECT_EQ(JsonNumber(line, "transfers"), w.transfers);
            long long token_bytes = 0;
            for (std::size_t op = 0; op < kTokens.size(); ++op) {
                EXPECT_EQ(JsonNumber(line, kTokens[op]), w.tokens[op]) << kTokens[op];
                token_bytes += 64 * w.tokens[op];
            }
            EXPECT_EQ(JsonNumber(line, "other"), 0);
            EXPECT_EQ(JsonNumber(line, "pauses"), w.pauses);
            EXPECT_EQ(JsonNumber(line, "page_programs"), w.page_programs);
            EXPECT_EQ(JsonNumber(line, "page_reads"), w.page_reads);
            EXPECT_EQ(JsonNumber(line, "erases"), w.erases);
            EXPECT_EQ(JsonNumber(line, "erase_max_block"), w.erases > 0 ? 1 : 0) << "none twice";
            EXPECT_EQ(JsonNumber(line, "payload_bytes"), w.payload);
            EXPECT_EQ(JsonNumber(line, "freed_blocks"), w.freed_blocks);
            EXPECT_EQ(JsonNumber(line, "tables_changed"), w.tables_changed);
            // Every byte out is a token or a page that was programmed.
            EXPECT_EQ(JsonNumber(line, "bytes_out"), token_bytes + 512 * w.page_programs);
            // The model can never do the work in less than the result needs.
            EXPECT_GE(Seconds(line, "estimate_fs_s"), Seconds(line, "bound_fs_s"));
            EXPECT_GE(Seconds(line, "estimate_hs_s"), Seconds(line, "bound_hs_s"));
            EXPECT_GT(Seconds(line, "estimate_fs_s"), Seconds(line, "estimate_hs_s"));
            // The same transfers on a synchronous link: never quicker than queued, as
            // every transfer the library makes longer than a frame follows its token.
            for (const char* speed : {"fs", "hs"}) {
                const std::string s = speed;
                EXPECT_GE(Seconds(line, "estimate_sync_" + s + "_s"),
                          Seconds(line, "estimate_" + s + "_s"));
                EXPECT_GE(Seconds(line, "link_sync_" + s + "_s"),
                          Seconds(line, "link_" + s + "_s"));
            }
        }
    }
};

// The counts of the library's work as it is now; a change that moves them is one to
// measure with bench/link_cost.sh, and then to set down here. Paged: the transfers the
// player's desktop software sends.
TEST_F(MeterTest, CountsOfSmallWorkloadsOnAFreshPlayerHold) {
    MakePlayer("1x64");
    WriteFile("a.mp3", Pattern(5000, 1));
    const std::vector<Counts> workloads = {
        // clang-format off
        {"put one 5000-byte file into the root", {"put", "a.mp3", "/"},
         1319, {8, 513, 10, 9, 0}, 14, 256, 513, 9, 5000, 0, 3},
        {"mkdir beside it", {"mkdir", "/Album"},
         1188, {8, 449, 9, 8, 0}, 16, 256, 449, 8, 0, 0, 4},
        {"rm of the file", {"rm", "/a.mp3"},
         1285, {7, 513, 9, 10, 0}, 15, 224, 513, 10, 0, 1, 3},
        {"ls of the root", {"ls", "/"},
         334, {0, 161, 6, 0, 0}, 0, 0, 161, 0, 0, 0, 0},
        // clang-format on
    };
    ExpectCounts(workloads, "0");
}

// The same workloads with whole-block transfers (the command line's default): the NAND
// work, the payload and the tables are the paged mode's; only the transfers are fewer.
TEST_F(MeterTest, CountsOfSmallWorkloadsWithWholeBlockTransfers) {
    MakePlayer("1x64");
    WriteFile("a.mp3", Pattern(5000, 1));
    const std::vector<Counts> workloads = {
        // clang-format off
        {"put one 5000-byte file into the root", {"put", "a.mp3", "/"},
         67, {8, 17, 4, 9, 0}, 14, 256, 513, 9, 5000, 0, 3},
        {"mkdir beside it", {"mkdir", "/Album"},
         60, {8, 15, 3, 8, 0}, 16, 256, 449, 8, 0, 0, 4},
        {"rm of the file", {"rm", "/a.mp3"},
         64, {7, 17, 3, 10, 0}, 15, 224, 513, 10, 0, 1, 3},
        {"ls of the root", {"ls", "/"},
         16, {0, 6, 2, 0, 0}, 0, 0, 161, 0, 0, 0, 0},
        // clang-format on
    };
    ExpectCounts(workloads, "1");
}

TEST_F(MeterTest, OneLineOnlyWhenAskedAndAfterAFailureToo) {
    MakePlayer("1x64");
    WriteFile("a.mp3", Pattern(3000, 2));
    Result r = Velk({"put", "a.mp3", "/"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    r = VelkWithMeterVariable({"ls", "/"}, "1");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "a.mp3\n") << "the data on stdout stays as it was";
    EXPECT_THAT(r.err, StartsWith("{\"transfers\":"));
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    EXPECT_EQ(Seconds(r.err, "bound_fs_s"), 0) << "a listing changes nothing and moves no file";

    r = VelkWithMeterVariable({"ls", "/"}, "0");
    EXPECT_EQ(r.err, "");

    r = Velk({"--meter", "get", "/missing.mp3", "."});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("velk: error: no such file or directory on the player"));
    EXPECT_THAT(MeterLine(r.err), StartsWith("{\"transfers\":"));

    MakeFolder("back");
    r = Velk({"--meter", "get", "/a.mp3", "back"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JsonNumber(r.err, "payload_bytes"), 3000);
    EXPECT_EQ(JsonNumber(r.err, "tables_changed"), 0);
}

}  // namespace
}  // namespace velk::cli_test
