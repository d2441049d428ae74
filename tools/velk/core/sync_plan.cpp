/*
 * Decides, from two listings already in hand, what each entry of one folder needs. PlanFolder maps
 * the host entries to their stored names, sorts them through StoreOrder, then looks each name up
 * among the player's entries and picks an action; SameFile settles whether an existing file is
 * left or replaced. Matching is by stored name throughout, so the name functions must agree with
 * what is really written, or a file already there would look absent. Deletes are worked out last,
 * once the names to keep are known, yet come first in the result.
 */
#include "core/sync_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "wire/fdt_layout.h"
#include "wire/name_kind.h"

namespace velk::cli {

namespace {

constexpr std::size_t kCutKeep = 113;               // a long file name keeps this much, then ".MP3"
constexpr std::int64_t kFirstKeptTime = 315532800;  // 1980-01-01 00:00 UTC
constexpr std::int64_t kLastKeptTime = 2145916800;  // 2038-01-01 00:00 UTC
constexpr std::int64_t kHour = 3600;

// True when a comes before b by the key alone.
bool ComesFirst(HostKey key, const HostItem& a, const HostItem& b) {
    switch (key) {
        case HostKey::Time:
            return a.mtime < b.mtime;
        case HostKey::Size: {
            // A folder's own size on the host says nothing of what it holds.
            const auto size = [](const HostItem& h) { return h.directory ? 0 : h.size; };
            return size(a) < size(b);
        }
        case HostKey::Track: {
            const auto tracked = [](const HostItem& h) { return !h.directory && h.track > 0; };
            // Two entries without a track number count as equal, so neither precedes the other and
            // the comparison stays a valid ordering.
            if (tracked(a) != tracked(b)) return tracked(a);
            if (!tracked(a)) return false;
            // A file that names no disc is on the first.
            const auto disc = [](const HostItem& h) { return h.disc == 0 ? 1 : h.disc; };
            // Disc outranks track: disc 1 track 9 compares as (1, 9), before disc 2 track 1 as (2,
            // 1).
            return std::make_pair(disc(a), a.track) < std::make_pair(disc(b), b.track);
        }
        case HostKey::Name:
        case HostKey::Natural:
            break;
    }
    return false;
}

}  // namespace

std::string StoredFileName(const std::string& host_name) {
    // A name of exactly kFdtNameBytes is cut too. The cut counts bytes, so it may split a UTF-8
    // character.
    if (host_name.size() < static_cast<std::size_t>(kFdtNameBytes)) return host_name;
    return host_name.substr(0, kCutKeep) + ".MP3";
}

std::string StoredFolderName(const std::string& host_name) {
    return host_name.substr(0, static_cast<std::size_t>(kFdtNameBytes));
}

std::string ConvertedName(const std::string& host_name) {
    const std::size_t dot = host_name.rfind('.');
    // A dot in first place does not start an extension: ".flac" becomes ".flac.mp3", while
    // "a.b.flac" becomes "a.b.mp3".
    const bool has_extension = dot != std::string::npos && dot != 0;
    return (has_extension ? host_name.substr(0, dot) : host_name) + ".mp3";
}

std::uint64_t StoredBytes(const std::string& stored_name, std::uint64_t host_size) {
    if (NameKindOf(stored_name) != NameKind::Pcm) return host_size;
    // Rounds up to whole pages: 504 bytes take 512, 505 take 1024, and an empty file takes 0.
    return (host_size + 503) / 504 * 512;
}

bool SameTime(std::int64_t host_mtime, std::int32_t player_time) {
    // Local time a day either side of the range stays within it in every zone.
    if (host_mtime < kFirstKeptTime + 86400 || host_mtime >= kLastKeptTime - 86400) return true;
    // Reached only for a host time that is compared, so an entry without a valid time then counts
    // as different.
    if (player_time < 0) return false;
    for (const std::int64_t shift : {std::int64_t{0}, kHour, -kHour}) {
        // These are whole seconds, so only a gap of 0 or 1 passes. Host 1000000001 against player
        // 1000003600 gives -3599 unshifted, -7199 with an hour added and 1 with an hour taken off,
        // which matches.
        const std::int64_t below = host_mtime - (player_time + shift);
        if (below >= 0 && below < 2) return true;
    }
    return false;
}

bool SameFile(const HostItem& host, const PlayerItem& player) {
    if (host.converted) return SameTime(host.mtime, player.write_time);
    return StoredBytes(player.name, host.size) == player.stored_size &&
           SameTime(host.mtime, player.write_time);
}

std::vector<SyncStep> PlanFolder(std::vector<HostItem> host, const std::vector<PlayerItem>& player,
                                 bool delete_missing, HostKey key, Grouping grouping) {
    // The first of a name is the one the library acts on.
    std::map<std::string, const PlayerItem*> on_player;
    for (const PlayerItem& p : player) on_player.emplace(p.name, &p);
    const auto stored = [](const HostItem& h) {
        if (h.directory) return StoredFolderName(h.name);
        return StoredFileName(h.converted ? ConvertedName(h.name) : h.name);
    };
    std::vector<std::string> names;
    names.reserve(host.size());
    for (const HostItem& h : host) names.push_back(stored(h));
    std::vector<OrderItem> items;
    items.reserve(host.size());
    for (std::size_t i = 0; i < host.size(); ++i) items.push_back({names[i], host[i].directory});
    OrderRule rule;
    rule.grouping = grouping;
    if (key == HostKey::Name) {
        rule.key = [&](std::size_t a, std::size_t b) { return names[a] < names[b]; };
    } else if (key != HostKey::Natural) {
        rule.key = [&](std::size_t a, std::size_t b) { return ComesFirst(key, host[a], host[b]); };
    }
    std::vector<HostItem> ordered;
    ordered.reserve(host.size());
    // The range is evaluated once, so StoreOrder has returned before the first item is moved out;
    // the key functions read host and names by index.
    for (const std::size_t i : StoreOrder(items, rule)) ordered.push_back(std::move(host[i]));
    // From here names still has the old order and no longer lines up with host, which is why the
    // loop below works out each name again.
    host = std::move(ordered);

    std::set<std::string> kept;
    std::vector<SyncStep> steps;
    std::vector<SyncStep> from_host;
    for (const HostItem& h : host) {
        const std::string name = stored(h);
        SyncStep step{SyncAction::Clash, h.name, name, h.directory, 0, h.converted};
        // The name is kept even when the step ends as a clash, so the player's entry is not
        // deleted. Two long file names alike in their first 113 bytes share one stored name: the
        // first in sorted order gets the action, the second clashes.
        const bool taken = !kept.insert(name).second;
        const auto at = on_player.find(name);
        const PlayerItem* p = at == on_player.end() ? nullptr : at->second;
        if (taken) {
            step.action = SyncAction::Clash;
        } else if (h.directory) {
            step.action = p == nullptr   ? SyncAction::Make
                          : p->directory ? SyncAction::Enter
                                         : SyncAction::Clash;
        } else {
            step.bytes = StoredBytes(name, h.size);
            step.action = p == nullptr      ? SyncAction::Copy
                          : p->directory    ? SyncAction::Clash
                          : SameFile(h, *p) ? SyncAction::Unchanged
                                            : SyncAction::Replace;
        }
        from_host.push_back(step);
    }
    if (delete_missing) {
        std::set<std::string> deleted;
        for (const PlayerItem& p : player) {
            // A name the player lists twice gives one delete step.
            if (kept.count(p.name) != 0 || !deleted.insert(p.name).second) continue;
            steps.push_back({SyncAction::Delete, "", p.name, p.directory, 0, false});
        }
    }
    steps.insert(steps.end(), from_host.begin(), from_host.end());
    return steps;
}

}  // namespace velk::cli
