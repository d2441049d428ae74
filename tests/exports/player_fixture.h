// A freshly formatted simulated player per test, a host temp folder that is the
// process's current folder, a recording progress sink whose poll can cancel or
// quit at a chosen block, and scripted answers to the message boxes.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "check/fsck.h"
#include "fileops/host_temp.h"
#include "support/sim_fixture.h"
#include "velk/velk.h"

namespace velk::test {

struct ProgressLog {
    std::vector<std::pair<int, unsigned>> ranges;  // pages per block, units
    std::vector<int> steps;                        // block bytes
    int polls = 0;
    int stop_at_poll = 0;  // 0: never
    int stop_answer = VELK_POLL_CANCEL;
    std::function<void()> on_range;  // runs inside the range notice
};

class PlayerTest : public ::testing::Test {
  protected:
    explicit PlayerTest(SimOptions options = {}) : options_(std::move(options)) {}

    void SetUp() override {
        sim_ = std::make_unique<SimPlayerFixture>(options_);
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        ASSERT_GE(Read_Flash_Info(), 1);
        velk_set_message_box(&PlayerTest::Answer, this);
        initial_free_ = check_Flash_fat_space();
    }
    void TearDown() override {
        // Free blocks stay erased, so nothing may ever be programmed over old data.
        EXPECT_EQ(sim_->player().Stats().program_twice, 0u);
        // Whatever a test did through the library, the player it leaves behind checks
        // clean; tests that damage the media on purpose say so.
        if (!leaves_damage_) ExpectChecksClean();
        velk_set_message_box(nullptr, nullptr);
        sim_.reset();
    }

    void* window() { return &sink_; }
    void StopAtPoll(int poll, int answer = VELK_POLL_CANCEL) {
        log_.stop_at_poll = poll;
        log_.stop_answer = answer;
    }
    void ClearLog() { log_ = ProgressLog{}; }

    // A host source file below the temp folder's "in" folder; returns its path.
    std::string Source(const std::string& relative, const std::vector<unsigned char>& bytes) {
        const auto path = host_.root() / "in" / relative;
        WriteHostFile(path, bytes);
        return path.string();
    }
    // What a read-back left in the current folder.
    std::vector<unsigned char> Copied(const std::string& relative) {
        return ReadHostFile(host_.root() / relative);
    }

    static std::vector<std::string> Listing() {
        std::vector<std::string> names;
        const int n = GetFDTNum_Flash();
        const FdtRecord* records = ReadFDT_Flash();
        for (int k = 0; records != nullptr && k < n; ++k) names.push_back(NameOf(records[k]));
        return names;
    }
    static std::string NameOf(const FdtRecord& r) {
        std::size_t n = 0;
        while (n < sizeof r.name && r.name[n] != 0) ++n;
        return std::string(r.name, n);
    }
    // The fields of a record, copied out of the packed host record.
    struct Entry {
        int attribute = 0xFF;  // 0xFF: no such entry
        int size = 0;
        int start_block = 0;
    };
    static Entry Record(const std::string& name) {
        const int n = GetFDTNum_Flash();
        const FdtRecord* records = ReadFDT_Flash();
        for (int k = 0; records != nullptr && k < n; ++k) {
            if (NameOf(records[k]) == name) {
                return Entry{records[k].attribute, records[k].size, records[k].start_block};
            }
        }
        return Entry{};
    }

    void Answers(std::initializer_list<int> answers) { answers_.assign(answers); }

    void LeavesDamage() { leaves_damage_ = true; }
    static void ExpectChecksClean() {
        std::string findings;
        const check::Outcome outcome = check::CheckMedia(false, [&](const check::Finding& f) {
            findings += "  " + f.kind + " at " + f.where + ": " + f.what + "\n";
        });
        EXPECT_EQ(outcome, check::Outcome::Clean)
            << "the player left behind does not check clean:\n"
            << findings;
    }

    HostTempFolder host_;
    SimOptions options_;
    std::unique_ptr<SimPlayerFixture> sim_;
    ProgressLog log_;
    std::vector<std::pair<std::string, unsigned>> asked_;
    std::deque<int> answers_;
    int initial_free_ = 0;

  private:
    bool leaves_damage_ = false;
    static int Answer(void* ctx, const char* text, unsigned style) {
        auto* self = static_cast<PlayerTest*>(ctx);
        self->asked_.emplace_back(text, style);
        if (self->answers_.empty()) return 7;
        const int answer = self->answers_.front();
        self->answers_.pop_front();
        return answer;
    }

    velk_progress sink_{
        &log_,
        [](void* ctx, int pages, unsigned units) {
            auto* log = static_cast<ProgressLog*>(ctx);
            log->ranges.emplace_back(pages, units);
            if (log->on_range) log->on_range();
        },
        [](void* ctx, int bytes) { static_cast<ProgressLog*>(ctx)->steps.push_back(bytes); },
        [](void* ctx) {
            auto* log = static_cast<ProgressLog*>(ctx);
            ++log->polls;
            return log->polls == log->stop_at_poll ? log->stop_answer : VELK_POLL_CONTINUE;
        },
    };
};

inline constexpr int kYes = 6;
inline constexpr int kNo = 7;

}  // namespace velk::test
