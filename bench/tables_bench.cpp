// The table loads and chain allocation against a simulated player in memory. Each
// load is set beside the bare block reads it is made of, so what the table code adds
// on top of moving the bytes shows directly; allocation is timed per block over
// chains of growing length, where a flat figure means linear cost.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "format/format.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"
#include "platform/platform.h"
#include "sim/player.h"
#include "tables/allocate.h"
#include "tables/fat.h"
#include "tables/fdt.h"

namespace {

class PlayerLink : public velk::platform::Link {
  public:
    explicit PlayerLink(velk::sim::Player& p) : player_(p) {}
    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        return player_.BulkWrite(pipe, data, count);
    }
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        return player_.BulkRead(pipe, buffer, count);
    }
    void Sleep1ms() override { player_.Sleep1ms(); }

  private:
    velk::sim::Player& player_;
};

// Two 128 MB chips: 16384 blocks, a 2048-entry root in 16 blocks, a 131072-byte FAT.
class FormattedPlayer {
  public:
    FormattedPlayer() {
        velk::sim::PlayerConfig config;
        config.chips = {{0xEC, 0x79}, {0xEC, 0x79}};
        player_ = velk::sim::Player::InMemory(config);
        velk::ResetMediaState();
        velk::sim::Player* p = player_.get();
        velk::platform::AttachLink([p] { return std::make_unique<PlayerLink>(*p); });
        velk::Media().device_handle = velk::platform::OpenLink(velk::platform::kLinkName);
        velk::Low_Level_Format_Flash();
        velk::Read_Flash_Info();
    }
    ~FormattedPlayer() {
        velk::platform::CloseLink(velk::Media().device_handle);
        velk::platform::AttachLink({});
    }
    FormattedPlayer(const FormattedPlayer&) = delete;
    FormattedPlayer& operator=(const FormattedPlayer&) = delete;

  private:
    std::unique_ptr<velk::sim::Player> player_;
};

// The set-up steps must succeed for the figures to mean anything.
void Must(velk::Status status) {
    if (status != velk::Status::Ok) std::abort();
}

void FillRoot() {
    Must(velk::LoadFDT(0));
    for (int k = 0; k < velk::TableCapacity(0); ++k) {
        const auto slot = velk::FdtSlot(k);
        std::ranges::fill(slot, 0);
        const std::string name = "track " + std::to_string(k) + ".mp3";
        std::memcpy(slot.data(), name.data(), name.size());
        slot[velk::fdt::kDate] = 0x21;
        slot[velk::fdt::kStartBlock] = static_cast<std::uint8_t>(k);
    }
    Must(velk::StoreFDT(0));
}

void ReadBlocks(std::span<const std::uint16_t> list, int count) {
    std::array<std::uint8_t, velk::kMaxBlockBytes> block{};
    for (int i = 0; i < count; ++i) {
        Must(velk::FlashBlockRead(list[static_cast<std::size_t>(i)], block.data()));
        benchmark::DoNotOptimize(block.data());
    }
}

void BM_LoadFullRoot(benchmark::State& state) {
    FormattedPlayer player;
    FillRoot();
    for (auto _ : state) {
        Must(velk::LoadFDT(0));
        benchmark::DoNotOptimize(velk::Media().fdt_records.data());
    }
    state.counters["entries"] = velk::ListedCount();
    state.SetBytesProcessed(state.iterations() * velk::Media().fdt_block_count *
                            velk::kMaxBlockBytes);
}
BENCHMARK(BM_LoadFullRoot)->Unit(benchmark::kMicrosecond);

void BM_ReadRootBlocksOnly(benchmark::State& state) {
    FormattedPlayer player;
    FillRoot();
    const int blocks = velk::Media().fdt_block_count;
    for (auto _ : state) ReadBlocks(velk::Media().fdt_block_list, blocks);
    state.SetBytesProcessed(state.iterations() * blocks * velk::kMaxBlockBytes);
}
BENCHMARK(BM_ReadRootBlocksOnly)->Unit(benchmark::kMicrosecond);

void BM_LoadFullFat(benchmark::State& state) {
    FormattedPlayer player;
    Must(velk::LoadFat());
    velk::Media().fat_image.fill(0xE7);
    Must(velk::StoreFat());
    for (auto _ : state) {
        Must(velk::LoadFat());
        benchmark::DoNotOptimize(velk::Media().fat_image.data());
    }
    state.counters["bytes"] = velk::Media().fat_bytes;
    state.SetBytesProcessed(state.iterations() * velk::Media().fat_bytes);
}
BENCHMARK(BM_LoadFullFat)->Unit(benchmark::kMicrosecond);

void BM_ReadFatBlocksOnly(benchmark::State& state) {
    FormattedPlayer player;
    const int blocks = velk::Media().fat_block_count;
    for (auto _ : state) ReadBlocks(velk::Media().fat_block_list, blocks);
    state.SetBytesProcessed(state.iterations() * blocks * velk::kMaxBlockBytes);
}
BENCHMARK(BM_ReadFatBlocksOnly)->Unit(benchmark::kMicrosecond);

// range(0): blocks in the chain. A chain holds at most 19 runs of 256 blocks, so the
// longest possible one is 4864 blocks; the allocation also reloads the system block.
void BM_AllocateChain(benchmark::State& state) {
    FormattedPlayer player;
    velk::check_Flash_fat_space();
    Must(velk::LoadFat());
    const int blocks = static_cast<int>(state.range(0));
    const int size = blocks * velk::kMaxBlockBytes;
    for (auto _ : state) {
        const int slot = velk::AllocateChain(size, "BIG.MP3").slot;
        if (slot != 0) state.SkipWithError("allocation failed");
        std::ranges::fill(velk::FatSlot(0), 0);
    }
    state.SetItemsProcessed(state.iterations() * blocks);
}
BENCHMARK(BM_AllocateChain)
    ->Arg(1)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(4864)
    ->Unit(benchmark::kMicrosecond);

// The block reload each allocation starts with, to subtract from the figures above.
void BM_ReloadSystemBlock(benchmark::State& state) {
    FormattedPlayer player;
    for (auto _ : state) velk::Read_Flash_Info();
}
BENCHMARK(BM_ReloadSystemBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
