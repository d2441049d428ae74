// Allocating every block of a media one by one, the way chain allocation does: the
// cost per block must stay flat as the media grows.
#include <benchmark/benchmark.h>

#include "media/bitmap.h"
#include "media/identify.h"
#include "media/media_state.h"

namespace {

// A formatted-looking media of chips 128 MB chips (or one smaller chip), with the
// system and table blocks in use and everything else free.
void SetUpMedia(int chip_type, int chips) {
    velk::ResetMediaState();
    velk::MediaState& m = velk::Media();
    m.space.chip_count = chips;
    m.total_blocks = 0;
    for (int c = 0; c < chips; ++c) {
        velk::ApplyGeometry(m.chips[static_cast<std::size_t>(c)], chip_type);
        m.total_blocks += m.chips[static_cast<std::size_t>(c)].blocks;
    }
    velk::DropFreeBlockHint();
}

void ClearBitmap() {
    velk::MediaState& m = velk::Media();
    std::fill_n(m.system_block.begin() + 1024, 4096, std::uint8_t{0});
    for (int a = 0; a < 8; ++a) velk::MarkBlock(a, 1);
}

// range(0): chip type; range(1): chip count.
void BM_AllocateEveryBlock(benchmark::State& state) {
    SetUpMedia(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::int64_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClearBitmap();
        state.ResumeTiming();
        for (int a = velk::FindFreeBlock(); a != -1; a = velk::FindFreeBlock()) {
            velk::MarkBlock(a, 1);
            ++blocks;
        }
    }
    state.SetItemsProcessed(blocks);
    state.counters["blocks"] = static_cast<double>(velk::Media().total_blocks);
}
BENCHMARK(BM_AllocateEveryBlock)
    ->Args({2, 1})   // 16 MB: 1024 blocks
    ->Args({3, 1})   // 32 MB: 2048
    ->Args({4, 1})   // 64 MB: 4096
    ->Args({5, 1})   // 128 MB: 8192
    ->Args({5, 2});  // 2 x 128 MB: 16384

// The space query's inner count over a half-full 16384-block media.
void BM_CountFreeBlocks(benchmark::State& state) {
    SetUpMedia(5, 2);
    ClearBitmap();
    for (int i = 0; i < 8192; ++i) velk::MarkBlock(velk::FindFreeBlock(), 1);
    for (auto _ : state) {
        int free_blocks = 0;
        for (int g = 0; g < velk::Media().total_blocks; ++g)
            free_blocks += 1 - velk::IsBlockUsed(g);
        benchmark::DoNotOptimize(free_blocks);
    }
    state.SetItemsProcessed(state.iterations() * velk::Media().total_blocks);
}
BENCHMARK(BM_CountFreeBlocks);

}  // namespace
