// The choice of alternate setting and the pipe-to-endpoint mapping, on descriptor sets.
#include "platform/posix/usb_pipes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::platform::usb {
namespace {

// Checks, on endpoint lists built in memory, how an alternate setting is judged and how pipe
// numbers turn into endpoint addresses. A pipe number is a position in the setting's list: 0 must
// be bulk IN, 1 and 3 bulk OUT, and position 2 is not judged. MismatchOf explains why one setting
// does not fit, SelectPipes applies that judgement to the settings in order, and the PipeMap it
// returns answers the lookups. An IN address has its top bit set, so BulkIn(2) is 0x82 while
// BulkOut(4) is plain 0x04.
constexpr EndpointInfo BulkIn(std::uint8_t number) {
    return {static_cast<std::uint8_t>(0x80 | number), TransferType::Bulk};
}
constexpr EndpointInfo BulkOut(std::uint8_t number) {
    return {number, TransferType::Bulk};
}
// Gives the same address as BulkIn for the same number, so a case using it differs in the transfer
// type alone.
constexpr EndpointInfo InterruptIn(std::uint8_t number) {
    return {static_cast<std::uint8_t>(0x80 | number), TransferType::Interrupt};
}

// The layout of the player's own interface: IN 0x82, OUT 0x04, IN 0x86, OUT 0x08.
const std::vector<EndpointInfo> kPlayerEndpoints{BulkIn(2), BulkOut(4), BulkIn(6), BulkOut(8)};

// The name becomes part of the test's name, so it has to be unique and made of characters
// GoogleTest accepts there.
struct SettingCase {
    const char* name;
    std::vector<EndpointInfo> endpoints;
    const char* mismatch;  // "" when the setting fits
};

class SettingFit : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingFit, JudgedByTheEndpointsAtPositionsZeroOneAndThree) {
    const SettingCase& c = GetParam();
    // The setting's number, 0 here, does not appear in the text; SelectPipes puts it in front when
    // it collects the reasons.
    EXPECT_EQ(MismatchOf({0, c.endpoints}), c.mismatch);
}

