#include "platform/journal_link.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "platform/host_failure.h"
#include "wire/block_address.h"
#include "wire/byte_order.h"
#include "wire/geometry.h"
#include "wire/pipes.h"
#include "wire/system_block_layout.h"
#include "wire/token.h"

namespace velk::platform {

namespace {

// ---- The wire (its facts are the wire layer's) ---------------------------------------

using Page = std::array<std::uint8_t, kPageBytes>;

// Transfers through a Link (the session's inner link) or an open handle (recovery),
// each succeeding only when the whole length moved.
struct LinkPort {
    Link& link;
    bool Write(int pipe, std::span<const std::uint8_t> data) const {
        std::uint32_t count = 0;
        return link.BulkWrite(pipe, data, count) && count == data.size();
    }
    bool Read(int pipe, std::span<std::uint8_t> buffer) const {
        std::uint32_t count = 0;
        return link.BulkRead(pipe, buffer, count) && count == buffer.size();
    }
};

struct HandlePort {
    Handle handle;
    bool Write(int pipe, std::span<const std::uint8_t> data) const {
        std::uint32_t count = 0;
        return BulkWrite(handle, pipe, data, count) && count == data.size();
    }
    bool Read(int pipe, std::span<std::uint8_t> buffer) const {
        std::uint32_t count = 0;
        return BulkRead(handle, pipe, buffer, count) && count == buffer.size();
    }
};

// ---- Chip geometry from the read-id reply ------------------------------------------------

struct ChipShape {
    int blocks = 0;
    int pages_per_block = 0;
};

// A code outside the table is taken as the 8 MB chip, as the library's block
// operations take it: both read the chips through the same table and fallback.
ChipShape ShapeOf(std::uint8_t device_code) {
    const GeometryRow& row = GeometryOrFallback(device_code);
    return {row.blocks, row.pages_per_block};
}

struct ChipShapes {
    int count = 0;
    std::array<ChipShape, kMaxChips> chips{};
};

std::optional<ChipShapes> ReadChipShapes(const LinkPort& port) {
    const CommandToken token = MakeToken(Opcode::ReadId, 0, 0);
    std::array<std::uint8_t, kReplyBytes> reply{};
    if (!port.Write(kPipeCommand, token) || !port.Read(kPipeDataIn, reply)) return std::nullopt;
    ChipShapes shapes;
    shapes.count = std::min<int>(reply[read_id::kChipCount], kMaxChips);
    for (int c = 0; c < shapes.count; ++c) {
        shapes.chips[static_cast<std::size_t>(c)] =
            ShapeOf(reply[static_cast<std::size_t>(read_id::DeviceAt(c))]);
    }
    return shapes;
}

// ---- Records ------------------------------------------------------------------------------

constexpr std::size_t kRecordHead = 8;
constexpr std::size_t kRecordCheck = 4;

std::uint32_t Fnv1a(std::span<const std::uint8_t> bytes, std::uint32_t hash = 2166136261u) {
    for (const std::uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
    return hash;
}

// Compared whole with an erased page, which the library does many bytes a step: every
// page of every table block a command changes is looked at.
bool Erased(const Page& page) {
    static constexpr Page kErased = [] {
        Page erased{};
        erased.fill(0xFF);
        return erased;
    }();
    return std::memcmp(page.data(), kErased.data(), kPageBytes) == 0;
}

struct BlockImage {
    std::uint16_t address = 0;
    int pages = 0;
    std::vector<Page> data;  // every page of the block
};

std::vector<std::uint8_t> EncodeRecord(const BlockImage& image) {
    std::uint32_t mask = 0;
    for (int p = 0; p < image.pages; ++p) {
        if (!Erased(image.data[static_cast<std::size_t>(p)])) mask |= 1u << p;
    }
    std::vector<std::uint8_t> record(kRecordHead);
    StoreLe16(record, 0, image.address);
    StoreLe16(record, 2, static_cast<std::uint32_t>(image.pages));
    StoreLe32(record, 4, mask);
    for (int p = 0; p < image.pages; ++p) {
        if (mask & (1u << p)) {
            const Page& page = image.data[static_cast<std::size_t>(p)];
            record.insert(record.end(), page.begin(), page.end());
        }
    }
    const std::uint32_t check = Fnv1a(record);
    record.resize(record.size() + kRecordCheck);
    StoreLe32(record, record.size() - kRecordCheck, check);
    return record;
}

// The file's head (the layout is in the header). Created whole under another name and
// renamed into place, so a journal at the path always has one; rewritten in place, at
// the same length, after each record and when a recovery begins.
constexpr std::size_t kCountAt = kJournalMagicBytes;
constexpr std::size_t kFlagsAt = kCountAt + 4;
constexpr std::size_t kFingerprintAt = kFlagsAt + 4;
constexpr std::size_t kNamesAt = kFingerprintAt + 8;
constexpr std::uint32_t kFlagRecoveryBegan = 1;

std::vector<std::uint8_t> EncodeHead(const JournalHead& h) {
    std::vector<std::uint8_t> head(kNamesAt + h.player.size() + h.note.size() + 4);
    std::copy_n(kJournalMagic, kJournalMagicBytes, head.begin());
    StoreLe32(head, kCountAt, h.count);
    StoreLe32(head, kFlagsAt, h.flags);
    StoreLe32(head, kFingerprintAt, h.fingerprint);
    StoreLe16(head, kFingerprintAt + 4, static_cast<std::uint32_t>(h.player.size()));
    StoreLe16(head, kFingerprintAt + 6, static_cast<std::uint32_t>(h.note.size()));
    std::copy(h.player.begin(), h.player.end(), head.begin() + kNamesAt);
    std::copy(h.note.begin(), h.note.end(),
              head.begin() + static_cast<std::ptrdiff_t>(kNamesAt + h.player.size()));
    const std::size_t check_at = head.size() - 4;
    StoreLe32(head, check_at, Fnv1a(std::span(head).first(check_at)));
    return head;
}

std::vector<std::uint8_t> EncodeEraseList(std::span<const std::uint16_t> blocks) {
    std::vector<std::uint8_t> record(kRecordHead + 2 * blocks.size());
    StoreLe32(record, 4, static_cast<std::uint32_t>(blocks.size()));
    for (std::size_t i = 0; i < blocks.size(); ++i)
        StoreLe16(record, kRecordHead + 2 * i, blocks[i]);
    const std::uint32_t check = Fnv1a(record);
    record.resize(record.size() + kRecordCheck);
    StoreLe32(record, record.size() - kRecordCheck, check);
    return record;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A file made here and now, never one found at the name: what a cut left there is
// removed (a link itself, not what it points to), and a link or file planted between
// the two is refused rather than followed.
File CreateFresh(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return nullptr;
#if defined(_WIN32)
    const int fd =
        _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    File file(_fdopen(fd, "wb"));
    if (!file) _close(fd);
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    File file(fdopen(fd, "wb"));
    if (!file) close(fd);
#endif
    return file;
}

// Down to the disk, so the record outlives a host that stops right after the erase.
bool SyncFile(std::FILE* f) {
#if defined(_WIN32)
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

// ---- The session ------------------------------------------------------------------------

// Block addresses, a bit each: every erase of a command asks whether its block is kept.
class BlockSet {
  public:
    bool contains(std::uint16_t address) const { return bits_.test(address); }
    void insert(std::uint16_t address) { bits_.set(address); }
    void clear() { bits_.reset(); }

  private:
    std::bitset<std::size_t{1} << 16> bits_;
};

struct Session {
    Handle handle = kInvalidHandle;
    std::string path;
    File file;
    bool active = true;
    bool failed = false;
    bool whole_blocks = false;
    std::optional<ChipShapes> shapes;
    JournalHead head;  // its count: the records in the file
    BlockSet recorded;
    std::function<bool(std::uint16_t)> erased_when_free;
    // Blocks a commit is about to erase: recorded together at the first of their erases.
    std::vector<std::uint16_t> ahead;
};

std::shared_ptr<Session>& Running() {
    static std::shared_ptr<Session> session;
    return session;
}

std::optional<BlockImage> ReadWholeBlock(const LinkPort& port, std::uint16_t address,
                                         const ChipShape& shape) {
    const auto pages = static_cast<std::size_t>(shape.pages_per_block);
    const auto first = static_cast<std::uint32_t>(BlockOf(address) * shape.pages_per_block);
    const CommandToken token =
        MakeToken(Opcode::Read, first, static_cast<std::uint32_t>(pages * kPageBytes),
                  static_cast<std::uint16_t>(ChipOf(address)));
    std::vector<std::uint8_t> bytes(pages * kPageBytes);
    if (!port.Write(kPipeCommand, token) || !port.Read(kPipeDataIn, bytes)) return std::nullopt;
    BlockImage image{address, shape.pages_per_block, std::vector<Page>(pages)};
    for (std::size_t p = 0; p < pages; ++p) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(p * kPageBytes), kPageBytes,
                    image.data[p].begin());
    }
    return image;
}

std::optional<BlockImage> ReadBlock(const LinkPort& port, std::uint16_t address,
                                    const ChipShape& shape, bool whole) {
    if (whole) return ReadWholeBlock(port, address, shape);
    const int chip = ChipOf(address);
    const int block = BlockOf(address);
    BlockImage image{address, shape.pages_per_block,
                     std::vector<Page>(static_cast<std::size_t>(shape.pages_per_block))};
    for (int p = 0; p < shape.pages_per_block; ++p) {
        const auto page = static_cast<std::uint32_t>(block * shape.pages_per_block + p);
        const CommandToken token =
            MakeToken(Opcode::Read, page, kPageBytes, static_cast<std::uint16_t>(chip));
        if (!port.Write(kPipeCommand, token) ||
            !port.Read(kPipeDataIn, image.data[static_cast<std::size_t>(p)])) {
            return std::nullopt;
        }
    }
    return image;
}

bool WriteFlushed(std::FILE* f, std::span<const std::uint8_t> bytes, bool sync) {
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0 &&
           (!sync || SyncFile(f));
}

// A journal the host could not write for want of disk (or a disk that fails) is the
// host's failure, and said as such; errno is the failed call's.
void NoteJournalFailure(const std::string& path) {
    const int code = errno;
#if defined(EDQUOT)
    const bool quota = code == EDQUOT;
#else
    const bool quota = false;
#endif
    if (code == ENOSPC || quota || code == EROFS || code == EIO)
        NoteHostFailure("the undo journal '" + path + "'", code);
}

// The records first, then the head counting them: a journal cut between the two ends in
// records nobody counted, whose erases never went out.
bool Append(Session& s, const std::vector<std::vector<std::uint8_t>>& records) {
    // Records of erased blocks only are not synced: lost with the host, their count may
    // outlive them, and the recovery then calls the journal damaged and restores nothing.
    const bool carries_data = std::ranges::any_of(
        records, [](const auto& record) { return record.size() > kRecordHead + kRecordCheck; });
    std::FILE* f = s.file.get();
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!WriteFlushed(f, records[i], carries_data && i + 1 == records.size())) return false;
    }
    JournalHead head = s.head;
    head.count += static_cast<std::uint32_t>(records.size());
    if (std::fseek(f, 0, SEEK_SET) != 0 || !WriteFlushed(f, EncodeHead(head), carries_data))
        return false;
    s.head.count = head.count;
    return true;
}

// The record of a block whose old content is not yet kept: nothing when it is kept
// already, free (kept erased) or no block of the player; false when it cannot be read.
bool RecordOf(Session& s, Link& inner, std::uint16_t address,
              std::optional<std::vector<std::uint8_t>>& record) {
    record.reset();
    if (s.recorded.contains(address)) return true;
    if (s.erased_when_free && s.erased_when_free(address)) {
        s.recorded.insert(address);
        return true;
    }
    const LinkPort port{inner};
    if (!s.shapes) s.shapes = ReadChipShapes(port);
    if (!s.shapes) return false;
    const int chip = ChipOf(address);
    const int block = BlockOf(address);
    // No such block: the player refuses the erase, nothing to keep.
    if (chip >= s.shapes->count || block >= s.shapes->chips[static_cast<std::size_t>(chip)].blocks)
        return true;
    const std::optional<BlockImage> image =
        ReadBlock(port, address, s.shapes->chips[static_cast<std::size_t>(chip)], s.whole_blocks);
    if (!image) return false;
    record = EncodeRecord(*image);
    return true;
}

// Whether the block's old content is safe in the journal, so its erase may go out. The
// first erase of blocks a commit announced records all of them, with one sync: a commit
// erases its table blocks one after another, each waiting for its record on the disk.
bool RecordBlock(Session& s, Link& inner, std::uint32_t token_address) {
    const auto address = static_cast<std::uint16_t>(token_address & 0xFFFF);
    if (s.recorded.contains(address)) return true;
    // Most erases are of blocks kept erased while free (every new file's): nothing to
    // read or write, and nothing to allocate for it.
    if (s.erased_when_free && std::ranges::find(s.ahead, address) == s.ahead.end() &&
        s.erased_when_free(address)) {
        s.recorded.insert(address);
        return true;
    }
    std::vector<std::uint16_t> blocks{address};
    if (std::ranges::find(s.ahead, address) != s.ahead.end()) blocks = std::exchange(s.ahead, {});
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::uint16_t> kept;
    for (const std::uint16_t block : blocks) {
        std::optional<std::vector<std::uint8_t>> record;
        if (!RecordOf(s, inner, block, record)) return false;
        if (!record || std::ranges::find(kept, block) != kept.end()) continue;
        records.push_back(std::move(*record));
        kept.push_back(block);
    }
    if (!records.empty() && !Append(s, records)) {
        NoteJournalFailure(s.path);
        return false;
    }
    for (const std::uint16_t block : kept) s.recorded.insert(block);
    return true;
}

bool IsEraseToken(int pipe, std::span<const std::uint8_t> data) {
    return pipe == kPipeCommand && data.size() >= token::kAddress + 4 &&
           data[token::kOpcode] == static_cast<std::uint8_t>(Opcode::Erase);
}

class JournalLink final : public Link {
  public:
    JournalLink(std::unique_ptr<Link> inner, std::shared_ptr<Session> session)
        : inner_(std::move(inner)), session_(std::move(session)) {}

    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        if (!session_->active) return inner_->BulkWrite(pipe, data, count);
        if (session_->failed) return Refuse(count);
        if (IsEraseToken(pipe, data) &&
            !RecordBlock(*session_, *inner_, LoadLe32(data, token::kAddress))) {
            session_->failed = true;
            return Refuse(count);
        }
        const bool ok = inner_->BulkWrite(pipe, data, count);
        if (!ok || count != data.size()) session_->failed = true;
        return ok;
    }

    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        if (!session_->active) return inner_->BulkRead(pipe, buffer, count);
        if (session_->failed) return Refuse(count);
        const bool ok = inner_->BulkRead(pipe, buffer, count);
        if (!ok || count != buffer.size()) session_->failed = true;
        return ok;
    }

    void Sleep1ms() override { inner_->Sleep1ms(); }

    std::unique_ptr<Link> TakeInner() { return std::move(inner_); }
    const Session* session() const { return session_.get(); }

  private:
    static bool Refuse(std::uint32_t& count) {
        count = 0;
        return false;
    }

    std::unique_ptr<Link> inner_;
    std::shared_ptr<Session> session_;
};

