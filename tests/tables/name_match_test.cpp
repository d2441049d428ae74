// The name scans compare a name with slots and records without building their names:
// every answer must be the one SlotName and RecordName give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "media/media_state.h"
#include "tables/fdt.h"
#include "wire/stored_name.h"

namespace velk {
namespace {

// Makes a name readable in a trace: a byte outside 0x20 to 0x7E becomes \x and its value in
// decimal, so a zero reads \x0.
std::string Printable(const std::string& s) {
    std::string out;
    for (const char c : s) {
        out += c >= 0x20 && c < 0x7F ? std::string(1, c) : "\\x" + std::to_string(c & 0xFF);
    }
    // The cut applies to the escaped text, but the count in brackets is the name's own length in
    // bytes.
    return out.size() > 24 ? out.substr(0, 24) + "...(" + std::to_string(s.size()) + ")" : out;
}

TEST(NameMatch, AgreesWithTheNamesSlotsAndRecordsRead) {
    const std::string long_name(kFdtNameBytes, 'n');
    const std::vector<std::string> fields{
        "",
        "a",
        "abc",
        "abcdefg",
        "abcdefgh",
        "abcdefghi",
        "f0001.mp3",
        "f0002.mp3",
        long_name,
        long_name.substr(1) + "m",
        std::string(1, kFreeSlotEscape) + "x",
        std::string(1, kFreeSlotMark) + "x",
    };
    std::vector<std::string> names = fields;
    // Names that no field holds. The explicit lengths keep the zeros inside the strings; without
    // them "a\0c" would shrink to "a".
    for (const std::string& extra :
         {std::string("ab"), std::string("abcdefghij"), long_name.substr(1), long_name + "n",
          std::string("a\0c", 3), std::string("f0001.mp3\0", 10)}) {
        names.push_back(extra);
    }

    ResetMediaState();
    for (const std::string& field : fields) {
        const auto slot = FdtSlot(0);
        // The slot is reused for each field, so a short name would otherwise keep the tail of a
        // longer one before it.
        std::ranges::fill(slot, 0);
        std::memcpy(slot.data(), field.data(), field.size());
        FdtRecord record{};
        std::memcpy(record.name, field.data(), field.size());
        for (const std::string& name : names) {
            SCOPED_TRACE(Printable(field) + " against " + Printable(name));
            // The expected answer comes from building the name and comparing whole strings,
            // embedded zeros and length included.
            EXPECT_EQ(NameMatch(name, true).InSlot(0), SlotName(0) == name);
            EXPECT_EQ(NameMatch(name, false).InRecord(record), RecordName(record) == name);
        }
    }
    ResetMediaState();
}

}  // namespace
}  // namespace velk
