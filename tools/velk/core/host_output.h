// A host file that get writes whole or not at all. Where the host file system allows it,
// the library writes an unnamed file in the target folder (O_TMPFILE), and only the whole
// file is given its name; elsewhere it writes the file under its real name inside a
// private folder made beside the target (".velk-get-XXXXXX", this user's only), and the
// whole file is renamed over the real name. An older host file of the name, or a link
// standing there, is replaced by a rename from the private folder, never written
// through. A cancel, a kill or a full disk never leaves part of a file under the real
// name nor removes an older host copy. The files of one host folder share one private
// folder.
#pragma once

#include <cstdint>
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

    // Whether this folder's files may be written unnamed: until one could not be named.
    bool unnamed_files() const { return unnamed_files_; }
    void NoUnnamedFiles() { unnamed_files_ = false; }

  private:
    std::string folder_;
    bool unnamed_files_ = true;
};

class HostOutput {
  public:
    // For the file name in the current folder; throws Failure when the host cannot give
    // it a place at all.
    HostOutput(std::string name, HostOutputFolder& folder);
    // Removes what of the file has no place under its name.
    ~HostOutput();
    HostOutput(const HostOutput&) = delete;
    HostOutput& operator=(const HostOutput&) = delete;

    // The unnamed file the library is to write (-1: none), else the path in the private
    // folder where it is to write it.
    int descriptor() const { return fd_; }
    std::string path() const { return folder_->Get(name_) + "/" + name_; }
    // Puts the finished file in place of the real name; "" when done, else why not
    // (a host folder of that name in the way, say).
    std::string Commit();
    // Sets the finished file's modification time; false (errno set) when the host refuses.
    bool KeepTime(std::int32_t write_time) const;
    // Why the file could not be written: the host disk full, or the general reason.
    std::string WriteFailure() const;

  private:
    bool Link(const std::string& at);
    std::string Replace();

    std::string name_;
    HostOutputFolder* folder_;
    int fd_ = -1;
    std::string staged_;   // a name the file has in the private folder, until committed
    bool copied_ = false;  // named by a copy: the descriptor is not the named file
    bool committed_ = false;
};

}  // namespace velk::cli
