// What a command knows of the names in the player directory it stands in: one listing,
// kept up to date from what the command itself stored there, so that a command of many
// files does not list the directory again for each one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/player.h"

namespace velk::cli {

class KnownNames {
  public:
    // The first entry of that name in the current directory, or nullptr when there is
    // none. A name the command stored itself is looked up afresh, so the entry returned
    // is always one the library listed. Valid until the next call.
    const Entry* Find(std::string_view name);
    // A file of that name was stored into the current directory as a new entry.
    void Stored(const std::string& name);
    // Anything the listing cannot follow: a replacement, a failure, a directory made.
    void Forget();

  private:
    void List(int directory);

    int directory_ = -1;  // the start block of the directory listed; -1: none
    // std::nullopt: stored by this command, its entry not listed.
    std::map<std::string, std::optional<Entry>, std::less<>> entries_;
};

}  // namespace velk::cli
