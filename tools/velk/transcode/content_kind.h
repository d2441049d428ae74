// What a host file holds, as far as the player is concerned: it plays MP3 and its own
// recordings, nothing else. Decided by the file's first bytes, not by its name, except
// for recordings: those are raw samples with no mark of their own, and the player and
// the library know them by ".PCM" in the name.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "transcode/encoder.h"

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

// The host file as a look at its content left it: open still, for the copy that follows
// to read, or why it could not be opened.
struct OpenedHostFile {
    TempFile file;        // open when the look opened it
    int open_error = -1;  // 0 opened; the errno when it could not be; -1 not tried
};

// Reads what it needs of the host file `path`; `name` is the name it will be stored
// under. A file that cannot be read is NotAudio: the copy that follows says why, from
// `opened` when given, which then keeps the file open (a recording's name is not looked
// into, and its file not opened).
ContentKind SniffHostFile(const std::string& path, const std::string& name,
                          OpenedHostFile* opened = nullptr);

}  // namespace velk::cli
