// A long random life of a small player against a host-side model of what it should
// hold: puts of new and replacing files (0 bytes to 18 blocks; MP3, PCM and other
// names), gets, renames, nested folders, deletes of files and trees, a player kept
// nearly full, blocks that go bad while free (the repair adds them to the bad-block
// table), and power cuts at random flash operations, each recovered from its journal. After every
// step the listing matches the model and the checker is clean; the contents are compared in full
// every few steps.
//
// VELK_SOAK_STEPS sets the number of steps, VELK_SOAK_SEED the seed; a failure names
// both, so it replays exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "media/bitmap.h"
#include "media/media_state.h"
#include "platform/journal_link.h"
#include "powercut/scenario.h"
#include "velk/velk.h"

namespace velk::test {
namespace {

#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDefaultSteps = 3000;
#else
// Builds that are unoptimised or run under the address sanitizer are slow, so they take a
// twentieth of the steps.
constexpr std::uint64_t kDefaultSteps = 150;
#endif
constexpr std::uint64_t kDefaultSeed = 20261222;
// With 150 steps the contents are compared after steps 0, 50, 100 and 149, the last step being
// checked in full whatever its number.
constexpr int kFullCheckEvery = 50;
// Counts the slashes in a folder's path, so folders reach down to "/a/b/c" and files may lie one
// level below that.
constexpr int kMaxDepth = 3;
constexpr int kMaxFileBlocks = 18;  // within the 19 runs of a chain, however scattered
constexpr std::size_t kPcmPiece = 504;
// About one step in 300 grows a bad block, up to this many in one life.
constexpr int kGrownBadOneIn = 300;
// A bad block is lost for the rest of the life, so the cap keeps enough of the 512 blocks for
// files.
constexpr int kMaxGrownBad = 16;

// An unset or empty variable gives the fallback. Text without leading digits gives 0, as strtoull
// does.
std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

// Looks for the extension anywhere in the name and in any case, so "0042.Pcm", "0042-voice.pcm"
// and "x.pcm.bak" all count as PCM.
bool IsPcmName(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find(".PCM") != std::string::npos;
}

struct Entry {
    bool directory = false;
    std::vector<unsigned char> content;  // what was put
};

// Bytes on the player for a file: PCM packs 504 bytes into every 512-byte page and
// keeps at least one page.
std::int64_t StoredSize(const std::string& name, std::size_t n) {
    if (!IsPcmName(name)) return static_cast<std::int64_t>(n);
    // 505 bytes need two pages and so 1024 stored bytes. Zero bytes give 0 at this point; Expected
    // applies the minimum of one page itself.
    return static_cast<std::int64_t>((n + kPcmPiece - 1) / kPcmPiece) * 512;
}

// What a listing or a get should show for a model entry. A PCM file reads back as whole pages of
// 504 bytes, so the content is padded with zeros: 600 bytes put give a size of 1024 and 1008 bytes
// read, and an empty one gives 512 and 504.
Node Expected(const std::string& name, const Entry& e) {
    Node node;
    node.directory = e.directory;
    if (e.directory) return node;
    node.size = StoredSize(name, e.content.size());
    node.bytes = e.content;
    if (IsPcmName(name)) {
        const std::size_t pages =
            std::max<std::size_t>(1, (e.content.size() + kPcmPiece - 1) / kPcmPiece);
        node.size = static_cast<std::int64_t>(pages) * 512;
        node.bytes.resize(pages * kPcmPiece, 0);
    }
    return node;
}

std::string BaseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}
// Model paths start with a slash and the root is the empty string, so the parent of "/0042.mp3" is
// "" and that of "/a/b" is "/a".
std::string Parent(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}
// The root has depth 0 and "/a" has depth 1.
int Depth(const std::string& dir) {
    return static_cast<int>(std::count(dir.begin(), dir.end(), '/'));
}

// Totals for the printed summary; no check depends on them. Puts, replaces and mkdirs include
// those refused for lack of room, while a command that was rolled back counts only as a cut.
struct Figures {
    std::uint64_t puts = 0, puts_refused = 0, replaces = 0, gets = 0, renames = 0, mkdirs = 0,
                  deletes = 0, tree_deletes = 0, cuts = 0, counter_repairs = 0, full_checks = 0,
                  grown_bad = 0;
    int most_blocks_used = 0;
};

// Each step draws one command, runs it on the player and repeats it on model_ only if it took
// effect; Verify then compares the two. What the player should hold is worked out from the model
// alone, except for the free space, which is read from the player before a command. The first
// failure ends the life.
class Soak {
  public:
    // One generator makes all the draws, which is what lets a seed replay a life. Adding or
    // removing a draw anywhere changes everything after it, so an old failing seed no longer leads
    // to the same failure.
    Soak(std::uint64_t seed, std::uint64_t steps) : seed_(seed), steps_(steps), random_(seed) {}

