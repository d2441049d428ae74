// The exported C interface: each export is a thin shell over the C++ core that keeps
// exceptions (out of memory, in practice) from crossing the C boundary.
#include <cstdint>
#include <span>

#include "check/fsck.h"
#include "device/link.h"
#include "device/primitives.h"
#include "fileops/fileops.h"
#include "fileops/read_range.h"
#include "format/format.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"
#include "platform/attach.h"
#include "platform/journal_link.h"
#include "platform/meter.h"
#include "platform/platform.h"
#include "platform/usb.h"
#include "velk/velk.h"

namespace {

template <typename F, typename R>
R Guarded(F&& f, R on_exception) noexcept {
    try {
        return f();
    } catch (...) {
        return on_exception;
    }
}

}  // namespace

extern "C" {

VELK_API int VELK_CALL hOpenDevice(void) {
    return Guarded([] { return velk::hOpenDevice(); }, 0);
}
VELK_API int VELK_CALL hCloseDevice(void) {
    return Guarded([] { return velk::hCloseDevice(); }, 0);
}
VELK_API int VELK_CALL FillCommandToken(int address, int length) {
    return Guarded([=] { return velk::FillCommandToken(address, length); }, 0);
}
VELK_API int VELK_CALL Check_Bad_Block_Flash(unsigned char* table512) {
    if (table512 == nullptr) return -1;
    return Guarded(
        [=] {
            return velk::Check_Bad_Block_Flash(
                std::span<std::uint8_t, velk::kReplyBytes>(table512, velk::kReplyBytes));
        },
        -1);
}
VELK_API int VELK_CALL check_Flash_fat_space(void) {
    return Guarded([] { return velk::check_Flash_fat_space(); }, 0);
}
VELK_API int VELK_CALL del_file_Flash(const char* name) {
    if (name == nullptr) return 0;
    return Guarded([=] { return velk::del_file_Flash(name); }, 0);
}
VELK_API int VELK_CALL FlashFastWrite(const unsigned char* data, int length) {
    if (data == nullptr && length > 0) return 0;
    return Guarded([=] { return velk::FlashFastWrite(data, length); }, 0);
}
VELK_API int VELK_CALL GetFDTNum_Flash(void) {
    return Guarded([] { return velk::GetFDTNum_Flash(); }, 0);
}
VELK_API int VELK_CALL FlashBlockWrite(int address, const unsigned char* data) {
    if (data == nullptr) return 0;
    return Guarded([=] { return velk::FlashBlockWrite(address, data); }, 0);
}
VELK_API int VELK_CALL FlashErase(int address) {
    return Guarded([=] { return velk::FlashErase(address); }, 0);
}
VELK_API int VELK_CALL FlashRead(int chip, int page, unsigned char* buffer, int length) {
    if (buffer == nullptr && length > 0) return -1;
    return Guarded([=] { return velk::FlashRead(chip, page, buffer, length); }, -1);
}
VELK_API int VELK_CALL Low_Level_Format_Flash(void) {
    return Guarded([] { return velk::Low_Level_Format_Flash(); }, 0);
}
VELK_API int VELK_CALL Read_A_File_From_Flash(void* window, const char* name) {
    if (name == nullptr) return -2;
    return Guarded([=] { return velk::Read_A_File_From_Flash(window, name); }, -1);
}
VELK_API int VELK_CALL ReadFlashID(unsigned char* reply512) {
    if (reply512 == nullptr) return -1;
    return Guarded(
        [=] {
            return velk::ReadFlashID(
                std::span<std::uint8_t, velk::kReplyBytes>(reply512, velk::kReplyBytes));
        },
        -1);
}
VELK_API int VELK_CALL ReName_Flash(const char* old_name, const char* new_name) {
    if (old_name == nullptr || new_name == nullptr) return 0;
    return Guarded([=] { return velk::ReName_Flash(old_name, new_name); }, 0);
}
VELK_API int VELK_CALL Write_A_File_To_Flash(void* window, const char* host_path) {
    if (host_path == nullptr) return -2;
    return Guarded([=] { return velk::Write_A_File_To_Flash(window, host_path); }, -1);
}
VELK_API FdtRecord* VELK_CALL ReadFDT_Flash(void) {
    return Guarded([] { return velk::ReadFDT_Flash(); }, static_cast<FdtRecord*>(nullptr));
}
VELK_API int VELK_CALL Read_Flash_Card_Id(void) {
    return Guarded([] { return velk::Read_Flash_Card_Id(); }, -1);
}
VELK_API int VELK_CALL Change_Dir_Flash(const char* name) {
    if (name == nullptr) return 1;
    return Guarded([=] { return velk::Change_Dir_Flash(name); }, 1);
}
VELK_API int VELK_CALL Make_Dir_Flash(const char* name) {
    if (name == nullptr) return 0;
    return Guarded([=] { return velk::Make_Dir_Flash(name); }, 0);
}
VELK_API int VELK_CALL Copy_File_To_Flash(void* window, const char* host_path) {
    if (host_path == nullptr) return -2;
    return Guarded([=] { return velk::Copy_File_To_Flash(window, host_path); }, -1);
}
VELK_API int VELK_CALL Copy_File_From_Flash(void* window, const char* name) {
    if (name == nullptr) return -2;
    return Guarded([=] { return velk::Copy_File_From_Flash(window, name); }, -1);
}
VELK_API int VELK_CALL GetDirSize(const char* name) {
    if (name == nullptr) return 0;
    return Guarded([=] { return velk::GetDirSize(name); }, 0);
}
VELK_API int VELK_CALL Read_Flash_Info(void) {
    return Guarded([] { return velk::Read_Flash_Info(); }, -1);
}
VELK_API int VELK_CALL Total_Flash_space(void) {
    return Guarded([] { return velk::Total_Flash_space(); }, 0);
}

// ---- Extensions ----

VELK_API int VELK_CALL velk_link_simulator(const char* image_path) {
    if (image_path == nullptr) return 0;
    return Guarded([=] { return velk::platform::AttachSimulator(image_path); }, 0);
}
VELK_API int VELK_CALL velk_link_usb(int vendor_id, int product_id) {
    return Guarded([=] { return velk::platform::AttachUsb(vendor_id, product_id); }, 0);
}
VELK_API void VELK_CALL velk_set_message_box(int (*handler)(void*, const char*, unsigned),
                                             void* ctx) {
    velk::platform::SetMessageBoxHandler(handler, ctx);
}
VELK_API int VELK_CALL velk_sim_create(const char* image_path, int chip_count,
                                       const unsigned char* ids, const unsigned short* bad_blocks,
                                       int bad_count) {
    if (image_path == nullptr) return 0;
    return Guarded(
        [=] {
            return velk::platform::CreateSimulatorImage(image_path, chip_count, ids, bad_blocks,
                                                        bad_count);
        },
        0);
}

VELK_API int VELK_CALL velk_sim_stats_read(const char* image_path, velk_sim_stats* out) {
    if (image_path == nullptr || out == nullptr) return 0;
    return Guarded([=] { return velk::platform::ReadSimulatorStats(image_path, out); }, 0);
}

VELK_API const char* VELK_CALL velk_last_link_error(void) {
    return velk::platform::LastLinkError();
}
VELK_API int VELK_CALL velk_usb_list(velk_usb_device* out, int capacity) {
    if (capacity < 0 || (out == nullptr && capacity > 0)) return -1;
    return Guarded(
        [=] {
            return velk::platform::ListUsbPlayers(
                std::span<velk_usb_device>(out, static_cast<std::size_t>(capacity)));
        },
        -1);
}

VELK_API int VELK_CALL velk_journal_begin(const char* journal_path) {
    if (journal_path == nullptr) return 0;
    return Guarded(
        [=] {
            return velk::platform::BeginJournal(velk::Media().device_handle, journal_path) ? 1 : 0;
        },
        0);
}
VELK_API int VELK_CALL velk_journal_end(void) {
    return Guarded([] { return velk::platform::EndJournal() ? 1 : 0; }, 0);
}
VELK_API int VELK_CALL velk_journal_recover(const char* journal_path) {
    if (journal_path == nullptr) return -1;
    return Guarded(
        [=] {
            return static_cast<int>(
                velk::platform::RecoverJournal(velk::Media().device_handle, journal_path));
        },
        -1);
}

VELK_API int VELK_CALL velk_fsck(int repair, velk_fsck_report report, void* ctx) {
    return Guarded(
        [=] {
            const auto outcome =
                velk::check::CheckMedia(repair != 0, [=](const velk::check::Finding& f) {
                    if (report != nullptr) {
                        report(ctx, f.kind.c_str(), f.where.c_str(), f.what.c_str(),
                               f.repairable ? 1 : 0, f.repaired ? 1 : 0);
                    }
                });
            return static_cast<int>(outcome);
        },
        -1);
}

// ---- Random access ----

VELK_API int VELK_CALL velk_entry_info(const char* name, velk_entry* out) {
    if (name == nullptr || out == nullptr) return velk::kRangeBadArgument;
    return Guarded([=] { return velk::EntryInfo(name, *out); }, velk::kRangeNoPlayer);
}
VELK_API int VELK_CALL velk_list_entries(velk_entry* out, int capacity) {
    if (capacity < 0 || (out == nullptr && capacity > 0)) return velk::kRangeBadArgument;
    return Guarded(
        [=] {
            return velk::ListEntries(
                std::span<velk_entry>(out, static_cast<std::size_t>(capacity)));
        },
        velk::kRangeNoPlayer);
}
VELK_API int VELK_CALL velk_read_range(const char* name, long long offset, unsigned char* buffer,
                                       int length) {
    if (name == nullptr || length < 0 || (buffer == nullptr && length > 0)) {
        return velk::kRangeBadArgument;
    }
    return Guarded(
        [=] {
            return velk::ReadRange(
                name, offset, std::span<std::uint8_t>(buffer, static_cast<std::size_t>(length)));
        },
        velk::kRangeNoPlayer);
}
VELK_API int VELK_CALL velk_volume_info(velk_volume* out) {
    if (out == nullptr) return velk::kRangeBadArgument;
    return Guarded([=] { return velk::VolumeInfo(*out); }, velk::kRangeNoPlayer);
}
VELK_API int VELK_CALL velk_current_directory(void) {
    return velk::Media().current_dir;
}

// ---- Link meter ----

VELK_API int VELK_CALL velk_meter_read(velk_meter* out) {
    if (out == nullptr) return 0;
    return Guarded(
        [=] {
            *out = velk::platform::ReadMeter();
            return 1;
        },
        0);
}
VELK_API void VELK_CALL velk_meter_reset(void) {
    Guarded(
        [] {
            velk::platform::ResetMeter(false);
            return 0;
        },
        0);
}
VELK_API double VELK_CALL velk_meter_least_time(int speed, double link_bytes, double page_programs,
                                                double page_reads, double erases) {
    return velk::platform::LeastTime(speed, link_bytes, page_programs, page_reads, erases);
}

}  // extern "C"
