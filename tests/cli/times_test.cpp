// get gives each host copy its entry's date, as cp -p does; --no-times leaves the time of
// the copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "fixture.h"

namespace velk::cli_test {
namespace {

// Follows modification times from host files through a put onto the player and a get back to the
// host, setting them on the sources and reading them from the copies.
class TimesTest : public CliTest {
  protected:
    std::time_t ModifiedAt(const std::string& relative) const {
        struct stat st {};
        // A missing copy gives -1, which fails the equality checks and the later "not before"
        // checks alike.
        if (stat(Path(relative).c_str(), &st) != 0) return -1;
        return st.st_mtime;
    }
    void SetModified(const std::string& relative, std::time_t when) const {
        const utimbuf times{when, when};
        // A failed ASSERT here returns from this helper only; the test itself runs on.
        ASSERT_EQ(utime(Path(relative).c_str(), &times), 0) << relative;
    }
};

TEST_F(TimesTest, GetKeepsThePlayersDatesUnlessToldNot) {
    MakePlayer();
    MakeFolder("album");
    WriteFile("album/even.mp3", "e");
    WriteFile("album/odd.mp3", "o");
    WriteFile("album/one.mp3", "1");
    SetModified("album/even.mp3", 1614834368);  // 2021-03-04 05:06:08 UTC
    SetModified("album/odd.mp3", 1614834369);   // the player keeps 2-second steps
    SetModified("album/one.mp3", 315532800);    // 1980-01-01, the player's first day
    ASSERT_EQ(Velk({"put", "album", "/"}).code, 0);
    const std::string listing = Velk({"ls", "--json", "/"}).out;
    // The test never sets the folder's date, so the expected value comes from the player's
    // listing.
    const long long folder_time = JsonNumber(listing, "time");
    ASSERT_GT(folder_time, 0) << listing;

    MakeFolder("kept");
    const Result kept = Velk({"get", "/album", "kept"});
    ASSERT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(ModifiedAt("kept/album/even.mp3"), 1614834368);
    // The odd second is rounded down: 1614834369 comes back as 1614834368.
    EXPECT_EQ(ModifiedAt("kept/album/odd.mp3"), 1614834368);
    EXPECT_EQ(ModifiedAt("kept/album/one.mp3"), 315532800);
    // Creating a file in a folder changes the folder's own modification time, so a date set before
    // the files were written would be lost.
    EXPECT_EQ(ModifiedAt("kept/album"), folder_time) << "the folder's date after its files";

    MakeFolder("now");
    const std::time_t before = std::time(nullptr);
    // Covers a file reached through its folder and one named directly.
    ASSERT_EQ(Velk({"get", "--no-times", "/album", "/album/odd.mp3", "now"}).code, 0);
    EXPECT_GE(ModifiedAt("now/album/even.mp3"), before);
    EXPECT_GE(ModifiedAt("now/odd.mp3"), before);
}

}  // namespace
}  // namespace velk::cli_test
