// The help: every way of asking for it, every command's help page, a mistyped
// command, --version, and the man pages written from the same parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests call RunVelk directly, so that no --image slips in before the arguments under test.
// Only the df -h check makes a player and goes through Velk.
class HelpTest : public CliTest {};

// The names under "Commands:" of a help page.
std::vector<std::string> CommandsListed(const std::string& help) {
    std::vector<std::string> names;
    // The heading with its two newlines is 11 characters long. The page must contain it: npos + 11
    // would wrap round to 10 and start in the middle of other text, which is why AllCommands looks
    // for the heading first.
    std::istringstream lines(help.substr(help.find("\nCommands:\n") + 11));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        // A name stands after exactly two spaces; a deeper indent is the continuation of a
        // description. In "  ls   text" the next space is at 4, so 4 - 2 = 2 characters are taken:
        // "ls".
        if (line.rfind("  ", 0) == 0 && line[2] != ' ')
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// Every command path a user may call: "ls", "sim create", ...
std::vector<std::vector<std::string>> AllCommands() {
    std::vector<std::vector<std::string>> all;
    // The walk starts from the empty path, whose page is that of velk itself, and finds commands
    // only through the pages that list them. A command hidden from its parent's page is therefore
    // not visited.
    std::vector<std::vector<std::string>> pending{{}};
    while (!pending.empty()) {
        const std::vector<std::string> path = pending.back();
        pending.pop_back();
        std::vector<std::string> args = path;
        args.push_back("--help");
        const Result r = RunVelk(args);
        // A group such as "sim" counts as a command itself, besides the ones under it; the empty
        // path does not.
        if (!path.empty()) all.push_back(path);
        // A page without the heading belongs to a command with nothing below it, so the walk goes
        // no deeper there.
        if (r.out.find("\nCommands:\n") == std::string::npos) continue;
        for (const std::string& name : CommandsListed(r.out)) {
            std::vector<std::string> sub = path;
            sub.push_back(name);
            pending.push_back(sub);
        }
    }
    return all;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

TEST_F(HelpTest, EveryWayOfAskingGivesTheSamePage) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> same_as;
    };
    const std::vector<Case> cases{
        {{"help"}, {"--help"}},
        {{"-h"}, {"--help"}},
        {{"help", "ls"}, {"ls", "--help"}},
        {{"ls", "-h"}, {"ls", "--help"}},
        {{"--help", "put"}, {"put", "--help"}},
        {{"help", "sim", "create"}, {"sim", "create", "--help"}},
        {{"help", "df"}, {"df", "--help"}},  // df -h is --human-readable
    };
    for (const Case& c : cases) {
        const Result asked = RunVelk(c.args);
        const Result reference = RunVelk(c.same_as);
        EXPECT_EQ(asked.code, 0) << Joined(c.args) << asked.err;
        EXPECT_EQ(asked.err, "") << Joined(c.args);
        // Comparing whole pages would also pass if both were the same wrong text, so the start of
        // the page is checked as well.
        EXPECT_EQ(asked.out, reference.out) << Joined(c.args);
        EXPECT_THAT(asked.out, StartsWith("Usage: velk")) << Joined(c.args);
    }
    const Result overview = RunVelk({"help"});
    EXPECT_THAT(overview.out, StartsWith("Usage: velk [OPTIONS] COMMAND [ARGS]...\n"));
    for (const char* command : {"ls", "put", "get", "rm", "mkdir", "mount", "fsck", "help"}) {
        EXPECT_THAT(CommandsListed(overview.out), ::testing::Contains(command));
    }
    EXPECT_THAT(overview.out, Not(HasSubstr("__complete")));
    MakePlayer();
    const Result human = Velk({"df", "-h"});
    EXPECT_EQ(human.code, 0);
    EXPECT_THAT(human.out, HasSubstr("MiB")) << "df -h is the human-readable sizes, not help";
}

