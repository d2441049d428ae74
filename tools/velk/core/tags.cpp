#include "core/tags.h"

#include <velk/velk.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <vector>

#include "core/cli_core.h"
#include "core/module.h"
#include "tags/tags_entries.h"

namespace velk::cli {

namespace {

// A player's file as the tag reader reads it: each read fetched from the player in chunks
// kept for the reads after it (the tag parser reads a header, then the tag, then seeks to
// the end). A budget bounds what one file may cost if the parser goes looking through the
// audio.
class PlayerChunks {
  public:
    explicit PlayerChunks(const std::string& name) : name_(name) {}

    // The module's read callback: it must not throw.
    static std::int64_t Read(void* context, std::int64_t offset, unsigned char* out,
                             std::int64_t length) noexcept {
        try {
            return static_cast<PlayerChunks*>(context)->Copy(offset, out, length);
        } catch (...) {
            return 0;
        }
    }

  private:
    std::int64_t Copy(std::int64_t offset, unsigned char* out, std::int64_t length) {
        std::int64_t filled = 0;
        while (filled < length) {
            const std::int64_t at = offset + filled;
            const std::vector<unsigned char>* chunk = Chunk(at / ChunkBytes());
            if (chunk == nullptr) break;
            const std::int64_t within = at % ChunkBytes();
            const std::int64_t take = std::min<std::int64_t>(
                length - filled, static_cast<std::int64_t>(chunk->size()) - within);
            if (take <= 0) break;
            std::memcpy(out + filled, chunk->data() + within, static_cast<std::size_t>(take));
            filled += take;
        }
        return filled;
    }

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
    std::map<std::int64_t, std::vector<unsigned char>> chunks_;
};

bool IsMp3Name(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".mp3";
}

// The tags module's entry; a command that needs tags cannot do without it.
template <class Entry>
Entry TagsEntry(const char* name) {
    std::string error;
    void* entry = ModuleEntry("tags", name, error);
    if (entry == nullptr) throw Failure(error);
    return reinterpret_cast<Entry>(entry);
}

// What the module reports, gathered.
struct Found {
    std::string artist, album, title, track_text, disc_text;

    static void Text(void* context, int field, const char* utf8, std::size_t bytes) noexcept {
        auto& found = *static_cast<Found*>(context);
        std::string* to = field == VELK_TAGS_ARTIST       ? &found.artist
                          : field == VELK_TAGS_ALBUM      ? &found.album
                          : field == VELK_TAGS_TITLE      ? &found.title
                          : field == VELK_TAGS_TRACK_TEXT ? &found.track_text
                          : field == VELK_TAGS_DISC_TEXT  ? &found.disc_text
                                                          : nullptr;
        if (to == nullptr) return;
        try {
            to->assign(utf8, bytes);
        } catch (...) {
            to->clear();  // out of memory: the field is left out, as an unreadable one
        }
    }
};

// Reads through `read` (an entry of the module, given the sink); nothing when no tag says
// anything.
template <class Read>
std::optional<Tags> Gather(Read read) {
    Found found;
    velk_tags_sink sink{&found, &Found::Text, 0};
    if (read(&sink) == 0) return std::nullopt;
    Tags tags;
    tags.artist = std::move(found.artist);
    tags.album = std::move(found.album);
    tags.title = std::move(found.title);
    tags.track = LeadingNumber(found.track_text);
    tags.disc = LeadingNumber(found.disc_text);
    if (tags.track == 0) tags.track = sink.v1_track;
    if (tags.artist.empty() && tags.album.empty() && tags.title.empty() && tags.track == 0 &&
        tags.disc == 0) {
        return std::nullopt;
    }
    return tags;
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

std::optional<Tags> ReadTags(const std::string& name) {
    if (!IsMp3Name(name)) return std::nullopt;
    velk_entry entry{};
    if (velk_entry_info(name.c_str(), &entry) != VELK_RANGE_FILLED || entry.size <= 0 ||
        (entry.attribute & 0x10) != 0) {
        return std::nullopt;
    }
    const auto read = TagsEntry<velk_tags_read_source_fn>("velk_tags_read_source");
    PlayerChunks chunks(name);
    const velk_tags_source source{&chunks, name.c_str(), entry.size, &PlayerChunks::Read};
    return Gather([&](velk_tags_sink* sink) { return read(&source, sink); });
}

std::optional<Tags> ReadHostTags(const std::string& path, const std::string& name) {
    if (!IsMp3Name(name)) return std::nullopt;
    const auto read = TagsEntry<velk_tags_read_file_fn>("velk_tags_read_file");
    return Gather([&](velk_tags_sink* sink) { return read(path.c_str(), sink); });
}

}  // namespace velk::cli
