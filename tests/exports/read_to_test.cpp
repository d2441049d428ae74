// velk_read_file_to: a player file read into a host file the caller names.
#include <gtest/gtest.h>

#include <filesystem>

#include "exports/player_fixture.h"

namespace velk::test {
namespace {

class ReadTo : public PlayerTest {};

TEST_F(ReadTo, WritesThePathGivenAndNothingElse) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t back;  // a recording comes back in whole 504-byte pieces
    };
    const Case cases[] = {{"song.mp3", 40000, 40000}, {"empty.bin", 0, 0}, {"rec.pcm", 505, 1008}};
    std::filesystem::create_directory(host_.root() / "out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = Pattern(c.size, 9);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(c.name, bytes).c_str()), 0);
        const std::string target = host_.Path("out/copy");
        ClearLog();
        ASSERT_EQ(velk_read_file_to(window(), c.name, target.c_str()), VELK_TRANSFER_DONE);
        EXPECT_EQ(log_.ranges.size(), 1u) << "the progress of the plain call";
        std::vector<unsigned char> expected = bytes;
        expected.resize(c.back, 0);
        EXPECT_EQ(Copied("out/copy"), expected);
        EXPECT_FALSE(std::filesystem::exists(host_.root() / c.name))
            << "nothing under the entry's name in the current folder";
    }
}

TEST_F(ReadTo, RefusalsLeaveTheHostAsItWas) {
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("a.mp3", Pattern(3000, 1)).c_str()), 0);
    const std::string kept = host_.Path("kept");
    WriteHostFile(kept, Pattern(10, 2));
    const std::string missing_folder = host_.Path("no/such/folder/x");
    struct Case {
        const char* name;
        const char* path;
        int result;
    };
    const Case cases[] = {
        {nullptr, kept.c_str(), VELK_TRANSFER_NOT_FOUND},
        {"none.mp3", kept.c_str(), VELK_TRANSFER_NOT_FOUND},
        {"a.mp3", nullptr, VELK_TRANSFER_FAILED},
        {"a.mp3", "", VELK_TRANSFER_FAILED},
        {"a.mp3", missing_folder.c_str(), VELK_TRANSFER_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "NULL") + " to " + (c.path ? c.path : "NULL"));
        EXPECT_EQ(velk_read_file_to(nullptr, c.name, c.path), c.result);
        EXPECT_EQ(ReadHostFile(kept), Pattern(10, 2));
        EXPECT_FALSE(std::filesystem::exists(host_.root() / "a.mp3"));
    }
}

}  // namespace
}  // namespace velk::test
