// The POSIX platform layer the file operations stand on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "fileops/host_temp.h"
#include "platform/platform.h"
#include "velk/velk.h"

namespace velk::platform {
namespace {

// Records what the callbacks were told: ranges and steps count calls, pages and units keep the
// latest values, and bytes adds up. The answer field goes the other way and is what the poll
// callback returns.
struct Seen {
    int ranges = 0;
    int pages = 0;
    unsigned units = 0;
    int steps = 0;
    int bytes = 0;
    int answer = VELK_POLL_CONTINUE;
};

// The lambdas capture nothing, so they can serve as plain function pointers and reach the record
// through ctx. The sink holds a pointer to seen, which must therefore outlive it.
velk_progress SinkFor(Seen& seen) {
    return velk_progress{
        &seen,
        [](void* ctx, int pages, unsigned units) {
            auto* s = static_cast<Seen*>(ctx);
            ++s->ranges;
            s->pages = pages;
            s->units = units;
        },
        [](void* ctx, int bytes) {
            auto* s = static_cast<Seen*>(ctx);
            ++s->steps;
            s->bytes += bytes;
        },
        [](void* ctx) { return static_cast<Seen*>(ctx)->answer; },
    };
}

TEST(Progress, CallbacksReceiveTheNotificationsAndThePollMapsAnswers) {
    Seen seen;
    velk_progress sink = SinkFor(seen);
    SendTransferRange(&sink, 32, 77u);
    SendTransferStep(&sink, 16384);
    SendTransferStep(&sink, 16384);
    EXPECT_EQ(seen.ranges, 1);
    EXPECT_EQ(seen.pages, 32);
    EXPECT_EQ(seen.units, 77u);
    EXPECT_EQ(seen.steps, 2);
    EXPECT_EQ(seen.bytes, 32768);

    const std::pair<int, CancelPollResult> answers[] = {
        {VELK_POLL_CONTINUE, CancelPollResult::Continue},
        {VELK_POLL_CANCEL, CancelPollResult::Cancel},
        {VELK_POLL_QUIT, CancelPollResult::Quit},
        {42, CancelPollResult::Continue},  // unknown answers never stop a transfer
    };
    // The sink needs no rebuilding between answers, because its poll callback reads the answer
    // through the pointer at each call.
    for (const auto& [answer, result] : answers) {
        seen.answer = answer;
        EXPECT_EQ(PollCancel(&sink), result) << answer;
    }
}

// Two kinds of absence are covered, no sink at all and a sink whose callbacks are all null. Both
// must let a transfer run on.
TEST(Progress, NullWindowAndNullCallbacksReportNothingAndNeverCancel) {
    SendTransferRange(nullptr, 16, 1);
    SendTransferStep(nullptr, 8192);
    EXPECT_EQ(PollCancel(nullptr), CancelPollResult::Continue);
    velk_progress empty{nullptr, nullptr, nullptr, nullptr};
    SendTransferRange(&empty, 16, 1);
    SendTransferStep(&empty, 8192);
    EXPECT_EQ(PollCancel(&empty), CancelPollResult::Continue);
}

TEST(MessageBox, RegisteredHandlerAnswersElseNoForQuestionsAndOkForNotices) {
    // The handler is registered for the whole process, so it is cleared first and the defaults are
    // tested without one.
    SetMessageBoxHandler(nullptr, nullptr);
    EXPECT_EQ(ShowMessageBox("q?", kStyleYesNoWarning), kAnswerNo);
    EXPECT_EQ(ShowMessageBox("notice", kStyleOk), kAnswerOk);

    // The style starts at 99 so that a handler that was never called cannot pass for one that
    // received the right style.
    struct Asked {
        std::string text;
        unsigned style = 99;
    } asked;
    SetMessageBoxHandler(
        [](void* ctx, const char* text, unsigned style) {
            auto* a = static_cast<Asked*>(ctx);
            a->text = text;
            a->style = style;
            return kAnswerYes;
        },
        &asked);
    EXPECT_EQ(ShowMessageBox("replace?", kStyleYesNoWarning), kAnswerYes);
    EXPECT_EQ(asked.text, "replace?");
    EXPECT_EQ(asked.style, kStyleYesNoWarning);

    // A null function means no handler, even with a context given. It also ends the use of asked,
    // which is a local variable.
    SetMessageBoxHandler(nullptr, &asked);
    EXPECT_EQ(ShowMessageBox("q?", kStyleYesNoWarning), kAnswerNo);
}

TEST(HostFiles, ListingGivesEveryEntryWithAttributeSizeAndTime) {
    test::HostTempFolder temp;
    test::WriteHostFile(temp.root() / "a.bin", test::Pattern(1234));
    std::filesystem::create_directory(temp.root() / "sub");
    const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(temp.Path("a.bin").c_str(), times), 0);

