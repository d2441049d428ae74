// Deleting, directories, renaming, the recursive copies and directory sizes,
// through the C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "exports/player_fixture.h"
#include "fileops/entries.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "platform/platform.h"
#include "tables/fat.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// Drives the player's flash directory tree through the C calls and checks entries, chains, free
// space and the stored counter after each change. A test usually creates host files, imports them,
// moves the player's current directory with Change_Dir_Flash, then acts and inspects what Listing,
// Record or the space calls report. Player calls work on the current directory and copies out land
// in the process's current folder, so tests have to step back up before naming something in the
// root. The bitmap and counter helpers reload the system block first, which makes before-and-after
// comparisons reflect stored state.
class Tree : public PlayerTest {
  protected:
    // The assertion returns only from this helper, so a failed import marks the test failed but
    // lets its remaining lines run. The seed picks the content, letting a later read tell one file
    // from another of equal size.
    void Put(const std::string& name, std::size_t size, unsigned seed = 1) {
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, Pattern(size, seed)).c_str()), 0)
            << name;
    }
    // The bitmap and counter as flash holds them.
    static std::vector<std::uint8_t> StoredBitmap() {
        Read_Flash_Info();
        const auto& image = Media().system_block;
        // Returns a copy of the bytes from the primary bitmap up to where the second begins, so a
        // snapshot stays unchanged when the system block is loaded again.
        return {image.begin() + sysblk::kBitmapPrimary, image.begin() + sysblk::kBitmapSecond};
    }
    static int StoredCounter() {
        Read_Flash_Info();
        return Media().space.free_counter;
    }
    // Host names in the order the host lists them.
    static std::vector<std::string> HostOrder(const std::string& folder) {
        std::vector<platform::HostEntry> entries;
        platform::ListHostFolder(folder, entries);
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        return names;
    }
};

TEST_F(Tree, DeletingAFileRaisesTheCounterByWholeBlocks) {
    const std::pair<std::size_t, int> cases[] = {
        {10000, 16384}, {16384, 16384}, {16385, 32768}, {0, 0}};
    for (const auto& [size, freed] : cases) {
        Put("f.bin", size);
        // Read after the import, so the difference below covers the deletion alone. One byte past
        // a block costs a whole second one: 16385 bytes give back 32768, while an empty file gives
        // back nothing.
        const int counter = StoredCounter();
        EXPECT_EQ(del_file_Flash("f.bin"), 1);
        EXPECT_EQ(StoredCounter() - counter, freed) << size;
    }
}

TEST_F(Tree, DeletingMovesLaterEntriesAndChainsDown) {
    for (int i = 0; i < 6; ++i) Put("e" + std::to_string(i), 100, static_cast<unsigned>(i));
    const auto bitmap = StoredBitmap();
    ASSERT_EQ(del_file_Flash("e2"), 1);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"e0", "e1", "e3", "e4", "e5"}));
    ASSERT_EQ(LoadFat(), Status::Ok);
    // With e2 gone, e3 moves from position 2+1 to 2, and its chain must move to the same slot. Six
    // files filled slots 0 to 5, so the last one, slot 5, is the one left free.
    EXPECT_EQ(RunZeroStart(2), Record("e3").start_block);
    EXPECT_EQ(FatSlot(5)[fat::kKind], fat::kKindFree);
    EXPECT_NE(StoredBitmap(), bitmap);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "e5"), 0);
    // Content made with seed 5 shows that the shifted entry still leads to its own data.
    EXPECT_EQ(Copied("e5"), Pattern(100, 5));
}

