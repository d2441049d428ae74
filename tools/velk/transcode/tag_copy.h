// The tags of a converted file, taken from its source with TagLib (the tags module): title,
// artist, album, track, disc, year and the rest TagLib maps, and the front cover where the
// source has pictures, written as an ID3v2.3 tag (the version small players read most
// reliably).
#pragma once

#include <string>

namespace velk::cli {

// Copies what `source` tags into the MP3 at `mp3_path`; false (and a reason) when the
// MP3 could not be written or the tags module is missing. A source without tags is not a failure.
bool CopyTags(const std::string& source, const std::string& mp3_path, std::string& error);

}  // namespace velk::cli
