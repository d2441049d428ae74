/*
 * Builds a formatted single-chip player image in a host folder, attaches it as the process's
 * current player and lets tests fill it, rewrite its blocks and read files back. Put, MakeDir,
 * StartOf and Get work through the library and share its global current_dir, which EnterParent
 * moves from the root down to the parent. The edit calls read whole blocks, change them in memory
 * and write them back to the same addresses, finding the FAT and root table through the lists in
 * block 0. A failed setup step throws, while lookups report a miss by their return value.
 */
#include "corpus/raw_media.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "media/media_state.h"
#include "media/system_block.h"
#include "platform/platform.h"
#include "platform/sim_link.h"
#include "tables/fat.h"
#include "velk/velk.h"
#include "wire/byte_order.h"

namespace velk::corpus {

namespace {

void Require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("corpus: " + what);
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives an empty list, which
// EnterParent rejects.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// The host's current folder for the span of one host-side transfer.
class InFolder {
  public:
    // The old folder is saved before the change and restored by the destructor, so an exception
    // during the transfer can't leave the process in the wrong folder.
    explicit InFolder(const std::filesystem::path& folder)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::create_directories(folder);
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(previous_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

  private:
    std::filesystem::path previous_;
};

}  // namespace

// The same size and seed give the same bytes, so a test can rebuild the expected content. Each
// byte is bits 16 to 23 of the generator state: seed 0 starts at 1, steps to 0x41C67EA6 and yields
// 0xC6 first.
Bytes Pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

RawMedia::RawMedia(const std::filesystem::path& folder, const ChipKind& chip,
                   const std::vector<std::uint16_t>& bad_blocks)
    : folder_(folder), image_(folder / "player.img"), chip_(chip) {
    const unsigned char ids[2] = {chip.maker, chip.device};
    Require(velk_sim_create(image_.string().c_str(), 1, ids, bad_blocks.data(),
                            static_cast<int>(bad_blocks.size())) == 1,
            "cannot create the image");
    Open();
    Require(Low_Level_Format_Flash() == 1, "format failed");
    Require(Read_Flash_Info() == 1, "no system block after the format");
}

RawMedia::~RawMedia() {
    Release();
}

void RawMedia::Open() {
    std::string error;
    player_ = sim::Player::OpenImage(image_.string(), error);
    Require(player_ != nullptr, "cannot open the image: " + error);
    platform::AttachPlayer(player_);
    ResetMediaState();
    Require(hOpenDevice() == 1, "cannot open the device");
    // The result is ignored because a new image has no format yet at this point; the constructor
    // repeats the call after formatting and requires success there.
    Read_Flash_Info();
}

void RawMedia::Release() {
    // A null player_ means already released, which lets the destructor run after an explicit
    // Release. The device is closed while the link is still attached, and the player is dropped
    // last.
    if (!player_) return;
    hCloseDevice();
    platform::AttachLink({});
    player_.reset();
}

void RawMedia::Reattach() {
    if (!player_) Open();
}

Bytes RawMedia::ReadBlock(int address) {
    Bytes bytes(static_cast<std::size_t>(block_bytes()));
    // Flash is read by page: on a chip with 16 pages per block, block 3 starts at page 48 and 8192
    // bytes are read.
    const int page = BlockOf(address) * chip_.pages_per_block;
    Require(FlashRead(ChipOf(address), page, bytes.data(), block_bytes()) == block_bytes(),
            "short block read");
    return bytes;
}

void RawMedia::WriteBlock(int address, std::span<const std::uint8_t> bytes) {
    // Short input is padded with 0xFF, the erased value, and input longer than a block is cut off.
    Bytes block(static_cast<std::size_t>(block_bytes()), 0xFF);
    std::copy_n(bytes.begin(), std::min(bytes.size(), block.size()), block.begin());
    FlashErase(address);
    FlashBlockWrite(address, block.data());
}

void RawMedia::EditBlock(int address, const std::function<void(Bytes&)>& edit) {
    Bytes block = ReadBlock(address);
    edit(block);
    WriteBlock(address, block);
}

bool RawMedia::IsErased(int address) {
    const Bytes block = ReadBlock(address);
    // Judged by content alone, so a block programmed with nothing but 0xFF counts as erased too.
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; });
}

std::vector<int> RawMedia::List(int offset) {
    const Bytes system = ReadBlock(0);
    std::vector<int> list;
    // Entries are 16-bit little-endian; a list that fills every slot has no end mark, so the slot
    // count bounds the loop.
    for (int i = 0; i < kListSlots; ++i) {
        const int v = LoadLe16(system, static_cast<std::size_t>(offset + 2 * i));
        if (v == kListEnd) break;
        list.push_back(v);
    }
    return list;
}

Bytes RawMedia::Joined(const std::vector<int>& list) {
    Bytes joined;
    for (const int block : list) {
        const Bytes b = ReadBlock(block);
        joined.insert(joined.end(), b.begin(), b.end());
    }
    return joined;
}

Bytes RawMedia::ReadFat() {
    return Joined(List(sysblk::kFatList));
}

std::uint64_t RawMedia::erases() const {
    return player_->Stats().chips[0].erase_total;
}

std::uint64_t RawMedia::pages_programmed_twice() const {
    return player_->Stats().program_twice;
}

