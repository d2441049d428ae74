// The host ends of put and get that are not a folder to copy into: standard input and
// output ('-'), and a new name given to a single file or folder, as cp takes one.
#pragma once

#include <cstdint>
#include <string>

namespace velk::cli {

// The host path argument that stands for standard input or output.
inline constexpr const char* kStandardStream = "-";

// The path before its last name ("." when there is none); "a/b/" is taken as "a/b".
std::string HostParent(std::string path);

// $TMPDIR, else /tmp.
std::string HostScratchHome();

// true when path names a host folder (through a link too).
bool IsHostFolder(const std::string& path);

// All of standard input in a private host file, so that put stores it as it stores any
// file; removed with the object.
class StdinCopy {
  public:
    StdinCopy();  // throws Failure when standard input cannot be read or kept
    ~StdinCopy();
    StdinCopy(const StdinCopy&) = delete;
    StdinCopy& operator=(const StdinCopy&) = delete;

    const std::string& path() const { return file_; }

  private:
    std::string folder_;
    std::string file_;
};

// A private folder that get writes into, made in the folder the result goes to, so a
// file or folder reaches its new name whole (one rename) or not at all. What is left in
// it is removed with the object.
class HostScratch {
  public:
    explicit HostScratch(const std::string& in_folder);  // throws Failure
    ~HostScratch();
    HostScratch(const HostScratch&) = delete;
    HostScratch& operator=(const HostScratch&) = delete;

    const std::string& path() const { return folder_; }
    // Renames the entry name of the scratch (the scratch itself when name is empty) to
    // target, replacing a file there as cp does. Throws Failure.
    void MoveOut(const std::string& name, const std::string& target);
    // Copies the file name of the scratch to standard output. Throws Failure.
    void WriteOut(const std::string& name) const;

  private:
    std::string folder_;
};

}  // namespace velk::cli
