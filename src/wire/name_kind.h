// The kind the player's writer gives a file by its name: a recording (PCM), an MP3 file
// or another file. The library's writer stores it, the checker mends an unknown kind to
// it and the command line shows it, so the rule stands here, below all three. Only the
// bytes of the name field count.
#pragma once

#include <string>
#include <string_view>

#include "wire/fdt_layout.h"

namespace velk {

// text with the ASCII letters a to z made capitals; every other byte stays as it is.
inline std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

enum class NameKind { Pcm, Mp3, Other };

// In the name's first 117 bytes, upper-cased: ".PCM" anywhere makes a recording, else
// ".MP3" anywhere an MP3 file.
inline NameKind NameKindOf(std::string_view name) {
    const std::string upper = UpperAscii(name.substr(0, kFdtNameBytes));
    if (upper.find(".PCM") != std::string::npos) return NameKind::Pcm;
    if (upper.find(".MP3") != std::string::npos) return NameKind::Mp3;
    return NameKind::Other;
}

}  // namespace velk