// ---- Recovery ---------------------------------------------------------------------------

struct StoredRecord {
    std::uint16_t address = 0;
    int pages = 0;
    std::uint32_t mask = 0;
    long data_at = 0;  // offset of the stored pages in the file
};

// The largest erase list a record may hold: every block of four chips.
constexpr std::uint32_t kMaxEraseList = kMaxChips * 16384;

struct StoredJournal {
    JournalHead head;
    std::vector<StoredRecord> records;
    std::vector<std::uint16_t> to_erase;
};

enum class ParseResult { Journal, Damaged };

bool ReadExactly(std::FILE* f, std::span<std::uint8_t> out) {
    return std::fread(out.data(), 1, out.size(), f) == out.size();
}

// The blocks of an erase list, added to to_erase once the record's check holds.
bool ParseEraseList(std::FILE* f, std::span<const std::uint8_t> head, std::uint32_t count,
                    std::vector<std::uint16_t>& to_erase) {
    if (LoadLe16(head, 0) != 0 || count > kMaxEraseList) return false;
    std::vector<std::uint8_t> list(2 * static_cast<std::size_t>(count));
    std::array<std::uint8_t, kRecordCheck> check{};
    if (!ReadExactly(f, list) || !ReadExactly(f, check)) return false;
    if (LoadLe32(check, 0) != Fnv1a(list, Fnv1a(head))) return false;
    for (std::size_t i = 0; i < count; ++i) {
        to_erase.push_back(static_cast<std::uint16_t>(LoadLe16(list, 2 * i)));
    }
    return true;
}

