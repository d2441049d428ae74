/*
 * Walks the player's directories depth first into one flat list, and tells from it whether a
 * deletion would release blocks that another entry still uses. ScanLevel recurses with the
 * navigator's current directory as its state, so an Enter that succeeds must be matched by a
 * Leave. CheckDeletable works on the finished list alone; CheckFileDeletable compares one file
 * with its siblings.
 */
#include "core/player_tree.h"

#include <velk/velk.h>

#include <set>

namespace velk::cli {

namespace {

// An empty file's start block means nothing: no chain need be read through it.
bool HoldsChain(const TreeEntry& e) {
    return e.directory || e.size > 0;
}

void ScanLevel(Navigator& nav, std::set<std::uint16_t>& entered, std::vector<TreeEntry>& out) {
    for (const Entry& e : ListCurrent()) {
        if (e.is_link()) continue;
        const PlayerPath path = nav.where().child(e.name);
        out.push_back({path, e.start_block, e.size, e.is_directory()});
        // The insert stands last, so a start block is marked only when its directory is about to
        // be entered. A second directory with the same block stays listed but is not walked, which
        // ends loops.
        if (!e.is_directory() || path.names().size() > static_cast<std::size_t>(VELK_MAX_DEPTH) ||
            nav.LeadsBack(e) || !entered.insert(e.start_block).second) {
            continue;
        }
        try {
            nav.Enter(e);
        } catch (const Lost&) {
            if (!nav.Recover()) throw;
            continue;
        }
        ScanLevel(nav, entered, out);
        nav.Leave();
    }
}

}  // namespace

std::vector<TreeEntry> ScanTree(Navigator& nav) {
    nav.GoRoot();
    std::vector<TreeEntry> tree;
    // Seeding block 0 keeps a directory that starts there from being entered.
    std::set<std::uint16_t> entered{0};
    ScanLevel(nav, entered, tree);
    nav.GoRoot();
    return tree;
}

void CheckDeletable(const std::vector<TreeEntry>& tree, const PlayerPath& path) {
    std::set<std::uint16_t> inside;
    for (const TreeEntry& e : tree) {
        if (!e.path.IsWithin(path)) continue;
        if (e.directory && e.path.names().size() > static_cast<std::size_t>(VELK_MAX_DEPTH)) {
            throw Failure(path.text() + ": the tree goes deeper than " +
                          std::to_string(VELK_MAX_DEPTH) + " levels (" + e.path.text() +
                          "), deeper than velk walks; nothing of it deleted");
        }
        if (HoldsChain(e)) inside.insert(e.start_block);
    }
    // This needs a second pass, because an outside entry may stand in the list before the inside
    // one it shares a block with.
    for (const TreeEntry& e : tree) {
        if (e.path.IsWithin(path) || !HoldsChain(e) || inside.count(e.start_block) == 0) continue;
        throw Failure(path.text() + ": its chain is also used by " + e.path.text() +
                      " (a damaged player; run velk fsck); not deleted");
    }
}

void CheckFileDeletable(const Located& file) {
    if (file.entry.size == 0) return;
    // The first entry with the file's name and start block is taken as the file itself; a second
    // one is a real sharer and is refused.
    bool self_seen = false;
    for (const Entry& e : file.siblings) {
        if (e.is_link() || e.start_block != file.entry.start_block) continue;
        if (!e.is_directory() && e.size == 0) continue;
        if (!self_seen && e.name == file.entry.name && !e.is_directory()) {
            self_seen = true;
            continue;
        }
        throw Failure(file.path.text() + ": its chain is also used by " +
                      file.path.parent().child(e.name).text() +
                      " (a damaged player; run velk fsck); not deleted");
    }
}

}  // namespace velk::cli