TEST_F(Tree, DeletingANestedTreeGivesEverythingBack) {
    // Taken while the player is still empty, as the state that the final deletions must restore
    // bit for bit.
    const auto bitmap = StoredBitmap();
    ASSERT_EQ(Make_Dir_Flash("A"), 1);
    ASSERT_EQ(Change_Dir_Flash("A"), 1);
    Put("a.mp3", 20000);
    ASSERT_EQ(Make_Dir_Flash("S"), 1);
    ASSERT_EQ(Change_Dir_Flash("S"), 1);
    Put("b.pcm", 3000);
    Put(".hidden", 5000);  // not a link entry: its chain must go back too
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    Put("keep.bin", 10);
    // All five file blocks are in use at this point, including the one for keep.bin, which is why
    // the last deletion brings the total to counter plus five blocks.
    const int counter = StoredCounter();

    EXPECT_EQ(del_file_Flash("A"), 1);
    EXPECT_EQ(Listing(), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(Media().current_dir, 0);
    EXPECT_EQ(StoredCounter(), counter + 4 * 16384);  // a.mp3 two blocks, b.pcm, .hidden
    ASSERT_EQ(del_file_Flash("keep.bin"), 1);
    EXPECT_EQ(StoredBitmap(), bitmap);
    EXPECT_EQ(StoredCounter(), counter + 5 * 16384);
    EXPECT_EQ(check_Flash_fat_space(), initial_free_);
    ASSERT_EQ(LoadFat(), Status::Ok);
    EXPECT_EQ(FatSlot(0)[fat::kKind], fat::kKindFree);
}

TEST_F(Tree, DeletingNothingLinkNamesOrEmptyNamesChangesNothing) {
    ASSERT_EQ(Make_Dir_Flash("D"), 1);
    ASSERT_EQ(Change_Dir_Flash("D"), 1);
    // Tried inside D because the root has no link entries; here "." and ".." really exist and must
    // still be refused.
    for (const char* name : {"missing", ".", "..", ""}) EXPECT_EQ(del_file_Flash(name), 0) << name;
    EXPECT_EQ(Listing(), (std::vector<std::string>{".", ".."}));
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    EXPECT_EQ(Listing(), std::vector<std::string>{"D"});
}

TEST_F(Tree, MakeChangeAndListDirectories) {
    const int counter = StoredCounter();
    ASSERT_EQ(Make_Dir_Flash("Music"), 1);
    const Entry music = Record("Music");
    EXPECT_EQ(music.attribute, 0x10);
    EXPECT_EQ(music.size, 0);
    // A directory takes one 16384-byte block from free space even though the counter ignores it.
    EXPECT_EQ(check_Flash_fat_space(), initial_free_ - 16384);
    EXPECT_EQ(StoredCounter(), counter);  // directories do not count

    ASSERT_EQ(Change_Dir_Flash("Music"), 1);
    EXPECT_EQ(GetFDTNum_Flash(), 2);
    EXPECT_EQ(Record(".").start_block, music.start_block);
    // Start block 0 in the parent link stands for the root.
    EXPECT_EQ(Record("..").start_block, 0);
    EXPECT_EQ(Record("..").attribute, 0x10);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    EXPECT_EQ(Media().current_dir, 0);
    EXPECT_EQ(Change_Dir_Flash(".."), 1);  // the root has no link entries
    EXPECT_EQ(Media().current_dir, 0);

    Put("song.mp3", 10);
    // Naming a file also returns 1 but moves nowhere, so a result of 1 alone does not prove that
    // the current directory changed.
    EXPECT_EQ(Change_Dir_Flash("song.mp3"), 1);
    EXPECT_EQ(Media().current_dir, 0);
    EXPECT_EQ(Make_Dir_Flash("song.mp3"), 1);  // a directory beside the file
    EXPECT_EQ(Listing(), (std::vector<std::string>{"Music", "song.mp3", "song.mp3"}));
    EXPECT_EQ(Make_Dir_Flash(""), 0);
    EXPECT_EQ(Make_Dir_Flash("."), 0);
    EXPECT_EQ(Make_Dir_Flash(".."), 0);
    EXPECT_EQ(Listing().size(), 3u);
    EXPECT_TRUE(asked_.empty());
}

TEST_F(Tree, MakingAnExistingDirectoryAsksAndYesReplacesItsTree) {
    ASSERT_EQ(Make_Dir_Flash("Music"), 1);
    ASSERT_EQ(Change_Dir_Flash("Music"), 1);
    Put("in.bin", 40000);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    Put("after.bin", 10);

    Answers({kNo});
    EXPECT_EQ(Make_Dir_Flash("Music"), 0);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].first, "Directory already exist,are you sure to replace the directory?");
    EXPECT_EQ(asked_[0].second, 308u);
    EXPECT_EQ(GetDirSize("Music"), 40000);

    Answers({kYes});
    EXPECT_EQ(Make_Dir_Flash("Music"), 1);
    // The replacement is a new entry at the end of the listing, not a reuse of the old position.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"after.bin", "Music"}));
    EXPECT_EQ(GetDirSize("Music"), 0);
    // Only after.bin and the new empty Music hold a block each; the three blocks of the 40000-byte
    // file and the old directory's own block are back.
    EXPECT_EQ(check_Flash_fat_space(), initial_free_ - 2 * 16384);
}

