// Choosing the player, usage errors, making and formatting players, info.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the velk program as a user would and checks its exit code, stdout and stderr, from choosing
// or creating an image through formatting to the info, df and sim stats reports. Velk works on the
// test's own player, while RunVelk serves where a test picks the image itself or needs none. Exit
// code 1 marks a refusal or failure at run time and 64 a mistake in the command line. Tests that
// must show nothing was changed run a second command afterwards and read the state back.
class SetupTest : public CliTest {};

TEST_F(SetupTest, MissingImageSaysHowToMakeOne) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* named;
    };
    // No player is made in this test, so every lookup fails and the message shows which source was
    // used. The last row sets both the variable and the option: naming 'opt.img' proves that the
    // option wins.
    const std::vector<Case> cases{
        {"default", {"ls"}, {}, "'player.img' in the current folder"},
        {"environment", {"ls"}, {{"VELK_IMAGE", "from-env.img"}}, "'from-env.img'"},
        {"option", {"--image", "opt.img", "ls"}, {{"VELK_IMAGE", "from-env.img"}}, "'opt.img'"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.cwd = dir();
        options.env = c.env;
        const Result r = RunVelk(c.args, options);
        EXPECT_EQ(r.code, 1) << c.what;
        EXPECT_THAT(r.err, HasSubstr(c.named)) << c.what;
        EXPECT_THAT(r.err, HasSubstr("velk sim create")) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

TEST_F(SetupTest, ImageComesFromOptionThenEnvironmentThenDefault) {
    // The two players are told apart by content: the default one holds /OnPlayer, the other is
    // formatted but empty, so the ls output shows which image was opened.
    MakePlayer();
    ASSERT_EQ(Velk({"mkdir", "/OnPlayer"}).code, 0);
    const std::string other = Path("other.img");
    ASSERT_EQ(RunVelk({"sim", "create", other, "--chips", "1x8", "--format"}).code, 0);

    RunOptions env_only;
    env_only.cwd = dir();
    env_only.env = {{"VELK_IMAGE", image()}};
    EXPECT_EQ(RunVelk({"ls"}, env_only).out, "OnPlayer\n");

    // VELK_IMAGE is still set in this copy, so the empty listing comes from --image overriding it.
    RunOptions option_wins = env_only;
    EXPECT_EQ(RunVelk({"--image", other, "ls"}, option_wins).out, "");

    RunOptions in_folder;
    in_folder.cwd = dir();  // holds player.img
    EXPECT_EQ(RunVelk({"ls"}, in_folder).out, "OnPlayer\n");
}

TEST_F(SetupTest, NotAnImageIsRefused) {
    LeavesDamage();
    // The text goes under the name that Velk opens, so the file is found and the refusal rests on
    // its content.
    WriteFile("player.img", "just some text");
    const Result r = Velk({"ls"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("not a player image"));
}

TEST_F(SetupTest, UsageErrorsGive64) {
    // With a player in place, a 64 cannot be confused with the missing-image failure, which gives
    // 1.
    MakePlayer();
    // The rows cover no command, an unknown one, missing operands, bad chip lists, contradictory
    // answers and unknown options. Block 0x1000 is just out of range: with 16 KiB blocks a 64 MB
    // chip has 4096 of them, numbered up to 0x0FFF. --seed is refused because there is no
    // --bad-random for it to steer.
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"put", "only-one"},
        {"get", "/x"},
        {"sim", "create", "x.img"},
        {"sim", "create", "x.img", "--chips", "5x4"},
        {"sim", "create", "x.img", "--chips", "1x100"},
        {"sim", "create", "x.img", "--chips", "4x128"},
        {"sim", "create", "x.img", "--chips", "1x64", "--maker", "acme"},
        {"sim", "create", "x.img", "--chips", "1x64", "--bad", "0x1000"},
        {"sim", "create", "x.img", "--chips", "1x64", "--seed", "3"},
        {"mv", "/a"},
        {"-y", "-n", "ls"},
        {"ls", "--no-such-option"},
        {"dump"},
    };
    for (const auto& args : cases) {
        const Result r = Velk(args);
        EXPECT_EQ(r.code, 64) << testing::PrintToString(args) << r.err;
        EXPECT_THAT(r.err, HasSubstr("velk: error: ")) << testing::PrintToString(args);
        // Several rows name x.img as the image to create; arguments must be rejected before any
        // file is made.
        EXPECT_FALSE(Exists("x.img"));
    }
}

TEST_F(SetupTest, EveryCommandHasHelpWithTheExitCodes) {
    // The empty first entry becomes a bare --help, the help of the program itself. No player
    // exists here, so help must not depend on opening one.
    const std::vector<std::vector<std::string>> commands{
        {},
        {"sim", "create"},
        {"sim", "stats"},
        {"info"},
        {"format"},
        {"df"},
        {"du"},
        {"ls"},
        {"tree"},
        {"put"},
        {"get"},
        {"rm"},
        {"mkdir"},
        {"mv"},
        {"dump", "system"},
        {"dump", "fat"},
        {"dump", "dir"},
        {"dump", "chain"},
    };
    // Taken by value, because --help is appended to each list before the run.
    for (std::vector<std::string> args : commands) {
        args.push_back("--help");
        const Result r = RunVelk(args);
        EXPECT_EQ(r.code, 0) << testing::PrintToString(args);
        EXPECT_THAT(r.out, HasSubstr("130 cancelled")) << testing::PrintToString(args);
    }
}

TEST_F(SetupTest, SimCreateMakesTheChipsAsked) {
    struct Case {
        const char* chips;
        const char* maker;
        std::vector<const char*> expect;  // in info --json
        long long total;
    };
    // Totals are the raw chip sizes in bytes: 2x128 is 2 * 128 MiB = 268435456. A comma list gives
    // chips of different sizes, so 8,16 is 24 MiB = 25165824 and must show two device codes. The
    // JSON prints codes in decimal: maker 236 is 0xEC.
    const std::vector<Case> cases{
        {"2x128", "samsung", {"\"maker_code\":236,\"device_code\":121", "SAMSUNG"}, 268435456},
        {"1x4", "toshiba", {"\"maker_code\":152,\"device_code\":227", "Toshiba"}, 4194304},
        {"8,16", "samsung", {"\"device_code\":230", "\"device_code\":115"}, 25165824},
    };
    for (const Case& c : cases) {
        // Each case gets an image of its own, since sim create refuses to replace an existing
        // file.
        const std::string image = Path(std::string(c.chips) + ".img");
        ASSERT_EQ(RunVelk({"sim", "create", image, "--chips", c.chips, "--maker", c.maker}).code,
                  0);
        const Result info = RunVelk({"--image", image, "info", "--json"});
        ASSERT_EQ(info.code, 0) << info.err;
        for (const char* text : c.expect) EXPECT_THAT(info.out, HasSubstr(text)) << c.chips;
        // Created without --format, the player can still be described by info, although ls refuses
        // such a player.
        EXPECT_THAT(info.out, HasSubstr("\"formatted\":false")) << c.chips;
        EXPECT_EQ(JsonNumber(info.out, "total_bytes"), c.total) << c.chips;
    }
}

TEST_F(SetupTest, SimCreateRefusesToReplaceAnImage) {
    MakePlayer();
    ASSERT_EQ(Velk({"mkdir", "/Keep"}).code, 0);
    const Result r = Velk({"sim", "create", image(), "--chips", "1x8"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("exists"));
    // Reading the old folder back shows that the refused create did not overwrite or empty the
    // image.
    EXPECT_EQ(Velk({"ls"}).out, "Keep\n");
}

TEST_F(SetupTest, BadBlocksGivenAndDrawnReachThePlayer) {
    ASSERT_EQ(
        Velk({"sim", "create", image(), "--chips", "2x8", "--bad", "0x0005,0x4003", "--format"})
            .code,
        0);
    const Result stats = Velk({"sim", "stats", "--json"});
    ASSERT_EQ(stats.code, 0) << stats.err;
    // The same blocks are printed in two ways: stats lists them in decimal, where 0x4003 is 4 *
    // 4096 + 3 = 16387, and info in four-digit hex.
    EXPECT_THAT(stats.out, HasSubstr("\"bad_blocks\":[5,16387]"));
    const Result info = Velk({"info"});
    EXPECT_THAT(info.out, HasSubstr("bad blocks (2): 0x0005 0x4003"));

    // The same seed draws the same blocks.
    std::vector<std::string> lists;
    for (const char* name : {"a.img", "b.img"}) {
        ASSERT_EQ(RunVelk({"sim", "create", Path(name), "--chips", "1x64", "--bad-random", "7",
                           "--seed", "42"})
                      .code,
                  0);
        const Result r = RunVelk({"sim", "stats", Path(name), "--json"});
        EXPECT_EQ(JsonNumber(r.out, "bad_count"), 7);
        // Cut at the list, so that fields ahead of it are not compared; everything from the list
        // to the end must be equal in both images.
        lists.push_back(r.out.substr(r.out.find("\"bad_blocks\"")));
    }
    EXPECT_EQ(lists[0], lists[1]);
}

TEST_F(SetupTest, FormatAsksFirst) {
    ASSERT_EQ(Velk({"sim", "create", image(), "--chips", "1x16"}).code, 0);
    const Result unformatted = Velk({"ls"});
    EXPECT_EQ(unformatted.code, 1);
    EXPECT_THAT(unformatted.err, HasSubstr("not formatted"));

    // stdin is no terminal: the question is answered No.
    RunOptions typed;
    typed.input = "y\n";
    const Result declined = Velk({"format"}, typed);
    EXPECT_EQ(declined.code, 1);
    EXPECT_THAT(declined.err, HasSubstr("not formatted"));
    EXPECT_EQ(Velk({"-n", "format"}).code, 1);
    // The player is still unformatted, so neither the unanswered question nor -n let the format go
    // ahead.
    EXPECT_EQ(Velk({"ls"}).code, 1);

    // Here the answer follows the command, while -n above came before it; both places are
    // accepted.
    const Result formatted = Velk({"format", "-y"});
    EXPECT_EQ(formatted.code, 0) << formatted.err;
    EXPECT_EQ(Velk({"ls"}).code, 0);
}

TEST_F(SetupTest, InfoShowsTheSystemBlock) {
    MakePlayer("2x128");
    const Result text = Velk({"info"});
    ASSERT_EQ(text.code, 0) << text.err;
    // A 2x128 player has a second chip, numbered 1 because counting starts at 0. The geometry adds
    // up: 8192 blocks * 32 pages * 512 bytes = 128 MiB.
    EXPECT_THAT(text.out, HasSubstr("chip 1: SAMSUNG 128 MB, 8192 blocks of 32 pages"));
    EXPECT_THAT(text.out, HasSubstr("signature: \"Talvorin Co. Ltd\""));
    EXPECT_THAT(text.out, HasSubstr("directory table blocks (16)"));
    EXPECT_THAT(text.out, HasSubstr("allocation table blocks (8)"));
    EXPECT_THAT(text.out, HasSubstr("entry capacity: 2048 in the root, 126 in a subdirectory"));
    EXPECT_THAT(text.out, HasSubstr("reserved table blocks (8)"));

    const Result json = Velk({"info", "--json"});
    // The JSON field carries the root's capacity, not the 126 of a subdirectory.
    EXPECT_EQ(JsonNumber(json.out, "entry_capacity"), 2048);
    EXPECT_GT(JsonNumber(json.out, "free_counter"), 0);
    EXPECT_THAT(json.out, HasSubstr("\"bad_blocks\":[]"));
}

// Each free-space figure says what it is and which one to trust; the two differ on
// every new player, the tally counting the table blocks as free.
TEST_F(SetupTest, InfoAndDfNameTheirFreeSpaceFiguresPlainly) {
    MakePlayer("1x64");
    const Result info = Velk({"info"});
    const long long free = JsonNumber(Velk({"info", "--json"}).out, "free_bytes");
    const long long tally = JsonNumber(Velk({"info", "--json"}).out, "free_counter");
    // If the two figures were equal, the checks below could not notice one being printed in place
    // of the other.
    ASSERT_NE(free, tally);
    EXPECT_THAT(info.out, HasSubstr("free space: 63.8 MiB (" + std::to_string(free) +
                                    " bytes) in free blocks, the figure to trust\n"));
    EXPECT_THAT(info.out, HasSubstr("free space by the player's own tally: 64.0 MiB (" +
                                    std::to_string(tally) + " bytes), a rough figure\n"));
    EXPECT_THAT(info.out, Not(HasSubstr("third")));

    const Result df = Velk({"df"});
    EXPECT_THAT(df.out, HasSubstr(" Avail  Use%        Tally Root entries\n"));
    // The exact spacing ties each number to its column. About 0.2 of 64 MiB is in use, roughly 0.3
    // percent, and the column shows 1% rather than 0%.
    EXPECT_THAT(df.out, HasSubstr(std::to_string(free) + "    1%     " + std::to_string(tally)));
    const Result help = Velk({"df", "--help"});
    EXPECT_THAT(help.out, HasSubstr("Avail is the free blocks"));
    EXPECT_THAT(help.out, HasSubstr("Tally is the free space the player keeps count of"));
}

TEST_F(SetupTest, UmountSaysWhatIsWrongWithTheFolder) {
    MakeFolder("not-mounted");
    struct Case {
        std::string folder;
        std::string says;
    };
    // Three different failures: a folder that exists but has nothing mounted on it, a path that
    // does not exist, and a real mount of another file system, whose type is named in the message.
    const std::vector<Case> cases{
        {Path("not-mounted"), "velk: error: " + Path("not-mounted") + " is not mounted\n"},
        {Path("missing"), "velk: error: no such folder: " + Path("missing") + "\n"},
        {"/proc", "velk: error: /proc is not a velk mount (it is proc)\n"},
    };
    for (const Case& c : cases) {
        const Result r = RunVelk({"umount", c.folder});
        EXPECT_EQ(r.code, 1) << c.folder;
        // The whole of stderr is compared, so any additional line would fail the test too.
        EXPECT_EQ(r.err, c.says);
    }
}

TEST_F(SetupTest, SimStatsCountsErases) {
    MakePlayer("1x8");
    // Taken after the player is made, so erases from making it are already in the starting figure
    // and only put and rm can raise it.
    const Result before = Velk({"sim", "stats", "--json"});
    WriteFile("a.mp3", Pattern(20000, 1));
    ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
    ASSERT_EQ(Velk({"rm", "/a.mp3"}).code, 0);
    const Result after = Velk({"sim", "stats", "--json"});
    ASSERT_EQ(after.code, 0) << after.err;
    EXPECT_GT(JsonNumber(after.out, "erase_total"), JsonNumber(before.out, "erase_total"));
    // A NAND flash page has to be erased before it is programmed again, so this count must stay
    // zero through both the store and the delete.
    EXPECT_EQ(JsonNumber(after.out, "program_twice"), 0);
    const Result text = Velk({"sim", "stats"});
    EXPECT_THAT(text.out, HasSubstr("chip 0: SAMSUNG 8 MB"));
    EXPECT_THAT(text.out, HasSubstr("pages programmed twice without an erase: 0"));
}

}  // namespace
}  // namespace velk::cli_test
