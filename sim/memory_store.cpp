#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "sim/store.h"

namespace velk::sim {

namespace {

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// calloc rather than a vector: the host hands out large zeroed allocations as untouched
// pages, so a 512 MB player that a test barely writes costs only what it writes.
class MemoryStore final : public Store {
  public:
    MemoryStore(std::unique_ptr<std::uint8_t[], FreeDeleter> data, std::size_t size)
        : data_(std::move(data)), size_(size) {}

    std::span<std::uint8_t> bytes() override { return {data_.get(), size_}; }
    std::span<const std::uint8_t> bytes() const override { return {data_.get(), size_}; }
    void Discard(std::uint64_t offset, std::uint64_t length) override {
        if (offset >= size_) return;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
        std::memset(data_.get() + offset, 0, n);
    }

  private:
    std::unique_ptr<std::uint8_t[], FreeDeleter> data_;
    std::size_t size_;
};

}  // namespace

std::unique_ptr<Store> MakeMemoryStore(std::uint64_t size) {
    if (size == 0 || size > std::numeric_limits<std::size_t>::max()) return nullptr;
    const auto n = static_cast<std::size_t>(size);
    std::unique_ptr<std::uint8_t[], FreeDeleter> data(
        static_cast<std::uint8_t*>(std::calloc(n, 1)));
    if (!data) return nullptr;
    return std::make_unique<MemoryStore>(std::move(data), n);
}

}  // namespace velk::sim