TEST_F(Tree, AFullDirectoryTakesNoNewEntry) {
    ASSERT_EQ(Make_Dir_Flash("D"), 1);
    ASSERT_EQ(Change_Dir_Flash("D"), 1);
    // The two link entries count towards the limit of 128, so 126 more fill the directory.
    for (int i = 0; i < 126; ++i) ASSERT_EQ(Make_Dir_Flash(("d" + std::to_string(i)).c_str()), 1);
    EXPECT_EQ(GetFDTNum_Flash(), 128);
    const int free_bytes = check_Flash_fat_space();
    EXPECT_EQ(Make_Dir_Flash("more"), -5);
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("x.bin", Pattern(10)).c_str()), -5);
    EXPECT_EQ(Copy_File_To_Flash(nullptr, Source("y.bin", Pattern(10)).c_str()), -5);
    // A refused import must not leave blocks taken for a file that never got an entry.
    EXPECT_EQ(check_Flash_fat_space(), free_bytes);
    EXPECT_EQ(GetFDTNum_Flash(), 128);
}

TEST_F(Tree, RenameMatchesTheWholeOldNameAndRefusesTakenOrUnusableNames) {
    // song2.mp3 is stored first so that a comparison stopping short of the whole name would rename
    // the wrong entry.
    Put("song2.mp3", 10, 2);
    Put("song1.mp3", 10, 1);
    Put("ab", 10, 3);
    EXPECT_EQ(ReName_Flash("song1.mp3", "first.mp3"), 1);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"song2.mp3", "first.mp3", "ab"}));
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "first.mp3"), 0);
    EXPECT_EQ(Copied("first.mp3"), Pattern(10, 1));

    // "abc" and "a" are one character longer and shorter than the stored "ab", so neither may
    // match it.
    const std::pair<const char*, const char*> refused[] = {
        {"abc", "x"}, {"a", "x"}, {"ab", "song2.mp3"}, {"ab", ""},      {"ab", "."},
        {"ab", ".."}, {".", "x"}, {"..", "x"},         {"ab", "\x05x"},
    };
    for (const auto& [from, to] : refused)
        EXPECT_EQ(ReName_Flash(from, to), 0) << from << "->" << to;
    EXPECT_EQ(Listing(), (std::vector<std::string>{"song2.mp3", "first.mp3", "ab"}));
    EXPECT_EQ(ReName_Flash("ab", std::string(130, 'z').c_str()), 1);
    // A name of 130 characters is accepted but cut to 117.
    EXPECT_EQ(Listing().back(), std::string(117, 'z'));
}

