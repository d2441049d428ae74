// A simulated player kept in an image file, populated through the exported calls and
// damaged through the raw flash primitives only (FlashRead, FlashErase,
// FlashBlockWrite): the damage is what a crash, a bad host or a flipped bit would leave
// on the flash, never a shortcut through the library's tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/player.h"

namespace velk::corpus {

using Bytes = std::vector<std::uint8_t>;

struct ChipKind {
    std::uint8_t maker;
    std::uint8_t device;
    int blocks;
    int pages_per_block;
};

// The two block sizes: 16 KB blocks, and 8 KB blocks where the system area takes two.
inline constexpr ChipKind k16MB{0xEC, 0x73, 1024, 32};
inline constexpr ChipKind k4MB{0xEC, 0xE3, 512, 16};

class RawMedia {
  public:
    // A new image in folder, formatted, attached and open.
    RawMedia(const std::filesystem::path& folder, const ChipKind& chip,
             const std::vector<std::uint16_t>& bad_blocks = {});
    ~RawMedia();
    RawMedia(const RawMedia&) = delete;
    RawMedia& operator=(const RawMedia&) = delete;

    const std::filesystem::path& image() const { return image_; }
    int block_bytes() const { return chip_.pages_per_block * 512; }
    int blocks() const { return chip_.blocks; }

    // Lets go of the image (closed and detached), so another process may open it.
    void Release();
    // Opens it again after Release.
    void Reattach();

    // ---- Raw blocks
    Bytes ReadBlock(int address);
    void WriteBlock(int address, std::span<const std::uint8_t> bytes);
    void EditBlock(int address, const std::function<void(Bytes&)>& edit);
    bool IsErased(int address);

    // ---- The structures, edited on flash
    void EditSystemBlock(const std::function<void(Bytes&)>& edit) { EditBlock(0, edit); }
    // The FAT blocks joined in list order; written back with every block erased first.
    void EditFat(const std::function<void(Bytes&)>& edit);
    Bytes ReadFat();
    // The root table (its blocks joined) or a subdirectory's one block.
    void EditTable(int dir_block, const std::function<void(Bytes&)>& edit);
    std::vector<int> List(int offset);  // a block list of the system block
    bool BitmapBit(int block, int copy = 0);
    int FatSlotOf(int start_block);  // -1 when no slot in use starts there
    // A block free in the bitmap, the lowest from start on.
    int FreeBlock(int start = 0);

    // ---- Files, by player path ("/Music/c.mp3")
    void Put(const std::string& path, const Bytes& content);
    void MakeDir(const std::string& path);
    // Start block of the entry at path, -1 when there is none.
    int StartOf(const std::string& path);
    // The file read back through Read_A_File_From_Flash; false when it cannot be.
    bool Get(const std::string& path, Bytes& out);
    // Every file put, by path, with its content.
    const std::map<std::string, Bytes>& files() const { return files_; }

    // ---- What the flash went through
    std::uint64_t erases() const;
    std::uint64_t pages_programmed_twice() const;

  private:
    // Enters the directory holding path; false when a step is missing.
    bool EnterParent(const std::string& path, std::string& leaf);
    void Open();
    Bytes Joined(const std::vector<int>& list);

    std::filesystem::path folder_;
    std::filesystem::path image_;
    ChipKind chip_;
    std::shared_ptr<sim::Player> player_;
    std::map<std::string, Bytes> files_;
};

Bytes Pattern(std::size_t size, unsigned seed);

}  // namespace velk::corpus
