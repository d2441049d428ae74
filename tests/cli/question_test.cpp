// The replace question on a terminal: both files named, answers for one file or for
// all, and q stopping the command with what was done kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utime.h>

#include <filesystem>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts with /a.mp3 and /b.mp3 stored from old/, while the host has files of the same
// names with other content, sizes and dates. Putting those raises the question under test.
class QuestionTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        // script supplies the terminal the question needs; without it the test bodies are skipped,
        // not failed.
        if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1)";
        MakePlayer();
        MakeFolder("old");
        for (const char* name : {"a.mp3", "b.mp3"}) {
            WriteFile(std::string("old/") + name, "old content");
            // Set before the files are stored, because the question is expected to show this date
            // for the stored copy.
            const utimbuf when{1704153600, 1704153600};  // 2024-01-02 00:00 UTC
            ASSERT_EQ(utime(Path(std::string("old/") + name).c_str(), &when), 0);
            WriteFile(name, "new content, longer");
            const utimbuf later{1709510400, 1709510400};  // 2024-03-04 00:00 UTC
            ASSERT_EQ(utime(Path(name).c_str(), &later), 0);
        }
        ASSERT_EQ(Velk({"put", "old/a.mp3", "old/b.mp3", "/"}).code, 0);
        WriteFile("new.mp3", "n");
    }

    // velk with stdin and stderr on a terminal, the keys typed ahead.
    Result OnTerminal(const std::vector<std::string>& args, const std::string& keys) {
        // The arguments are joined with spaces and no quoting for a shell to read, so they must
        // hold no spaces or shell characters.
        std::string command = VELK_BIN + std::string(" --image ") + image();
        for (const std::string& a : args) command += " " + a;
        RunOptions options;
        options.input = keys;
        options.cwd = dir();
        // With -e script exits with the command's own code, so r.code is velk's. What velk writes
        // to the terminal comes back through script's stdout, which is why the tests look in r.out
        // and not r.err.
        return RunProgram("/usr/bin/script", {"-qec", command, "/dev/null"}, options);
    }

    // Gives an empty string when the file isn't there, which the tests use to show that new.mp3
    // was not stored.
    std::string Content(const std::string& player_path) {
        return Velk({"get", player_path, "-"}).out;
    }

    // Counts the fixed text after the file names, so a question asked again counts again.
    static int Questions(const std::string& text) {
        int n = 0;
        for (std::size_t at = text.find("? [y]es"); at != std::string::npos;
             at = text.find("? [y]es", at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(QuestionTest, NamesBothFilesWithTheirSizesAndDates) {
    const Result r = OnTerminal({"put", "a.mp3", "/"}, "n\n");
    EXPECT_THAT(r.out, HasSubstr("velk: replace /a.mp3 (11 B, 2024-01-02) with a.mp3 (19 B, "
                                 "2024-03-04)? [y]es [n]o [a]ll [N]one [q]uit"));
    EXPECT_THAT(r.out, HasSubstr("kept /a.mp3 (not replaced)"));
    EXPECT_EQ(Content("/a.mp3"), "old content");
}

TEST_F(QuestionTest, AnswersForOneFileForAllOrToStop) {
    struct Case {
        const char* keys;
        int questions;
        bool a_replaced;
        bool b_replaced;
        int code;
        bool new_put = true;  // new.mp3 comes between a.mp3 and b.mp3
    };
    // Case matters for n, which declines one file, while N declines the rest too; Y works like y.
    // In the sixth case "what" brings the question for a.mp3 back, Y replaces it and the empty
    // line keeps b.mp3: three questions.
    const std::vector<Case> cases{
        {"y\nn\n", 2, true, false, 0},      {"n\nyes\n", 2, false, true, 0},
        {"a\n", 1, true, true, 0},          {"N\n", 1, false, false, 0},
        {"\n\n", 2, false, false, 0},        // Enter alone is No
        {"what\nY\n\n", 3, true, false, 0},  // asked again until the answer is one of them
        {"y\nq\n", 2, true, false, 130},    {"q\n", 1, false, false, 130, false},
    };
    for (const Case& c : cases) {
        // Puts the old state back between cases; -y replaces without asking. The rm needs -f
        // because new.mp3 is absent in the first round.
        ASSERT_EQ(Velk({"-y", "put", "old/a.mp3", "old/b.mp3", "/"}).code, 0);
        ASSERT_EQ(Velk({"rm", "-f", "/new.mp3"}).code, 0);
        // new.mp3 has no stored twin, so it raises no question. With "y\nq\n" it is stored before
        // q answers for b.mp3; with "q\n" the command stops before reaching it.
        const Result r = OnTerminal({"put", "a.mp3", "new.mp3", "b.mp3", "/"}, c.keys);
        EXPECT_EQ(r.code, c.code) << c.keys << r.out;
        EXPECT_EQ(Questions(r.out), c.questions) << c.keys << r.out;
        EXPECT_EQ(Content("/a.mp3"), c.a_replaced ? "new content, longer" : "old content")
            << c.keys;
        EXPECT_EQ(Content("/b.mp3"), c.b_replaced ? "new content, longer" : "old content")
            << c.keys;
        // q stops the rest; what came before it stays.
        EXPECT_EQ(Content("/new.mp3"), c.new_put ? "n" : "") << c.keys;
        if (c.code == 130) {
            EXPECT_THAT(r.out, HasSubstr("velk: stopped at the answer q; what was done stays"));
        }
    }
}

TEST_F(QuestionTest, ADeclinedFormatIsAnAnswerNotAnError) {
    const Result asked = OnTerminal({"format"}, "n\n");
    EXPECT_EQ(asked.code, 1);
    EXPECT_THAT(asked.out, HasSubstr("velk: not formatted"));
    EXPECT_THAT(asked.out, Not(HasSubstr("error")));
    // Run without a terminal, format can't ask and declines by itself, with a hint about -y. With
    // -n the refusal was chosen, so the hint is left out.
    const Result unasked = Velk({"format"});
    EXPECT_EQ(unasked.code, 1);
    EXPECT_EQ(unasked.err, "velk: not formatted (no terminal to ask on; -y formats)\n");
    EXPECT_EQ(Velk({"-n", "format"}).err, "velk: not formatted\n");
    // The stored file is still readable after all three refusals, so none of them formatted
    // anything.
    EXPECT_EQ(Content("/a.mp3"), "old content");
}

}  // namespace
}  // namespace velk::cli_test