    void Run() {
        sim_ = std::make_unique<SimPlayerFixture>(SmallPlayer());
        AnswerYesToAll();
        if (Low_Level_Format_Flash() != 1 || Read_Flash_Info() < 1) return Fail("format failed");
        // The geometry is known only once the system block has been read. It is kept here because
        // a replug resets the library's state in the middle of a life.
        block_bytes_ = Media().chips[0].block_bytes;
        capacity_ = Media().entry_capacity;
        dir_slots_ = block_bytes_ / 128;
        total_blocks_ = Media().total_blocks;
        for (step_ = 0; step_ < steps_ && !failed_; ++step_) {
            Step();
            if (!failed_) Verify(step_ % kFullCheckEvery == 0 || step_ + 1 == steps_);
        }
        velk_set_message_box(nullptr, nullptr);
    }

    bool failed() const { return failed_; }
    const Figures& figures() const { return figures_; }

  private:
    // ---- The model ---------------------------------------------------------------------

    std::vector<std::string> Paths(bool directories, bool files) const {
        // The map is sorted, so the list has the same order in each replay and a draw picks the
        // same path. The root is not in the model and so never appears.
        std::vector<std::string> out;
        for (const auto& [path, e] : model_) {
            if ((e.directory && directories) || (!e.directory && files)) out.push_back(path);
        }
        return out;
    }
    int Children(const std::string& dir) const {
        int n = 0;
        // Adds 1 for each direct child; entries deeper down have another parent and add nothing.
        for (const auto& [path, e] : model_) n += Parent(path) == dir;
        return n;
    }
    int SlotsLeft(const std::string& dir) const {
        // The root is limited by the player's entry capacity. A folder's table is one block of
        // 8192 / 128 = 64 slots, two of which are not available to entries, leaving 62.
        const int capacity = dir.empty() ? capacity_ : dir_slots_ - 2;
        return capacity - Children(dir);
    }
    int BlocksOf(const std::string& path, const Entry& e) const {
        if (e.directory) return 1;
        // An empty file still holds one block, hence the minimum of 1. A file of 20000 bytes takes
        // three blocks of 8192.
        const std::int64_t stored =
            std::max<std::int64_t>(1, StoredSize(BaseName(path), e.content.size()));
        return static_cast<int>((stored + block_bytes_ - 1) / block_bytes_);
    }
    Tree ModelTree(bool contents) const {
        Tree tree;
        for (const auto& [path, e] : model_) {
            Node node = Expected(BaseName(path), e);
            // The bytes are cleared to match a tree read without contents; the size stays and is
            // still compared.
            if (!contents) node.bytes.clear();
            tree[path] = node;
        }
        return tree;
    }
    // A deletion raises the free-space counter by the entry's size rounded up to
    // blocks: an entry of size 0 (a directory, an empty file) gives its block back
    // without raising it, until the next file write sets the counter again.
    bool HoldsEmptyEntry(const std::string& path) const {
        // Must be asked before the entry leaves the model, as it looks the path and everything
        // below it up there.
        for (const auto& [p, e] : model_) {
            const bool below = p == path || p.rfind(path + "/", 0) == 0;
            if (below && (e.directory || StoredSize(BaseName(p), e.content.size()) == 0))
                return true;
        }
        return false;
    }
    void Remove(const std::string& path) {
        for (auto it = model_.begin(); it != model_.end();) {
            // The slash added to the path keeps a neighbour that merely starts the same: removing
            // "/a" takes "/a/b" but not "/ab".
            const bool below = it->first == path || it->first.rfind(path + "/", 0) == 0;
            it = below ? model_.erase(it) : std::next(it);
        }
    }
    void Rename(const std::string& from, const std::string& to) {
        // Keys in a map cannot be changed, so the entry and all below it are moved out and added
        // again after the loop, which then cannot meet them twice. Renaming "/0001 folder" to
        // "/0002 folder" turns "/0001 folder/0003.mp3" into "/0002 folder/0003.mp3". The merge
        // would not overwrite an existing key, but the new name is a fresh one.
        std::map<std::string, Entry> moved;
        for (auto it = model_.begin(); it != model_.end();) {
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = std::move(it->second);
                it = model_.erase(it);
            } else {
                ++it;
            }
        }
        model_.merge(moved);
    }

