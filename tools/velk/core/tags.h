// The tags of an MP3 file on the player (ID3v2, then ID3v1), read through the library's
// random access, so only the blocks that hold a tag cross the link: the head of the file
// for ID3v2 and its last bytes for ID3v1, not the audio between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velk::cli {

struct Tags {
    std::string artist;
    std::string album;
    std::string title;
    int track = 0;  // 0: none
    int disc = 0;   // 0: none
};

// The tags of the file name of the current player directory; nothing when it holds none (or
// only empty ones), when they cannot be read, or when it is not an MP3 file by its name
// (".mp3", any case: what the player plays, and the only files whose tags are looked for).
// A file that is not what its name says costs at most 1 MiB of reads.
std::optional<Tags> ReadTags(const std::string& name);

// The tags of the host file at path, called name (an MP3 file by its name, as above); the
// file is read in place, its tags alone.
std::optional<Tags> ReadHostTags(const std::string& path, const std::string& name);

// "3/12" -> 3; 0 when the text does not begin with a number.
int LeadingNumber(const std::string& text);

}  // namespace velk::cli
