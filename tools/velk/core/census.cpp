/*
 * Adds up the files and bytes below a set of paths, on the host by recursing through
 * std::filesystem and on the player by moving the Navigator down into each folder and back up. The
 * paths of one call share a single Census, so a path that adds nothing leaves the totals of the
 * others as they are.
 */
#include "core/census.h"

#include <filesystem>
#include <system_error>

namespace velk::cli {

namespace {

namespace fs = std::filesystem;

void CountHost(const fs::path& path, Census& census, int depth) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) return;
    if (fs::is_regular_file(status)) {
        ++census.files;
        census.bytes += fs::file_size(path, error);
        return;
    }
    // A folder that leads back into itself ends somewhere; the count is only a guide.
    if (!fs::is_directory(status) || depth > 64) return;
    for (const fs::directory_entry& child : fs::directory_iterator(path, error)) {
        const std::string name = child.path().filename().string();
        // The dot test is made on children alone: a path named by the caller counts even when its
        // own name begins with a dot.
        if (!name.empty() && name.front() != '.') CountHost(child.path(), census, depth + 1);
    }
}

void CountPlayer(Navigator& nav, Census& census) {
    for (const Entry& e : ListCurrent()) {
        if (e.is_link()) continue;
        if (!e.is_directory()) {
            ++census.files;
            census.bytes += e.size;
        } else if (!nav.LeadsBack(e)) {
            // Enter and Leave must stay paired, since the entries still to come in this loop
            // belong to this folder and not to the child.
            nav.Enter(e);
            CountPlayer(nav, census);
            nav.Leave();
        }
    }
}

}  // namespace

Census CountHostFiles(const std::vector<std::string>& paths) {
    Census census;
    for (const std::string& path : paths) CountHost(path, census, 0);
    return census;
}

Census CountPlayerFiles(Navigator& nav, const std::vector<PlayerPath>& paths) {
    Census census;
    for (const PlayerPath& path : paths) {
        try {
            const Located found = Locate(nav, path);
            if (!found.is_root && !found.entry.is_directory()) {
                ++census.files;
                census.bytes += found.entry.size;
                continue;
            }
            // CountPlayer lists whatever folder is current, so the navigator has to stand on the
            // path first.
            nav.GoTo(path);
            CountPlayer(nav, census);
        } catch (const Lost&) {
            throw;
        } catch (const Failure&) {
            // The copy itself says what is wrong with the path.
        }
    }
    nav.GoRoot();
    return census;
}

}  // namespace velk::cli