// One record at the file's position; false at the end or at a torn or damaged record.
// An erase list is no block record: out.pages is 0 then.
bool ParseRecord(std::FILE* f, StoredRecord& out, std::vector<std::uint16_t>& to_erase) {
    std::array<std::uint8_t, kRecordHead> head{};
    const long at = std::ftell(f);
    if (at < 0 || !ReadExactly(f, head)) return false;
    out.address = LoadLe16(head, 0);
    out.pages = LoadLe16(head, 2);
    out.mask = LoadLe32(head, 4);
    if (out.pages == 0) return ParseEraseList(f, head, out.mask, to_erase);
    if (out.pages < 1 || out.pages > kMaxPagesPerBlock) return false;
    if (out.pages < 32 && (out.mask >> out.pages) != 0) return false;
    out.data_at = at + static_cast<long>(kRecordHead);
    std::uint32_t hash = Fnv1a(head);
    Page page{};
    for (int i = 0; i < std::popcount(out.mask); ++i) {
        if (!ReadExactly(f, page)) return false;
        hash = Fnv1a(page, hash);
    }
    std::array<std::uint8_t, kRecordCheck> check{};
    return ReadExactly(f, check) && LoadLe32(check, 0) == hash;
}

// The head at the file's start, of either kind; the file is left after it.
ParseResult ParseHead(std::FILE* f, JournalHead& out) {
    std::array<std::uint8_t, kNamesAt> fixed{};
    const std::size_t got = std::fread(fixed.data(), 1, fixed.size(), f);
    const std::size_t magic = std::min(got, kJournalMagicBytes);
    const auto starts = [&](const char* text) {
        return std::equal(fixed.begin(), fixed.begin() + static_cast<std::ptrdiff_t>(magic), text);
    };
    if (starts(kJournalMagicV2) && !starts(kJournalMagic)) {
        constexpr std::size_t kV2Bytes = kJournalMagicBytes + 8;
        if (got < kV2Bytes) return ParseResult::Damaged;
        const auto v2 = std::span(fixed).first(kV2Bytes);
        if (LoadLe32(v2, kCountAt + 4) != Fnv1a(v2.first(kCountAt + 4)))
            return ParseResult::Damaged;
        out = JournalHead{2, LoadLe32(v2, kCountAt), 0, 0, {}, {}};
        return std::fseek(f, static_cast<long>(kV2Bytes), SEEK_SET) == 0 ? ParseResult::Journal
                                                                         : ParseResult::Damaged;
    }
    // A file at the journal's name that is no journal of a known kind is one whose magic
    // was damaged as far as the recovery can tell: it is kept, never applied.
    if (!starts(kJournalMagic)) return ParseResult::Damaged;
    if (got < fixed.size()) return ParseResult::Damaged;
    const std::size_t player = LoadLe16(fixed, kFingerprintAt + 4);
    const std::size_t note = LoadLe16(fixed, kFingerprintAt + 6);
    if (player > kJournalPlayerMax || note > kJournalNoteMax) return ParseResult::Damaged;
    std::vector<std::uint8_t> rest(player + note + 4);
    if (!ReadExactly(f, rest)) return ParseResult::Damaged;
    out.version = 3;
    out.count = LoadLe32(fixed, kCountAt);
    out.flags = LoadLe32(fixed, kFlagsAt);
    out.fingerprint = LoadLe32(fixed, kFingerprintAt);
    out.player.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(player));
    out.note.assign(rest.begin() + static_cast<std::ptrdiff_t>(player), rest.end() - 4);
    std::vector<std::uint8_t> whole(fixed.begin(), fixed.end());
    whole.insert(whole.end(), rest.begin(), rest.end());
    return whole == EncodeHead(out) ? ParseResult::Journal : ParseResult::Damaged;
}

