// A file copied onto a simulated player and back through velk.dll, linked by its
// import library the way a host application links it, with a progress window that
// records what the transfers tell it.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velk/velk.h"

namespace {

constexpr UINT kMsgRange = 1126;
constexpr UINT kMsgStep = 1127;

struct Progress {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    bool operator==(const Progress&) const = default;
};

std::vector<Progress>& Recorded() {
    static std::vector<Progress> recorded;
    return recorded;
}

LRESULT CALLBACK ProgressProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kMsgRange || message == kMsgStep) {
        Recorded().push_back({message, wparam, lparam});
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

int AnswerNo(void* /*ctx*/, const char* /*text*/, unsigned /*style*/) {
    return 7;
}

std::vector<unsigned char> Pattern(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    unsigned state = 12345;
    for (unsigned char& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
    std::vector<unsigned char> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    std::array<unsigned char, 4096> chunk{};
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) {
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    std::fclose(f);
    return bytes;
}

// Removes a folder and what it holds, as far as it can: a player image that is still
// attached stays until the process ends.
void RemoveTree(const std::string& folder) {
    WIN32_FIND_DATAA found{};
    const HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = folder + "\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveTree(path);
            } else {
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(find, &found) != FALSE);
        FindClose(find);
    }
    RemoveDirectoryA(folder.c_str());
}

// The folders of earlier cases and runs (Wine reuses process ids, so names alone do
// not keep runs apart).
void RemoveEarlierFolders(const std::string& temp, const char* prefix) {
    WIN32_FIND_DATAA found{};
    const HANDLE find = FindFirstFileA((temp + prefix + "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        RemoveTree(temp + found.cFileName);
    } while (FindNextFileA(find, &found) != FALSE);
    FindClose(find);
}

// One formatted simulated player (one 32 MB chip: 32 pages of 512 bytes per block) in
// a fresh temp folder, and a message-only progress window.
class SimulatedPlayer : public ::testing::Test {
  protected:
    static constexpr int kPagesPerBlock = 32;
    static constexpr int kBlockBytes = 16384;

    void SetUp() override {
        std::array<char, MAX_PATH> temp{};
        ASSERT_NE(GetTempPathA(static_cast<DWORD>(temp.size()), temp.data()), 0u);
        RemoveEarlierFolders(temp.data(), "velk_round_trip_");
        folder_ = std::string(temp.data()) + "velk_round_trip_" +
                  std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial_);
        ASSERT_NE(CreateDirectoryA(folder_.c_str(), nullptr), FALSE) << folder_;
        ASSERT_NE(CreateDirectoryA((folder_ + "\\back").c_str(), nullptr), FALSE);
        std::array<char, MAX_PATH> cwd{};
        GetCurrentDirectoryA(static_cast<DWORD>(cwd.size()), cwd.data());
        previous_cwd_ = cwd.data();

        WNDCLASSA wc{};
        wc.lpfnWndProc = ProgressProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "velk_progress_window";
        RegisterClassA(&wc);
        window_ = CreateWindowExA(0, wc.lpszClassName, "progress", WS_OVERLAPPED, 0, 0, 200, 100,
                                  HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(window_, nullptr);
        velk_set_message_box(AnswerNo, nullptr);

        image_ = folder_ + "\\player.img";
        const std::array<unsigned char, 2> ids{0xEC, 0x75};
        ASSERT_EQ(velk_sim_create(image_.c_str(), 1, ids.data(), nullptr, 0), 1);
        ASSERT_EQ(velk_link_simulator(image_.c_str()), 1);
        ASSERT_EQ(hOpenDevice(), 1);
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        ASSERT_EQ(Read_Flash_Info(), 1);
        Recorded().clear();
    }

    void TearDown() override {
        hCloseDevice();
        velk_set_message_box(nullptr, nullptr);
        SetCurrentDirectoryA(previous_cwd_.c_str());
        if (window_ != nullptr) DestroyWindow(window_);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
        }
        // The image stays attached, and held, until another is attached; the next
        // case or run removes this folder.
    }

    int FilesOnPlayer() const { return GetFDTNum_Flash(); }

    const FdtRecord* Entry(const char* name) const {
        FdtRecord* records = ReadFDT_Flash();
        const int count = GetFDTNum_Flash();
        if (records == nullptr) return nullptr;
        for (int i = 0; i < count; ++i) {
            if (std::strncmp(records[i].name, name, sizeof records[i].name) == 0)
                return &records[i];
        }
        return nullptr;
    }

    static int serial_;
    std::string folder_;
    std::string image_;
    std::string previous_cwd_;
    HWND window_ = nullptr;
};

