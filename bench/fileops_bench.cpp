// Whole-file transfers on a simulated player kept in memory, side by side with a
// plain stdio copy of the same files, and the delete of a tree of small files.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/velk.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 16;
constexpr std::size_t kFileBytes = 4u << 20;  // 16 x 4 MB = 64 MB

// On Linux /dev/shm is normally held in memory, which keeps disk speed out of the figures. Where
// it is absent the ordinary temporary folder is used instead.
fs::path MemoryFolder() {
    const fs::path shm = "/dev/shm";
    return fs::is_directory(shm) ? shm : fs::temp_directory_path();
}

// A scratch folder with the source files, made once for the whole run.
struct Scratch {
    fs::path root;
    std::vector<std::string> sources;

    Scratch() {
        // mkdtemp replaces the X characters in place, so it needs a writable string that lives
        // through the call.
        std::string pattern = (MemoryFolder() / "velk-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        fs::create_directory(root / "in");
        std::vector<unsigned char> bytes(kFileBytes);
        for (int f = 0; f < kFiles; ++f) {
            // Each file starts from its own seed, so the contents differ but are the same on every
            // run. Bits 16 to 23 are taken because the low bits of such a generator repeat after
            // short cycles. For file 0, x goes from 7 to 3429651764 and the first byte is 108.
            unsigned x = 7u + static_cast<unsigned>(f);
            for (auto& b : bytes)
                b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
            const fs::path path = root / "in" / ("track" + std::to_string(f) + ".mp3");
            std::FILE* out = std::fopen(path.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            std::fclose(out);
            sources.push_back(path.string());
        }
    }
    // The error_code overload reports failure without throwing, which matters in a destructor that
    // runs while the program exits.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on the first call and destroyed at exit. The benchmarks call this before their loops, so
// making the 64 MB of sources is not timed.
Scratch& Files() {
    static Scratch scratch;
    return scratch;
}

// A freshly formatted player of one 128 MB chip, attached and open.
bool FreshPlayer(const fs::path& image) {
    // The previous round may still have a player open on this image, so it is closed before the
    // file is removed.
    hCloseDevice();
    std::error_code ec;
    fs::remove(image, ec);
    const unsigned char ids[] = {0xEC, 0x79};
    // The order matters: create the image, link to it, open, format, then load the fresh state.
    // The chain stops at the first step that fails.
    return velk_sim_create(image.c_str(), 1, ids, nullptr, 0) == 1 &&
           velk_link_simulator(image.c_str()) == 1 && hOpenDevice() == 1 &&
           Low_Level_Format_Flash() == 1 && Read_Flash_Info() >= 1;
}

void CopyPlain(const std::string& from, const std::string& to) {
    std::vector<char> buffer(16384);
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = std::fopen(to.c_str(), "wb");
    std::size_t n = 0;
    // fread returns 0 at the end of the file, which ends the loop; a 4 MB source takes 256 full
    // buffers.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
        std::fwrite(buffer.data(), 1, n, out);
    std::fclose(in);
    std::fclose(out);
}

void BM_PlainCopy64MB(benchmark::State& state) {
    Scratch& s = Files();
    const fs::path out = s.root / "plain";
    fs::create_directories(out);
    for (auto _ : state) {
        for (int f = 0; f < kFiles; ++f)
            CopyPlain(s.sources[f], (out / std::to_string(f)).string());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_PlainCopy64MB)->Unit(benchmark::kMillisecond);

// Write all 16 files, then read them back into a host folder.
void BM_WriteAndReadBack64MB(benchmark::State& state) {
    Scratch& s = Files();
    const fs::path out = s.root / "back";
    fs::create_directories(out);
    // The read call gets a bare name and the size check looks in `out`, so `out` must be the
    // current folder during the loop.
    const fs::path saved = fs::current_path();
    fs::current_path(out);
    for (auto _ : state) {
        state.PauseTiming();
        // Every round starts on an empty player, made with the clock stopped, so no round meets
        // the files of the one before.
        if (!FreshPlayer(s.root / "player.img")) state.SkipWithError("no simulated player");
        state.ResumeTiming();
        int failed = 0;
        for (const auto& path : s.sources)
            failed += Write_A_File_To_Flash(nullptr, path.c_str()) != 0;
        for (int f = 0; f < kFiles; ++f) {
            const std::string name = "track" + std::to_string(f) + ".mp3";
            failed += Read_A_File_From_Flash(nullptr, name.c_str()) != 0;
        }
        state.PauseTiming();
        // Only the sizes are compared, not the bytes, and outside the timed part.
        for (int f = 0; f < kFiles; ++f) {
            failed += fs::file_size(out / ("track" + std::to_string(f) + ".mp3")) != kFileBytes;
        }
        if (failed != 0) state.SkipWithError("a transfer failed");
        state.ResumeTiming();
    }
    hCloseDevice();
    fs::current_path(saved);
    // The factor 2 counts each byte once written and once read: 128 MB per round.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kFiles *
                            kFileBytes);
}
BENCHMARK(BM_WriteAndReadBack64MB)->Unit(benchmark::kMillisecond);

// A folder of `folders` subfolders of `per_folder` small files each, deleted at once.
void BM_DeleteTree(benchmark::State& state) {
    const int folders = static_cast<int>(state.range(0));
    const int per_folder = static_cast<int>(state.range(1));
    Scratch& s = Files();
    const fs::path small = s.root / "small.bin";
    if (!fs::exists(small)) {
        std::FILE* f = std::fopen(small.c_str(), "wb");
        std::fputs("a small file", f);
        std::fclose(f);
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!FreshPlayer(s.root / "tree.img")) state.SkipWithError("no simulated player");
        Make_Dir_Flash("T");
        Change_Dir_Flash("T");
        for (int d = 0; d < folders; ++d) {
            const std::string name = "d" + std::to_string(d);
            Make_Dir_Flash(name.c_str());
            Change_Dir_Flash(name.c_str());
            for (int i = 0; i < per_folder; ++i) {
                // The host copies f0, f1 and so on are made at first need, then reused by the
                // other folders and by later argument sets.
                const fs::path link = s.root / ("f" + std::to_string(i));
                if (!fs::exists(link)) fs::copy_file(small, link);
                Write_A_File_To_Flash(nullptr, link.c_str());
            }
            // Back to T, so that the next subfolder is made beside this one and not inside it.
            Change_Dir_Flash("..");
        }
        // Leaves T itself, since the delete below names it from its parent.
        Change_Dir_Flash("..");
        state.ResumeTiming();
        // Success is 1 here, while the file transfers above report it as 0.
        if (del_file_Flash("T") != 1) state.SkipWithError("tree not deleted");
    }
    hCloseDevice();
    state.counters["files"] = folders * per_folder;
}
BENCHMARK(BM_DeleteTree)
    ->Args({2, 125})
    ->Args({4, 125})
    ->Args({8, 125})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
