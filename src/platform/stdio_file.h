// A host file over the C runtime's stdio, the same on every host.
#pragma once

#include <cstdio>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace velk::platform {

// stdio's own buffer is one page, and the library moves a block at a time: a larger
// buffer lets the host file system take each file in few, large writes.
inline constexpr std::size_t kHostFileBuffer = 256 * 1024;

class StdioFile final : public HostFile {
  public:
    // The buffer is left uncleared: stdio fills it before it reads from it, and a small
    // file then touches only the pages it uses.
    explicit StdioFile(std::FILE* f)
        : file_(f), buffer_(std::make_unique_for_overwrite<char[]>(kHostFileBuffer)) {
        std::setvbuf(file_, buffer_.get(), _IOFBF, kHostFileBuffer);
    }
    ~StdioFile() override {
        if (file_ != nullptr) std::fclose(file_);
    }
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;

    std::size_t Read(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return 0;
        return std::fread(buffer.data(), 1, buffer.size(), file_);
    }
    bool AtEnd() const override { return std::feof(file_) != 0; }
    bool Write(std::span<const std::uint8_t> data) override {
        if (data.empty()) return true;
        return std::fwrite(data.data(), 1, data.size(), file_) == data.size();
    }
    // A small file waits whole in the buffer: a full disk is found only here.
    bool Close() override {
        std::FILE* f = std::exchange(file_, nullptr);
        if (f == nullptr) return false;
        const bool clean = std::ferror(f) == 0;
        return (std::fclose(f) == 0) && clean;
    }

  private:
    std::FILE* file_;
    std::unique_ptr<char[]> buffer_;  // outlives the stream: the destructor closes it first
};

}  // namespace velk::platform
