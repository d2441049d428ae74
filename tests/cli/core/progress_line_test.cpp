// The progress line stays on one row, whatever the path and the terminal's width.
#include <gtest/gtest.h>

#include <string>

#include "core/progress_line.h"

namespace velk::cli {
namespace {

TEST(ProgressLine, ShortensTheMiddleAndKeepsBothEnds) {
    struct Case {
        std::string text;
        std::size_t width;
        std::string shortened;
    };
    const std::string e = "\xC3\xA9";  // 'é', one column in two bytes
    const std::vector<Case> cases{
        {"/Music/a.mp3", 12, "/Music/a.mp3"},
        {"/Music/a.mp3", 40, "/Music/a.mp3"},
        {"/Music/Live/concert.mp3", 11, "/Musi…t.mp3"},
        {"/Music/Live/concert.mp3", 12, "/Musi…rt.mp3"},
        {"/Music/Live/concert.mp3", 2, "…3"},
        {"/Music/Live/concert.mp3", 1, "…"},
        {"/Music/Live/concert.mp3", 0, ""},
        // A character of several bytes is never split.
        {"/" + e + e + e + e + e + "/x" + e + e + e + e, 7, "/" + e + e + "…" + e + e + e},
    };
    for (const Case& c : cases) {
        const std::string got = ShortenMiddle(c.text, c.width);
        EXPECT_EQ(got, c.shortened) << c.text << " in " << c.width;
        EXPECT_LE(DisplayWidth(got), c.width) << c.text;
    }
}

TEST(ProgressLine, NeverReachesTheLastColumn) {
    const std::string path = "/Music/" + std::string(200, 'x') + "/song.mp3";
    const std::string figures = "3.0 MiB / 4.0 MiB  1.2 MiB/s  0:01 left";
    for (std::size_t columns : {0u, 1u, 2u, 10u, 20u, 40u, 47u, 48u, 80u, 132u, 300u}) {
        const std::string line = FitLine(path, figures, columns);
        EXPECT_LT(DisplayWidth(line), std::max<std::size_t>(columns, 1)) << columns;
        if (columns >= 80) {
            // Room for both: the figures whole, the file name still at the end of the path.
            EXPECT_NE(line.find("/song.mp3  " + figures), std::string::npos) << line;
            EXPECT_EQ(line.rfind("/Music/", 0), 0u) << line;
        }
    }
    EXPECT_EQ(FitLine("/a.mp3", "1 B / 1 B", 80), "/a.mp3  1 B / 1 B");
}

TEST(ProgressLine, OverallCountsFilesAndBytesAndNeverShowsLessThanDone) {
    OverallProgress overall;
    overall.Plan(3, 3000);
    EXPECT_EQ(overall.Figures(0).rfind("0/3 files  0 B / 2.9 KiB", 0), 0u) << overall.Figures(0);
    overall.FileDone(1000);
    EXPECT_EQ(overall.Figures(500).rfind("1/3 files  1.5 KiB / 2.9 KiB", 0), 0u);
    // More met on the way than counted first: the whole grows with it.
    overall.FileDone(1000);
    overall.FileDone(1000);
    overall.FileDone(2000);
    EXPECT_EQ(overall.Figures(0).rfind("4/4 files  4.9 KiB / 4.9 KiB", 0), 0u)
        << overall.Figures(0);
}

}  // namespace
}  // namespace velk::cli
