// The entries of the tags module (lib/velk/tags.so, core/module.h): TagLib's reading of MP3
// tags and copying of a source's tags onto a converted MP3. C types only, as the module may
// bring its own C++ runtime; an entry never throws.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A file TagLib reads through its owner's callback: the player's files are not host files.
struct velk_tags_source {
    void* context;
    const char* name;  // for TagLib's messages only
    std::int64_t size;
    // Up to `length` bytes at `offset` into `out`; how many, 0 at the end or on a failure.
    std::int64_t (*read)(void* context, std::int64_t offset, unsigned char* out,
                         std::int64_t length);
};

enum velk_tags_field : int {
    VELK_TAGS_ARTIST,
    VELK_TAGS_ALBUM,
    VELK_TAGS_TITLE,
    VELK_TAGS_TRACK_TEXT,  // ID3v2 TRCK, "3/12"
    VELK_TAGS_DISC_TEXT,   // ID3v2 TPOS
};

// Where the tags read go: each text field that is not empty, UTF-8, and ID3v1's track.
struct velk_tags_sink {
    void* context;
    void (*text)(void* context, int field, const char* utf8, std::size_t bytes);
    int v1_track;  // 0: none
};

// The tags of an MPEG file: artist, album and title from ID3v2, ID3v1 for what that leaves
// empty. 1 when the file holds either tag, 0 when neither (or it is no MPEG file).
using velk_tags_read_source_fn = int (*)(const velk_tags_source* source, velk_tags_sink* sink);
// The same for the host file at `path`, opened read-only.
using velk_tags_read_file_fn = int (*)(const char* path, velk_tags_sink* sink);
// Copies what `source` tags (and its pictures) into the MP3 at `mp3_path` as an ID3v2.3 tag.
// 1 done (a source without tags too), 0 with the reason in `error` (NUL-ended, cut to fit).
using velk_tags_copy_fn = int (*)(const char* source, const char* mp3_path, char* error,
                                  std::size_t error_bytes);

}  // extern "C"