TEST_F(Tree, CopyingAHostTreeInMakesDirectoriesInListingOrder) {
    Source("A/a.mp3", Pattern(3000, 1));
    Source("A/B/b.mp3", Pattern(4000, 2));
    Source("A/.dot", Pattern(10));
    EXPECT_EQ(Copy_File_To_Flash(window(), host_.Path("in/A").c_str()), 0);
    EXPECT_EQ(Media().current_dir, 0);
    EXPECT_EQ(Listing(), std::vector<std::string>{"A"});

    std::vector<std::string> expected{".", ".."};
    // The host's listing order is not fixed, so the expected order is taken from the host instead
    // of being written out.
    for (const auto& name : HostOrder(host_.Path("in/A"))) {
        if (name != "." && name != ".." && name != ".dot") expected.push_back(name);
    }
    ASSERT_EQ(Change_Dir_Flash("A"), 1);
    EXPECT_EQ(Listing(), expected);
    ASSERT_EQ(Change_Dir_Flash("B"), 1);
    EXPECT_EQ(Listing(), (std::vector<std::string>{".", "..", "b.mp3"}));

    // Asked for directly, a dot file gives 2, whereas the folder copy above skipped it and still
    // returned 0.
    EXPECT_EQ(Copy_File_To_Flash(nullptr, host_.Path("in/A/.dot").c_str()), 2);
    EXPECT_EQ(Copy_File_To_Flash(nullptr, host_.Path("in/A/none").c_str()), -2);
    EXPECT_EQ(Copy_File_To_Flash(nullptr, host_.Path("in/A/a.mp3").c_str()), 0);
    EXPECT_EQ(Listing(), (std::vector<std::string>{".", "..", "b.mp3", "a.mp3"}));
}

TEST_F(Tree, CancellingDuringTheThirdFileKeepsTheFirstTwo) {
    for (int i = 0; i < 5; ++i) Source("F/f" + std::to_string(i), Pattern(20000));  // one poll each
    StopAtPoll(3);
    EXPECT_EQ(Copy_File_To_Flash(window(), host_.Path("in/F").c_str()), 1);
    EXPECT_EQ(Media().current_dir, 0);
    ASSERT_EQ(Change_Dir_Flash("F"), 1);
    // Two links plus two finished files; the third left no entry. Which names they are depends on
    // the host's order.
    EXPECT_EQ(GetFDTNum_Flash(), 4);
}

TEST_F(Tree, CopyingAPlayerTreeOutRestoresBothCurrentFolders) {
    ASSERT_EQ(Make_Dir_Flash("X"), 1);
    ASSERT_EQ(Change_Dir_Flash("X"), 1);
    Put("f1.bin", 20000, 1);
    ASSERT_EQ(Make_Dir_Flash("Y"), 1);
    ASSERT_EQ(Make_Dir_Flash("E"), 1);
    ASSERT_EQ(Change_Dir_Flash("Y"), 1);
    // Three full 504-byte pages, so the copy comes back without padding and can be compared
    // exactly.
    Put("f2.pcm", 504 * 3, 2);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);

    fs::create_directory(host_.root() / "D");
    fs::current_path(host_.root() / "D");
    EXPECT_EQ(Copy_File_From_Flash(window(), "X"), 2);  // its last entry, E, held only links
    // The path is made canonical because the temporary folder may be reached through a link, which
    // the current path would show resolved.
    EXPECT_EQ(fs::current_path(), fs::canonical(host_.root() / "D"));
    EXPECT_EQ(Media().current_dir, 0);
    EXPECT_EQ(Listing(), std::vector<std::string>{"X"});
    EXPECT_EQ(ReadHostFile(host_.root() / "D/X/f1.bin"), Pattern(20000, 1));
    EXPECT_EQ(ReadHostFile(host_.root() / "D/X/Y/f2.pcm"), Pattern(504 * 3, 2));
    EXPECT_TRUE(fs::is_directory(host_.root() / "D/X/E"));

    // Cancelled in the middle: both current folders are back as well.
    fs::remove_all(host_.root() / "D/X");
    ClearLog();
    StopAtPoll(2);
    EXPECT_EQ(Copy_File_From_Flash(window(), "X"), 1);
    EXPECT_EQ(fs::current_path(), fs::canonical(host_.root() / "D"));
    EXPECT_EQ(Media().current_dir, 0);
    EXPECT_TRUE(fs::exists(host_.root() / "D/X/f1.bin"));
    EXPECT_FALSE(fs::exists(host_.root() / "D/X/Y/f2.pcm"));

    EXPECT_EQ(Copy_File_From_Flash(window(), "missing"), -2);
    ASSERT_EQ(Change_Dir_Flash("X"), 1);
    EXPECT_EQ(Copy_File_From_Flash(window(), ".."), 2);
}

