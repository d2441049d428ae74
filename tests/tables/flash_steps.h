// The flash changes a recorded link saw, one short line each ("erase 0x0001",
// "write 0x0001 32" for a block write of 32 pages, "pause"), so that order and pauses
// read at a glance in a test's expectation. Reads are left out.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "device/fake_player.h"
#include "wire/byte_order.h"

namespace velk::test {

inline std::string Hex4(std::uint32_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

inline std::vector<std::string> FlashSteps(const FakePlayerState& s) {
    std::vector<std::string> steps;
    for (const LinkEvent& e : s.events) {
        if (e.kind == LinkEvent::Kind::Sleep) {
            steps.push_back("pause");
        } else if (e.IsToken(3)) {
            steps.push_back("erase " + Hex4(LoadLe32(e.bytes, 2)));
        } else if (e.IsToken(0)) {
            steps.push_back("write " + Hex4(LoadLe32(e.bytes, 2)));
        } else if (e.kind == LinkEvent::Kind::Write && e.pipe == 1 && !steps.empty() &&
                   steps.back().starts_with("write ")) {
            std::string& last = steps.back();
            const auto space = last.find(' ', 6);
            const int pages = space == std::string::npos ? 0 : std::stoi(last.substr(space + 1));
            last = last.substr(0, space) + " " + std::to_string(pages + 1);
        }
    }
    return steps;
}

}  // namespace velk::test
