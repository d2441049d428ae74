// Names on the player and on the host: comparing, cutting, kinds by name, and the
// rules a player name must meet before it becomes a host file or folder name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/media_state.h"
#include "wire/name_kind.h"

namespace velk {

using NameField = std::array<char, kFdtNameBytes>;

// The 117-byte name field for a host name: shorter names as they are, zero-padded;
// 117 bytes or more cut to 117 with the last four replaced by ".MP3".
NameField StoredName(std::string_view host_name);

// A plain cut to 117 bytes, zero-padded (directory names, new names).
NameField CutName(std::string_view name);

// A field's name: up to its first zero byte or all 117 bytes.
std::string_view FieldName(const NameField& field);

// The writer's kind test is the wire layer's NameKindOf (wire/name_kind.h); readers go
// by the chain's kind, which is what the writer did.

// Bytes a PCM recording of host_size bytes takes on flash: 504 bytes per 512-byte page.
std::int64_t PackedPcmSize(std::int64_t host_size);

inline constexpr int kPcmPieceBytes = 504;

bool IsLinkName(std::string_view name);

// A name that can stand in a directory table: not empty and not starting with
// 0x05, which is stored for a first byte 0xE5 (wire/stored_name.h) and reads back so.
bool IsStorableName(std::string_view name);

// A player name that may become a host file or folder name inside the target
// folder: no separators, drive colon or control bytes, and not a link name.
bool IsSafeHostName(std::string_view name);

// Host path split at its last separator: folder (with the separator, empty when
// the path has none, meaning the current folder) and name.
struct HostPathParts {
    std::string folder;
    std::string name;
};
HostPathParts SplitHostPath(std::string_view path);

}  // namespace velk
