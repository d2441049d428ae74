// Wildcards in player paths (*, ?, [...]), matched by velk against the player's own
// names, as a shell matches host names: the user quotes them so the shell leaves them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/player.h"

namespace velk::cli {

// true when the path holds a '*', '?' or '[', escaped by '\' or not: it is then read
// as a pattern.
bool HasWildcard(std::string_view path);

// One name against one step of a pattern: '*' any run, '?' one character, "[a-z]",
// "[!x]" or "[^x]" one of (or none of) a set, '\' takes the next character as it is.
// A character is a UTF-8 sequence, or one byte where the name is not UTF-8. A name
// beginning with '.' is matched only by a step that begins with '.' too.
bool MatchName(std::string_view pattern, std::string_view name);

// What a path argument names: itself when it holds no wildcard, else every entry that
// matches, in the player's order, each step but the last matching directories only.
// A pattern that matches nothing stands for itself when the player has that very
// path; else Failure "no match for 'PATTERN'".
std::vector<PlayerPath> ExpandPath(Navigator& nav, std::string_view text);
// How many paths the texts stand for; a pattern that matches nothing counts none (the
// command says so when its turn comes).
std::size_t CountMatches(Navigator& nav, const std::vector<std::string>& texts);

}  // namespace velk::cli