// Every record the head counts must be whole and pass its check, or nothing is applied:
// a journal applied up to its damage would undo part of a command and keep the rest.
// Bytes after the counted records are a record being appended when the host stopped.
ParseResult ParseJournal(std::FILE* f, StoredJournal& journal) {
    if (const ParseResult head = ParseHead(f, journal.head); head != ParseResult::Journal)
        return head;
    StoredRecord record;
    for (std::uint32_t i = 0; i < journal.head.count; ++i) {
        if (!ParseRecord(f, record, journal.to_erase)) return ParseResult::Damaged;
        if (record.pages > 0) journal.records.push_back(record);
    }
    return ParseResult::Journal;
}

bool RestoreBlock(const HandlePort& port, std::FILE* f, const StoredRecord& r) {
    if (!port.Write(kPipeCommand, MakeToken(Opcode::Erase, r.address, 0))) return false;
    Sleep1ms();
    if (r.mask == 0) return true;
    if (std::fseek(f, r.data_at, SEEK_SET) != 0) return false;
    // Pages after the last one that held data stay erased, as they were.
    const int last = 31 - std::countl_zero(r.mask);
    const auto length = static_cast<std::uint32_t>((last + 1) * kPageBytes);
    if (!port.Write(kPipeCommand, MakeToken(Opcode::WriteSetup, r.address, length))) return false;
    Page page{};
    for (int p = 0; p <= last; ++p) {
        if (r.mask & (1u << p)) {
            if (!ReadExactly(f, page)) return false;
        } else {
            page.fill(0xFF);
        }
        if (!port.Write(kPipeDataOut, page)) return false;
    }
    Sleep1ms();
    return true;
}

}  // namespace

