// velk_write_file_as: a host file stored under the caller's name, found by its path;
// velk_write_fd_as: the same for a file the caller has open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <tuple>

#include "exports/player_fixture.h"
#include "media/media_state.h"
#include "tables/fat.h"

namespace velk::test {
namespace {

class WriteAs : public PlayerTest {};

// The name given decides the entry's name and kind, whatever the host file is called.
TEST_F(WriteAs, TheGivenNameDecidesNameAndKind) {
    struct Case {
        const char* host;
        const char* name;
        std::int32_t entry_size;
        std::uint8_t kind;
    };
    const Case cases[] = {
        {"a.tmp", "song.mp3", 505, fat::kKindMp3OrDir},
        {"b.mp3", "notes.txt", 505, fat::kKindOther},
        {"c.mp3", "rec.PCM", 1024, fat::kKindPcm},  // packed 504 bytes to a page
        {"rec.pcm", "plain.bin", 505, fat::kKindOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Source(c.host, Pattern(505, 3));
        ASSERT_EQ(velk_write_file_as(nullptr, path.c_str(), c.name), VELK_TRANSFER_DONE);
        EXPECT_EQ(Record(c.host).attribute, 0xFF) << "nothing under the host file's own name";
        const Entry e = Record(c.name);
        EXPECT_EQ(e.size, c.entry_size);
        ASSERT_EQ(LoadFat(), Status::Ok);
        const int slot = FindChainSlot(e.start_block);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(FatSlot(slot)[fat::kKind], c.kind);
        ASSERT_EQ(Read_A_File_From_Flash(nullptr, c.name), VELK_TRANSFER_DONE);
        std::vector<unsigned char> back = Copied(c.name);
        if (c.kind == fat::kKindPcm) back.resize(505);
        EXPECT_EQ(back, Pattern(505, 3));
    }
}

// The entry is the one the plain call makes of the same file under its own name.
TEST_F(WriteAs, TheEntryIsThePlainCallsButForItsName) {
    const std::string path = Source("same.mp3", Pattern(40000, 4));
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, path.c_str()), VELK_TRANSFER_DONE);
    ASSERT_EQ(velk_write_file_as(nullptr, path.c_str(), "other.mp3"), VELK_TRANSFER_DONE);
    ASSERT_EQ(GetFDTNum_Flash(), 2);
    const FdtRecord* records = ReadFDT_Flash();
    ASSERT_NE(records, nullptr);
    // Copied out of the packed records before they are compared.
    const auto fields = [](const FdtRecord& r) {
        return std::make_tuple(int{r.attribute}, std::int32_t{r.size}, std::int32_t{r.write_time});
    };
    EXPECT_EQ(fields(records[0]), fields(records[1]));
    const std::uint16_t first = records[0].start_block;
    const std::uint16_t second = records[1].start_block;
    EXPECT_NE(first, second);
}

// A link is followed to its file; the link's own name does not matter.
TEST_F(WriteAs, ALinkIsFollowedAndADanglingOneIsNotFound) {
#if defined(_WIN32)
    GTEST_SKIP() << "links are a POSIX host's";
#endif
    const std::string target = Source("target.mp3", Pattern(3000, 5));
    const std::string link = host_.Path("in/link");
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(velk_write_file_as(nullptr, link.c_str(), "x.mp3"), VELK_TRANSFER_DONE);
    EXPECT_EQ(Record("x.mp3").size, 3000);
    std::filesystem::remove(target);
    const int free_before = check_Flash_fat_space();
    EXPECT_EQ(velk_write_file_as(nullptr, link.c_str(), "y.mp3"), VELK_TRANSFER_NOT_FOUND);
    EXPECT_EQ(Listing(), std::vector<std::string>{"x.mp3"});
    EXPECT_EQ(check_Flash_fat_space(), free_before);
}

TEST_F(WriteAs, RefusedArgumentsChangeNothing) {
    const std::string path = Source("a.mp3", Pattern(1000, 6));
    const std::string folder = host_.Path("in");
    const std::string missing = host_.Path("in/missing.mp3");
    struct Case {
        const char* host;
        const char* name;
        int result;
    };
    const Case cases[] = {
        {nullptr, "x.mp3", VELK_TRANSFER_NOT_FOUND},
        {path.c_str(), nullptr, VELK_TRANSFER_NOT_FOUND},
        {"", "x.mp3", VELK_TRANSFER_NOT_FOUND},
        {missing.c_str(), "x.mp3", VELK_TRANSFER_NOT_FOUND},
        {path.c_str(), "", VELK_TRANSFER_NOT_FOUND},
        {path.c_str(), ".", VELK_TRANSFER_NOT_FOUND},
        {path.c_str(), "..", VELK_TRANSFER_NOT_FOUND},
        {path.c_str(), "a/b.mp3", VELK_TRANSFER_NOT_FOUND},
        {path.c_str(), "\x05x.mp3", VELK_TRANSFER_NOT_FOUND},  // the table's escape byte
        {folder.c_str(), "x.mp3", VELK_TRANSFER_FAILED},       // a folder, as the plain call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "NULL") + " as " + (c.name ? c.name : "NULL"));
        EXPECT_EQ(velk_write_file_as(nullptr, c.host, c.name), c.result);
        EXPECT_TRUE(Listing().empty());
        EXPECT_EQ(check_Flash_fat_space(), initial_free_);
        EXPECT_TRUE(asked_.empty());
    }
}

// The descriptor is read from the file's start, wherever a look at its first bytes left
// it, and is the caller's still: open, at the same place.
TEST_F(WriteAs, ADescriptorIsReadWholeAndLeftAsItWas) {
    const std::string path = Source("open.mp3", Pattern(40000, 10));
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::array<unsigned char, 100> head{};
    ASSERT_EQ(::read(fd, head.data(), head.size()), 100);
    ASSERT_EQ(velk_write_fd_as(nullptr, fd, "song.mp3"), VELK_TRANSFER_DONE);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 100);
    ::close(fd);
    EXPECT_EQ(Record("song.mp3").size, 40000);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "song.mp3"), VELK_TRANSFER_DONE);
    EXPECT_EQ(Copied("song.mp3"), Pattern(40000, 10));
}

