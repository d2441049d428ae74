// velk_read_file_to: a player file read into a host file the caller names;
// velk_read_file_to_fd: into one the caller has open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "exports/player_fixture.h"

namespace velk::test {
namespace {

// Checks that a file stored on the player comes back byte for byte, into a host path or through an
// open descriptor. Each test first stores its files with Write_A_File_To_Flash, then makes the
// call under test and compares both its result and what the host holds afterwards. The refusal
// tests keep a ten-byte host file and look at it again after each bad call, so a write that
// happens before the refusal shows.
class ReadTo : public PlayerTest {};

TEST_F(ReadTo, WritesThePathGivenAndNothingElse) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t back;  // a recording comes back in whole 504-byte pieces
    };
    // 505 bytes of a recording need two pieces of 504, hence 1008 back, while an empty plain file
    // comes back with no bytes.
    const Case cases[] = {{"song.mp3", 40000, 40000}, {"empty.bin", 0, 0}, {"rec.pcm", 505, 1008}};
    std::filesystem::create_directory(host_.root() / "out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = Pattern(c.size, 9);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(c.name, bytes).c_str()), 0);
        // All cases share this target, so the empty file is read over the 40000 bytes of the first
        // case and must leave nothing of them behind.
        const std::string target = host_.Path("out/copy");
        ClearLog();
        ASSERT_EQ(velk_read_file_to(window(), c.name, target.c_str()), VELK_TRANSFER_DONE);
        EXPECT_EQ(log_.ranges.size(), 1u) << "the progress of the plain call";
        // Growing to c.back adds the zeros that fill the last piece, 503 of them for rec.pcm; for
        // the other two cases the size stays as it is.
        std::vector<unsigned char> expected = bytes;
        expected.resize(c.back, 0);
        EXPECT_EQ(Copied("out/copy"), expected);
        EXPECT_FALSE(std::filesystem::exists(host_.root() / c.name))
            << "nothing under the entry's name in the current folder";
    }
}

// Written where the descriptor stands, which stays open for the caller to close.
TEST_F(ReadTo, ADescriptorIsWrittenWhereItStands) {
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("a.mp3", Pattern(40000, 3)).c_str()), 0);
    const std::string target = host_.Path("copy");
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // These four bytes move the descriptor's offset to 4, so a call that rewinds or truncates
    // would lose them.
    ASSERT_EQ(::write(fd, "head", 4), 4);
    ClearLog();
    ASSERT_EQ(velk_read_file_to_fd(window(), "a.mp3", fd), VELK_TRANSFER_DONE);
    EXPECT_EQ(log_.ranges.size(), 1u) << "the progress of the plain call";
    // A seek by 0 from the current position only reports the offset, which must have moved on by
    // the whole file.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4 + 40000);
    ASSERT_EQ(::close(fd), 0);
    std::vector<unsigned char> expected{'h', 'e', 'a', 'd'};
    const auto bytes = Pattern(40000, 3);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(ReadHostFile(target), expected);
}

TEST_F(ReadTo, RefusedDescriptorsWriteNothing) {
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("a.mp3", Pattern(3000, 1)).c_str()), 0);
    const std::string kept = host_.Path("kept");
    WriteHostFile(kept, Pattern(10, 2));
    // Open and valid, but each write to it fails, so the failure comes from the host and not from
    // the number.
    const int read_only = ::open(kept.c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    struct Case {
        const char* name;
        int fd;
        int result;
    };
    // The first two cases also pass a descriptor that cannot be written, yet expect NOT_FOUND: the
    // name decides before the host side does.
    const Case cases[] = {
        {nullptr, read_only, VELK_TRANSFER_NOT_FOUND},
        {"none.mp3", read_only, VELK_TRANSFER_NOT_FOUND},
        {"a.mp3", -1, VELK_TRANSFER_FAILED},
        {"a.mp3", read_only, VELK_TRANSFER_FAILED},  // the host refuses the write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "NULL") + " to " + std::to_string(c.fd));
        EXPECT_EQ(velk_read_file_to_fd(nullptr, c.name, c.fd), c.result);
        EXPECT_EQ(ReadHostFile(kept), Pattern(10, 2));
    }
    ::close(read_only);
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
        // Source files lie under in/, so an a.mp3 here could only come from a read that fell back
        // to the entry's own name.
        EXPECT_FALSE(std::filesystem::exists(host_.root() / "a.mp3"));
    }
}

}  // namespace
}  // namespace velk::test
