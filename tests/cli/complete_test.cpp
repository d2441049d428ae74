// Shell completion: what `velk __complete` offers for the words typed so far, and the
// bash, zsh and fish scripts driven as a user would drive them, with player names
// that hold spaces, quotes, '$' and backslashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;

// Checks completion at two levels: the raw candidates velk prints for a list of words, and the
// command lines real shells build from them. The fixture fills a player with awkward names, and
// Offered asks velk directly. ShellTest reuses that player, types keys into bash or zsh on a
// pseudo-terminal, and reads back the arguments the shell parsed. Fish is asked for its candidates
// without a terminal. A shell that is not installed skips its checks instead of failing them.
class CompleteTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        MakePlayer();
        // The parent /Music comes before /Music/Live, as mkdir is called without -p. The cases
        // below list names in this creation order, not sorted: "/it's $HOME/" stands before
        // "/back\\slash/".
        for (const char* dir : {"/Music", "/Music/Live", "/My Music", "/it's $HOME", "/back\\slash",
                                "/odd\x01name"}) {
            ASSERT_EQ(Velk({"mkdir", dir}).code, 0) << dir;
        }
        WriteFile("a.mp3", "not really an mp3");
        ASSERT_EQ(Velk({"put", "a.mp3", "/Music"}).code, 0);
    }

    // The candidates velk offers, without their descriptions.
    std::vector<std::string> Offered(std::vector<std::string> words) {
        words.insert(words.begin(), {"__complete", "--"});
        RunOptions options;
        options.cwd = dir();
        const Result r = RunVelk(words, options);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function
        // returns a vector.
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "") << "completing must never write on the terminal";
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        // A candidate may be followed by a tab and a description. Without a tab, find gives npos
        // and substr keeps the whole line.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(0, line.find('\t')));
        return lines;
    }

    std::string ShellDir() const { return std::string(VELK_SOURCE_DIR) + "/tools/velk/shell"; }
};

TEST_F(CompleteTest, OffersCommandsOptionsAndThePlayersNames) {
    const std::string image = "--image=" + this->image();
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> offered;
    };
    const std::vector<Case> cases{
        // Nothing typed: paths from the root; the name with a control byte is left out.
        {{image, "ls", ""}, {"/Music/", "/My Music/", "/it's $HOME/", "/back\\slash/"}},
        {{image, "ls", "/M"}, {"/Music/", "/My Music/"}},
        {{"--image", this->image(), "ls", "/Music/"}, {"/Music/Live/", "/Music/a.mp3"}},
        {{image, "ls", "Mu"}, {"Music/"}},
        {{image, "ls", "/Nowhere/x"}, {}},
        {{image, "ls", "/Music/a.mp3/"}, {}},
        // Sources first, then either a source or the destination.
        {{image, "put", ""}, {":files"}},
        {{image, "put", "a.mp3", "/M"}, {"/Music/", "/My Music/", ":files"}},
        {{image, "get", "/Music/"}, {"/Music/Live/", "/Music/a.mp3"}},
        {{image, "get", "/Music/a.mp3", "/M"}, {"/Music/", "/My Music/", ":dirs"}},
        {{image, "mv", "/Music/a.mp3", ""},
         {"/Music/", "/My Music/", "/it's $HOME/", "/back\\slash/"}},
        {{"--image", ""}, {":files"}},
        {{"sim", "cr"}, {"create"}},
        {{"help", "sim", ""}, {"create", "stats"}},
        {{"help", "mk"}, {"mkdir"}},
        {{"ls", "--j"}, {"--json"}},
        {{"sim", "create", "x.img", "--chips", ""}, {}},
        // A Tab must not wake a real player, nor open a missing image.
        {{"--usb", "1d6b:0a0f", "ls", "/"}, {}},
        {{"--image", "missing.img", "ls", "/"}, {}},
    };
    // ElementsAreArray wants the same candidates in the same order, so an empty list means that
    // nothing at all may be offered. The brackets make an empty last word visible in a failure:
    // {"ls", ""} prints as [ls][].
    for (const Case& c : cases) {
        std::string typed;
        for (const std::string& w : c.words) typed += "[" + w + "]";
        EXPECT_THAT(Offered(c.words), ElementsAreArray(c.offered)) << typed;
    }
    EXPECT_THAT(Offered({"rm", "-"}), IsSupersetOf({"-r", "--recursive", "--image", "-y"}));
    EXPECT_THAT(Offered({""}), IsSupersetOf({"ls", "put", "get", "help"}));
    // rfind with position 0 tests for a prefix, so this fails for a candidate that starts with
    // "__", such as the __complete command itself.
    for (const std::string& offered : Offered({""})) EXPECT_NE(offered.rfind("__", 0), 0u);
}

