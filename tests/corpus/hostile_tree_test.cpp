// A damaged tree in which two entries name one directory block: the recursive
// operations must walk it once, not once per entry (which grows as 2^depth), and a
// recursive delete must release its chain once.
#include <gtest/gtest.h>

#include <string>

#include "corpus/raw_media.h"
#include "media/media_state.h"
#include "support/temp_dir.h"
#include "tables/fdt.h"
#include "velk/velk.h"
#include "wire/byte_order.h"

namespace velk::corpus {
namespace {

constexpr int kDepth = 12;

// /d0/d1/.../d11/f.dat, and in every d_k a second entry "twin" naming d_{k+1}.
void BuildTwinnedTree(RawMedia& m) {
    std::string path;
    for (int k = 0; k < kDepth; ++k) {
        path += "/d" + std::to_string(k);
        m.MakeDir(path);
    }
    m.Put(path + "/f.dat", Pattern(1000, 7));
    std::string dir = "/d0";
    for (int k = 0; k + 1 < kDepth; ++k) {
        const std::string child = dir + "/d" + std::to_string(k + 1);
        const int block = m.StartOf(child);
        ASSERT_GT(block, 0) << child;
        m.EditTable(m.StartOf(dir), [&](Bytes& t) {
            std::size_t at = 0;
            while (t[at] != 0) at += kFdtEntryBytes;
            std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), kFdtEntryBytes, 0);
            std::copy_n("twin", 4, t.begin() + static_cast<std::ptrdiff_t>(at));
            t[at + fdt::kAttribute] = fdt::kAttrDirectory;
            StoreLe16(t, at + fdt::kStartBlock, static_cast<std::uint32_t>(block));
        });
        dir = child;
    }
    Media().current_dir = 0;
}

TEST(HostileTree, ADirectoryNamedTwiceIsWalkedOnce) {
    velk::test::TempDir folder;
    RawMedia m(folder.path(), k4MB);
    BuildTwinnedTree(m);
    EXPECT_EQ(GetDirSize("d0"), 1000);

    // Copied out once: the twin names a directory the copy has already been in, so
    // it is refused (the copy says so) and no folder is made for it.
    {
        const auto previous = std::filesystem::current_path();
        std::filesystem::current_path(folder.path());
        EXPECT_EQ(Copy_File_From_Flash(nullptr, "d0"), -1);
        std::filesystem::current_path(previous);
    }
    std::filesystem::path deepest = folder.path() / "d0";
    for (int k = 1; k < kDepth; ++k) deepest /= "d" + std::to_string(k);
    EXPECT_EQ(std::filesystem::file_size(deepest / "f.dat"), 1000u);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "d0" / "twin"));

    Media().current_dir = 0;
    EXPECT_EQ(del_file_Flash("d0"), 1);
    EXPECT_EQ(GetFDTNum_Flash(), 0);
    EXPECT_EQ(velk_fsck(0, nullptr, nullptr), 0) << "the delete left damage behind";
    EXPECT_EQ(m.pages_programmed_twice(), 0u);
}

}  // namespace
}  // namespace velk::corpus
