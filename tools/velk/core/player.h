// Player paths and the walk through the player's directories. Paths are
// '/'-separated from the root and case-sensitive; each step goes through the
// library's own directory operations, so the CLI sees what the library sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cli_core.h"

namespace velk::cli {

// The walk has lost its place in the player's tree (a damaged directory); the
// command cannot go on with its other paths.
struct Lost : Failure {
    using Failure::Failure;
};

struct Entry {
    std::string name;  // the stored bytes, at most 117
    std::uint8_t attribute = 0;
    std::int32_t write_time = -1;
    std::uint32_t size = 0;
    std::uint16_t start_block = 0;
    bool is_directory() const { return (attribute & 0x10) != 0; }
    // "." and "..", which every subdirectory begins with.
    bool is_link() const { return name == "." || name == ".."; }
};

// The current directory's entries, in table order.
std::vector<Entry> ListCurrent();

// The first entry with that name: the one the library's operations act on.
const Entry* FindEntry(const std::vector<Entry>& entries, std::string_view name);
// The first directory with that name: the one Change_Dir_Flash enters.
const Entry* FindDirectory(const std::vector<Entry>& entries, std::string_view name);

class PlayerPath {
  public:
    PlayerPath() = default;
    // "/Music/./Live/../x" -> /Music/x; a path without a leading '/' is taken from
    // the root too, there being no other current directory between commands.
    static PlayerPath Parse(std::string_view text);

    bool is_root() const { return names_.empty(); }
    const std::vector<std::string>& names() const { return names_; }
    const std::string& leaf() const { return names_.back(); }
    PlayerPath parent() const;
    // This path is top or stands below it.
    bool IsWithin(const PlayerPath& top) const;
    PlayerPath child(std::string_view name) const;
    // The path for messages, names escaped.
    std::string text() const;
    // The path with its bytes as they are (for JSON).
    std::string raw() const;

  private:
    std::vector<std::string> names_;
};

// Where the session stands in the player's tree; it starts at the root.
class Navigator {
  public:
    Navigator();
    const PlayerPath& where() const { return where_; }
    std::uint16_t current_block() const { return blocks_.back(); }
    // true when the block is the root's or a directory on the way down to here.
    bool OnPath(std::uint16_t block) const;
    // true when entering dir would lead back onto the current path (a damaged tree).
    bool LeadsBack(const Entry& dir) const { return OnPath(dir.start_block); }

    // One level down into dir, an entry of the current directory. Throws Failure
    // when dir leads back onto the current path (a damaged tree).
    void Enter(const Entry& dir);
    void Leave();
    void GoRoot();
    // After Lost: the library's current directory back at where(), from the root by
    // name, without the ".." entry that failed. false when the way down is gone too.
    bool Recover();
    // From the root down to the directory path names. Throws Failure when a name
    // is missing or is not a directory.
    void GoTo(const PlayerPath& path);

  private:
    PlayerPath where_;
    std::vector<std::uint16_t> blocks_;
};

// A path resolved to its entry. The navigator is left in the entry's parent.
struct Located {
    PlayerPath path;
    Entry entry;  // for the root: a directory entry with start block 0
    bool is_root = false;
    std::vector<Entry> siblings;  // the parent's entries, entry among them (not for the root)
};

// Throws Failure "no such file or directory on the player: ..." when absent.
Located Locate(Navigator& nav, const PlayerPath& path);
// As Locate, but nothing when a name on the way is absent (for rm -f); a name on the
// way that is a file, or a name too long, still throws.
std::optional<Located> LocateIfPresent(Navigator& nav, const PlayerPath& path);

// Refuses a name the player cannot hold as given (empty, too long, '/', the link
// names, or a first byte 0x05) with a Failure naming why.
void CheckNewName(std::string_view name);

// Why a name beginning with 0x05 is not stored: the player keeps that byte for names
// beginning with 0xE5, so it would come back as another name.
std::string EscapeMessage(std::string_view name);

}  // namespace velk::cli
