// The README's tour, read from README.md and typed as it stands, line by line, in an
// empty folder with a home of its own: every line must succeed.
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

// The lines of the first sh block after the tour's heading.
std::vector<std::string> TourLines() {
    std::ifstream in(std::string(VELK_SOURCE_DIR) + "/README.md");
    const std::string readme{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t heading = readme.find("## A tour of `velk`");
    const std::size_t start = readme.find("```sh\n", heading);
    const std::size_t end = readme.find("\n```", start);
    if (heading == std::string::npos || start == std::string::npos || end == std::string::npos) {
        return {};
    }
    std::vector<std::string> lines;
    std::istringstream block(readme.substr(start + 6, end - start - 6));
    for (std::string line; std::getline(block, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

class ReadmeTourTest : public CliTest {};

TEST_F(ReadmeTourTest, RunsAsWritten) {
    const std::vector<std::string> lines = TourLines();
    ASSERT_GE(lines.size(), 10u) << "the tour was not found in README.md";
    MakeFolder("home");
    MakeFolder("work");
    RunOptions options;
    options.cwd = Path("work");
    options.env = {
        {"HOME", Path("home")},
        {"PATH", std::filesystem::path(VELK_BIN).parent_path().string() + ":/usr/bin:/bin"}};
    for (const std::string& line : lines) {
        const Result r = RunProgram("/bin/sh", {"-c", line}, options);
        EXPECT_EQ(r.code, 0) << line << "\n" << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("error"))) << line;
    }
    // What the tour copied back is what it put on.
    EXPECT_EQ(ReadFile("home/backup/Live/01.mp3"), ReadFile("work/Music/Live/01.mp3"));
    EXPECT_FALSE(ReadFile("home/backup/Live/01.mp3").empty());
}

}  // namespace
}  // namespace velk::cli_test