    std::vector<HostEntry> entries;
    ASSERT_TRUE(ListHostFolder(temp.root().string() + "/", entries));
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // The host promises no order for folder entries, so the names are sorted before they are
    // compared. The links . and .. belong to the result.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.bin", "sub"}));
    for (const auto& e : entries) {
        if (e.name == "a.bin") {
            EXPECT_EQ(e.attribute & kHostAttrFolder, 0u);
            EXPECT_EQ(e.size, 1234u);
            EXPECT_EQ(e.write_time, 1000000000);
        } else {
            EXPECT_EQ(e.attribute & kHostAttrFolder, kHostAttrFolder) << e.name;
        }
    }

    // Without a trailing separator, and the current folder for an empty one.
    std::vector<HostEntry> again;
    // The vector is passed again without being cleared, and the equal sizes show that a listing
    // replaces earlier entries instead of adding to them.
    ASSERT_TRUE(ListHostFolder(temp.root().string(), again));
    EXPECT_EQ(again.size(), entries.size());
    ASSERT_TRUE(ListHostFolder("", again));
    EXPECT_EQ(again.size(), entries.size());
    EXPECT_FALSE(ListHostFolder(temp.Path("missing"), again));
}

TEST(HostFiles, ReadToTheEndWriteAndFoldersAreNoFiles) {
    test::HostTempFolder temp;
    {
        // The inner scope closes the file before it is opened again, so buffered bytes are on disk
        // by the time they are read.
        auto out = HostFile::Open(temp.Path("f"), "wb");
        ASSERT_TRUE(out);
        const auto bytes = test::Pattern(10);
        EXPECT_TRUE(out->Write(bytes));
    }
    auto in = HostFile::Open(temp.Path("f"), "rb");
    ASSERT_TRUE(in);
    std::array<std::uint8_t, 6> buffer{};
    // Ten bytes through a buffer of six come as 6 and then 4. The short second read is what meets
    // the end; after the first, four bytes are still waiting.
    EXPECT_EQ(in->Read(buffer), 6u);
    EXPECT_FALSE(in->AtEnd());
    EXPECT_EQ(in->Read(buffer), 4u);
    EXPECT_TRUE(in->AtEnd());

    EXPECT_FALSE(HostFile::Open(temp.Path("missing"), "rb"));
    // On some POSIX systems fopen opens a folder for reading without complaint, so Open has to
    // refuse it itself.
    EXPECT_FALSE(HostFile::Open(temp.root().string(), "rb"));
    EXPECT_FALSE(HostFile::Open(temp.Path("no/such/dir/f"), "wb"));
}

TEST(HostFolders, CurrentFolderCanBeChangedAndFoldersMade) {
    test::HostTempFolder temp;
    const std::string before = CurrentFolder();
    // The temporary path may run through a symbolic link while the system reports the resolved
    // one, so the expected side is made canonical.
    EXPECT_EQ(std::filesystem::path(before), std::filesystem::canonical(temp.root()));
    EXPECT_TRUE(CreateFolder(temp.Path("new")));
    // A folder that already exists counts as a failure, so the caller can tell a new folder from
    // an old one.
    EXPECT_FALSE(CreateFolder(temp.Path("new")));
    EXPECT_TRUE(SetCurrentFolder(temp.Path("new")));
    EXPECT_EQ(std::filesystem::path(CurrentFolder()).filename(), "new");
    EXPECT_FALSE(SetCurrentFolder(temp.Path("missing")));
    EXPECT_TRUE(SetCurrentFolder(before));
}

TEST(Time, LocalTimeAndZoneOffsetFollowTz) {
    const char* saved = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate the text getenv points to. The pointer
    // itself is later only compared with null, to tell an unset variable from an empty one.
    const std::string restore = saved != nullptr ? saved : "";
    // POSIX writes this sign the other way round: UTC-1 is a clock ahead of UTC. The offset is
    // what must be added to local time to get UTC, hence -3600, and second 0 falls at 01:00 in
    // 1970, with tm_year counted from 1900.
    setenv("TZ", "UTC-1", 1);  // one hour east
    EXPECT_EQ(TimezoneOffsetSeconds(), -3600);
    std::tm t{};
    ASSERT_TRUE(LocalTime(0, t));
    EXPECT_EQ(t.tm_hour, 1);
    EXPECT_EQ(t.tm_year, 70);
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(TimezoneOffsetSeconds(), 0);
    if (saved != nullptr)
        setenv("TZ", restore.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library read the restored variable again, so later tests do not run in the
    // changed zone.
    tzset();

    EXPECT_GT(Now(), 1600000000);
    // The year for so many seconds does not fit the int in tm_year, so the conversion must report
    // failure.
    EXPECT_FALSE(LocalTime(INT64_MAX, t));  // no broken-down time that far off
}

}  // namespace
}  // namespace velk::platform
