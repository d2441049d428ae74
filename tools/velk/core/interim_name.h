// A name to store a file under for a moment, beside the entry it is to replace, so that
// the old file stays whole until the new one is. Self-contained (the mount uses it too).
#pragma once

#include <string>
#include <string_view>

#include "wire/name_kind.h"

namespace velk::cli {

// The attempt-th candidate: short enough to be stored as it is, of the same writer kind
// as name (the kind comes from the tag alone, so the file is laid out as under its own
// name).
inline std::string InterimCandidate(std::string_view name, int attempt) {
    std::string candidate = "~velk-" + std::to_string(attempt);
    switch (NameKindOf(name)) {
        case NameKind::Pcm:
            return candidate + ".PCM";
        case NameKind::Mp3:
            return candidate + ".MP3";
        case NameKind::Other:
            return candidate;
    }
    return candidate;
}

// The first candidate that `taken` does not claim.
template <typename Taken>
std::string InterimName(std::string_view name, Taken&& taken) {
    for (int attempt = 0;; ++attempt) {
        std::string candidate = InterimCandidate(name, attempt);
        if (!taken(candidate)) return candidate;
    }
}

}  // namespace velk::cli
