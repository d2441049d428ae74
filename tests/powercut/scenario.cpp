/*
 * Builds a small simulated player with known files, supplies the commands that change it, and
 * judges what an interrupted command left behind. A test makes a Sources for the host files, gets
 * a player from CommittedPlayer and runs one entry of MutatingCommands on it, with a journal open
 * and the power set to fail. Replug then drops the library's state, and RecoverAndJudge rolls back
 * and repairs the player before comparing it with trees read earlier. The commands reach the
 * player through the library's global media state, so they rely on the root being current when
 * they start.
 */
#include "powercut/scenario.h"

#include <gtest/gtest.h>
#include <cctype>

#include <unistd.h>
#include <fstream>
#include <sstream>
#include <system_error>

#include "media/media_state.h"
#include "velk/velk.h"

namespace velk::test {

namespace {

// The error_code overload turns a missing folder into false instead of an exception, so a host
// without shared memory simply gets the fallback. The access call matters too, because the folder
// can exist and still refuse writes.
std::string FastFolderFor(const std::filesystem::path& fallback) {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0)
        return shm.string();
    return fallback.string();
}

// 2021-06-15 12:34:56 UTC: no stamp the committed player holds.
constexpr long long kSetTime = 1623760496;

// Stores the host file in whichever player directory is current, so callers change directory
// first. Success is 0 here, while the delete, rename and mkdir calls give 1.
int PutFile(const Sources& s, const std::string& name) {
    return Write_A_File_To_Flash(nullptr, s.Path(name).c_str());
}

int Reorder(std::vector<const char*> names) {
    return velk_reorder_directory(names.data(), static_cast<int>(names.size()));
}

}  // namespace

// The process id in the journal's name keeps test processes running at the same time apart, since
// a shared memory folder is common to them all. Two Sources in one process share the same journal
// path.
Sources::Sources() {
    std::filesystem::create_directories(host_.root() / "in");
    std::filesystem::create_directories(host_.root() / "out");
    journal_ =
        FastFolderFor(host_.root()) + "/velk-powercut-" + std::to_string(getpid()) + ".journal";
    Write("song.mp3", 20000, 1);  // three blocks, the last one partly
    Write("notes.txt", 700, 2);
    Write("empty.txt", 0, 3);
    // At 504 bytes a page this takes three pages, the last holding 492 bytes, so the packed PCM
    // form is covered with a partly filled page.
    Write("voice.pcm", 1500, 4);
    Write("a.mp3", 9000, 5);
    Write("b.txt", 16384, 6);  // exactly two blocks
    Write("new.mp3", 17000, 7);
    // The replacement has the replaced file's name, in a folder of its own.
    std::filesystem::create_directories(host_.root() / "in" / "next");
    // 25000 bytes need four blocks of 8 KB where the old song.mp3 needs three, so the replacement
    // cannot simply fit the old file's blocks.
    Write("next/song.mp3", 25000, 8);
    // As put -y stores a replacement when there is room for both: under an interim name.
    std::filesystem::create_directories(host_.root() / "in" / "aside");
    Write("aside/~velk-0.MP3", 30000, 9);
}

// Files land below "in", the folder Path() looks in, so a name written here can be passed straight
// to Path().
void Sources::Write(const std::string& name, std::size_t bytes, unsigned seed) const {
    WriteHostFile(host_.root() / "in" / name, Pattern(bytes, seed));
}

