// Where the player's flash and its bookkeeping live: one flat run of bytes, either
// in memory or mapped from an image file. All-zero bytes are the erased state (the
// data is kept inverted), so a fresh store is all holes and costs nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velk::sim {

class Store {
  public:
    virtual ~Store() = default;
    virtual std::span<std::uint8_t> bytes() = 0;
    virtual std::span<const std::uint8_t> bytes() const = 0;
    // Returns the range to all zeros, giving its disk space back where the host can.
    // false (error() says why) when the host could do neither.
    virtual bool Discard(std::uint64_t offset, std::uint64_t length) = 0;
    // Copies data in at offset, clipped to the store. An image file takes it in one
    // system call, which fills a hole far more cheaply than touching it page by page.
    // false (error() says why, the range as it was) when the host refused it.
    virtual bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) {
        const std::span<std::uint8_t> all = bytes();
        if (offset >= all.size()) return true;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), all.size() - offset));
        std::copy_n(data.begin(), n, all.begin() + static_cast<std::ptrdiff_t>(offset));
        return true;
    }
    // Makes sure the host has the space for the range before it is changed through
    // bytes(): a mapped file whose hole cannot be filled kills the process instead.
    virtual bool Reserve(std::uint64_t /*offset*/, std::uint64_t /*length*/) { return true; }
    // Whether the range may hold bytes that are not zero. A store in memory never does
    // behind its owner's back; an image file may, where a killed process left them.
    virtual bool MayHoldData(std::uint64_t /*offset*/, std::uint64_t /*length*/) const {
        return false;
    }
    // The host's reason for the last failure, in words for the user.
    const std::string& error() const { return error_; }

  protected:
    std::string error_;
};

// The host's reason for failing a write (errno code) to what ("the player image
// 'x.img'"), naming the host's own problem: its disk full, read-only or failing.
std::string HostWriteReason(const std::string& what, int code);

// A zero-filled store in memory; null when the memory cannot be had.
std::unique_ptr<Store> MakeMemoryStore(std::uint64_t size);

enum class FileMode {
    Create,     // a new file of the given size, all zeros; fails if the file exists
    ReadWrite,  // an existing image, held exclusively until the store is destroyed
    Snapshot,   // an existing image read as it stands; changes stay in this process
};

// An image file mapped into memory. Null with a reason in error when it cannot be had;
// an image that another holder keeps gives the reason "player busy: ...".
std::unique_ptr<Store> OpenFileStore(const std::string& path, FileMode mode, std::uint64_t size,
                                     std::string& error);

}  // namespace velk::sim