int SimulatedPlayer::serial_ = 0;

TEST_F(SimulatedPlayer, FileGoesOntoThePlayerAndBackUnchanged) {
    // Three whole blocks and part of a fourth.
    const std::size_t size = 3 * kBlockBytes + 1000;
    const std::vector<unsigned char> original = Pattern(size);
    const std::string host_path = folder_ + "\\track01.mp3";
    WriteFileBytes(host_path, original);
    const std::uint32_t units = (size + 511) / 512;

    const int before = FilesOnPlayer();
    ASSERT_EQ(Write_A_File_To_Flash(window_, host_path.c_str()), 0);
    // The range, then a step after each block; the last block, where the file ends,
    // has none.
    std::vector<Progress> expected{{kMsgRange, kPagesPerBlock, static_cast<LPARAM>(units)}};
    for (int i = 0; i < 3; ++i) expected.push_back({kMsgStep, 0, kBlockBytes});
    EXPECT_EQ(Recorded(), expected);

    EXPECT_EQ(FilesOnPlayer(), before + 1);
    const FdtRecord* entry = Entry("track01.mp3");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, static_cast<int32_t>(size));

    Recorded().clear();
    ASSERT_NE(SetCurrentDirectoryA((folder_ + "\\back").c_str()), FALSE);
    ASSERT_EQ(Read_A_File_From_Flash(window_, "track01.mp3"), 0);
    // Reading sends a step for every block of the chain, the last one included.
    expected.push_back({kMsgStep, 0, kBlockBytes});
    EXPECT_EQ(Recorded(), expected);
    EXPECT_EQ(ReadFileBytes(folder_ + "\\back\\track01.mp3"), original);
}

// Descriptors of the C runtime the application and the library share carry a file both
// ways, opened in binary mode as stdio's "rb" and "wb" are.
TEST_F(SimulatedPlayer, DescriptorsTheApplicationOpenedCarryAFileBothWays) {
    const std::vector<unsigned char> original = Pattern(2 * kBlockBytes + 77);
    const std::string host_path = folder_ + "\\by_fd.mp3";
    WriteFileBytes(host_path, original);
    const int in = _open(host_path.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(in, 0);
    ASSERT_EQ(velk_write_fd_as(window_, in, "fd.mp3"), 0);
    _close(in);
    const FdtRecord* entry = Entry("fd.mp3");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, static_cast<int32_t>(original.size()));

    const std::string back = folder_ + "\\back\\fd_copy.mp3";
    const int out =
        _open(back.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(out, 0);
    ASSERT_EQ(velk_read_file_to_fd(window_, "fd.mp3", out), 0);
    EXPECT_EQ(_close(out), 0);
    EXPECT_EQ(ReadFileBytes(back), original);
}

// Whole-block transfers through the DLL: the same file back in fewer transfers, the same
// bytes on the data pipes.
TEST_F(SimulatedPlayer, TheFastLinkMovesTheSameFileInFewerTransfers) {
    const std::vector<unsigned char> original = Pattern(3 * kBlockBytes + 1000);
    const std::string host_path = folder_ + "\\track02.mp3";
    WriteFileBytes(host_path, original);
    ASSERT_NE(SetCurrentDirectoryA((folder_ + "\\back").c_str()), FALSE);
    std::array<velk_meter, 2> meters{};
    for (const int fast : {0, 1}) {
        SCOPED_TRACE(fast);
        EXPECT_EQ(velk_set_fast_link(fast), 0);
        velk_meter_reset();
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, host_path.c_str()), 0);
        ASSERT_EQ(Read_A_File_From_Flash(nullptr, "track02.mp3"), 0);
        ASSERT_EQ(velk_meter_read(&meters[static_cast<std::size_t>(fast)]), 1);
        EXPECT_EQ(ReadFileBytes(folder_ + "\\back\\track02.mp3"), original);
        ASSERT_EQ(del_file_Flash("track02.mp3"), 1);
        velk_set_fast_link(0);
    }
    EXPECT_EQ(meters[1].bytes[1], meters[0].bytes[1]);
    EXPECT_EQ(meters[1].page_programs, meters[0].page_programs);
    EXPECT_LT(meters[1].transfers[1], meters[0].transfers[1]);
    EXPECT_LT(meters[1].transfers[0], meters[0].transfers[0]);
}

