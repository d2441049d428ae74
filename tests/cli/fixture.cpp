/*
 * Gives each test its own temporary folder and runs velk on one player image in it. SetUp comes
 * first, as it sets the folder and image paths that the other methods build on. Velk puts the
 * image path before the arguments, and the file helpers resolve names against the same folder.
 * TearDown checks the image, then deletes the folder.
 */
#include "fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velk::cli_test {

void CliTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-cli-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable buffer, and the name is copied
    // only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    image_ = dir_ + "/player.img";
}

void CliTest::TearDown() {
    // fsck has to run before remove_all takes the image away; a test that already failed is spared
    // a second complaint.
    if (!leaves_damage_ && !HasFailure() && std::filesystem::exists(image_)) {
        const Result r = Velk({"fsck"});
        EXPECT_EQ(r.code, 0) << "the player left behind does not check clean:\n" << r.out << r.err;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Result CliTest::Velk(std::vector<std::string> args, RunOptions options) {
    args.insert(args.begin(), {"--image", image_});
    if (options.cwd.empty()) options.cwd = dir_;
    return RunVelk(args, options);
}

void CliTest::MakePlayer(const std::string& chips) {
    const Result r = Velk({"sim", "create", image_, "--chips", chips, "--format"});
    ASSERT_EQ(r.code, 0) << r.err;
}

void CliTest::WriteFile(const std::string& relative, const std::string& content) const {
    std::ofstream out(Path(relative), std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << relative;
}

std::string CliTest::ReadFile(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CliTest::Exists(const std::string& relative) const {
    struct stat st {};
    return stat(Path(relative).c_str(), &st) == 0;
}

void CliTest::MakeFolder(const std::string& relative) const {
    std::filesystem::create_directories(Path(relative));
}

std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat soon, so the byte comes from bits 16 to 23.
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

long long JsonNumber(const std::string& json, const std::string& key) {
    // The colon must follow the quoted key at once; strtoll skips white space after it.
    const std::string quoted = "\"" + key + "\":";
    const std::size_t at = json.find(quoted);
    if (at == std::string::npos) return -1;
    return std::strtoll(json.c_str() + at + quoted.size(), nullptr, 10);
}

}  // namespace velk::cli_test
