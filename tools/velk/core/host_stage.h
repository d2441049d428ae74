// A private host folder of symbolic links, one file at a time. The library finds a
// host file by listing its whole folder, so putting n files of one folder would
// list (and stat) that folder n times; from the stage it lists one entry.
#pragma once

#include <string>

namespace velk::cli {

class HostStage {
  public:
    HostStage();
    ~HostStage();
    HostStage(const HostStage&) = delete;
    HostStage& operator=(const HostStage&) = delete;

    // A path that names the host file `absolute` as `name`: a link in the stage, or
    // `absolute` itself when no link can be made. Valid until the next call.
    std::string Present(const std::string& absolute, const std::string& name);

  private:
    void Clear();
    std::string folder_;  // empty: no stage, files are named directly
    std::string link_;
};

}  // namespace velk::cli