TEST_F(HelpTest, EveryCommandShowsTheGlobalOptionsAndPlainUsage) {
    const std::vector<std::vector<std::string>> commands = AllCommands();
    // Without a lower bound, a listing that could no longer be read would leave the loop little or
    // nothing to check, and the test would pass.
    ASSERT_GT(commands.size(), 20u);
    for (const std::vector<std::string>& path : commands) {
        std::vector<std::string> args = path;
        args.push_back("--help");
        const Result r = RunVelk(args);
        const std::string name = Joined(path);
        ASSERT_EQ(r.code, 0) << name;
        EXPECT_THAT(r.out, StartsWith("Usage: velk " + name + " [OPTIONS]")) << name;
        for (const char* global :
             {"--image FILE", "--usb VID:PID", "-q, --quiet", "-y, --yes", "-n, --no"}) {
            EXPECT_THAT(r.out, HasSubstr(global)) << name;
        }
        // CLI11's own words for types and counts say nothing to a user.
        std::istringstream words(r.out);
        // Words are split at white space and compared whole, so "INT" inside "PRINT" does not
        // count, and "x" matches only when it stands alone.
        for (std::string word; words >> word;) {
            for (const char* jargon :
                 {"TEXT", "INT", "UINT", "REQUIRED", "VALUE", "Excludes:", "Needs:", "x"}) {
                EXPECT_NE(word, jargon) << name;
            }
        }
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // The size is in bytes, so a character outside ASCII counts for more than one.
            EXPECT_LE(line.size(), 80u) << name << ": " << line;
        }
    }
    EXPECT_THAT(RunVelk({"put", "--help"}).out,
                StartsWith("Usage: velk put [OPTIONS] HOSTPATH... PLAYERDIR\n"));
    EXPECT_THAT(RunVelk({"ls", "--help"}).out, StartsWith("Usage: velk ls [OPTIONS] [PATH...]\n"));
    EXPECT_THAT(RunVelk({"rm", "--help"}).out, StartsWith("Usage: velk rm [OPTIONS] PATH...\n"));
}

TEST_F(HelpTest, AMistypedCommandSuggestsTheNearest) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // A wrong subcommand is reported with its whole path, as in 'sim creat'. The newline straight
    // after 'frobnicate' proves that no suggestion follows when no name is near.
    const std::vector<Case> cases{
        {{"lss"}, "unknown command 'lss' (did you mean 'ls'?)"},
        {{"mkdri", "/x"}, "unknown command 'mkdri' (did you mean 'mkdir'?)"},
        {{"unmount", "/mnt"}, "unknown command 'unmount' (did you mean 'umount'?)"},
        {{"-y", "form"}, "unknown command 'form' (did you mean 'format'?)"},
        {{"sim", "creat", "x.img"}, "unknown command 'sim creat' (did you mean 'sim create'?)"},
        {{"help", "lss"}, "unknown command 'lss' (did you mean 'ls'?)"},
        {{"help", "sim", "stat"}, "unknown command 'sim stat' (did you mean 'sim stats'?)"},
        {{"frobnicate"}, "unknown command 'frobnicate'\n"},
        {{}, "no command given"},
        {{"sim"}, "'velk sim' needs a command: create, stats"},
    };
    for (const Case& c : cases) {
        const Result r = RunVelk(c.args);
        EXPECT_EQ(r.code, 64) << Joined(c.args);
        EXPECT_EQ(r.out, "") << Joined(c.args);
        EXPECT_THAT(r.err, HasSubstr(std::string("velk: error: ") + c.says)) << Joined(c.args);
    }
}

TEST_F(HelpTest, VersionIsTheProjectVersion) {
    // The version is printed whether a command follows the option or another option comes before
    // it, and nothing else goes to stdout.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--version", "ls"}, {"--quiet", "--version"}}) {
        const Result r = RunVelk(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, std::string("velk ") + VELK_PROJECT_VERSION + "\n");
    }
}