std::uint32_t JournalFingerprint(std::span<const std::uint8_t> system_block) {
    std::uint32_t hash = 2166136261u;
    const std::size_t end = std::min<std::size_t>(system_block.size(), kPageBytes);
    for (std::size_t i = 0; i < end; ++i) {
        const bool counter = i >= static_cast<std::size_t>(sysblk::kFreeCounter) &&
                             i < static_cast<std::size_t>(sysblk::kFreeCounter) + 4;
        hash = (hash ^ (counter ? 0 : system_block[i])) * 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

bool BeginJournal(Handle handle, const std::string& path, bool whole_blocks,
                  std::function<bool(std::uint16_t)> erased_when_free, const JournalHead& head) {
    if (Running() || path.empty()) return false;
    if (head.player.size() > kJournalPlayerMax || head.note.size() > kJournalNoteMax) return false;
    std::error_code ec;
    // Anything at the name, a dangling link too, is a command still to undo or not ours.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
        return false;
    auto session = std::make_shared<Session>();
    session->handle = handle;
    session->path = path;
    session->whole_blocks = whole_blocks;
    session->erased_when_free = std::move(erased_when_free);
    session->head = JournalHead{3, 0, 0, head.fingerprint, head.player, head.note};
    const std::string fresh = path + ".new";
    session->file = CreateFresh(fresh);
    if (!session->file) {
        NoteJournalFailure(path);
        return false;
    }
    const bool written = WriteFlushed(session->file.get(), EncodeHead(session->head), false) &&
                         (std::filesystem::rename(fresh, path, ec), !ec);
    if (!written) NoteJournalFailure(path);
    const bool wrapped =
        written && RewrapLink(handle, [&](std::unique_ptr<Link> inner) -> std::unique_ptr<Link> {
            return std::make_unique<JournalLink>(std::move(inner), session);
        });
    if (!wrapped) {
        session->file.reset();
        std::filesystem::remove(written ? path : fresh, ec);
        return false;
    }
    Running() = std::move(session);
    return true;
}

bool JournalRunning() {
    const std::shared_ptr<Session>& s = Running();
    return s && s->active && !s->failed;
}

bool CheckpointJournal(std::span<const std::uint16_t> to_erase) {
    const std::shared_ptr<Session>& s = Running();
    if (!s || s->failed) return false;
    // Written beside the journal and then put in its place: at every moment the file at
    // the path is either the old journal or the new one, whole.
    const std::string fresh = s->path + ".new";
    File file = CreateFresh(fresh);
    const std::vector<std::uint8_t> record = EncodeEraseList(to_erase);
    JournalHead head = s->head;
    head.count = 1;
    const bool written = file && WriteFlushed(file.get(), EncodeHead(head), false) &&
                         WriteFlushed(file.get(), record, true);
    std::error_code ec;
    if (written) {
        s->file.reset();
        std::filesystem::rename(fresh, s->path, ec);
    }
    if (!written || ec) {
        if (!written) NoteJournalFailure(s->path);
        std::filesystem::remove(fresh, ec);
        s->failed = true;
        return false;
    }
    s->file = std::move(file);
    s->head.count = 1;
    s->recorded.clear();
    s->ahead.clear();
    return true;
}

void RecordAheadOfErases(std::span<const std::uint16_t> blocks) {
    const std::shared_ptr<Session>& s = Running();
    if (!s || s->failed) return;
    s->ahead.assign(blocks.begin(), blocks.end());
}

bool JournalFailed() {
    const std::shared_ptr<Session>& s = Running();
    return s && s->failed;
}

std::string RunningJournalPath() {
    const std::shared_ptr<Session>& s = Running();
    return s ? s->path : std::string();
}

void FailJournal() {
    if (const std::shared_ptr<Session>& s = Running()) s->failed = true;
}

bool EndJournal() {
    std::shared_ptr<Session> session = std::move(Running());
    Running().reset();
    if (!session) return false;
    session->active = false;
    // The handle may have been closed meanwhile (nothing to unwrap then). A decorator
    // put over ours keeps it, and ours passes everything through from now on.
    RewrapLink(session->handle, [&](std::unique_ptr<Link> link) -> std::unique_ptr<Link> {
        auto* journal = dynamic_cast<JournalLink*>(link.get());
        if (journal != nullptr && journal->session() == session.get()) return journal->TakeInner();
        return link;
    });
    session->file.reset();
    if (session->failed) return false;
    std::error_code ec;
    std::filesystem::remove(session->path, ec);
    return !ec;
}

namespace {

// Marks the head of the journal in f (opened for update) as one whose recovery began,
// down to the disk before anything is sent.
bool MarkRecoveryBegan(std::FILE* f, JournalHead head) {
    head.flags |= kFlagRecoveryBegan;
    return std::fseek(f, 0, SEEK_SET) == 0 && WriteFlushed(f, EncodeHead(head), true);
}

// Opened for update without following a link planted at the name.
File OpenForUpdate(const std::string& path) {
#if defined(_WIN32)
    return File(std::fopen(path.c_str(), "r+b"));
#else
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    File file(fdopen(fd, "r+b"));
    if (!file) close(fd);
    return file;
#endif
}

RecoverResult Restore(Handle handle, const std::string& path, bool mark, bool& began_before) {
    began_before = false;
    if (Running() && Running()->path == path) return RecoverResult::Failed;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return ec ? RecoverResult::Failed : RecoverResult::NothingToDo;
    StoredJournal journal;
    File file = mark ? OpenForUpdate(path) : File(std::fopen(path.c_str(), "rb"));
    if (!file) return RecoverResult::Failed;
    if (ParseJournal(file.get(), journal) == ParseResult::Damaged) return RecoverResult::Damaged;
    // The earlier kind has no room for the mark: its recovery is taken as a repeated one.
    began_before = (journal.head.flags & kFlagRecoveryBegan) != 0 || journal.head.version < 3;
    if (mark && !began_before && !MarkRecoveryBegan(file.get(), journal.head))
        return RecoverResult::Failed;
    const HandlePort port{handle};
    for (auto r = journal.records.rbegin(); r != journal.records.rend(); ++r) {
        if (!RestoreBlock(port, file.get(), *r)) return RecoverResult::Failed;
    }
    // Freed by the commit the journal began at; free blocks are kept erased.
    for (const std::uint16_t block : journal.to_erase) {
        if (!port.Write(kPipeCommand, MakeToken(Opcode::Erase, block, 0))) {
            return RecoverResult::Failed;
        }
    }
    if (!journal.to_erase.empty()) Sleep1ms();
    return RecoverResult::Recovered;
}

}  // namespace

RecoverResult RecoverJournal(Handle handle, const std::string& path) {
    bool began_before = false;
    const RecoverResult result = Restore(handle, path, false, began_before);
    if (result != RecoverResult::Recovered) return result;
    return DiscardJournal(path) ? RecoverResult::Recovered : RecoverResult::NotRemoved;
}

bool ResumeJournal(Handle handle, const std::string& path, bool whole_blocks,
                   std::function<bool(std::uint16_t)> erased_when_free) {
    if (Running()) return false;
    File file = OpenForUpdate(path);
    if (!file) return false;
    StoredJournal journal;
    if (ParseJournal(file.get(), journal) != ParseResult::Journal || journal.head.version < 3)
        return false;
    // What a cut left after the counted records goes: the records appended now follow them.
    const long end = std::ftell(file.get());
#if defined(_WIN32)
    const bool cut = end >= 0 && _chsize(_fileno(file.get()), end) == 0;
#else
    const bool cut = end >= 0 && ftruncate(fileno(file.get()), end) == 0;
#endif
    if (!cut) return false;
    auto session = std::make_shared<Session>();
    session->handle = handle;
    session->path = path;
    session->whole_blocks = whole_blocks;
    session->erased_when_free = std::move(erased_when_free);
    session->head = journal.head;
    session->file = std::move(file);
    const bool wrapped =
        RewrapLink(handle, [&](std::unique_ptr<Link> inner) -> std::unique_ptr<Link> {
            return std::make_unique<JournalLink>(std::move(inner), session);
        });
    if (!wrapped) return false;
    Running() = std::move(session);
    return true;
}

RecoverResult RestoreJournal(Handle handle, const std::string& path, bool& began_before) {
    return Restore(handle, path, true, began_before);
}

InspectResult InspectJournal(const std::string& path, JournalSummary& out) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return InspectResult::NotFound;
    if (ec || !std::filesystem::is_regular_file(status)) return InspectResult::Unreadable;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return InspectResult::Unreadable;
    StoredJournal journal;
    const ParseResult parsed = ParseJournal(file.get(), journal);
    out.head = journal.head;
    if (parsed == ParseResult::Damaged) return InspectResult::Damaged;
    out.restored.clear();
    for (const StoredRecord& r : journal.records) out.restored.push_back(r.address);
    out.erased = journal.to_erase;
    return InspectResult::Journal;
}

bool DiscardJournal(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return !ec;
}

}  // namespace velk::platform
