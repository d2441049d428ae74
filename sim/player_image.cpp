// Making players: blank in memory, and kept in image files.
#include <algorithm>
#include <cstdio>

#include "sim/image_layout.h"
#include "sim/player.h"

namespace velk::sim {

namespace {

// The chip set and merged bad list of a config, or the reason it cannot make a player.
bool Resolve(const PlayerConfig& config, ImageHeader& header, std::string& error) {
    header.chips = config.chips;
    header.bad_blocks = config.bad_blocks;
    error = CheckChipSet(header.chips, header.bad_blocks);
    if (!error.empty()) return false;
    if (config.bad_seed) {
        const std::vector<std::uint16_t> drawn =
            DrawBadBlocks(header.chips, *config.bad_seed, config.seeded_bad_count);
        header.bad_blocks.insert(header.bad_blocks.end(), drawn.begin(), drawn.end());
    }
    header.bad_blocks = MergeBadBlocks(header.bad_blocks);
    error = CheckChipSet(header.chips, header.bad_blocks);
    return error.empty();
}

}  // namespace

std::unique_ptr<Player> Player::InMemory(const PlayerConfig& config, std::string* error) {
    std::string reason;
    ImageHeader header;
    if (!Resolve(config, header, reason)) {
        if (error) *error = reason;
        return nullptr;
    }
    const ImageLayout layout = LayoutFor(header.chips);
    std::unique_ptr<Store> store = MakeMemoryStore(layout.total_bytes);
    if (!store) {
        if (error) *error = "not enough memory for the simulated player";
        return nullptr;
    }
    WriteHeader(store->bytes(), header, layout);
    return std::make_unique<Player>(
        std::make_unique<Nand>(std::move(store), layout, header.bad_blocks));
}

bool Player::CreateImage(const std::string& path, const PlayerConfig& config, std::string& error) {
    ImageHeader header;
    if (!Resolve(config, header, error)) return false;
    const ImageLayout layout = LayoutFor(header.chips);
    std::unique_ptr<Store> store = OpenFileStore(path, FileMode::Create, layout.total_bytes, error);
    if (!store) return false;
    // The bookkeeping is written through the mapping: its disk is taken now, while a
    // full disk can still be said.
    if (!store->Reserve(0, layout.data_at)) {
        error = store->error();
        store.reset();
        std::remove(path.c_str());
        return false;
    }
    WriteHeader(store->bytes(), header, layout);
    return true;
}

namespace {

std::unique_ptr<Nand> OpenNand(const std::string& path, FileMode mode, std::string& error) {
    std::unique_ptr<Store> store = OpenFileStore(path, mode, 0, error);
    if (!store) return nullptr;
    ImageHeader header;
    if (!ReadHeader(store->bytes(), store->bytes().size(), header, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    const ImageLayout layout = LayoutFor(header.chips);
    // An image made before its bookkeeping was reserved may still have holes there.
    if (mode != FileMode::Snapshot && !store->Reserve(0, layout.data_at)) {
        error = store->error();
        return nullptr;
    }
    return std::make_unique<Nand>(std::move(store), layout, header.bad_blocks);
}

}  // namespace

std::unique_ptr<Player> Player::OpenImage(const std::string& path, std::string& error) {
    std::unique_ptr<Nand> nand = OpenNand(path, FileMode::ReadWrite, error);
    if (!nand) return nullptr;
    return std::make_unique<Player>(std::move(nand));
}

bool Player::ReadImageStats(const std::string& path, PlayerStats& out, std::string& error) {
    const std::unique_ptr<Nand> nand = OpenNand(path, FileMode::Snapshot, error);
    if (!nand) return false;
    out = StatsOf(*nand);
    return true;
}

}  // namespace velk::sim
