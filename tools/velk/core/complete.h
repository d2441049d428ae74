// What the shells complete, worked out from the parser and the player: the bash, zsh
// and fish scripts hand the words typed so far to `velk __complete -- WORD...` (the
// last word being the one under completion, maybe empty) and offer what it prints.
//
// One candidate a line: "text\tdescription" (the description may be absent), where a
// player directory ends in '/'. Last, maybe, one line that asks the shell for its own
// completion of host paths: ":files" or ":dirs". Names a shell cannot take back as
// typed (control bytes, '/') are left out. Completing reads the player and changes
// nothing: no journal is rolled back, and a busy player gives no names.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace velk::cli {

std::vector<std::string> Completions(const CLI::App& root, const std::vector<std::string>& words);

}  // namespace velk::cli
