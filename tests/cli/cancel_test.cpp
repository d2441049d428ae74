// A signal in the middle of a transfer cancels it: the player is left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;

// Runs put and get on a terminal, signals each once its progress shows, and checks what is left
// behind. The suite runs every test with SIGINT and again with SIGTERM, and both must end in exit
// code 130, which is 128 + 2 for SIGINT, so SIGTERM does not give 143. The put test compares the
// player's own reports from before and after the signal, while the get test looks for a leftover
// file on the host.
class CancelTest : public CliTest, public ::testing::WithParamInterface<int> {
  protected:
    // Compared as text, so a changed free-space figure fails the test even when the listing is the
    // same.
    struct Snapshot {
        std::string listing, df, info;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot Take() {
        return Snapshot{Velk({"ls", "-l", "-R"}).out, Velk({"df", "--json"}).out,
                        Velk({"info", "--json"}).out};
    }
};

TEST_P(CancelTest, PutCancelledMidwayLeavesThePlayerAsBefore) {
    MakePlayer("1x128");
    WriteFile("small.mp3", Pattern(5000, 1));
    ASSERT_EQ(Velk({"put", "small.mp3", "/"}).code, 0);
    const Snapshot before = Take();
    // The copy must still be running when the first progress line brings the signal; a shorter
    // file could be stored before that, leaving nothing to cancel.
    WriteFile("large.mp3", std::string(64 << 20, 'L'));

    RunOptions options;
    options.cwd = dir();
    // The first progress line on the terminal shows the transfer under way.
    const Result r = RunVelkSignalledOnTerminal({"--image", image(), "put", "large.mp3", "/"},
                                                options, "MiB", GetParam());
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_THAT(r.err, HasSubstr("velk: cancelled"));
    EXPECT_THAT(r.err, HasSubstr("/large.mp3  "));  // the progress line names the file
    EXPECT_EQ(Take(), before);
    EXPECT_EQ(JsonNumber(Velk({"sim", "stats", "--json"}).out, "program_twice"), 0);
}

TEST_P(CancelTest, GetCancelledMidwayLeavesNoPartialFile) {
    MakePlayer("1x128");
    WriteFile("large.mp3", Pattern(64 << 20, 2));
    ASSERT_EQ(Velk({"-q", "put", "large.mp3", "/"}).code, 0);
    MakeFolder("out");
    RunOptions options;
    options.cwd = dir();
    const Result r = RunVelkSignalledOnTerminal({"--image", image(), "get", "/large.mp3", "out"},
                                                options, "MiB", GetParam());
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_THAT(r.err, HasSubstr("removed the partial copy of /large.mp3"));
    EXPECT_FALSE(Exists("out/large.mp3"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CancelTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return p.param == SIGINT ? "SIGINT" : "SIGTERM"; });

}  // namespace
}  // namespace velk::cli_test
