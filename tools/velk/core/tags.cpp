#include "core/tags.h"

#include <velk/velk.h>

#include <taglib/id3v1tag.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tiostream.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace velk::cli {

namespace {

// The file as TagLib reads it: each read fetched from the player in chunks kept for the
// reads after it (the tag parser reads a header, then the tag, then seeks to the end). A
// budget bounds what one file may cost if the parser goes looking through the audio.
class PlayerStream : public TagLib::IOStream {
  public:
    PlayerStream(const std::string& name, std::int64_t size) : name_(name), size_(size) {}

    TagLib::FileName name() const override { return name_.c_str(); }

    TagLib::ByteVector readBlock(unsigned long length) override {
        TagLib::ByteVector out;
        const std::int64_t end =
            std::min<std::int64_t>(size_, at_ + static_cast<std::int64_t>(length));
        while (at_ < end) {
            const std::vector<unsigned char>* chunk = Chunk(at_ / ChunkBytes());
            if (chunk == nullptr) break;
            const std::int64_t offset = at_ % ChunkBytes();
            const std::int64_t take = std::min<std::int64_t>(
                end - at_, static_cast<std::int64_t>(chunk->size()) - offset);
            if (take <= 0) break;
            out.append(TagLib::ByteVector(reinterpret_cast<const char*>(chunk->data() + offset),
                                          static_cast<unsigned int>(take)));
            at_ += take;
        }
        return out;
    }

    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p) override {
        const std::int64_t base = p == Beginning ? 0 : p == Current ? at_ : size_;
        at_ = std::clamp<std::int64_t>(base + offset, 0, size_);
    }
    long tell() const override { return static_cast<long>(at_); }
    long length() override { return static_cast<long>(size_); }
    void truncate(long) override {}

  private:
    // A chunk is a block: the library fetches whole blocks, so a smaller one would fetch
    // its block again for the reads that follow.
    static std::int64_t ChunkBytes() {
        static const std::int64_t bytes = [] {
            velk_volume volume{};
            if (velk_volume_info(&volume) != VELK_RANGE_FILLED || volume.block_bytes <= 0) {
                return std::int64_t{16384};
            }
            return std::int64_t{volume.block_bytes};
        }();
        return bytes;
    }
    static constexpr std::int64_t kBudgetBytes = 1 << 20;  // a tag with a large picture

    const std::vector<unsigned char>* Chunk(std::int64_t index) {
        if (const auto found = chunks_.find(index); found != chunks_.end()) return &found->second;
        if (static_cast<std::int64_t>(chunks_.size()) * ChunkBytes() >= kBudgetBytes) {
            return nullptr;
        }
        std::vector<unsigned char> bytes(static_cast<std::size_t>(ChunkBytes()));
        const int got = velk_read_range(name_.c_str(), index * ChunkBytes(), bytes.data(),
                                        static_cast<int>(bytes.size()));
        if (got <= 0) return nullptr;
        bytes.resize(static_cast<std::size_t>(got));
        return &chunks_.emplace(index, std::move(bytes)).first->second;
    }

    std::string name_;
    std::int64_t size_;
    std::int64_t at_ = 0;
    std::map<std::int64_t, std::vector<unsigned char>> chunks_;
};

bool IsMp3Name(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".mp3";
}

std::string FrameText(const TagLib::ID3v2::Tag& tag, const char* id) {
    const TagLib::ID3v2::FrameList& frames = tag.frameList(id);
    return frames.isEmpty() ? std::string() : frames.front()->toString().to8Bit(true);
}

}  // namespace

int LeadingNumber(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    int n = 0;
    bool any = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
        if (n > 100000) return 0;  // no track or disc number is this long
        n = n * 10 + (text[at] - '0');
        any = true;
    }
    return any ? n : 0;
}

namespace {

std::optional<Tags> TagsOf(TagLib::MPEG::File& file) {
    if (!file.isValid()) return std::nullopt;
    const TagLib::ID3v2::Tag* v2 = file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr;
    const TagLib::ID3v1::Tag* v1 = file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr;
    if (v2 == nullptr && v1 == nullptr) return std::nullopt;
    Tags tags;
    // The ID3v2 tag first, the ID3v1 tag for what it leaves empty.
    const TagLib::Tag* sources[] = {v2, v1};
    for (const TagLib::Tag* tag : sources) {
        if (tag == nullptr) continue;
        if (tags.artist.empty()) tags.artist = tag->artist().to8Bit(true);
        if (tags.album.empty()) tags.album = tag->album().to8Bit(true);
        if (tags.title.empty()) tags.title = tag->title().to8Bit(true);
    }
    if (v2 != nullptr) {
        tags.track = LeadingNumber(FrameText(*v2, "TRCK"));
        tags.disc = LeadingNumber(FrameText(*v2, "TPOS"));
    }
    if (tags.track == 0 && v1 != nullptr) tags.track = static_cast<int>(v1->track());
    if (tags.artist.empty() && tags.album.empty() && tags.title.empty() && tags.track == 0 &&
        tags.disc == 0) {
        return std::nullopt;
    }
    return tags;
}

}  // namespace

std::optional<Tags> ReadTags(const std::string& name) {
    if (!IsMp3Name(name)) return std::nullopt;
    velk_entry entry{};
    if (velk_entry_info(name.c_str(), &entry) != VELK_RANGE_FILLED || entry.size <= 0 ||
        (entry.attribute & 0x10) != 0) {
        return std::nullopt;
    }
    PlayerStream stream(name, entry.size);
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    return TagsOf(file);
}

std::optional<Tags> ReadHostTags(const std::string& path, const std::string& name) {
    if (!IsMp3Name(name)) return std::nullopt;
    TagLib::FileStream stream(path.c_str(), true);
    if (!stream.isOpen()) return std::nullopt;
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    return TagsOf(file);
}

}  // namespace velk::cli
