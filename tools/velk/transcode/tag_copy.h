// The tags of a converted file, taken from its source with TagLib (the tags module): title,
// artist, album, track, disc, year and the rest TagLib maps, and the front cover where the
// source has pictures, written as an ID3v2.3 tag (the version small players read most
// reliably).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::cli {

// Copies what `source` tags into the MP3 at `mp3_path`; false (and a reason) when the
// MP3 could not be written or the tags module is missing. A source without tags is not a failure.
bool CopyTags(const std::string& source, const std::string& mp3_path, std::string& error);

// The tag CopyTags would put in front of an MP3 that starts with `head` (its first frames,
// whole): made on a file of those frames alone, so a track put together in memory is
// written once with its tag, instead of TagLib moving all of it to make room. Empty when
// the source has no tags; nothing (and a reason) where CopyTags would fail.
std::optional<std::vector<std::uint8_t>> TagFor(const std::string& source,
                                                std::span<const std::uint8_t> head,
                                                std::string& error);

}  // namespace velk::cli
