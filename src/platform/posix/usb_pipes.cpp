/*
 * Decides whether a USB interface is laid out as the library's transfers need, and turns a pipe
 * number into an endpoint address. A pipe number is a position in a setting's endpoint list, not
 * an address. SelectPipes tries the alternate settings in the order given, has MismatchOf check
 * each against kPipeNeeds, and builds the PipeMap from the first that fits. EndpointFor then
 * answers lookups from that map.
 */
#include "platform/posix/usb_pipes.h"

#include <array>
#include <cstdio>

namespace velk::platform::usb {

namespace {

struct PipeNeed {
    int pipe;
    Direction direction;
};

// The pipes the library transfers on; each must be a bulk endpoint.
constexpr std::array<PipeNeed, 3> kPipeNeeds{{
    {0, Direction::In},
    {1, Direction::Out},
    {3, Direction::Out},
}};

const char* TypeName(TransferType type) {
    switch (type) {
        case TransferType::Control:
            return "control";
        case TransferType::Isochronous:
            return "isochronous";
        case TransferType::Bulk:
            return "bulk";
        case TransferType::Interrupt:
            return "interrupt";
    }
    return "unknown";
}

const char* DirectionName(Direction direction) {
    return direction == Direction::In ? "IN" : "OUT";
}

bool Fits(const EndpointInfo& endpoint, Direction direction) {
    return endpoint.type == TransferType::Bulk && DirectionOf(endpoint.address) == direction;
}

}  // namespace

std::optional<std::uint8_t> PipeMap::EndpointFor(int pipe, Direction direction) const {
    if (pipe < 0 || static_cast<std::size_t>(pipe) >= endpoints_.size()) return std::nullopt;
    const EndpointInfo& endpoint = endpoints_[static_cast<std::size_t>(pipe)];
    // Checked again here because MismatchOf looks only at the positions in kPipeNeeds: position 2
    // may hold any type, and asking for pipe 0 as Out must fail too.
    if (!Fits(endpoint, direction)) return std::nullopt;
    return endpoint.address;
}

// Describes the first unmet need; an empty string means the setting fits, which SelectPipes relies
// on. With two endpoints, bulk IN then bulk OUT, pipes 0 and 1 pass and pipe 3 fails, since 3 >=
// 2.
std::string MismatchOf(const AltSettingInfo& setting) {
    for (const PipeNeed& need : kPipeNeeds) {
        const auto position = static_cast<std::size_t>(need.pipe);
        std::array<char, 160> text{};
        if (position >= setting.endpoints.size()) {
            std::snprintf(text.data(), text.size(),
                          "pipe %d needs bulk %s at endpoint position %d, the setting has %zu "
                          "endpoints",
                          need.pipe, DirectionName(need.direction), need.pipe,
                          setting.endpoints.size());
            return text.data();
        }
        const EndpointInfo& found = setting.endpoints[position];
        if (!Fits(found, need.direction)) {
            std::snprintf(text.data(), text.size(),
                          "pipe %d needs bulk %s at endpoint position %d, found %s %s 0x%02x",
                          need.pipe, DirectionName(need.direction), need.pipe, TypeName(found.type),
                          DirectionName(DirectionOf(found.address)), found.address);
            return text.data();
        }
    }
    return {};
}

PipeChoice SelectPipes(std::span<const AltSettingInfo> settings) {
    PipeChoice choice;
    if (settings.empty()) {
        choice.reason = "interface 0 has no alternate setting";
        return choice;
    }
    for (const AltSettingInfo& setting : settings) {
        std::string mismatch = MismatchOf(setting);
        if (mismatch.empty()) {
            choice.map.emplace(setting.alternate_setting, setting.endpoints);
            // Drops the mismatches gathered from earlier settings, so a reason accompanies only a
            // choice without a map.
            choice.reason.clear();
            return choice;
        }
        if (!choice.reason.empty()) choice.reason += "; ";
        choice.reason +=
            "alternate setting " + std::to_string(setting.alternate_setting) + ": " + mismatch;
    }
    return choice;
}

}  // namespace velk::platform::usb
