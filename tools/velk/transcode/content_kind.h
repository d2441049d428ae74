// What a host file holds, as far as the player is concerned: it plays MP3 and its own
// recordings, nothing else. Decided by the file's first bytes, not by its name, except
// for recordings: those are raw samples with no mark of their own, and the player and
// the library know them by ".PCM" in the name.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace velk::cli {

enum class ContentKind {
    Mp3,         // MPEG audio layer III, with or without an ID3v2 tag in front
    Recording,   // a name the library stores packed as one of the player's recordings
    OtherAudio,  // a container or stream a decoder may turn into MP3 (FLAC, Ogg, WAV, ...)
    NotAudio,
};

// The kind of a stream that begins with `head` (after any ID3v2 tag: see TagBytes).
ContentKind SniffStream(std::span<const unsigned char> head);

// Bytes of the ID3v2 tag at the start of `head` (header, body and footer), or 0.
std::size_t Id3v2TagBytes(std::span<const unsigned char> head);

// Reads what it needs of the host file `path`; `name` is the name it will be stored
// under. A file that cannot be read is NotAudio: the copy that follows says why, from
// `open_error` when given: 0 when the file was opened, the errno when it could not be,
// -1 when it was not tried (a recording's name).
ContentKind SniffHostFile(const std::string& path, const std::string& name,
                          int* open_error = nullptr);

}  // namespace velk::cli