TEST_F(Tree, CopyingOutIntoAHostNameThatIsAFileFails) {
    ASSERT_EQ(Make_Dir_Flash("X"), 1);
    ASSERT_EQ(Change_Dir_Flash("X"), 1);
    Put("f.bin", 100);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    WriteHostFile(host_.root() / "X", Pattern(3));
    EXPECT_EQ(Copy_File_From_Flash(window(), "X"), -1);
    EXPECT_EQ(ReadHostFile(host_.root() / "X"), Pattern(3));
    // When folder X cannot be created, its contents must not spill into the folder above.
    EXPECT_FALSE(fs::exists(host_.root() / "f.bin"));
    EXPECT_EQ(fs::current_path(), fs::canonical(host_.root()));
}

TEST_F(Tree, DirectorySizesAddUpFilesBelow) {
    Put("one.bin", 1000);
    ASSERT_EQ(Make_Dir_Flash("D"), 1);
    ASSERT_EQ(Make_Dir_Flash("Empty"), 1);
    ASSERT_EQ(Change_Dir_Flash("D"), 1);
    Put("a", 1000);
    Put("b", 2000);
    ASSERT_EQ(Make_Dir_Flash("S"), 1);
    ASSERT_EQ(Change_Dir_Flash("S"), 1);
    Put("c", 500);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    // D adds its own 1000 and 2000 to the 500 in S. A missing name gives 0, the same as an empty
    // directory.
    const std::pair<const char*, int> sizes[] = {
        {"one.bin", 1000}, {"D", 3500}, {"Empty", 0}, {"none", 0}};
    for (const auto& [name, size] : sizes) EXPECT_EQ(GetDirSize(name), size) << name;
    EXPECT_EQ(Media().current_dir, 0);
}

TEST_F(Tree, AThreeLevelTreeGoesInAndComesOutByteIdentical) {
    const std::pair<std::string, std::size_t> files[] = {
        {"T/top.mp3", 70000},       {"T/notes.txt", 0},      {"T/L1/rec.pcm", 20000},
        {"T/L1/x.bin", 16384},      {"T/L1/L2/deep.MP3", 1}, {"T/L1/L2/voice.PCM", 504 * 40},
        {"T/L1/L2/raw.dat", 33000},
    };
    unsigned seed = 1;
    for (const auto& [path, size] : files) Source(path, Pattern(size, seed++));
    ASSERT_EQ(Copy_File_To_Flash(window(), host_.Path("in/T").c_str()), 0);
    // PCM files count as stored, with 504 data bytes in each 512-byte page: 20000 and 20160 bytes
    // both need 40 pages, or 20480 bytes.
    EXPECT_EQ(GetDirSize("T"), 70000 + 0 + 20480 + 16384 + 1 + 20480 + 33000);

    fs::create_directory(host_.root() / "out");
    fs::current_path(host_.root() / "out");
    Copy_File_From_Flash(window(), "T");
    // Seeds restart so that each path gets the pattern it was created with; both loops must walk
    // the list in the same order.
    seed = 1;
    for (const auto& [path, size] : files) {
        auto expected = Pattern(size, seed++);
        if (path.find(".pcm") != std::string::npos || path.find(".PCM") != std::string::npos) {
            // PCM comes back in whole 504-byte pages filled up with zeros: 20000 bytes return as
            // 20160, while voice.PCM is already a multiple and keeps its length.
            expected.resize((size + 503) / 504 * 504, 0);
        }
        EXPECT_EQ(ReadHostFile(host_.root() / "out" / path), expected) << path;
    }
}

}  // namespace
}  // namespace velk::test
