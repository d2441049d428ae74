// Setting the date and time of an entry of the current directory: only its slot of the
// directory table changes, so only that table is stored (held for the commit in a batch).
#include <cstdint>
#include <ctime>
#include <string_view>

#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/names.h"
#include "media/media_state.h"
#include "platform/platform.h"
#include "tables/fdt.h"
#include "tables/timestamps.h"
#include "wire/byte_order.h"

namespace velk {

namespace {

// The years the packed date can hold: 7 bits counted from 1980.
constexpr int kFirstPackedYear = 80;
constexpr int kLastPackedYear = 80 + 127;

}  // namespace

int SetEntryTime(std::string_view name, std::int64_t unix_seconds) {
    if (name.empty() || IsLinkName(name)) return VELK_TIME_BAD_ARGUMENT;
    std::tm local{};
    if (!platform::LocalTime(unix_seconds, local) || local.tm_year < kFirstPackedYear ||
        local.tm_year > kLastPackedYear) {
        return VELK_TIME_BAD_ARGUMENT;
    }
    MediaState& m = Media();
    if (LoadFDT(m.current_dir) != Status::Ok) return VELK_TIME_NO_PLAYER;
    const int i = FindListed(name);
    if (i < 0) return VELK_TIME_NO_ENTRY;

    const std::uint16_t time = PackFDTTime(local);
    const std::uint16_t date = PackFDTDate(local);
    auto slot = FdtSlot(i);
    // The same stamp again changes nothing, so nothing is stored: a second copy of an
    // unchanged folder must leave the tables alone.
    if (LoadLe16(slot, fdt::kTime) == time && LoadLe16(slot, fdt::kDate) == date) {
        return VELK_TIME_SET;
    }
    StoreLe16(slot, fdt::kTime, time);
    StoreLe16(slot, fdt::kDate, date);
    m.fdt_records[static_cast<std::size_t>(i)].write_time = FDTDateTimeToSeconds(date, time);
    return StoreFDT(m.current_dir) == Status::Ok ? VELK_TIME_SET : VELK_TIME_NO_PLAYER;
}

}  // namespace velk
