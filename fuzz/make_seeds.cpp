// Builds the seed corpus: formatted players, empty and populated, encoded as the
// media and repair harnesses read them; and the traffic of real library sessions on a
// small player, encoded as the token harness reads it.
//   make_seeds OUT   writes OUT/media/* and OUT/tokens/*
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/player_input.h"
#include "fuzz/token_ops.h"
#include "media/media_state.h"
#include "platform/platform.h"
#include "platform/sim_link.h"
#include "velk/velk.h"

namespace velk::fuzz {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so callers need not, and replaces a seed that already exists.
void WriteSeed(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A fixed pattern, so the corpus comes out the same each time. With seed 1 the bytes begin 13, 20,
// 27, and they repeat after 256.
std::string Content(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed * 13) & 0xFF);
    return s;
}

// Puts a host file of that size into the current player directory.
void Put(const fs::path& host_folder, const std::string& name, std::size_t size, unsigned seed) {
    const fs::path path = host_folder / name;
    // The temporary stream closes at the end of this statement, so the file is complete on the
    // host before the library opens it.
    std::ofstream(path, std::ios::binary) << Content(size, seed);
    // A failed put is reported but does not stop the run; the seed is then written without that
    // file.
    if (Write_A_File_To_Flash(nullptr, path.string().c_str()) != 0) {
        std::fprintf(stderr, "make_seeds: cannot put %s\n", name.c_str());
    }
}

// Files of 0 bytes to a few blocks, an MP3, a recording, nested directories.
void Populate(const fs::path& host_folder) {
    Put(host_folder, "a.mp3", 300, 1);
    Put(host_folder, "b.txt", 9000, 2);
    Put(host_folder, "empty.txt", 0, 3);
    Put(host_folder, "rec.pcm", 1500, 4);
    // Puts go to the current directory, so each new directory is entered before its files are
    // added. The result is four files in the root, c.mp3 in Music and d.dat in Music/Live.
    Make_Dir_Flash("Music");
    Change_Dir_Flash("Music");
    Put(host_folder, "c.mp3", 700, 5);
    Make_Dir_Flash("Live");
    Change_Dir_Flash("Live");
    Put(host_folder, "d.dat", 100, 6);
    // Returns to the root in one step from two levels down.
    Media().current_dir = 0;
}

struct PlayerSeed {
    const char* name;
    std::vector<sim::ChipId> chips;
    std::vector<std::uint16_t> bad_blocks;
    bool populated;
};

// Takes each entry through a full session of attach, open, format and close, then saves the
// resulting player under the entry's name in OUT/media.
void MediaSeeds(const fs::path& out, const fs::path& host_folder) {
    const std::vector<PlayerSeed> seeds = {
        {"empty-4mb", {{0xEC, 0xE3}}, {}, false},
        {"populated-4mb", {{0xEC, 0xE3}}, {}, true},
        {"populated-8mb", {{0x98, 0xE6}}, {}, true},
        {"populated-16mb", {{0xEC, 0x73}}, {}, true},
        {"populated-2x4mb-bad", {{0xEC, 0xE3}, {0xEC, 0xE3}}, {5, 0x4003}, true},
        {"empty-16mb-bad", {{0xEC, 0x73}}, {3, 700}, false},
    };
    for (const PlayerSeed& seed : seeds) {
        sim::PlayerConfig config;
        config.chips = seed.chips;
        config.bad_blocks = seed.bad_blocks;
        // Shared ownership keeps the player alive after the link is detached, when EncodePlayer
        // still needs it.
        std::shared_ptr<sim::Player> player = sim::Player::InMemory(config);
        platform::AttachPlayer(player);
        ResetMediaState();
        hOpenDevice();
        Low_Level_Format_Flash();
        // Loads the state of the newly formatted media, which has to be in place before Populate
        // writes files.
        Read_Flash_Info();
        if (seed.populated) Populate(host_folder);
        hCloseDevice();
        platform::AttachLink({});
        WriteSeed(out / "media" / seed.name, EncodePlayer(*player));
    }
}