// Read through its own buffer, a descriptor still shows a file that changed size during
// the copy: it fails and nothing of it stays, as with the plain call.
TEST_F(WriteAs, ADescriptorWhoseFileChangesSizeDuringTheCopyIsNotStored) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t becomes;
    };
    const Case cases[] = {
        {"grows.mp3", 40000, 40001},
        {"block.grows.mp3", 32768, 32769},  // the end falls on a block's end
        {"shrinks.mp3", 40000, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Source(c.name, Pattern(c.size));
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        log_.on_range = [&] { std::filesystem::resize_file(path, c.becomes); };
        EXPECT_EQ(velk_write_fd_as(window(), fd, c.name), VELK_TRANSFER_FAILED);
        ::close(fd);
        EXPECT_TRUE(Listing().empty());
        EXPECT_EQ(check_Flash_fat_space(), initial_free_);
    }
}

TEST_F(WriteAs, RefusedDescriptorsChangeNothing) {
    const std::string path = Source("a.mp3", Pattern(1000, 6));
    const int readable = ::open(path.c_str(), O_RDONLY);
    const int write_only = ::open(path.c_str(), O_WRONLY);
    const int folder = ::open(host_.Path("in").c_str(), O_RDONLY);
    ASSERT_GE(readable, 0);
    ASSERT_GE(write_only, 0);
    ASSERT_GE(folder, 0);
    struct Case {
        int fd;
        const char* name;
        int result;
    };
    const Case cases[] = {
        {-1, "x.mp3", VELK_TRANSFER_NOT_FOUND},
        {readable, nullptr, VELK_TRANSFER_NOT_FOUND},
        {readable, "a/b.mp3", VELK_TRANSFER_NOT_FOUND},
        {readable, "..", VELK_TRANSFER_NOT_FOUND},
        {folder, "x.mp3", VELK_TRANSFER_FAILED},      // a folder, as the plain call
        {write_only, "x.mp3", VELK_TRANSFER_FAILED},  // its chain taken, then given back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fd) + " as " + (c.name ? c.name : "NULL"));
        EXPECT_EQ(velk_write_fd_as(nullptr, c.fd, c.name), c.result);
        EXPECT_TRUE(Listing().empty());
        EXPECT_EQ(check_Flash_fat_space(), initial_free_);
    }
    for (const int fd : {readable, write_only, folder}) ::close(fd);
}

// A replacement is asked about as by the plain call, and No keeps the old file.
TEST_F(WriteAs, ReplacingAsksFirst) {
    ASSERT_EQ(velk_write_file_as(nullptr, Source("one", Pattern(1000, 7)).c_str(), "a.mp3"), 0);
    const std::string two = Source("two", Pattern(2000, 8));
    Answers({kNo});
    EXPECT_EQ(velk_write_file_as(nullptr, two.c_str(), "a.mp3"), VELK_TRANSFER_DONE);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(
        asked_[0],
        std::make_pair(std::string("File already exist,are you sure to replace the file?"), 308u));
    EXPECT_EQ(Record("a.mp3").size, 1000);
    Answers({kYes});
    EXPECT_EQ(velk_write_file_as(nullptr, two.c_str(), "a.mp3"), VELK_TRANSFER_DONE);
    EXPECT_EQ(Listing(), std::vector<std::string>{"a.mp3"});
    EXPECT_EQ(Record("a.mp3").size, 2000);
}

}  // namespace
}  // namespace velk::test
