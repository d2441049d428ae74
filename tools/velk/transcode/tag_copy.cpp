/*
 * Tags a converted MP3 through the tags module, whose copy function is looked up by name at run
 * time. To get the tag alone, a temporary file holding just the first frames goes through that
 * same copy, and what then stands before those frames is cut out.
 */
#include "transcode/tag_copy.h"

#include <algorithm>
#include <array>

#include "core/module.h"
#include "tags/tags_entries.h"
#include "transcode/encoder.h"

namespace velk::cli {

bool CopyTags(const std::string& source, const std::string& mp3_path, std::string& error) {
    void* entry = ModuleEntry("tags", "velk_tags_copy", error);
    if (entry == nullptr) return false;
    const auto copy = reinterpret_cast<velk_tags_copy_fn>(entry);
    std::array<char, 256> why{};
    // Non-zero means success here; `why` starts zeroed, so it reads as an empty reason if nothing
    // is written to it.
    if (copy(source.c_str(), mp3_path.c_str(), why.data(), why.size()) != 0) return true;
    error = why.data();
    return false;
}

std::optional<std::vector<std::uint8_t>> TagFor(const std::string& source,
                                                std::span<const std::uint8_t> head,
                                                std::string& error) {
    const TempFile stub = MakeTempFile(error);
    if (!stub.open()) return std::nullopt;
    std::vector<std::uint8_t> tagged;
    if (!WriteWhole(stub.fd(), head) || !CopyTags(source, stub.Path(), error) ||
        !ReadWhole(stub.fd(), tagged)) {
        if (error.empty()) error = "cannot tag the converted file";
        return std::nullopt;
    }
    // TagLib puts its tag in front and leaves the frames as they were; anything else would
    // not be what it makes of the whole track.
    const std::size_t tag = tagged.size() - std::min(tagged.size(), head.size());
    const bool id3 =
        tag == 0 || (tag >= 10 && tagged[0] == 'I' && tagged[1] == 'D' && tagged[2] == '3');
    // The size test must come first: 900 bytes back from a 1000-byte head gives tag 0, which
    // passes `id3`, and the comparison would read past the end.
    if (tagged.size() < head.size() || !id3 ||
        !std::equal(head.begin(), head.end(), tagged.begin() + static_cast<long>(tag))) {
        error = "the tags cannot be written to the converted file";
        return std::nullopt;
    }
    tagged.resize(tag);
    return tagged;
}

}  // namespace velk::cli