    // ---- Randomness -----------------------------------------------------------------------

    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : random_() % n; }
    // The list must not be empty, since Below(0) gives 0 and there would be no element to return.
    // The result refers into the list, so it lives no longer than that.
    template <typename T>
    const T& Pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(Below(from.size()))];
    }
    std::string RandomDir() {
        std::vector<std::string> dirs = Paths(true, false);
        // The root is added by hand, which also makes sure there is something to pick on an empty
        // player.
        dirs.push_back("");
        return Pick(dirs);
    }
    // Names start with four digits of their own, so no two in a folder meet.
    std::string FreshName(const std::string& dir, const std::string& tail) {
        // Each entry takes at least one of 512 blocks, so most of the 10000 numbers stay free and
        // the loop soon ends.
        for (;;) {
            char prefix[8];
            std::snprintf(prefix, sizeof prefix, "%04u", static_cast<unsigned>(Below(10000)));
            const std::string name = prefix + tail;
            bool taken = false;
            for (const auto& [path, e] : model_)
                taken = taken || (Parent(path) == dir && BaseName(path).substr(0, 4) == prefix);
            if (!taken) return name;
        }
    }
    std::string RandomTail() {
        // A mix of cases, of PCM and plain names, one without an extension and one long name.
        static const std::vector<std::string> tails{
            ".mp3", ".MP3", ".pcm",       ".Pcm",
            ".txt", "",     "-voice.pcm", " recorded on the long bus ride home.mp3"};
        return Pick(tails);
    }
    std::vector<unsigned char> RandomContent() {
        // Of 20 draws, two give an empty file, three up to 600 bytes (about a page), five up to
        // three blocks and ten a large file, so that the player fills up.
        const std::uint64_t kind = Below(20);
        std::size_t n = 0;
        const auto block = static_cast<std::size_t>(block_bytes_);
        if (kind < 2) {
            n = 0;
        } else if (kind < 5) {
            n = static_cast<std::size_t>(1 + Below(600));
        } else if (kind < 10) {
            n = static_cast<std::size_t>(1 + Below(3 * block));
        } else {
            // From 24576 to 147455 bytes. The cap below makes that at most 18 * 16 * 504 = 145152,
            // which packed as PCM is 288 pages, exactly 18 blocks. It holds for all names, as the
            // content is drawn without knowing the name.
            n = static_cast<std::size_t>(3 * block + Below((kMaxFileBlocks - 3) * block));
        }
        // PCM packing grows a file by 8/504: keep the biggest within its blocks.
        n = std::min(n, static_cast<std::size_t>(kMaxFileBlocks * (block / 512) * kPcmPiece));
        return Pattern(n, static_cast<unsigned>(random_()));
    }

    // ---- Running a command -------------------------------------------------------------------

    bool EnterDir(const std::string& dir) {
        // Walks down from the root one name at a time, so it works whatever directory the last
        // command or a replug left current.
        Media().current_dir = 0;
        std::stringstream parts(dir);
        std::string part;
        while (std::getline(parts, part, '/')) {
            // The path starts with a slash, so the first part is empty.
            if (part.empty()) continue;
            const int before = Media().current_dir;
            Change_Dir_Flash(part.c_str());
            // A name that could not be entered is recognised by the current directory staying the
            // same.
            if (Media().current_dir == before) return false;
        }
        return true;
    }

    // Whether the journal left by a cut begins at a batch's commit (its first record
    // names blocks to erase): the command took effect, and the recovery finishes it.
    static bool BeginsAtACommit(const std::string& journal) {
        std::ifstream in(journal, std::ios::binary);
        constexpr std::size_t first = platform::kJournalHeadBytes;
        std::array<unsigned char, first + 4> head{};
        in.read(reinterpret_cast<char*>(head.data()), head.size());
        // A journal too short to hold a first record is not a commit. Otherwise the record's first
        // four bytes must all be zero.
        return in.gcount() == static_cast<std::streamsize>(head.size()) && head[first] == 0 &&
               head[first + 1] == 0 && head[first + 2] == 0 && head[first + 3] == 0;
    }

    // Runs a mutating command inside a journal, sometimes cut by a power failure; every
    // other step runs it as a batch of one. true when it took effect; false when it was
    // rolled back.
    bool Journaled(const std::function<void()>& command) {
        // Callers change the model only on true. After a cut the player is replugged, recovered
        // and repaired before returning, so Verify sees a settled player either way.
        const std::string journal = sources_.JournalPath();
        if (velk_journal_begin(journal.c_str()) != 1) {
            Fail("the journal could not be started");
            return false;
        }
        if (Below(6) == 0) {
            // The power fails after 0 to 399 operations, and half the time an erase at the cut is
            // left partly done, 8 being half of a block's 16 pages. A command with fewer
            // operations than drawn finishes uncut and counts as complete.
            sim_->player().CutPowerAfter(Below(400), Below(2) == 0 ? 8 : 0);
        }
        // Taken from the step number rather than drawn, so both ways alternate evenly.
        const bool batched = step_ % 2 == 1;
        if (batched) velk_batch_begin();
        command();
        if (batched) (void)velk_batch_commit();
        const bool complete = velk_journal_end() == 1;
        // Needed even when the cut was never reached, or it would strike during the checks that
        // follow.
        sim_->player().RestorePower();
        if (complete) return true;
        ++figures_.cuts;
        // The journal has to be looked at before the recovery, which removes it. A command outside
        // a batch has no commit, so a cut one counts as rolled back.
        const bool committed = batched && BeginsAtACommit(journal);
        Replug(*sim_);
        if (velk_journal_recover(journal.c_str()) != 1) Fail("the journal could not be recovered");
        if (Read_Flash_Info() < 1) Fail("no system block after recovery");
        const int repaired = CheckPlayer(true);
        if (repaired != 0 && repaired != 1)
            Fail("repair after recovery gave " + std::to_string(repaired));
        // The repair has just put the free-space counter right.
        counter_may_lag_ = false;
        return committed;
    }

    std::string HostCopy(const std::string& name, const std::vector<unsigned char>& content) {
        // The player takes the file's name from the host path, so the copy needs the exact name; a
        // folder for each step keeps it apart from the other host files.
        const std::string folder = "p" + std::to_string(step_);
        WriteHostFile(sources_.Path(folder + "/" + name), content);
        return sources_.Path(folder + "/" + name);
    }
    void DropHostCopy(const std::string& path) {
        // With an error_code a failed removal is ignored instead of throwing; a leftover host copy
        // does not affect the player.
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
    }

    // Works out beforehand whether the put has room, then holds the result against that. A cut put
    // that was rolled back leaves the model as it was.
    void Put(const std::string& dir, const std::string& name, std::vector<unsigned char> content,
             bool replacing) {
        const std::string path = dir + "/" + name;
        if (!EnterDir(dir)) return Fail("cannot enter " + dir);
        const std::int64_t free_now = check_Flash_fat_space();
        // A replacement deletes the old file first, whether or not the new one fits.
        std::int64_t free_bytes = free_now;
        // Every file and folder takes one chain, so the size of the model is the number in use.
        int chains = static_cast<int>(model_.size());
        int slots = SlotsLeft(dir);
        if (replacing) {
            // With one block free and an old file of three, four blocks or 32768 bytes are
            // available: 30000 bytes fit and 40000 do not.
            free_bytes += std::int64_t{BlocksOf(path, model_[path])} * block_bytes_;
            --chains;
            ++slots;
        }
        const std::int64_t stored = StoredSize(name, content.size());
        const std::int64_t needed =
            (std::max<std::int64_t>(stored, 1) + block_bytes_ - 1) / block_bytes_;
        // There are three cases. Too few bytes must give -3 and a fitting file must give 0. In
        // between, when slots or chains run out or an empty file finds no free block, the exact
        // result is left open, but the player must not hold the file.
        const bool no_space = free_bytes < stored;
        const bool fits =
            !no_space && chains < capacity_ && slots > 0 && needed * block_bytes_ <= free_bytes;

        const std::string host = HostCopy(name, content);
        int result = 0;
        if (!Journaled([&] { result = Write_A_File_To_Flash(nullptr, host.c_str()); }))
            return DropHostCopy(host);
        DropHostCopy(host);
        if (no_space && result != -3)
            return Fail("put " + path + " should find no space, gave " + std::to_string(result));
        if (fits && result != 0) return Fail("put " + path + " gave " + std::to_string(result));
        if (replacing) {
            // Asked before the erase below, while the old entry is still in the model.
            counter_may_lag_ = counter_may_lag_ || HoldsEmptyEntry(path);
            model_.erase(path);
        }
        if (fits) {
            model_[path] = Entry{false, std::move(content)};
        } else {
            ++figures_.puts_refused;
        }
        replacing ? ++figures_.replaces : ++figures_.puts;
    }

    void Step() {
        // Once the limit is reached the draw is skipped as well, because the first condition
        // already fails.
        if (figures_.grown_bad < kMaxGrownBad && Below(kGrownBadOneIn) == 0) return GrowBadBlock();
        // In 100 rolls: 40 new puts, 10 replacements, 13 gets, 9 renames, 6 new folders and 22
        // deletes. An empty player always gets a put; with folders but no files, the rolls for
        // replacing and getting fall through to a rename.
        const std::uint64_t roll = Below(100);
        const std::vector<std::string> files = Paths(false, true);
        const std::vector<std::string> all = Paths(true, true);
        if (roll < 40 || all.empty()) {
            const std::string dir = RandomDir();
            Put(dir, FreshName(dir, RandomTail()), RandomContent(), false);
        } else if (roll < 50 && !files.empty()) {
            const std::string path = Pick(files);
            Put(Parent(path), BaseName(path), RandomContent(), true);
        } else if (roll < 63 && !files.empty()) {
            Get(Pick(files));
        } else if (roll < 72) {
            RenameEntry(Pick(all));
        } else if (roll < 78) {
            MakeDir();
        } else {
            Delete(Pick(all));
        }
    }

    // A free block goes bad, as a block does when the player finds it failing: the
    // bitmap still calls it free, so the next file written there would be lost. The
    // repair takes it into the bad-block table and the bitmap; nothing else changes.
    void GrowBadBlock() {
        Read_Flash_Info();
        std::vector<int> free_blocks;
        for (int gi = 0; gi < total_blocks_; ++gi) {
            if (!IsBlockUsed(gi)) free_blocks.push_back(gi);
        }
        // A full player has no block to spoil, so the step does nothing and is not counted.
        if (free_blocks.empty()) return;
        const int gi = Pick(free_blocks);
        // The player has a single chip, so the block's number on the player is also its number on
        // chip 0.
        if (!sim_->player().nand().GrowBadBlock(0, gi))
            return Fail("block " + std::to_string(gi) + " could not go bad");
        ++figures_.grown_bad;
        std::vector<std::string> kinds;
        const int repair = CheckPlayer(true, &kinds);
        // The bad-block table must be among the findings. The bitmap and the counter may follow
        // from it, but any other kind means that the new bad block disturbed something else.
        const bool expected =
            std::find(kinds.begin(), kinds.end(), "bad-block-table") != kinds.end() &&
            std::all_of(kinds.begin(), kinds.end(), [](const std::string& k) {
                return k == "bad-block-table" || k == "bitmap" || k == "free-counter";
            });
        if (repair != 1 || !expected) {
            return Fail("the repair of a grown bad block gave " + std::to_string(repair) +
                        ", finding " + (kinds.empty() ? std::string("nothing") : kinds.front()));
        }
        // Loads the repaired tables, so that the bitmap asked below is the one now on the player.
        Read_Flash_Info();
        if (!IsBlockUsed(gi)) Fail("a grown bad block is still free");
    }

    void Get(const std::string& path) {
        if (!EnterDir(Parent(path))) return Fail("cannot enter " + Parent(path));
        const std::filesystem::path saved = std::filesystem::current_path();
        // The library is given only a name and saves into the host's current folder, so that is
        // switched to the scratch folder and put back before any check can return.
        std::filesystem::current_path(sources_.scratch());
        const int result = Read_A_File_From_Flash(nullptr, BaseName(path).c_str());
        const std::vector<unsigned char> got = ReadHostFile(sources_.scratch() / BaseName(path));
        // Removed at once, so that the scratch folder is empty for the listing Verify makes there.
        std::filesystem::remove(sources_.scratch() / BaseName(path));
        std::filesystem::current_path(saved);
        Media().current_dir = 0;
        ++figures_.gets;
        if (result != 0) return Fail("get " + path + " gave " + std::to_string(result));
        if (got != Expected(BaseName(path), model_[path]).bytes)
            Fail("get " + path + " read back other bytes");
    }

    void RenameEntry(const std::string& path) {
        const std::string dir = Parent(path);
        // Only the four digits change. The rest must stay, since the extension decides whether the
        // model expects the content packed as PCM.
        const std::string to = FreshName(dir, BaseName(path).substr(4));
        if (!EnterDir(dir)) return Fail("cannot enter " + dir);
        int result = 0;
        if (!Journaled([&] { result = ReName_Flash(BaseName(path).c_str(), to.c_str()); })) return;
        if (result != 1) return Fail("rename " + path + " gave " + std::to_string(result));
        Rename(path, dir + "/" + to);
        ++figures_.renames;
    }

    void MakeDir() {
        std::string dir = RandomDir();
        // Below the deepest level allowed, the folder is made in the root instead.
        if (Depth(dir) >= kMaxDepth) dir = "";
        const std::string name = FreshName(dir, " folder");
        // A folder needs a chain, a slot in its parent and one whole free block.
        const bool fits = static_cast<int>(model_.size()) < capacity_ && SlotsLeft(dir) > 0 &&
                          check_Flash_fat_space() >= block_bytes_;
        if (!EnterDir(dir)) return Fail("cannot enter " + dir);
        int result = 0;
        if (!Journaled([&] { result = Make_Dir_Flash(name.c_str()); })) return;
        // Checked both ways: a folder that fits must be made, and one that does not must be
        // refused.
        if (fits != (result == 1))
            return Fail("mkdir " + dir + "/" + name + " gave " + std::to_string(result));
        if (fits) model_[dir + "/" + name] = Entry{true, {}};
        ++figures_.mkdirs;
    }

    void Delete(const std::string& path) {
        // Read now, because the entry is gone from the model by the time it is counted.
        const bool directory = model_[path].directory;
        if (!EnterDir(Parent(path))) return Fail("cannot enter " + Parent(path));
        int result = 0;
        if (!Journaled([&] { result = del_file_Flash(BaseName(path).c_str()); })) return;
        if (result != 1) return Fail("rm " + path + " gave " + std::to_string(result));
        // Has to come before Remove, which takes away the entries it looks at.
        counter_may_lag_ = counter_may_lag_ || HoldsEmptyEntry(path);
        Remove(path);
        directory ? ++figures_.tree_deletes : ++figures_.deletes;
    }

    // ---- Checking ------------------------------------------------------------------------------

    void Verify(bool contents) {
        Media().current_dir = 0;
        std::vector<std::string> kinds;
        const int check = CheckPlayer(false, &kinds);
        if (check != 0) {
            // The one finding tolerated is a lagging counter, and only after a delete or
            // replacement that can cause it. It is repaired at once, so the next put reads the
            // true free space.
            const bool counter_only =
                std::all_of(kinds.begin(), kinds.end(),
                            [](const std::string& k) { return k == "free-counter"; });
            if (!(counter_only && counter_may_lag_))
                return Fail("the checker finds " +
                            (kinds.empty() ? std::string("?") : kinds.front()));
            ++figures_.counter_repairs;
            counter_may_lag_ = false;
            if (CheckPlayer(true) != 1 || CheckPlayer(false) != 0)
                return Fail("the counter could not be repaired");
        }
        Read_Flash_Info();
        // The model keeps no times: the host's clock stamps every put.
        const Tree now = ReadTree(sources_.scratch(), {.contents = contents, .times = false});
        const Tree expected = ModelTree(contents);
        if (now != expected)
            return Fail("the player differs from the model:" + Difference(expected, now));
        figures_.full_checks += contents;
        const std::int64_t free_now = check_Flash_fat_space();
        // Used blocks are derived from the free bytes: 24576 free bytes are three blocks, so 509
        // of 512 are in use. Blocks gone bad count as used.
        const int used = total_blocks_ - static_cast<int>(free_now / block_bytes_);
        figures_.most_blocks_used = std::max(figures_.most_blocks_used, used);
        // Compared with zero rather than an earlier reading, so it covers the life up to this
        // step.
        if (sim_->player().Stats().program_twice != 0) Fail("a page was programmed twice");
    }

    // Keeps only the first failure, since later ones mostly follow from it. ADD_FAILURE does not
    // leave the caller, so callers return by themselves and Run stops after the step.
    void Fail(const std::string& what) {
        if (failed_) return;
        failed_ = true;
        ADD_FAILURE() << "soak step " << step_ << ": " << what
                      << "\n  replay: VELK_SOAK_SEED=" << seed_ << " VELK_SOAK_STEPS=" << steps_;
    }

    std::uint64_t seed_;
    std::uint64_t steps_;
    std::mt19937_64 random_;
    Sources sources_;
    std::unique_ptr<SimPlayerFixture> sim_;
    // Keyed by full path from the root, with folders as entries of their own.
    std::map<std::string, Entry> model_;
    std::uint64_t step_ = 0;
    bool failed_ = false;
    // Set when an entry of size 0 has been deleted, which lets Verify accept a wrong free-space
    // counter.
    bool counter_may_lag_ = false;
    int block_bytes_ = 0;
    int capacity_ = 0;
    int dir_slots_ = 0;
    int total_blocks_ = 0;
    Figures figures_;
};

