/*
 * Answers name lookups from one cached listing tied to a directory's start block, listing again
 * when the command stands elsewhere or the name was stored since without being listed.
 */
#include "core/known_names.h"

#include <velk/velk.h>

#include <vector>

namespace velk::cli {

void KnownNames::List(int directory) {
    entries_.clear();
    directory_ = -1;
    std::vector<Entry> listed = ListCurrent();
    // emplace keeps the first of equal names: the one the library's operations act on.
    for (Entry& e : listed) entries_.emplace(e.name, std::move(e));
    directory_ = directory;
}

const Entry* KnownNames::Find(std::string_view name) {
    const int here = velk_current_directory();
    if (here != directory_) List(here);
    auto at = entries_.find(name);
    if (at != entries_.end() && !at->second) {
        List(here);
        at = entries_.find(name);
    }
    return at == entries_.end() ? nullptr : &*at->second;
}

void KnownNames::Stored(const std::string& name) {
    // The listing belongs to another directory; dropping it keeps names of two directories from
    // mixing.
    if (directory_ != velk_current_directory()) return Forget();
    entries_.insert_or_assign(name, std::nullopt);
}

void KnownNames::Forget() {
    entries_.clear();
    directory_ = -1;
}

}  // namespace velk::cli