// Built once and kept for the whole process, so references and indices into it stay valid. The
// position is the test parameter and the name becomes part of the test's name, so names must still
// differ once their punctuation is replaced. The value a run returns on success is not the same
// for all: plain puts give 0, others 1.
const std::vector<Command>& MutatingCommands() {
    static const std::vector<Command> commands{
        {"put new", [](const Sources& s) { return PutFile(s, "new.mp3"); }},
        {"put replacing", [](const Sources& s) { return PutFile(s, "next/song.mp3"); }},
        {"put into folder",
         [](const Sources& s) {
             Change_Dir_Flash("album");
             return PutFile(s, "new.mp3");
         }},
        {"rm file", [](const Sources&) { return del_file_Flash("song.mp3"); }},
        {"rm -r tree", [](const Sources&) { return del_file_Flash("album"); }, true},
        {"mkdir", [](const Sources&) { return Make_Dir_Flash("fresh"); }},
        {"mv", [](const Sources&) { return ReName_Flash("notes.txt", "renamed.txt"); }},
        {"sort",
         [](const Sources&) {
             // Names all five root entries in alphabetical order. They were created as song,
             // notes, empty, voice, album, so the table really changes.
             return Reorder({"album", "empty.txt", "notes.txt", "song.mp3", "voice.pcm"});
         }},
        {"set time", [](const Sources&) { return velk_set_entry_time("song.mp3", kSetTime); }},
        {"mv to folder",
         [](const Sources&) {
             Change_Dir_Flash("album");
             // A directory's number is known only while it is current, so the command enters
             // album, notes the number and goes back to the root, where notes.txt is.
             const int album = velk_current_directory();
             Change_Dir_Flash("..");
             return velk_move_entry("notes.txt", album, nullptr);
         }},
        {"mv folder up",
         [](const Sources&) {
             Change_Dir_Flash("album");
             // Target 0 is the root; the entry moved is looked up in album, the current directory.
             return velk_move_entry("deep", 0, "raised");
         }},
        {"format", [](const Sources&) { return Low_Level_Format_Flash(); }},
        // Batches: every table written once, at the commit; a delete's blocks erased
        // after it.
        {"batch put 3",
         [](const Sources& s) {
             velk_batch_begin();
             const bool put = PutFile(s, "new.mp3") == 0 && PutFile(s, "next/song.mp3") == 0 &&
                              Change_Dir_Flash("album") == 1 && PutFile(s, "voice.pcm") == 0;
             // The commit stands first in the condition so that it runs even when a put failed.
             // With the operands swapped, a failed step would skip it and leave the batch open.
             return velk_batch_commit() == 1 && put ? 0 : -1;
         }},
        {"batch rm -r",
         [](const Sources&) {
             velk_batch_begin();
             const bool removed = del_file_Flash("album") == 1 && del_file_Flash("song.mp3") == 1;
             return velk_batch_commit() == 1 && removed ? 1 : 0;
         },
         true},
        {"batch mixed",
         [](const Sources& s) {
             velk_batch_begin();
             const bool done = del_file_Flash("song.mp3") == 1 && Make_Dir_Flash("fresh") == 1 &&
                               Change_Dir_Flash("fresh") == 1 && PutFile(s, "new.mp3") == 0 &&
                               Change_Dir_Flash("..") == 1 &&
                               ReName_Flash("notes.txt", "renamed.txt") == 1;
             return velk_batch_commit() == 1 && done ? 1 : 0;
         }},
        // As velk sort -R: every directory's table, held until the one commit.
        {"batch sort -R",
         [](const Sources&) {
             velk_batch_begin();
             // The exact reverse of the order the plain sort uses, and album's two entries swapped
             // from a.mp3, deep, so both tables differ from the committed ones.
             const bool done =
                 Reorder({"voice.pcm", "song.mp3", "notes.txt", "empty.txt", "album"}) == 1 &&
                 Change_Dir_Flash("album") == 1 && Reorder({"deep", "a.mp3"}) == 1 &&
                 Change_Dir_Flash("..") == 1;
             return velk_batch_commit() == 1 && done ? 1 : 0;
         }},
        // As the mount commits: a replacement stored under another name, the old file
        // deleted and the new one renamed into its place, times set on files and folders.
        {"batch as the mount",
         [](const Sources& s) {
             velk_batch_begin();
             const bool done =
                 PutFile(s, "new.mp3") == 0 && del_file_Flash("song.mp3") == 1 &&
                 ReName_Flash("new.mp3", "song.mp3") == 1 &&
                 velk_set_entry_time("song.mp3", kSetTime) == 1 && Make_Dir_Flash("fresh") == 1 &&
                 velk_set_entry_time("fresh", kSetTime) == 1 && Change_Dir_Flash("album") == 1 &&
                 velk_set_entry_time("a.mp3", kSetTime) == 1;
             return velk_batch_commit() == 1 && done ? 1 : 0;
         }},
        // As put -y and sync replace a file with room for both: the new one copied beside
        // it under an interim name, the old one deleted and the new one renamed into its
        // place, then the next file, all in one commit.
        {"batch replace aside",
         [](const Sources& s) {
             velk_batch_begin();
             const bool done =
                 PutFile(s, "aside/~velk-0.MP3") == 0 && del_file_Flash("song.mp3") == 1 &&
                 ReName_Flash("~velk-0.MP3", "song.mp3") == 1 && PutFile(s, "new.mp3") == 0;
             return velk_batch_commit() == 1 && done ? 1 : 0;
         }},
        {"batch mv",
         [](const Sources&) {
             velk_batch_begin();
             // The comma operator enters album before its number is read, and album stays current
             // for the next line. Deep therefore moves from album to the root, and song.mp3 then
             // goes the other way.
             const int album = (Change_Dir_Flash("album"), velk_current_directory());
             const bool moved = velk_move_entry("deep", 0, nullptr) == VELK_MOVED &&
                                Change_Dir_Flash("..") == 1 &&
                                velk_move_entry("song.mp3", album, nullptr) == VELK_MOVED;
             return velk_batch_commit() == 1 && moved ? 1 : 0;
         }},
    };
    return commands;
}

