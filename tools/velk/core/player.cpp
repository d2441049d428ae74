/*
 * Turns the player's directory tables into entry lists, parses paths, and walks the library's
 * current directory up and down the tree. Navigator keeps its own record of that place, as names
 * and start blocks, which must move in step with the library, since ListCurrent reads whatever
 * directory the library is in. Locate and LocateIfPresent build on the walk and leave it in the
 * parent of the entry they return. Failures travel as exceptions: Failure for a path that cannot
 * be used, Lost when the library's place and the record no longer agree.
 */
#include "core/player.h"

#include <velk/velk.h>

#include <algorithm>
#include <cstring>

#include "core/cli_core.h"
#include "core/flash.h"
#include "core/text.h"
#include "wire/stored_name.h"

namespace velk::cli {

std::vector<Entry> ListCurrent() {
    const FdtRecord* records = ReadFDT_Flash();
    if (records == nullptr) throw Failure("cannot load the directory table of the player");
    // The array belongs to the library and changes with its next call: copy it out.
    std::vector<Entry> entries;
    // The first empty name ends the table; a full table has no such record, so the count bounds
    // the loop too.
    for (int i = 0; i < kMaxEntries && records[i].name[0] != '\0'; ++i) {
        const FdtRecord& r = records[i];
        Entry e;
        // A name that fills the whole field has no terminating zero, hence the bounded length.
        e.name.assign(r.name, strnlen(r.name, sizeof r.name));
        e.attribute = r.attribute;
        e.write_time = r.write_time;
        e.size = static_cast<std::uint32_t>(r.size);
        e.start_block = r.start_block;
        entries.push_back(std::move(e));
    }
    return entries;
}

// The result points into entries, so it is good only while that vector lives unchanged.
const Entry* FindEntry(const std::vector<Entry>& entries, std::string_view name) {
    for (const Entry& e : entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

const Entry* FindDirectory(const std::vector<Entry>& entries, std::string_view name) {
    for (const Entry& e : entries) {
        if (e.is_directory() && e.name == name) return &e;
    }
    return nullptr;
}

PlayerPath PlayerPath::Parse(std::string_view text) {
    PlayerPath path;
    while (!text.empty()) {
        const std::size_t slash = text.find('/');
        const std::string_view name = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // A ".." at the root is dropped: "/../x" gives /x.
            if (!path.names_.empty()) path.names_.pop_back();
            continue;
        }
        path.names_.emplace_back(name);
    }
    return path;
}

PlayerPath PlayerPath::parent() const {
    PlayerPath p = *this;
    if (!p.names_.empty()) p.names_.pop_back();
    return p;
}

bool PlayerPath::IsWithin(const PlayerPath& top) const {
    // The length test comes first because std::equal reads as many names from this path as top
    // has. Whole names are compared, so /Music2 is not within /Music.
    return names_.size() >= top.names_.size() &&
           std::equal(top.names_.begin(), top.names_.end(), names_.begin());
}

PlayerPath PlayerPath::child(std::string_view name) const {
    PlayerPath p = *this;
    p.names_.emplace_back(name);
    return p;
}

std::string PlayerPath::text() const {
    if (names_.empty()) return "/";
    std::string out;
    for (const std::string& name : names_) out += "/" + EscapeName(name);
    return out;
}

std::string PlayerPath::raw() const {
    if (names_.empty()) return "/";
    std::string out;
    for (const std::string& name : names_) out += "/" + name;
    return out;
}

// Block 0 is the root's. blocks_ stays one longer than where_'s names, so back() is the current
// directory's block even at the root.
Navigator::Navigator() : blocks_{0} {}

bool Navigator::OnPath(std::uint16_t block) const {
    for (const std::uint16_t b : blocks_) {
        if (b == block) return true;
    }
    return false;
}

void Navigator::Enter(const Entry& dir) {
    const PlayerPath target = where_.child(dir.name);
    if (LeadsBack(dir)) {
        throw Failure(target.text() +
                      ": the directory leads back to one above it (a damaged "
                      "player); not entered");
    }
    Change_Dir_Flash(dir.name.c_str());
    // The way back up is the ".." entry; a directory without a true one would leave
    // us stranded, so it ends the command here.
    const std::vector<Entry> inside = ListCurrent();
    const Entry* up = FindDirectory(inside, "..");
    // blocks_.back() is still the parent's block here, as dir's is pushed only after this check.
    // On Lost the library is already inside dir while where_ and blocks_ still name the parent,
    // the place Recover goes back to.
    if (up == nullptr || up->start_block != blocks_.back()) {
        throw Lost(target.text() +
                   ": the directory has no valid '..' entry (a damaged player); stopped");
    }
    where_ = target;
    blocks_.push_back(dir.start_block);
}

void Navigator::Leave() {
    // The root has no way up, and popping its block would leave blocks_ empty.
    if (where_.is_root()) return;
    Change_Dir_Flash("..");
    where_ = where_.parent();
    blocks_.pop_back();
}

bool Navigator::Recover() {
    velk_change_dir_root();
    for (std::size_t i = 0; i < where_.names().size(); ++i) {
        Change_Dir_Flash(where_.names()[i].c_str());
        // blocks_[0] is the root's, so name i goes with block i + 1: for /A/B with blocks {0, 5,
        // 9}, entering A must give 5 and B 9. A mismatch means the step failed or led elsewhere.
        if (velk_current_directory() != blocks_[i + 1]) return false;
    }
    return true;
}

void Navigator::GoRoot() {
    while (!where_.is_root()) Leave();
}

// When a step fails with Failure, the navigator stays in the last directory it entered; the next
// GoTo starts from the root again.
void Navigator::GoTo(const PlayerPath& path) {
    GoRoot();
    for (const std::string& name : path.names()) {
        const std::vector<Entry> entries = ListCurrent();
        const Entry* dir = FindDirectory(entries, name);
        if (dir == nullptr) {
            const PlayerPath missing = where_.child(name);
            if (FindEntry(entries, name) != nullptr) {
                throw Failure(missing.text() + " is not a directory");
            }
            throw Failure("no such directory on the player: " + missing.text());
        }
        Enter(*dir);
    }
}

Located Locate(Navigator& nav, const PlayerPath& path) {
    Located found;
    found.path = path;
    if (path.is_root()) {
        nav.GoRoot();
        found.is_root = true;
        found.entry.attribute = 0x10;
        return found;
    }
    if (path.leaf().size() > static_cast<std::size_t>(kFdtNameBytes)) {
        throw Failure(path.text() + ": name too long (the player keeps at most 117 bytes)");
    }
    nav.GoTo(path.parent());
    std::vector<Entry> entries = ListCurrent();
    const Entry* entry = FindEntry(entries, path.leaf());
    if (entry == nullptr) throw Failure("no such file or directory on the player: " + path.text());
    found.entry = *entry;
    found.siblings = std::move(entries);
    return found;
}

std::optional<Located> LocateIfPresent(Navigator& nav, const PlayerPath& path) {
    nav.GoRoot();
    const std::vector<std::string>& names = path.names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Leaving the loop hands the path to Locate, which walks it again and throws the fitting
        // message; only a name that is absent returns nothing.
        if (names[i].size() > static_cast<std::size_t>(kFdtNameBytes)) break;
        const std::vector<Entry> entries = ListCurrent();
        const Entry* entry = FindEntry(entries, names[i]);
        if (entry == nullptr) return std::nullopt;
        // Either the last name is present, or a name on the way is not a directory and cannot be
        // entered.
        if (i + 1 == names.size() || !entry->is_directory()) break;
        nav.Enter(*entry);
    }
    return Locate(nav, path);
}

std::string EscapeMessage(std::string_view name) {
    return "'" + EscapeName(name) +
           "': a name cannot begin with the byte 0x05 (the player stores it for 0xE5, as a "
           "name beginning with U+5000 to U+5FFF does, and it would come back as another name)";
}

void CheckNewName(std::string_view name) {
    if (name.empty()) throw Failure("an empty name cannot be stored on the player");
    if (name.find('/') != std::string_view::npos) {
        throw Failure("'" + EscapeName(name) + "' holds a '/': a player name is one path step");
    }
    if (name == "." || name == "..") {
        throw Failure("'" + EscapeName(name) + "' is the name of the player's link entries");
    }
    if (BeginsWithEscape(name)) throw Failure(EscapeMessage(name));
    // The limit counts bytes, not characters, so a name in a multi-byte script reaches it with
    // fewer letters.
    if (name.size() > static_cast<std::size_t>(kFdtNameBytes)) {
        throw Failure("'" + EscapeName(name) + "': name too long (" + std::to_string(name.size()) +
                      " bytes; the player keeps at most 117)");
    }
    // ListCurrent ends a name at its first zero byte, so the rest of such a name would be lost.
    if (name.find('\0') != std::string_view::npos) throw Failure("a name cannot hold a zero byte");
}

}  // namespace velk::cli
