#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "sim/store.h"

namespace velk::sim {

namespace {

// Returns n bytes at p to zeros, writing only the pages that are not zero already: a
// page the last player never wrote still reads from the one shared zero page, so a
// reused store costs what the last player wrote, neither a fresh page fault for every
// page nor its whole size in memory traffic.
void ClearBytes(std::uint8_t* p, std::size_t n) {
    constexpr std::size_t kPage = 4096;
    static constexpr std::array<std::uint8_t, kPage> kZeros{};
    for (std::size_t at = 0; at < n; at += kPage) {
        const std::size_t len = std::min(kPage, n - at);
        if (std::memcmp(p + at, kZeros.data(), len) != 0) std::memset(p + at, 0, len);
    }
}

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

using Buffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// Set when the spares below are destroyed at exit: a store that outlives them (held
// by another static) is then freed at once.
bool spares_gone = false;

// The last freed stores of small players, kept for the next ones of their sizes: the
// fuzzers and the cut tests build thousands of small players one after the other, and
// reusing a mapped allocation costs far less than a fresh one.
class SpareBuffers {
  public:
    static constexpr std::size_t kMaxKept = 64u << 20;
    static constexpr std::size_t kSlots = 4;

    SpareBuffers() = default;
    ~SpareBuffers() { spares_gone = true; }
    SpareBuffers(const SpareBuffers&) = delete;
    SpareBuffers& operator=(const SpareBuffers&) = delete;

    Buffer Take(std::size_t size) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Slot& slot : slots_) {
            if (!slot.buffer || slot.size != size) continue;
            ClearBytes(slot.buffer.get(), size);
            return std::move(slot.buffer);
        }
        return nullptr;
    }
    // Keeps buffer when it is small enough, in place of the one kept longest.
    void Give(Buffer buffer, std::size_t size) {
        if (size > kMaxKept) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[next_];
        next_ = (next_ + 1) % kSlots;
        slot.buffer = std::move(buffer);
        slot.size = size;
    }

  private:
    struct Slot {
        Buffer buffer;
        std::size_t size = 0;
    };
    std::mutex mutex_;
    std::array<Slot, kSlots> slots_;
    std::size_t next_ = 0;
};

SpareBuffers& Spare() {
    static SpareBuffers spare;
    return spare;
}

// calloc rather than a vector: the host hands out large zeroed allocations as untouched
// pages, so a 512 MB player that a test barely writes costs only what it writes.
class MemoryStore final : public Store {
  public:
    MemoryStore(Buffer data, std::size_t size) : data_(std::move(data)), size_(size) {}
    ~MemoryStore() override {
        if (!spares_gone) Spare().Give(std::move(data_), size_);
    }

    std::span<std::uint8_t> bytes() override { return {data_.get(), size_}; }
    std::span<const std::uint8_t> bytes() const override { return {data_.get(), size_}; }
    bool Discard(std::uint64_t offset, std::uint64_t length) override {
        if (offset >= size_) return true;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
        std::memset(data_.get() + offset, 0, n);
        return true;
    }

  private:
    Buffer data_;
    std::size_t size_;
};

}  // namespace

std::unique_ptr<Store> MakeMemoryStore(std::uint64_t size) {
    if (size == 0 || size > std::numeric_limits<std::size_t>::max()) return nullptr;
    const auto n = static_cast<std::size_t>(size);
    Buffer data = Spare().Take(n);
    if (!data) data.reset(static_cast<std::uint8_t*>(std::calloc(n, 1)));
    if (!data) return nullptr;
    return std::make_unique<MemoryStore>(std::move(data), n);
}

}  // namespace velk::sim