// The callback has to convert to a plain C function pointer, so it captures nothing and receives
// the vector through ctx. A null kinds passes through as a null ctx and the kinds are dropped. The
// callers take 0 as clean and 1 as repaired.
int CheckPlayer(bool repair, std::vector<std::string>* kinds) {
    return velk_fsck(
        repair ? 1 : 0,
        [](void* ctx, const char* kind, const char*, const char*, int, int) {
            if (ctx != nullptr) static_cast<std::vector<std::string>*>(ctx)->push_back(kind);
        },
        kinds);
}

SimOptions SmallPlayer() {
    SimOptions options;
    options.chips = {{0xEC, 0xE3}};
    return options;
}

// Leaves album/a.mp3 and album/deep/b.txt below the five root entries. A step that fails is
// reported with ADD_FAILURE, since an ASSERT cannot be used in a function returning a value; the
// player is still returned, so the caller goes on.
std::unique_ptr<SimPlayerFixture> CommittedPlayer(const Sources& s, const SimOptions& options) {
    auto sim = std::make_unique<SimPlayerFixture>(options);
    AnswerYesToAll();
    const bool made = Low_Level_Format_Flash() == 1 && Read_Flash_Info() >= 1 &&
                      PutFile(s, "song.mp3") == 0 && PutFile(s, "notes.txt") == 0 &&
                      PutFile(s, "empty.txt") == 0 && PutFile(s, "voice.pcm") == 0 &&
                      Make_Dir_Flash("album") == 1;
    Change_Dir_Flash("album");
    const bool inside = PutFile(s, "a.mp3") == 0 && Make_Dir_Flash("deep") == 1;
    Change_Dir_Flash("deep");
    const bool deep = PutFile(s, "b.txt") == 0;
    // Back to the root by hand, because the last put left deep current and the commands name their
    // entries from the root.
    Media().current_dir = 0;
    if (!made || !inside || !deep || Read_Flash_Info() < 1) {
        ADD_FAILURE() << "the committed player could not be built";
    }
    return sim;
}

// The handle is read after Reopen, so it belongs to the new link, and is put back after the reset.
// Nothing else survives, so callers load the system block again with Read_Flash_Info before they
// list files.
void Replug(SimPlayerFixture& sim) {
    sim.Reopen();
    const platform::Handle handle = Media().device_handle;
    ResetMediaState();
    Media().device_handle = handle;
}

// Order matters: the journal goes first, the repair works on what it restored, and the second
// check, without repair, must then find nothing. Problems are collected rather than ending the
// run, so one cut can report several.
Judgement RecoverAndJudge(SimPlayerFixture& sim, const Sources& sources, const Tree& before,
                          const Tree& after) {
    Judgement j;
    const int recovered = velk_journal_recover(sources.JournalPath().c_str());
    if (recovered < 0) j.violations.push_back("recovery failed");
    if (Read_Flash_Info() < 1) j.violations.push_back("no system block after recovery");
    const int repair = velk_fsck(1, nullptr, nullptr);
    if (repair != 0 && repair != 1) j.violations.push_back("repair gave " + std::to_string(repair));
    const int second = velk_fsck(0, nullptr, nullptr);
    if (second != 0) j.violations.push_back("second check gave " + std::to_string(second));
    j.recovered = recovered >= 0 && (repair == 0 || repair == 1);

    for (std::string& v : ChainViolations(sim.player().nand().bad_blocks()))
        j.violations.push_back(std::move(v));
    if (const std::uint64_t twice = sim.player().Stats().program_twice; twice != 0) {
        j.violations.push_back(std::to_string(twice) + " pages programmed twice");
    }

    Read_Flash_Info();
    // Entry order is read only if the before tree holds it, otherwise the comparisons below would
    // differ for that alone.
    const Tree now = ReadTree(sources.scratch(), {.order = HasOrder(before)});
    j.absent = now == before;
    j.complete = now == after;
    j.intact = true;
    for (const auto& [path, node] : before) {
        const auto kept = after.find(path);
        // Only nodes equal in before and after are held to be untouched. For "rm file", song.mp3
        // is missing from after and is skipped, while notes.txt must still match.
        if (kept == after.end() || !(kept->second == node)) continue;  // the command changes it
        const auto it = now.find(path);
        if (it == now.end() || !(it->second == node)) j.intact = false;
    }
    if (!j.intact) j.violations.push_back("a committed file changed:" + Difference(before, now));
    // Both flags false means the command was left half done. Both can be true when a command
    // changes nothing.
    if (!j.complete && !j.absent)
        j.violations.push_back("neither complete nor absent:" + Difference(after, now));
    return j;
}

// For example "rm -r tree" becomes "rm__r_tree", since test names may hold only letters, digits
// and underscores. The index must be below the number of commands.
std::string CommandTestName(std::size_t index) {
    std::string name = MutatingCommands()[index].name;
    for (char& ch : name) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can have.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

}  // namespace velk::test
