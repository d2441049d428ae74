// A host file over a descriptor the application opened and still owns: read from its
// start or written where it stands, never closed here. The C runtime's descriptor calls,
// the same on every host.
#pragma once

#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace velk::platform {

class DescriptorFile final : public HostFile {
  public:
    explicit DescriptorFile(int fd) : fd_(fd) {}

    std::size_t Read(std::span<std::uint8_t> buffer) override;
    bool AtEnd() const override { return at_end_; }
    bool Write(std::span<const std::uint8_t> data) override;
    // The descriptor stays open: the application closes it, and sees its own errors then.
    bool Close() override { return !failed_; }

  private:
    int fd_;
    std::int64_t read_at_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
};

}  // namespace velk::platform