// Passes the traffic on and keeps it in the token harness's encoding.
class RecordingLink final : public platform::Link {
  public:
    // Owns the inner link but only refers to the log, which must therefore outlive this object.
    RecordingLink(std::unique_ptr<platform::Link> inner, std::vector<std::uint8_t>& log)
        : inner_(std::move(inner)), log_(log) {}
    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        // The log entry is capped at the harness's own limit, while the inner link still gets the
        // whole span. The length goes low byte first, so 512 bytes are logged as 0 and 2. Logging
        // comes before the transfer, so failed transfers are kept too.
        const std::size_t n = std::min(data.size(), token_ops::kMaxTransfer);
        log_.insert(log_.end(),
                    {token_ops::kWrite, static_cast<std::uint8_t>(pipe),
                     static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
        log_.insert(log_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        return inner_->BulkWrite(pipe, data, count);
    }
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        // Only the requested length is logged. The harness supplies its own buffer, and the reply
        // comes from the player it replays against.
        const std::size_t n = std::min(buffer.size(), token_ops::kMaxTransfer);
        log_.insert(log_.end(),
                    {token_ops::kRead, static_cast<std::uint8_t>(pipe),
                     static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
        return inner_->BulkRead(pipe, buffer, count);
    }
    void Sleep1ms() override {
        log_.push_back(token_ops::kSleep);
        inner_->Sleep1ms();
    }

  private:
    std::unique_ptr<platform::Link> inner_;
    std::vector<std::uint8_t>& log_;
};

// Runs short library sessions through a RecordingLink and saves what crossed the link, so the
// token fuzzer starts from valid traffic.
void TokenSeeds(const fs::path& out) {
    struct Session {
        const char* name;
        void (*run)();
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in
    // Session.
    const std::vector<Session> sessions = {
        {"identify",
         [] {
             std::vector<unsigned char> reply(512);
             ReadFlashID(reply.data());
             Check_Bad_Block_Flash(reply.data());
         }},
        {"erase-write-read",
         [] {
             std::vector<unsigned char> block(8192, 0x5A);
             Read_Flash_Card_Id();
             // Block 7 is used because block 9 is set up as bad below.
             FlashErase(7);
             FlashBlockWrite(7, block.data());
             FlashRead(0, 7 * 16, block.data(), 1024);
         }},
        {"system-block-load", [] { Read_Flash_Info(); }},
    };
    for (const Session& s : sessions) {
        sim::PlayerConfig config;
        config.chips = {{0xEC, 0xE3}};
        config.bad_blocks = {9};
        std::shared_ptr<sim::Player> player = sim::Player::InMemory(config);
        // The harness reads these five bytes as its player header: chip count, device index,
        // number of bad blocks, then the block number in two bytes. They must describe the same
        // player as the config above, or the traffic would be replayed against a different one.
        std::vector<std::uint8_t> log = {0x00, 0x00, 0x01, 9, 0};  // one 4 MB chip, block 9 bad
        platform::AttachLink([&log, player] {
            return std::make_unique<RecordingLink>(platform::MakeSimulatorLink(player), log);
        });
        ResetMediaState();
        hOpenDevice();
        s.run();
        hCloseDevice();
        // Drops the factory, which holds a reference to this round's log, before the log goes out
        // of scope.
        platform::AttachLink({});
        WriteSeed(out / "tokens" / s.name, log);
    }
}

}  // namespace
}  // namespace velk::fuzz

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUT\n");
        return 64;
    }
    namespace fs = std::filesystem;
    const fs::path out = fs::absolute(argv[1]);
    const fs::path host = out / "host-files";
    // Put does not create its folder, so this must exist before the media seeds are built.
    fs::create_directories(host);
    velk::fuzz::MediaSeeds(out, host);
    velk::fuzz::TokenSeeds(out);
    // The host files were only sources for the players and are not part of the corpus.
    fs::remove_all(host);
    return 0;
}