// The man pages come from the parser the help comes from: a page for every command,
// with every option its help names, and no roff mistakes.
TEST_F(HelpTest, ManPagesCoverEveryCommandAndLintClean) {
    // RunVelk is not told to run in the test's folder, as Velk would be, so __man is given the
    // path with that folder in front.
    const std::string folder = Path("man");
    MakeFolder("man");
    ASSERT_EQ(RunVelk({"__man", folder}).code, 0);
    // A file that does not exist reads as an empty string, which the check for an empty page below
    // turns into a failure.
    auto read = [&](const std::string& file) {
        std::ifstream in(folder + "/" + file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_THAT(read("velk.1"), HasSubstr(".SH COMMANDS"));
    for (const std::vector<std::string>& path : AllCommands()) {
        if (path.front() == "help") continue;
        // Subcommands share the page of their first word: the options of "sim create" are looked
        // for in velk-sim.1.
        const std::string page = read("velk-" + path.front() + ".1");
        ASSERT_FALSE(page.empty()) << "no page for " << Joined(path);
        std::vector<std::string> args = path;
        args.push_back("--help");
        std::istringstream help(RunVelk(args).out);
        for (std::string line; std::getline(help, line);) {
            // Option rows: "  -l, --long VALUE   text".
            if (line.rfind("  -", 0) != 0) continue;
            // Two spaces end the names, while a single one may stand between them: "  -l, --long
            // VALUE   text" gives "-l, --long VALUE".
            std::string names = line.substr(2, line.find("  ", 2) - 2);
            std::string roff;
            // A literal hyphen is written \- in roff, so the names are escaped the same way before
            // the search.
            for (const char ch : names) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
            // The search text ends at the first space: "-l, --long VALUE" is looked for as "\-l,"
            // with its comma, and "--full" as "\-\-full".
            const std::string flag = roff.substr(0, roff.find(' '));
            EXPECT_THAT(page, HasSubstr(flag)) << Joined(path) << " lacks " << names;
        }
    }
    // The skip comes after the coverage checks, so those run on a machine without groff too.
    if (!std::filesystem::exists("/usr/bin/groff")) GTEST_SKIP() << "no groff to lint with";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // -z drops the formatted text and -ww turns on every warning. A warning alone need not
        // change the exit code, so stderr has to be empty as well.
        const Result lint =
            RunProgram("/usr/bin/groff", {"-man", "-ww", "-z", "-Tutf8", entry.path().string()});
        EXPECT_EQ(lint.code, 0) << entry.path();
        EXPECT_EQ(lint.err, "") << entry.path();
    }
}

// A command line that names a command builds that command's part of the parser alone; one the
// quick look at it cannot place (here `-qy` rather than `-q -y`) builds all of it. The two
// must parse alike: the same help, and the same complaint about what they do not take.
TEST_F(HelpTest, ACommandAloneParsesAsAmongEveryCommand) {
    const std::vector<std::vector<std::string>> commands = AllCommands();
    ASSERT_GT(commands.size(), 20u);
    for (const std::vector<std::string>& path : commands) {
        const std::string name = Joined(path);
        std::vector<std::string> asked{"help"};
        asked.insert(asked.end(), path.begin(), path.end());
        std::vector<std::string> alone = path;
        alone.push_back("--help");
        EXPECT_EQ(RunVelk(asked).out, RunVelk(alone).out) << name;

        // An unknown long option, an unknown short one, and a known option that lacks its value
        // because it comes last.
        for (const char* wrong : {"--no-such-option", "-Z", "--image"}) {
            std::vector<std::string> full{"-qy"};
            full.insert(full.end(), path.begin(), path.end());
            full.push_back(wrong);
            // The same two options as -qy, only written apart, so a difference in the outcome can
            // come only from how the parser was built.
            std::vector<std::string> quick{"-q", "-y"};
            quick.insert(quick.end(), path.begin(), path.end());
            quick.push_back(wrong);
            const Result a = RunVelk(full);
            const Result b = RunVelk(quick);
            // The full parser is held to 64 first; comparing the two alone would let both be wrong
            // in the same way.
            EXPECT_EQ(a.code, 64) << name << " " << wrong << a.err;
            EXPECT_EQ(b.code, a.code) << name << " " << wrong;
            EXPECT_EQ(b.err, a.err) << name << " " << wrong;
        }
    }
    // A mistyped command is judged among them all.
    EXPECT_THAT(RunVelk({"--quiet", "lss"}).err, HasSubstr("did you mean 'ls'?"));
    // Here "ls" is the value of --image and not the command, so "lss" must still be the word that
    // is judged.
    EXPECT_THAT(RunVelk({"--image", "ls", "lss"}).err, HasSubstr("did you mean 'ls'?"));
}

}  // namespace
}  // namespace velk::cli_test