TEST_F(CompleteTest, CompletingChangesNothing) {
    // A journal left by an interrupted command is rolled back by the next command,
    // never by a Tab.
    WriteFile("player.img.journal", "left by an interrupted command");
    // The candidates must not be empty, which shows that the image was really read while the
    // journal lay beside it; only then do the unchanged bytes of both files prove anything.
    const std::string before = ReadFile("player.img");
    EXPECT_FALSE(Offered({"ls", "/"}).empty());
    EXPECT_EQ(ReadFile("player.img"), before);
    EXPECT_EQ(ReadFile("player.img.journal"), "left by an interrupted command");
    std::filesystem::remove(Path("player.img.journal"));
}

// A shell on a terminal: the keys are typed (a Tab completes), and the line it runs
// calls a velk function that prints the arguments the shell parsed from it.
class ShellTest : public CompleteTest {
  protected:
    struct Typed {
        const char* keys;
        const char* runs;  // the arguments, each in []
    };

    // One session types every case in turn, each line ended by Enter.
    void Drive(const std::string& shell, const std::vector<std::string>& argv,
               const std::vector<Typed>& cases) {
        // GTEST_SKIP returns from this function alone. A test that calls Drive twice goes on to
        // the second call, which meets the same check.
        if (!std::filesystem::exists(shell)) GTEST_SKIP() << "no " << shell;
        MakeFolder("host it's $HOME");
        RunOptions options;
        options.cwd = dir();
        // HOME and ZDOTDIR point at the test folder, so the user's own startup files there are not
        // read and zsh takes the .zshrc a test writes. The folder of the velk under test comes
        // first in PATH, so the completion scripts run that one.
        options.env = {
            {"HOME", dir()},
            {"ZDOTDIR", dir()},
            {"TERM", "xterm"},
            {"PATH", std::filesystem::path(VELK_BIN).parent_path().string() + ":/usr/bin:/bin"}};
        // All keys are queued before the shell starts, and the closing exit ends the session;
        // without it the shell would wait for more input.
        for (const Typed& t : cases) options.input += std::string(t.keys) + "\n";
        options.input += "exit\n";
        std::string command;
        for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
        // script gives the shell a pseudo-terminal, which line editing and Tab need. The words of
        // argv are joined by spaces with no quoting, so none of them may hold a space.
        const Result r = RunProgram("/usr/bin/script", {"-qec", command, "/dev/null"}, options);
        std::vector<std::string> ran;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // The output also holds prompts and echoed keys; only lines with the marker count. The
            // terminal ends lines with "\r\n", so "ARGS:[ls][/My Music/]\r" is cut after the five
            // marker characters and before the '\r'.
            const std::size_t at = line.find("ARGS:");
            if (at == std::string::npos) continue;
            const std::size_t end = line.find('\r', at);
            ran.push_back(line.substr(at + 5, end == std::string::npos ? end : end - at - 5));
        }
        // One result per typed line is required before comparing by index: a line that never ran
        // would pair each later result with the wrong case.
        ASSERT_EQ(ran.size(), cases.size()) << shell << " ran:\n" << r.out;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(ran[i], cases[i].runs) << shell << " typed: " << cases[i].keys;
        }
    }
};

// The function hides the velk program from typed lines, so a completed command is printed, not
// run. Requests for __complete go through "command", which skips functions and reaches the real
// program. printf repeats its format for each argument, giving [ls][/Music/].
constexpr const char* kPrintArguments =
    "velk() { if [ \"$1\" = __complete ]; then command velk \"$@\"; else printf 'ARGS:';"
    " printf '[%s]' \"$@\"; echo; fi; }\n";

