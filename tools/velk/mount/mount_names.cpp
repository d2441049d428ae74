/*
 * Translates names between the player and the mount and vets names before they are created. Shown
 * and Unshown are a pair: escaping a backslash only where it would start an escape lets Unshown
 * recover the exact player name.
 */
#include "mount/mount_names.h"

#include <cerrno>
#include <string>

namespace velk::mount {

namespace {

constexpr std::string_view kSlashEscape = "\\x2F";
constexpr std::string_view kBackslashEscape = "\\x5C";

bool StartsWithEscape(std::string_view text) {
    return text.starts_with(kSlashEscape) || text.starts_with(kBackslashEscape);
}

}  // namespace

std::string Shown(std::string_view player_name) {
    std::string out;
    for (std::size_t i = 0; i < player_name.size(); ++i) {
        const char c = player_name[i];
        if (c == '/') {
            out += kSlashEscape;
        } else if (c == '\\' && StartsWithEscape(player_name.substr(i))) {
            // A player name that really holds the four characters \x2F is shown as \x5Cx2F.
            // Unshown turns the leading \x5C back into a backslash and copies x2F, so it never
            // becomes a slash.
            out += kBackslashEscape;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Unshown(std::string_view shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size();) {
        const std::string_view rest = shown.substr(i);
        if (rest.starts_with(kSlashEscape)) {
            out += '/';
            i += kSlashEscape.size();
        } else if (rest.starts_with(kBackslashEscape)) {
            out += '\\';
            i += kBackslashEscape.size();
        } else {
            out += shown[i++];
        }
    }
    return out;
}

int CheckNewName(std::string_view player_name) {
    if (player_name.size() > kMaxNameBytes) return ENAMETOOLONG;
    if (player_name.empty() || BeginsWithEscape(player_name)) return EINVAL;
    return 0;
}

}  // namespace velk::mount