// The meter counts what the simulated player did for the calls since its reset.
TEST_F(SimulatedPlayer, TheMeterCountsTheLinkAndTheNandWork) {
    velk_meter_reset();
    const int free_block = 100;
    const std::vector<unsigned char> block = Pattern(kBlockBytes);
    ASSERT_EQ(FlashErase(free_block), 1);
    ASSERT_EQ(FlashBlockWrite(free_block, block.data()), kPagesPerBlock);
    ASSERT_EQ(FlashErase(free_block), 1);

    velk_meter m{};
    ASSERT_EQ(velk_meter_read(&m), 1);
    EXPECT_EQ(m.transfers[3], 3u);
    EXPECT_EQ(m.transfers[1], static_cast<unsigned>(kPagesPerBlock));
    EXPECT_EQ(m.bytes[1], static_cast<unsigned>(kBlockBytes));
    EXPECT_EQ(m.tokens[0], 1u);
    EXPECT_EQ(m.tokens[3], 2u);
    EXPECT_EQ(m.nand_known, 1);
    EXPECT_EQ(m.page_programs, static_cast<unsigned>(kPagesPerBlock));
    EXPECT_EQ(m.erases, 2u);
    EXPECT_EQ(m.erase_max_block, 2u);
    EXPECT_GT(m.estimate_s[VELK_SPEED_FULL], m.link_s[VELK_SPEED_FULL]);

    velk_meter_reset();
    ASSERT_EQ(velk_meter_read(&m), 1);
    EXPECT_EQ(m.transfers[3], 0u);
    EXPECT_EQ(m.erases, 0u);
    EXPECT_EQ(m.nand_known, 1) << "the reset keeps the player";
}

// An Escape typed before the first block ends the write after that block; the user's
// key stays queued for the application and nothing of the file remains on the player.
TEST_F(SimulatedPlayer, EscapeInTheQueueCancelsTheWrite) {
    const std::string host_path = folder_ + "\\long.mp3";
    WriteFileBytes(host_path, Pattern(4 * kBlockBytes));
    const int before = FilesOnPlayer();
    const int free_before = check_Flash_fat_space();

    ASSERT_NE(PostMessageA(window_, WM_CHAR, 0x1B, 1), FALSE);
    EXPECT_EQ(Write_A_File_To_Flash(window_, host_path.c_str()), 1);
    EXPECT_EQ(Recorded().size(), 2u);  // the range and the first block's step

    MSG msg{};
    ASSERT_NE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE), FALSE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_CHAR));
    EXPECT_EQ(msg.wParam, 0x1Bu);
    EXPECT_EQ(FilesOnPlayer(), before);
    EXPECT_EQ(Entry("long.mp3"), nullptr);
    EXPECT_EQ(check_Flash_fat_space(), free_before);
}

}  // namespace
