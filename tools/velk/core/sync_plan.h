// What velk sync does in one folder: the host's entries against the player's, each
// matched by the name put would store, and a step for each. Pure: no player, no host.
//
// A file is unchanged when what is comparable agrees:
//   - the size put would store (a recording packed 504 bytes to each 512-byte page) equals
//     the entry's stored size;
//   - the player keeps local time in 2-second steps and no daylight-saving flag: the
//     entry's time may be up to 2 s below the host's, or that and a whole hour either way;
//   - a host time the player cannot hold (before 1980, after 2037) is not compared;
//   - a file converted to MP3 on the way in is judged by its time alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/store_order.h"

namespace velk::cli {

struct HostItem {
    std::string name;
    bool directory = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since 1970 UTC
    // Stored as the MP3 made of it (--transcode): under its name with ".mp3" for its last
    // extension, and judged by its time alone, the MP3's size being unknown until made.
    bool converted = false;
    // From the file's tags, for HostKey::Track; 0: none.
    int disc = 0;
    int track = 0;
};

struct PlayerItem {
    std::string name;
    bool directory = false;
    std::uint32_t stored_size = 0;
    std::int32_t write_time = -1;  // as the entry gives it; -1 not representable
};

enum class SyncAction {
    Delete,     // a player entry the host no longer has (only with --delete)
    Copy,       // a new file
    Replace,    // a file that differs
    Unchanged,  // a file that agrees
    Make,       // a new folder: made, then filled
    Enter,      // a folder on both sides
    Clash,      // a file against a directory, or two host names that one player name takes
};

struct SyncStep {
    SyncAction action;
    std::string host_name;    // empty for Delete
    std::string player_name;  // the stored name
    bool directory = false;
    std::uint64_t bytes = 0;  // what a Copy or Replace stores
    bool converted = false;   // HostItem::converted, so only these are converted ahead
};

// The name put stores for a host file name (a long one cut to 113 bytes and ".MP3"), and
// for a host folder name (cut to 117 bytes).
std::string StoredFileName(const std::string& host_name);
std::string StoredFolderName(const std::string& host_name);
// The name a converted file is stored under, before the long-name cut: "a.flac" -> "a.mp3".
std::string ConvertedName(const std::string& host_name);

// The bytes put stores for a host file: a recording (by its stored name) packed.
std::uint64_t StoredBytes(const std::string& stored_name, std::uint64_t host_size);

bool SameTime(std::int64_t host_mtime, std::int32_t player_time);
bool SameFile(const HostItem& host, const PlayerItem& player);

// The order the host entries are taken in, so new entries are stored in it: natural order
// of the stored names, or a key with natural order for its ties, as velk sort has them:
// bytewise names, oldest first, smallest first, or disc and track number (files without
// a track number after).
enum class HostKey { Natural, Name, Time, Size, Track };

// Deletes first (so their space is there for the copies), then every host entry in the
// order of key, folders among the files or before or after them.
std::vector<SyncStep> PlanFolder(std::vector<HostItem> host, const std::vector<PlayerItem>& player,
                                 bool delete_missing, HostKey key = HostKey::Natural,
                                 Grouping grouping = Grouping::Mixed);

}  // namespace velk::cli
