// Which endpoint of the player's USB interface carries which pipe.
//
// The player's driver numbers its pipes by the order of the endpoint descriptors of
// the interface's alternate setting: pipe N is the N-th endpoint. The library uses
// pipe 0 (bulk IN: replies and page data), pipe 1 (bulk OUT: block data) and pipe 3
// (bulk OUT: command tokens), so a setting fits when those three positions hold bulk
// endpoints of those directions; whatever sits at position 2 is not used.
//
// This file knows nothing of libusb: the link copies the descriptors into these plain
// records, which keeps the choice testable without a device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::platform::usb {

enum class TransferType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
enum class Direction : std::uint8_t { Out, In };

struct EndpointInfo {
    std::uint8_t address = 0;  // bit 7 set for IN, as in the descriptor
    TransferType type = TransferType::Bulk;
};

struct AltSettingInfo {
    std::uint8_t alternate_setting = 0;
    std::vector<EndpointInfo> endpoints;  // in descriptor order
};

constexpr Direction DirectionOf(std::uint8_t endpoint_address) {
    return (endpoint_address & 0x80) != 0 ? Direction::In : Direction::Out;
}

// The pipes of one chosen alternate setting.
class PipeMap {
  public:
    PipeMap(std::uint8_t alternate_setting, std::vector<EndpointInfo> endpoints)
        : alternate_setting_(alternate_setting), endpoints_(std::move(endpoints)) {}

    std::uint8_t alternate_setting() const { return alternate_setting_; }

    // The endpoint address for a transfer on pipe N in that direction; none when
    // the pipe does not exist or is not a bulk endpoint of that direction.
    std::optional<std::uint8_t> EndpointFor(int pipe, Direction direction) const;

  private:
    std::uint8_t alternate_setting_;
    std::vector<EndpointInfo> endpoints_;
};

// Why a setting does not fit, for the user: "" when it fits, otherwise for example
// "endpoint 3 (pipe 3) is missing" or "endpoint 0 (pipe 0) is bulk OUT, not bulk IN".
std::string MismatchOf(const AltSettingInfo& setting);

struct PipeChoice {
    std::optional<PipeMap> map;  // the first setting that fits
    std::string reason;          // when none fits: what is wrong with each setting
};

// The first alternate setting, in the order given, whose endpoints fit the pipes.
PipeChoice SelectPipes(std::span<const AltSettingInfo> settings);

}  // namespace velk::platform::usb