// The edit must keep the length, because the result is cut at fixed offsets: with 8 KB blocks, the
// second listed block gets bytes 8192 to 16383.
void RawMedia::EditFat(const std::function<void(Bytes&)>& edit) {
    const std::vector<int> list = List(sysblk::kFatList);
    Bytes joined = Joined(list);
    edit(joined);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto from = joined.begin() + static_cast<std::ptrdiff_t>(i) * block_bytes();
        WriteBlock(list[i], Bytes(from, from + block_bytes()));
    }
}

void RawMedia::EditTable(int dir_block, const std::function<void(Bytes&)>& edit) {
    // Directory block 0 stands for the root, whose table may span several blocks.
    if (dir_block != 0) {
        EditBlock(dir_block, edit);
        return;
    }
    const std::vector<int> list = List(sysblk::kFdtList);
    Bytes joined = Joined(list);
    edit(joined);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto from = joined.begin() + static_cast<std::ptrdiff_t>(i) * block_bytes();
        WriteBlock(list[i], Bytes(from, from + block_bytes()));
    }
}

bool RawMedia::BitmapBit(int block, int copy) {
    const Bytes system = ReadBlock(0);
    const int base = copy == 0 ? sysblk::kBitmapPrimary : sysblk::kBitmapSecond;
    // A set bit means in use. Block 13 is bit 5 of the byte at base + 1.
    return ((system[static_cast<std::size_t>(base + block / 8)] >> (block % 8)) & 1) != 0;
}

int RawMedia::FatSlotOf(int start_block) {
    const Bytes fat = ReadFat();
    for (std::size_t slot = 0; slot * kFatEntryBytes < fat.size(); ++slot) {
        const std::size_t at = slot * kFatEntryBytes;
        const std::uint8_t kind = fat[at + fat::kKind];
        // Free slots are skipped before the compare, so a start block left in one can't match.
        if (kind == fat::kKindFree || kind == fat::kKindFreeToo) continue;
        if (LoadLe16(fat, at + fat::kRuns) == start_block) return static_cast<int>(slot);
    }
    return -1;
}

int RawMedia::FreeBlock(int start) {
    // The search never returns block 0, which holds the system block.
    for (int b = std::max(start, 1); b < blocks(); ++b) {
        if (!BitmapBit(b)) return b;
    }
    throw std::runtime_error("corpus: no free block");
}

bool RawMedia::EnterParent(const std::string& path, std::string& leaf) {
    std::vector<std::string> names = Split(path);
    Require(!names.empty(), "empty path");
    leaf = names.back();
    names.pop_back();
    Media().current_dir = 0;
    for (const std::string& name : names) {
        const int before = Media().current_dir;
        Change_Dir_Flash(name.c_str());
        // A step that leaves current_dir unchanged counts as missing. The walk stops where it is,
        // so callers must put current_dir back to 0.
        if (Media().current_dir == before) return false;
    }
    return true;
}

void RawMedia::Put(const std::string& path, const Bytes& content) {
    std::string leaf;
    Require(EnterParent(path, leaf), "no parent for " + path);
    const std::filesystem::path host = folder_ / "in" / leaf;
    std::filesystem::create_directories(host.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is on the
    // host before the library opens the file.
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    Require(Write_A_File_To_Flash(nullptr, host.string().c_str()) == 0, "cannot put " + path);
    // Recorded only after the write succeeded; a later Put with the same spelling of the path
    // replaces the entry.
    files_[path] = content;
    Media().current_dir = 0;
}

// Parents aren't created, so "/d0" must be made before "/d0/d1".
void RawMedia::MakeDir(const std::string& path) {
    std::string leaf;
    Require(EnterParent(path, leaf), "no parent for " + path);
    Require(Make_Dir_Flash(leaf.c_str()) == 1, "cannot make " + path);
    Media().current_dir = 0;
}

int RawMedia::StartOf(const std::string& path) {
    std::string leaf;
    int start = -1;
    if (EnterParent(path, leaf)) {
        const FdtRecord* records = ReadFDT_Flash();
        for (int k = 0; records != nullptr && k < GetFDTNum_Flash(); ++k) {
            // The length is bounded because a name filling its whole field has no terminator.
            const std::string name(records[k].name,
                                   strnlen(records[k].name, sizeof records[k].name));
            if (name == leaf) {
                start = records[k].start_block;
                break;
            }
        }
    }
    Media().current_dir = 0;
    return start;
}

bool RawMedia::Get(const std::string& path, Bytes& out) {
    std::string leaf;
    out.clear();
    if (!EnterParent(path, leaf)) {
        Media().current_dir = 0;
        return false;
    }
    const std::filesystem::path folder = folder_ / "out";
    // Cleared first so that a file left by an earlier Get can't pass for this one's result.
    std::filesystem::remove_all(folder);
    bool ok = false;
    {
        // The library writes into the current folder; the scope ends before the file is opened, so
        // a relative folder path resolves as before.
        InFolder in(folder);
        ok = Read_A_File_From_Flash(nullptr, leaf.c_str()) == 0;
    }
    Media().current_dir = 0;
    std::ifstream file(folder / leaf, std::ios::binary);
    if (!ok || !file) return false;
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace velk::corpus
