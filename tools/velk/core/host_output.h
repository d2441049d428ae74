// A host file that get writes whole or not at all. The library writes it under its
// real name inside a private folder made beside the target (".velk-get-XXXXXX", this
// user's only), and only the whole file is renamed over the real name: a cancel, a
// kill or a full disk never leaves part of a file under the real name nor removes an
// older host copy, and a link standing at the real name is replaced, never written
// through. The files of one host folder share one private folder.
#pragma once

#include <string>

namespace velk::cli {

// The private folder of one host folder: made in the current folder when its first file
// needs it, removed when the folder is done.
class HostOutputFolder {
  public:
    HostOutputFolder() = default;
    ~HostOutputFolder();
    HostOutputFolder(const HostOutputFolder&) = delete;
    HostOutputFolder& operator=(const HostOutputFolder&) = delete;

    // Its absolute path, made now if need be; throws Failure (naming the file it is for
    // and the host's problem) when it cannot be made.
    const std::string& Get(const std::string& for_name);

  private:
    std::string folder_;
};

class HostOutput {
  public:
    // For the file name in the current folder, written in the shared private folder.
    HostOutput(std::string name, HostOutputFolder& folder);
    // Removes what of the file is still in the private folder.
    ~HostOutput();
    HostOutput(const HostOutput&) = delete;
    HostOutput& operator=(const HostOutput&) = delete;

    // Where in the private folder the library is to write the file.
    std::string path() const { return folder_ + "/" + name_; }
    // Puts the finished file in place of the real name; "" when done, else why not
    // (a host folder of that name in the way, say).
    std::string Commit();
    // Why the file could not be written in the private folder: the host disk full,
    // or the general reason.
    std::string WriteFailure() const;

  private:
    std::string name_;
    std::string folder_;
    bool committed_ = false;
};

}  // namespace velk::cli