TEST(Soak, RandomLifeMatchesTheModelAfterEveryStep) {
    const std::uint64_t seed = FromEnvironment("VELK_SOAK_SEED", kDefaultSeed);
    const std::uint64_t steps = FromEnvironment("VELK_SOAK_STEPS", kDefaultSteps);
    Soak soak(seed, steps);
    soak.Run();
    const Figures& f = soak.figures();
    std::printf(
        "soak seed %llu, %llu steps: %llu puts (%llu refused for room), %llu replaces, %llu gets, "
        "%llu renames, %llu mkdirs, %llu file and %llu tree deletes, %llu power cuts recovered, "
        "%llu counter repairs after deletes of empty entries, %llu full content checks, at most %d "
        "blocks in use, "
        "%llu blocks grown bad\n",
        static_cast<unsigned long long>(seed), static_cast<unsigned long long>(steps),
        static_cast<unsigned long long>(f.puts), static_cast<unsigned long long>(f.puts_refused),
        static_cast<unsigned long long>(f.replaces), static_cast<unsigned long long>(f.gets),
        static_cast<unsigned long long>(f.renames), static_cast<unsigned long long>(f.mkdirs),
        static_cast<unsigned long long>(f.deletes), static_cast<unsigned long long>(f.tree_deletes),
        static_cast<unsigned long long>(f.cuts), static_cast<unsigned long long>(f.counter_repairs),
        static_cast<unsigned long long>(f.full_checks), f.most_blocks_used,
        static_cast<unsigned long long>(f.grown_bad));
    // Comes after the summary, so a failed life still prints how far it got.
    EXPECT_FALSE(soak.failed());
}

}  // namespace
}  // namespace velk::test