// Positions are judged in order and the first fault ends the text: with no endpoints at all only
// pipe 0 is named, though 1 and 3 are missing too. Direction and type both count, so an interrupt
// IN at position 0 fails just as a bulk OUT does.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, SettingFit,
    ::testing::Values(
        SettingCase{"PlayerLayout", kPlayerEndpoints, ""},
        SettingCase{
            "PositionTwoIsIgnored", {BulkIn(1), BulkOut(2), InterruptIn(3), BulkOut(4)}, ""},
        SettingCase{"ExtraEndpointsAfterThePipes",
                    {BulkIn(1), BulkOut(2), BulkIn(3), BulkOut(4), BulkIn(5)},
                    ""},
        SettingCase{"NoEndpoints",
                    {},
                    "pipe 0 needs bulk IN at endpoint position 0, the setting has 0 endpoints"},
        SettingCase{"CommandPipeMissing",
                    {BulkIn(1), BulkOut(2), BulkIn(3)},
                    "pipe 3 needs bulk OUT at endpoint position 3, the setting has 3 endpoints"},
        SettingCase{"DataInIsOut",
                    {BulkOut(1), BulkOut(2), BulkIn(3), BulkOut(4)},
                    "pipe 0 needs bulk IN at endpoint position 0, found bulk OUT 0x01"},
        SettingCase{"DataOutIsIn",
                    {BulkIn(1), BulkIn(2), BulkIn(3), BulkOut(4)},
                    "pipe 1 needs bulk OUT at endpoint position 1, found bulk IN 0x82"},
        SettingCase{"CommandPipeIsIn",
                    {BulkIn(1), BulkOut(2), BulkOut(3), BulkIn(4)},
                    "pipe 3 needs bulk OUT at endpoint position 3, found bulk IN 0x84"},
        SettingCase{"DataInIsInterrupt",
                    {InterruptIn(1), BulkOut(2), BulkIn(3), BulkOut(4)},
                    "pipe 0 needs bulk IN at endpoint position 0, found interrupt IN 0x81"},
        SettingCase{"CommandPipeIsIsochronous",
                    {BulkIn(1), BulkOut(2), BulkIn(3), {0x04, TransferType::Isochronous}},
                    "pipe 3 needs bulk OUT at endpoint position 3, found isochronous OUT 0x04"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PipeMap, PipeNIsTheNthEndpointInItsDirectionOnly) {
    const PipeMap map(0, kPlayerEndpoints);
    EXPECT_EQ(map.EndpointFor(0, Direction::In), 0x82);
    EXPECT_EQ(map.EndpointFor(1, Direction::Out), 0x04);
    EXPECT_EQ(map.EndpointFor(3, Direction::Out), 0x08);
    // Writing on the reply pipe or reading on the command pipe is refused, not
    // silently sent to some other endpoint.
    EXPECT_EQ(map.EndpointFor(0, Direction::Out), std::nullopt);
    EXPECT_EQ(map.EndpointFor(3, Direction::In), std::nullopt);
    // The layout has four endpoints, so 3 is the last pipe. Numbers past the end or below zero
    // give no endpoint rather than reaching outside the list.
    EXPECT_EQ(map.EndpointFor(4, Direction::Out), std::nullopt);
    EXPECT_EQ(map.EndpointFor(-1, Direction::In), std::nullopt);
}

TEST(SelectPipes, TakesTheFirstSettingThatFits) {
    const std::vector<AltSettingInfo> settings{
        {0, {}},                                              // the idle setting
        {1, {BulkIn(1), BulkOut(2), BulkIn(3)}},              // too few endpoints
        {2, {BulkIn(1), BulkOut(2), BulkIn(3), BulkOut(4)}},  // fits
        {3, kPlayerEndpoints},                                // fits, but later
    };
    // Setting 1 is passed over because it ends at position 2 and so has nothing for pipe 3.
    const PipeChoice choice = SelectPipes(settings);
    ASSERT_TRUE(choice.map.has_value());
    EXPECT_EQ(choice.map->alternate_setting(), 2);
    // Tells the two fitting settings apart: setting 2 has 0x04 at position 3, where setting 3 has
    // 0x08.
    EXPECT_EQ(choice.map->EndpointFor(3, Direction::Out), 0x04);
    // Settings rejected on the way leave no trace once one fits.
    EXPECT_EQ(choice.reason, "");
}

TEST(SelectPipes, NamesWhatIsWrongWithEverySettingWhenNoneFits) {
    // Both fail on pipe 1, in different ways: setting 0 has a good pipe 0 and then ends, while
    // setting 1 has an IN endpoint, 0x82, where OUT is needed.
    const std::vector<AltSettingInfo> settings{
        {0, {BulkIn(1)}},
        {1, {BulkIn(1), BulkIn(2), BulkIn(3), BulkOut(4)}},
    };
    const PipeChoice choice = SelectPipes(settings);
    EXPECT_FALSE(choice.map.has_value());
    // One reason for each setting, in the order given, each led by its number and joined by a
    // semicolon.
    EXPECT_EQ(choice.reason,
              "alternate setting 0: pipe 1 needs bulk OUT at endpoint position 1, the setting has "
              "1 endpoints; alternate setting 1: pipe 1 needs bulk OUT at endpoint position 1, "
              "found bulk IN 0x82");
}

// An empty list has no rejected setting to describe, so it gets a text of its own; an empty reason
// would look like the one a successful choice gives.
TEST(SelectPipes, NoSettingAtAll) {
    const PipeChoice choice = SelectPipes({});
    EXPECT_FALSE(choice.map.has_value());
    EXPECT_EQ(choice.reason, "interface 0 has no alternate setting");
}

}  // namespace
}  // namespace velk::platform::usb
