// A host file that get writes whole or not at all. The library writes it under its
// real name inside a private folder made beside the target (".velk-get-XXXXXX", this
// user's only), and only the whole file is renamed over the real name: a cancel, a
// kill or a full disk never leaves part of a file under the real name nor removes an
// older host copy, and a link standing at the real name is replaced, never written
// through.
#pragma once

#include <string>

namespace velk::cli {

class HostOutput {
  public:
    // For the file name in the current folder; throws Failure when the private folder
    // cannot be made (its reason names the host's problem).
    explicit HostOutput(std::string name);
    // Removes the private folder and whatever it still holds.
    ~HostOutput();
    HostOutput(const HostOutput&) = delete;
    HostOutput& operator=(const HostOutput&) = delete;

    // The private folder, where the library is to write the file under its name.
    const std::string& folder() const { return folder_; }
    // Puts the finished file in place of the real name; "" when done, else why not
    // (a host folder of that name in the way, say).
    std::string Commit();
    // Why the file could not be written in the private folder: the host disk full,
    // or the general reason.
    std::string WriteFailure() const;

  private:
    std::string name_;
    std::string folder_;
};

}  // namespace velk::cli
