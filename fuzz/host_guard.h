// The host side of a fuzz run: a fresh temporary folder that is the process's current
// folder while the library runs, and a guard on every file the process creates. A
// player name that leads out of the folder ("../x", "/x") aborts the run as a finding.
#pragma once

#include <filesystem>

namespace velk::fuzz {

class HostSandbox {
  public:
    HostSandbox();   // creates the folder and enters it
    ~HostSandbox();  // leaves it and removes it with everything in it
    HostSandbox(const HostSandbox&) = delete;
    HostSandbox& operator=(const HostSandbox&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path previous_;
    std::filesystem::path folder_;
};

}  // namespace velk::fuzz
