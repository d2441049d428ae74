// Opening and closing the link.
#include <gtest/gtest.h>

#include <memory>

#include "device/link.h"
#include "device/primitives.h"
#include "fake_player.h"
#include "media/media_state.h"
#include "platform/platform.h"

namespace velk {
namespace {

// Detaches whatever a case attached and forgets the handle.
struct LinkCase : ::testing::Test {
    // Starts from no factory and no handle, whatever an earlier test left in the global state.
    void SetUp() override {
        platform::AttachLink({});
        Media().device_handle = platform::kInvalidHandle;
    }
    void TearDown() override {
        // A case that closed the link itself must also reset the handle, or it would be closed
        // again here.
        if (Media().device_handle != platform::kInvalidHandle)
            platform::CloseLink(Media().device_handle);
        Media().device_handle = platform::kInvalidHandle;
        platform::AttachLink({});
    }
};

TEST_F(LinkCase, NothingAttachedFailsToOpen) {
    EXPECT_EQ(hOpenDevice(), 0);
    EXPECT_EQ(Media().device_handle, platform::kInvalidHandle);
}

TEST_F(LinkCase, OpenMakesExactly999AttemptsWhenNoPlayerAnswers) {
    int attempts = 0;
    // Captures a local by reference; this holds because TearDown detaches the factory before
    // another open can call it. A null link counts as a failed attempt.
    platform::AttachLink([&]() -> std::unique_ptr<platform::Link> {
        ++attempts;
        return nullptr;
    });
    EXPECT_EQ(hOpenDevice(), 0);
    EXPECT_EQ(attempts, 999);
    EXPECT_EQ(Media().device_handle, platform::kInvalidHandle);
}

TEST_F(LinkCase, OpenStopsAtTheFirstSuccess) {
    auto state = std::make_shared<test::FakePlayerState>();
    int attempts = 0;
    platform::AttachLink([&]() -> std::unique_ptr<platform::Link> {
        // Attempts 1 to 4 get nothing and the fifth gets a link, so a count above 5 would mean the
        // loop ran on after success.
        if (++attempts < 5) return nullptr;
        return std::make_unique<test::FakePlayerLink>(state);
    });
    EXPECT_EQ(hOpenDevice(), 1);
    EXPECT_EQ(attempts, 5);
    EXPECT_NE(Media().device_handle, platform::kInvalidHandle);
}

TEST_F(LinkCase, CloseBeforeAnyOpenFails) {
    EXPECT_EQ(hCloseDevice(), 0);
}

TEST_F(LinkCase, CloseKeepsTheHandleAndLaterTransfersFail) {
    auto state = std::make_shared<test::FakePlayerState>();
    platform::AttachLink([&] { return std::make_unique<test::FakePlayerLink>(state); });
    ASSERT_EQ(hOpenDevice(), 1);
    const platform::Handle handle = Media().device_handle;
    // Shows that the erase works while the link is open, so the 0 after the close comes from the
    // closing.
    EXPECT_EQ(FlashErase(0), 1);

    EXPECT_EQ(hCloseDevice(), 1);
    // The stale value stays in place, which is why the next erase and the second close both run
    // against a closed handle and report 0.
    EXPECT_EQ(Media().device_handle, handle);
    EXPECT_EQ(FlashErase(0), 0);
    EXPECT_EQ(hCloseDevice(), 0);
    Media().device_handle = platform::kInvalidHandle;
}

}  // namespace
}  // namespace velk
