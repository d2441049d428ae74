// Random access to the entries of the current directory, for tools that present the
// player as a file system: what an entry looks like to a reader, byte ranges of its
// contents fetched block by block, and the figures of the whole volume.
//
// A reader sees a chain of kind 0xE6 unpacked (504 data bytes of every 512-byte page)
// and any other chain byte for byte up to the entry's size. The kind, not the name,
// decides: it records how the writer laid the data out, and a later rename cannot
// change that.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "velk/velk.h"

namespace velk {

// Results of the calls below, as velk.h names them for the application.
inline constexpr int kRangeFilled = VELK_RANGE_FILLED;
inline constexpr int kRangeNoPlayer = VELK_RANGE_NO_PLAYER;  // no table, or a block not read
inline constexpr int kRangeNoEntry = VELK_RANGE_NO_ENTRY;
inline constexpr int kRangeBadArgument = VELK_RANGE_BAD_ARGUMENT;
inline constexpr int kRangeDirectory = VELK_RANGE_DIRECTORY;
inline constexpr int kRangeNoChain = VELK_RANGE_NO_CHAIN;

// kRangeFilled; kRangeNoEntry, kRangeNoPlayer, kRangeBadArgument.
int EntryInfo(std::string_view name, velk_entry& out);

// All listed entries of the current directory, at most out.size() of them filled.
// The count of entries (which may exceed out.size()), or kRangeNoPlayer.
int ListEntries(std::span<velk_entry> out);

// Bytes [offset, offset + buffer.size()) of what a reader of the entry sees, into
// buffer: the count copied (0 at or past the end), or a negative result above.
int ReadRange(std::string_view name, std::int64_t offset, std::span<std::uint8_t> buffer);

// kRangeFilled, kRangeNoPlayer without a system block that could be read whole.
int VolumeInfo(velk_volume& out);

}  // namespace velk
