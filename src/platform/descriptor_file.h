// A host file over a descriptor the application opened and still owns: read from its
// start or written where it stands, never closed here. The C runtime's descriptor calls,
// the same on every host, through a buffer as large as stdio's here (stdio_file.h), so a
// large file moves in few, large transfers. One way only: read, or written.
//
// A read goes straight into the caller's buffer when ours is empty, and reads ahead into
// ours in the same call: a small file arrives in one call, most of it with no copy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/platform.h"

namespace velk::platform {

class DescriptorFile final : public HostFile {
  public:
    explicit DescriptorFile(int fd) : fd_(fd) {}

    std::size_t Read(std::span<std::uint8_t> buffer) override;
    bool AtEnd() const override { return at_end_ && taken_ == held_; }
    bool Write(std::span<const std::uint8_t> data) override;
    // Writes out what waits; the descriptor stays open, for the application to close.
    bool Close() override { return Flush() && !failed_; }

  private:
    std::uint8_t* Buffer();
    bool Flush();
    // Reads into `first`, then on into our buffer; what arrived in `first`.
    std::size_t ReadAround(std::span<std::uint8_t> first);
    bool WriteAll(std::span<const std::uint8_t> data);

    int fd_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t held_ = 0;   // bytes in the buffer: read ahead, or waiting to be written
    std::size_t taken_ = 0;  // of those read ahead, handed out
    std::int64_t read_at_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
};

}  // namespace velk::platform