TEST_F(ShellTest, BashCompletesWhatTheUserMeans) {
    WriteFile("rc", std::string("PS1='$ '\nHISTFILE=/dev/null\n") +
                        "[ -r /usr/share/bash-completion/bash_completion ] && "
                        ". /usr/share/bash-completion/bash_completion\n" +
                        ". " + ShellDir() + "/velk.bash\n" + kPrintArguments);
    WriteFile("rc-plain", std::string("PS1='$ '\nHISTFILE=/dev/null\n") + ". " + ShellDir() +
                              "/velk.bash\n" + kPrintArguments);
    // An opening quote must be closed by the completion, or Enter would only continue the line.
    // "cr" must gain a space after "create", or x.img would join it as one word. Bash splits words
    // at '=' by default, yet --image=player.img must still select the image.
    const std::vector<Typed> cases{
        {"velk ls /My\t", "[ls][/My Music/]"},
        {"velk ls /it\t", "[ls][/it's $HOME/]"},
        {"velk ls /ba\t", "[ls][/back\\slash/]"},
        {"velk ls \"/My\t", "[ls][/My Music/]"},
        {"velk ls '/it\t", "[ls][/it's $HOME/]"},
        {"velk sim cr\tx.img", "[sim][create][x.img]"},
        {"velk --image=player.img ls /Music/L\t", "[--image=player.img][ls][/Music/Live/]"},
        {"velk get /Music/a.mp3 ho\t", "[get][/Music/a.mp3][host it's $HOME/]"},
    };
    Drive("/bin/bash", {"bash", "--rcfile", Path("rc"), "-i"}, cases);
    // Without bash-completion, bash alone.
    Drive("/bin/bash", {"bash", "--rcfile", Path("rc-plain"), "-i"}, cases);
}

TEST_F(ShellTest, ZshCompletesWhatTheUserMeans) {
    // fpath must be set before compinit, which searches it for completion functions. -u accepts
    // folders compinit deems insecure without asking, which would swallow typed keys, and -D
    // writes no dump file.
    WriteFile(".zshrc", "PS1='$ '\nfpath=(" + ShellDir() +
                            " $fpath)\nautoload -U compinit && compinit -u -D\n" + kPrintArguments);
    Drive("/usr/bin/zsh", {"zsh", "-i"},
          {
              {"velk ls /My\t", "[ls][/My Music/]"},
              {"velk ls /it\t", "[ls][/it's $HOME/]"},
              {"velk ls /ba\t", "[ls][/back\\slash/]"},
              {"velk sim cr\tx.img", "[sim][create][x.img]"},
              {"velk --image=player.img ls /Music/L\t", "[--image=player.img][ls][/Music/Live/]"},
              // zsh drops the '/' it added to a host folder when the line ends there.
              {"velk get /Music/a.mp3 ho\t", "[get][/Music/a.mp3][host it's $HOME]"},
          });
}

TEST_F(ShellTest, FishOffersThePlayersNames) {
    if (!std::filesystem::exists("/usr/bin/fish")) GTEST_SKIP() << "no fish";
    struct Case {
        // Pasted between double quotes in a fish command, so it must not hold a double quote, a
        // '$' or a backslash; a single quote is fine.
        const char* line;
        std::vector<std::string> offered;
    };
    const std::vector<Case> cases{
        {"velk ls /My", {"/My Music/"}},    {"velk ls /it", {"/it's $HOME/"}},
        {"velk ls '/it", {"/it's $HOME/"}}, {"velk ls /Music/", {"/Music/Live/", "/Music/a.mp3"}},
        {"velk sim cr", {"create"}},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.cwd = dir();
        options.env = {
            {"HOME", dir()},
            {"PATH", std::filesystem::path(VELK_BIN).parent_path().string() + ":/usr/bin:/bin"}};
        const Result r = RunProgram("/usr/bin/fish",
                                    {"--no-config", "-c",
                                     "source " + ShellDir() + "/velk.fish; complete -C" + "\"" +
                                         std::string(c.line) + "\""},
                                    options);
        std::vector<std::string> offered;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            offered.push_back(line.substr(0, line.find('\t')));
        }
        // Sorting takes fish's own order out of the comparison, so expected lists must be in byte
        // order: "/Music/Live/" before "/Music/a.mp3", as 'L' is less than 'a'.
        std::sort(offered.begin(), offered.end());
        EXPECT_THAT(offered, ElementsAreArray(c.offered)) << c.line << r.err;
    }
}

}  // namespace
}  // namespace velk::cli_test
