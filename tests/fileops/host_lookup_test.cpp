// Finding one named entry of a host folder, as the writers do before storing a file.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "fileops/host_lookup.h"
#include "fileops/host_temp.h"

namespace velk {
namespace {

struct HostLookup : ::testing::Test {
    test::HostTempFolder temp;
    void SetUp() override {
        test::WriteHostFile(temp.root() / "a.bin", test::Pattern(1234));
        test::WriteHostFile(temp.root() / "a.bin.old", test::Pattern(99));
        test::WriteHostFile(temp.root() / "sub" / "inner.mp3", test::Pattern(7));
        // Sets access and modification time to a fixed second. This has to follow the write, which
        // would stamp the file with the present time.
        const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimes(temp.Path("a.bin").c_str(), times), 0);
        ASSERT_EQ(symlink("nowhere", temp.Path("dangling").c_str()), 0);
    }
};

TEST_F(HostLookup, FindsTheNamedEntryWithTheFactsTheListingGives) {
    const std::string root = temp.root().string();
    // When found is false, size and folder_entry are not looked at.
    struct Case {
        std::string folder;
        std::string name;
        bool found;
        std::uint32_t size;
        bool folder_entry;
    };
    // The first three rows must reach the same file: a folder with or without its trailing
    // separator, and an empty folder, which works because the fixture changed the current folder
    // to the root.
    const std::vector<Case> cases = {
        {root, "a.bin", true, 1234, false},
        {root + "/", "a.bin", true, 1234, false},
        {"", "a.bin", true, 1234, false},  // the current folder
        {root, "a.bin.old", true, 99, false},
        {root, "sub", true, 0, true},
        {root + "/sub", "inner.mp3", true, 7, false},
        {root, "a", false, 0, false},  // a prefix of a name is not that name
        {root, "A.BIN", false, 0, false},
        {root, "inner.mp3", false, 0, false},
        {root + "/missing", "a.bin", false, 0, false},
        {root + "/a.bin", "x", false, 0, false},  // a file is no folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " | " + c.name);
        platform::HostEntry entry;
        ASSERT_EQ(FindHostEntry({c.folder, c.name}, entry), c.found);
        if (!c.found) continue;
        EXPECT_EQ(entry.name, c.name);
        EXPECT_EQ(entry.size, c.size);
        EXPECT_EQ((entry.attribute & platform::kHostAttrFolder) != 0, c.folder_entry);

        // The single lookup and the full listing must agree on attribute and time, so a caller can
        // use either. The assertion on end() guards the dereferences after it.
        std::vector<platform::HostEntry> listing;
        ASSERT_TRUE(platform::ListHostFolder(c.folder, listing));
        const auto listed = std::find_if(listing.begin(), listing.end(),
                                         [&](const auto& e) { return e.name == c.name; });
        ASSERT_NE(listed, listing.end());
        EXPECT_EQ(entry.attribute, listed->attribute);
        EXPECT_EQ(entry.write_time, listed->write_time);
    }
    // The loop only shows that both sources agree; this compares the time with the value the
    // fixture set.
    platform::HostEntry entry;
    ASSERT_TRUE(FindHostEntry({root, "a.bin"}, entry));
    EXPECT_EQ(entry.write_time, 1000000000);
}

// Asking for the facts of the link's target fails here, since nowhere does not exist. The name is
// still taken in the folder, so the lookup must report it, with zero attribute and size.
TEST_F(HostLookup, ADanglingLinkIsFoundAsAPlainEmptyEntry) {
    platform::HostEntry entry;
    ASSERT_TRUE(FindHostEntry({temp.root().string(), "dangling"}, entry));
    EXPECT_EQ(entry.attribute, 0u);
    EXPECT_EQ(entry.size, 0u);
}

}  // namespace
}  // namespace velk
