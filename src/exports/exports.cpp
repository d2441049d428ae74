// The exported C interface: each export is a thin shell over the C++ core that keeps
// exceptions (out of memory, in practice) from crossing the C boundary, and the one
// place where the outcomes of the file operations become their documented numbers.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "check/fsck.h"
#include "device/link.h"
#include "device/primitives.h"
#include "exports/guarded.h"
#include "fileops/fileops.h"
#include "fileops/read_range.h"
#include "fileops/reorder.h"
#include "format/format.h"
#include "media/batch.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"
#include "platform/attach.h"
#include "platform/host_failure.h"
#include "platform/journal_link.h"
#include "platform/meter.h"
#include "platform/platform.h"
#include "platform/usb.h"
#include "tables/batch.h"
#include "velk/velk.h"

namespace {

using velk::Guarded;
using velk::Outcome;

// ---- Outcomes to results ----------------------------------------------------------------

// Write_A_File_To_Flash, Copy_File_To_Flash.
constexpr int ToPlayerResult(Outcome o) {
    // Declined and NoChain count as done here, so the caller cannot tell them from a completed
    // write. The default takes the outcomes not listed, NoBlock among them, so a newly added
    // Outcome reports as failed until it gets a case of its own.
    switch (o) {
        case Outcome::Done:
        case Outcome::Declined:
        case Outcome::NoChain:
            return VELK_TRANSFER_DONE;
        case Outcome::Cancelled:
            return VELK_TRANSFER_CANCELLED;
        case Outcome::Skipped:
            return VELK_TRANSFER_SKIPPED;
        case Outcome::NotFound:
        case Outcome::BadName:
            return VELK_TRANSFER_NOT_FOUND;
        case Outcome::NoSpace:
        case Outcome::NoTable:
            return VELK_TRANSFER_NO_SPACE;
        case Outcome::NoFreeSlot:
            return VELK_TRANSFER_NO_SLOT;
        default:
            return VELK_TRANSFER_FAILED;
    }
}

// Read_A_File_From_Flash, Copy_File_From_Flash.
constexpr int FromPlayerResult(Outcome o) {
    // This table is shorter than the one for writes: BadName, NoSpace and NoTable have no case and
    // come out as VELK_TRANSFER_FAILED, while ToPlayerResult gives BadName as not found and the
    // other two as no space.
    switch (o) {
        case Outcome::Done:
            return VELK_TRANSFER_DONE;
        case Outcome::Cancelled:
            return VELK_TRANSFER_CANCELLED;
        case Outcome::Skipped:
            return VELK_TRANSFER_SKIPPED;
        case Outcome::NotFound:
            return VELK_TRANSFER_NOT_FOUND;
        default:
            return VELK_TRANSFER_FAILED;
    }
}

// Two shortages keep numbers of their own: no block for the new directory, and no free slot to
// enter it in. Anything else, NoSpace and NotFound included, becomes VELK_MKDIR_NOT_MADE.
constexpr int MakeDirResult(Outcome o) {
    switch (o) {
        case Outcome::Done:
            return VELK_MKDIR_MADE;
        case Outcome::NoBlock:
            return VELK_MKDIR_NO_BLOCK;
        case Outcome::NoFreeSlot:
            return VELK_MKDIR_NO_SLOT;
        default:
            return VELK_MKDIR_NOT_MADE;
    }
}

// The reason for a failure is lost here: a name that was not found and a transfer that broke off
// give the same number.
constexpr int DeleteResult(Outcome o) {
    return o == Outcome::Done ? VELK_DELETED : VELK_NOT_DELETED;
}

constexpr int RenameResult(Outcome o) {
    return o == Outcome::Done ? VELK_RENAMED : VELK_NOT_RENAMED;
}

// The checker's and the journal's results are their documented numbers already.
static_assert(static_cast<int>(velk::check::Outcome::Clean) == VELK_FSCK_CLEAN);
// RunCheck casts the checker's outcome to int without a switch, so these asserts turn a
// renumbering on either side into a build error instead of a wrong result.
static_assert(static_cast<int>(velk::check::Outcome::Damaged) == VELK_FSCK_DAMAGED);
static_assert(static_cast<int>(velk::check::Outcome::Unrepairable) == VELK_FSCK_UNREPAIRABLE);
static_assert(static_cast<int>(velk::check::Outcome::NoPlayer) == VELK_FSCK_NO_PLAYER);
using velk::platform::RecoverResult;
// velk_journal_recover relies on the same plain cast.
static_assert(static_cast<int>(RecoverResult::Recovered) == VELK_JOURNAL_RECOVERED);
static_assert(static_cast<int>(RecoverResult::NothingToDo) == VELK_JOURNAL_NOTHING_TO_DO);
static_assert(static_cast<int>(RecoverResult::Failed) == VELK_JOURNAL_RECOVER_FAILED);
static_assert(static_cast<int>(RecoverResult::Damaged) == VELK_JOURNAL_DAMAGED);
static_assert(static_cast<int>(RecoverResult::NotRemoved) == VELK_JOURNAL_NOT_REMOVED);

// velk_fsck and velk_fsck_quick: a check never runs inside a batch, and a repair
// changes block 0 by other means than the library's stores.
int RunCheck(int repair, velk_fsck_report report, void* ctx, velk::check::FreeScan free_scan) {
    // Called outside Guarded and before the check starts, so the batch is gone whatever the check
    // then comes to. Its changes are aborted, not committed: a caller who wants them checked
    // commits first.
    velk::AbortBatch();
    // The bitmap is forgotten before the repair, not after it, so a repair that stops half way
    // leaves no outdated copy behind. Any nonzero repair counts, -1 included.
    if (repair != 0) velk::ForgetCommittedBitmap();
    return Guarded(
        [=] {
            const auto outcome = velk::check::CheckMedia(
                repair != 0,
                [=](const velk::check::Finding& f) {
                    // Without a callback the findings are dropped and only the overall outcome
                    // reaches the caller.
                    if (report != nullptr) {
                        // The three strings belong to the finding, so the callback should copy
                        // what it wants to keep beyond its own return. The two flags are turned
                        // into plain 1 or 0 for C.
                        report(ctx, f.kind.c_str(), f.where.c_str(), f.what.c_str(),
                               f.repairable ? 1 : 0, f.repaired ? 1 : 0);
                    }
                },
                free_scan);
            return static_cast<int>(outcome);
        },
        int{VELK_FSCK_NO_PLAYER});
}

}  // namespace

extern "C" {

// The velk:: prefix matters in all exports that share a name with their core function: the bare
// name would find the export itself and recurse. The second argument of Guarded is the result
// given when an exception was caught.
VELK_API int VELK_CALL hOpenDevice(void) {
    return Guarded([] { return velk::hOpenDevice(); }, int{VELK_LINK_FAILED});
}
VELK_API int VELK_CALL hCloseDevice(void) {
    // A batch still open at this point is aborted, so its changes need velk_batch_commit before
    // the close. It is gone even when the close then fails.
    velk::AbortBatch();
    velk::ForgetCommittedBitmap();
    return Guarded([] { return velk::hCloseDevice(); }, int{VELK_LINK_FAILED});
}
// The token only announces a write, which is why the remembered bitmap is left alone here;
// FlashFastWrite, which carries the data, forgets it.
VELK_API int VELK_CALL FillCommandToken(int address, int length) {
    return Guarded([=] { return velk::FillCommandToken(address, length); },
                   int{VELK_TOKEN_NOT_SENT});
}
VELK_API int VELK_CALL Check_Bad_Block_Flash(unsigned char* table512) {
    // The fixed-size span below takes its length from the constant and not from the caller, so the
    // pointer must lead to 512 writable bytes; only null can be told apart here.
    if (table512 == nullptr) return VELK_NO_REPLY;
    return Guarded(
        [=] {
            return velk::Check_Bad_Block_Flash(
                std::span<std::uint8_t, velk::kReplyBytes>(table512, velk::kReplyBytes));
        },
        int{VELK_NO_REPLY});
}
VELK_API int VELK_CALL check_Flash_fat_space(void) {
    return Guarded([] { return velk::check_Flash_fat_space(); }, 0);
}
VELK_API int VELK_CALL del_file_Flash(const char* name) {
    if (name == nullptr) return VELK_NOT_DELETED;
    return Guarded([=] { return DeleteResult(velk::del_file_Flash(name)); }, int{VELK_NOT_DELETED});
}
VELK_API int VELK_CALL FlashFastWrite(const unsigned char* data, int length) {
    // Forgotten before anything is sent, so the bitmap is also dropped when the transfer fails,
    // since part of the data may have arrived by then.
    velk::ForgetCommittedBitmap();  // block 0 may be the one changed
    // Null is let through for a length of 0 or less, because BulkTransfer then returns before it
    // touches the data.
    if (data == nullptr && length > 0) return 0;
    return Guarded([=] { return velk::FlashFastWrite(data, length); }, 0);
}
VELK_API int VELK_CALL GetFDTNum_Flash(void) {
    return Guarded([] { return velk::GetFDTNum_Flash(); }, 0);
}
VELK_API int VELK_CALL FlashBlockWrite(int address, const unsigned char* data) {
    velk::ForgetCommittedBitmap();  // block 0 may be the one changed
    // The 0 means no pages sent, the same count a chip without usable geometry gives. Otherwise
    // data must hold the chip's whole block: with 32 pages per block that is 32 x 512 = 16384
    // bytes.
    if (data == nullptr) return 0;
    return Guarded([=] { return velk::FlashBlockWrite(address, data); }, 0);
}
VELK_API int VELK_CALL FlashErase(int address) {
    velk::ForgetCommittedBitmap();  // block 0 may be the one changed
    return Guarded([=] { return velk::FlashErase(address); }, int{VELK_TOKEN_NOT_SENT});
}
VELK_API int VELK_CALL FlashRead(int chip, int page, unsigned char* buffer, int length) {
    // Null with length 0 is passed on: the read token still goes out and an empty read follows, so
    // even such a call uses the link.
    if (buffer == nullptr && length > 0) return VELK_NO_REPLY;
    return Guarded([=] { return velk::FlashRead(chip, page, buffer, length); }, int{VELK_NO_REPLY});
}
VELK_API int VELK_CALL Low_Level_Format_Flash(void) {
    // Both steps run before the format, so neither an open batch nor a bitmap remembered from the
    // old contents outlives it, even when the format fails part way.
    velk::AbortBatch();
    velk::ForgetCommittedBitmap();
    return Guarded([] { return velk::Low_Level_Format_Flash(); }, int{VELK_FORMAT_FAILED});
}
VELK_API int VELK_CALL Read_A_File_From_Flash(void* window, const char* name) {
    // A missing name is reported like a name that is not on the player. The window is handed on as
    // it came and may be null as far as this check goes.
    if (name == nullptr) return VELK_TRANSFER_NOT_FOUND;
    return Guarded([=] { return FromPlayerResult(velk::Read_A_File_From_Flash(window, name)); },
                   int{VELK_TRANSFER_FAILED});
}
VELK_API int VELK_CALL ReadFlashID(unsigned char* reply512) {
    if (reply512 == nullptr) return VELK_NO_REPLY;
    return Guarded(
        [=] {
            return velk::ReadFlashID(
                std::span<std::uint8_t, velk::kReplyBytes>(reply512, velk::kReplyBytes));
        },
        int{VELK_NO_REPLY});
}
VELK_API int VELK_CALL ReName_Flash(const char* old_name, const char* new_name) {
    // One missing name is enough to refuse, before the core sees either of them.
    if (old_name == nullptr || new_name == nullptr) return VELK_NOT_RENAMED;
    return Guarded([=] { return RenameResult(velk::ReName_Flash(old_name, new_name)); },
                   int{VELK_NOT_RENAMED});
}
VELK_API int VELK_CALL Write_A_File_To_Flash(void* window, const char* host_path) {
    if (host_path == nullptr) return VELK_TRANSFER_NOT_FOUND;
    return Guarded([=] { return ToPlayerResult(velk::Write_A_File_To_Flash(window, host_path)); },
                   int{VELK_TRANSFER_FAILED});
}
VELK_API int VELK_CALL velk_read_file_to(void* window, const char* name, const char* host_path) {
    // The player's side is judged first: with both pointers null the result is not found. A
    // missing host path alone is a failed transfer, since the file on the player may well exist.
    if (name == nullptr) return VELK_TRANSFER_NOT_FOUND;
    if (host_path == nullptr) return VELK_TRANSFER_FAILED;
    return Guarded(
        [=] { return FromPlayerResult(velk::ReadFileToHostPath(window, name, host_path)); },
        int{VELK_TRANSFER_FAILED});
}
VELK_API int VELK_CALL velk_write_file_as(void* window, const char* host_path, const char* name) {
    // For a write the host file is the source, so its missing path counts as not found, and a
    // missing target name gets the same number.
    if (host_path == nullptr || name == nullptr) return VELK_TRANSFER_NOT_FOUND;
    return Guarded([=] { return ToPlayerResult(velk::WriteHostFileAs(window, host_path, name)); },
                   int{VELK_TRANSFER_FAILED});
}
VELK_API int VELK_CALL velk_write_fd_as(void* window, int fd, const char* name) {
    // Only negative descriptors are refused; 0 is a valid descriptor and is passed on.
    if (fd < 0 || name == nullptr) return VELK_TRANSFER_NOT_FOUND;
    return Guarded([=] { return ToPlayerResult(velk::WriteHostDescriptorAs(window, fd, name)); },
                   int{VELK_TRANSFER_FAILED});
}
VELK_API int VELK_CALL velk_read_file_to_fd(void* window, const char* name, int fd) {
    if (name == nullptr) return VELK_TRANSFER_NOT_FOUND;
    // A bad descriptor is the target here, so it reports as a failed transfer, as a null host path
    // does in velk_read_file_to.
    if (fd < 0) return VELK_TRANSFER_FAILED;
    return Guarded(
        [=] { return FromPlayerResult(velk::ReadFileToHostDescriptor(window, name, fd)); },
        int{VELK_TRANSFER_FAILED});
}
VELK_API FdtRecord* VELK_CALL ReadFDT_Flash(void) {
    // The cast gives the fallback the pointer type of the result; a bare nullptr has a type of its
    // own, std::nullptr_t.
    return Guarded([] { return velk::ReadFDT_Flash(); }, static_cast<FdtRecord*>(nullptr));
}
VELK_API int VELK_CALL Read_Flash_Card_Id(void) {
    return Guarded([] { return velk::Read_Flash_Card_Id(); }, int{VELK_NO_CHIPS});
}
VELK_API int VELK_CALL Change_Dir_Flash(const char* name) {
    // This export has a single result on every path, null and exceptions included. A caller who
    // needs to know where the library stands afterwards asks velk_current_directory.
    if (name == nullptr) return VELK_CHDIR_DONE;
    return Guarded(
        [=] {
            (void)velk::Change_Dir_Flash(name);  // the same result whatever it came to
            return int{VELK_CHDIR_DONE};
        },
        int{VELK_CHDIR_DONE});
}
VELK_API int VELK_CALL Make_Dir_Flash(const char* name) {
    if (name == nullptr) return VELK_MKDIR_NOT_MADE;
    return Guarded([=] { return MakeDirResult(velk::Make_Dir_Flash(name)); },
                   int{VELK_MKDIR_NOT_MADE});
}
VELK_API int VELK_CALL Copy_File_To_Flash(void* window, const char* host_path) {
    if (host_path == nullptr) return VELK_TRANSFER_NOT_FOUND;
    return Guarded([=] { return ToPlayerResult(velk::Copy_File_To_Flash(window, host_path)); },
                   int{VELK_TRANSFER_FAILED});
}
VELK_API int VELK_CALL Copy_File_From_Flash(void* window, const char* name) {
    if (name == nullptr) return VELK_TRANSFER_NOT_FOUND;
    return Guarded([=] { return FromPlayerResult(velk::Copy_File_From_Flash(window, name)); },
                   int{VELK_TRANSFER_FAILED});
}
VELK_API int VELK_CALL GetDirSize(const char* name) {
    // Null and a caught exception both give 0, so a 0 alone does not prove that the directory was
    // found and is empty.
    if (name == nullptr) return 0;
    return Guarded([=] { return velk::GetDirSize(name); }, 0);
}
VELK_API int VELK_CALL Read_Flash_Info(void) {
    return Guarded([] { return velk::Read_Flash_Info(); }, int{VELK_NO_CHIPS});
}
VELK_API int VELK_CALL Total_Flash_space(void) {
    return Guarded([] { return velk::Total_Flash_space(); }, 0);
}

// ---- Extensions ----

VELK_API int VELK_CALL velk_link_simulator(const char* image_path) {
    if (image_path == nullptr) return VELK_LINK_FAILED;
    // Cleared before the attach, so a serial kept from an earlier USB player is not taken for the
    // simulator's. It stays cleared when the attach fails.
    velk::platform::SetAttachedUsbSerial({});
    return Guarded([=] { return velk::platform::AttachSimulator(image_path); },
                   int{VELK_LINK_FAILED});
}
VELK_API int VELK_CALL velk_link_usb(int vendor_id, int product_id) {
    return Guarded([=] { return velk::platform::AttachUsb(vendor_id, product_id); },
                   int{VELK_LINK_FAILED});
}
VELK_API void VELK_CALL velk_set_message_box(int (*handler)(void*, const char*, unsigned),
                                             void* ctx) {
    velk::platform::SetMessageBoxHandler(handler, ctx);
}
VELK_API int VELK_CALL velk_sim_create(const char* image_path, int chip_count,
                                       const unsigned char* ids, const unsigned short* bad_blocks,
                                       int bad_count) {
    // Only the path is judged here; ids, bad_blocks and both counts reach CreateSimulatorImage as
    // the caller gave them, null pointers included.
    if (image_path == nullptr) return VELK_SIM_FAILED;
    return Guarded(
        [=] {
            return velk::platform::CreateSimulatorImage(image_path, chip_count, ids, bad_blocks,
                                                        bad_count);
        },
        int{VELK_SIM_FAILED});
}

VELK_API int VELK_CALL velk_sim_stats_read(const char* image_path, velk_sim_stats* out) {
    if (image_path == nullptr || out == nullptr) return VELK_SIM_FAILED;
    return Guarded([=] { return velk::platform::ReadSimulatorStats(image_path, out); },
                   int{VELK_SIM_FAILED});
}

VELK_API const char* VELK_CALL velk_last_link_error(void) {
    // This call and the one in velk_host_error run without Guarded, so the platform functions
    // behind them must not throw.
    return velk::platform::LastLinkError();
}

VELK_API const char* VELK_CALL velk_host_error(void) {
    return velk::platform::HostFailure();
}
VELK_API int VELK_CALL velk_usb_list(velk_usb_device* out, int capacity) {
    // A null list is accepted with capacity 0, which makes an empty span. A negative capacity has
    // to be refused before the cast, where -1 would become an enormous element count.
    if (capacity < 0 || (out == nullptr && capacity > 0)) return VELK_USB_UNAVAILABLE;
    return Guarded(
        [=] {
            return velk::platform::ListUsbPlayers(
                std::span<velk_usb_device>(out, static_cast<std::size_t>(capacity)));
        },
        int{VELK_USB_UNAVAILABLE});
}

VELK_API int VELK_CALL velk_journal_begin(const char* journal_path) {
    if (journal_path == nullptr) return VELK_JOURNAL_NOT_STARTED;
    return Guarded(
        [=] {
            // The journal is started on the handle as it is at this moment, so hOpenDevice comes
            // first. A false result and a caught exception give the same number.
            return velk::platform::BeginJournal(velk::Media().device_handle, journal_path,
                                                velk::Media().link_mode.fast, velk::ErasedWhenFree)
                       ? int{VELK_JOURNAL_STARTED}
                       : int{VELK_JOURNAL_NOT_STARTED};
        },
        int{VELK_JOURNAL_NOT_STARTED});
}
VELK_API int VELK_CALL velk_journal_end(void) {
    return Guarded(
        [] {
            // An exception also reports the journal as kept, so the caller does not take it for
            // finished when the end could not be confirmed.
            return velk::platform::EndJournal() ? int{VELK_JOURNAL_CLEAN} : int{VELK_JOURNAL_KEPT};
        },
        int{VELK_JOURNAL_KEPT});
}
VELK_API int VELK_CALL velk_journal_recover(const char* journal_path) {
    if (journal_path == nullptr) return VELK_JOURNAL_RECOVER_FAILED;
    // Done before the recovery, so that no pending batch and no bitmap from before it are applied
    // to the blocks it leaves. Both are dropped even when the recovery fails.
    velk::AbortBatch();
    velk::ForgetCommittedBitmap();
    return Guarded(
        [=] {
            return static_cast<int>(
                velk::platform::RecoverJournal(velk::Media().device_handle, journal_path));
        },
        int{VELK_JOURNAL_RECOVER_FAILED});
}

VELK_API int VELK_CALL velk_fsck(int repair, velk_fsck_report report, void* ctx) {
    // The quick variant below differs only in the FreeScan value; batch, bitmap and repair are
    // handled alike in RunCheck.
    return RunCheck(repair, report, ctx, velk::check::FreeScan::Whole);
}
VELK_API int VELK_CALL velk_fsck_quick(int repair, velk_fsck_report report, void* ctx) {
    return RunCheck(repair, report, ctx, velk::check::FreeScan::Ends);
}

// ---- Random access ----

VELK_API int VELK_CALL velk_entry_info(const char* name, velk_entry* out) {
    // Null has to be caught before the lambda forms the reference *out. The number differs from
    // kRangeNoPlayer, so a caller's mistake can be told from a failure underneath.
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
    // The length is checked before it is cast to an unsigned size; a null buffer is fine for 0
    // bytes. The offset is not judged here but goes to ReadRange as given, negative values
    // included.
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
    // Reads the library's own state without any transfer, so it says nothing about whether a
    // player is still there.
    return velk::Media().current_dir;
}
VELK_API int VELK_CALL velk_change_dir_root(void) {
    // 0 stands for the root. Nothing is sent to the player, so this works without a link and has
    // no failure to report.
    velk::Media().current_dir = 0;
    return VELK_CHDIR_DONE;
}

VELK_API int VELK_CALL velk_set_entry_time(const char* name, long long unix_seconds) {
    if (name == nullptr) return VELK_TIME_BAD_ARGUMENT;
    return Guarded([=] { return velk::SetEntryTime(name, unix_seconds); },
                   int{VELK_TIME_NO_PLAYER});
}

// ---- Link meter ----

VELK_API int VELK_CALL velk_meter_read(velk_meter* out) {
    if (out == nullptr) return 0;
    return Guarded(
        [=] {
            *out = velk::platform::ReadMeter();
            // 1 tells the caller that *out was filled. If ReadMeter throws, the assignment has not
            // begun and *out keeps its old content.
            return 1;
        },
        0);
}
VELK_API void VELK_CALL velk_meter_reset(void) {
    Guarded(
        [] {
            velk::platform::ResetMeter(false);
            // The value is not used; it only gives the lambda a result of the same type as the
            // fallback, as the export itself returns nothing.
            return 0;
        },
        0);
}
VELK_API double VELK_CALL velk_meter_least_time(int speed, double link_bytes, double page_programs,
                                                double page_reads, double erases) {
    return velk::platform::LeastTime(speed, link_bytes, page_programs, page_reads, erases);
}

// ---- Fast link mode ----

VELK_API int VELK_CALL velk_set_fast_link(int on) {
    velk::LinkMode& mode = velk::Media().link_mode;
    // Taken before the assignment, because mode refers to the shared state itself. With the mode
    // off, a call with 5 turns it on and returns 0; a following call with 0 turns it off and
    // returns 1, so the result can be passed back to restore the setting.
    const int before = mode.fast ? 1 : 0;
    mode.fast = on != 0;
    // Dropped even when the setting did not change. The switch itself acts on later block writes:
    // WriteBlock then sends a block as one transfer instead of page by page.
    velk::DropHeldIdentification();
    return before;
}

VELK_API int VELK_CALL velk_batch_begin(void) {
    return velk::BeginBatch() ? VELK_BATCH_STARTED : VELK_BATCH_NOT_STARTED;
}
VELK_API int VELK_CALL velk_batch_commit(void) {
    return Guarded(
        [] {
            // Asked first, so a commit without a batch has its own number and cannot pass for a
            // successful one. The returns are spelled as int because a lambda without a declared
            // result type needs the same type in each of them.
            if (!velk::BatchActive()) return int{VELK_BATCH_NONE};
            return velk::CommitBatch() == velk::Status::Ok ? int{VELK_BATCH_COMMITTED}
                                                           : int{VELK_BATCH_FAILED};
        },
        int{VELK_BATCH_FAILED});
}
VELK_API int VELK_CALL velk_batch_abort(void) {
    // AbortBatch tells whether there was a batch to drop; the other exports that call it ignore
    // that answer.
    return velk::AbortBatch() ? VELK_BATCH_ABORTED : VELK_BATCH_NONE;
}

VELK_API int VELK_CALL velk_reorder_directory(const char* const* names, int count) {
    if (count < 0 || (names == nullptr && count > 0)) return VELK_REORDER_BAD_ARGUMENT;
    const std::span<const char* const> given(names, static_cast<std::size_t>(count));
    // This search must come before the views are built: a string_view made from a null pointer is
    // undefined behaviour, not an exception that Guarded could catch. One null among the names
    // refuses the whole call before anything is reordered.
    if (std::find(given.begin(), given.end(), nullptr) != given.end()) {
        return VELK_REORDER_BAD_ARGUMENT;
    }
    return Guarded(
        [=] {
            // The vector allocates, so it is built inside Guarded. The views point into the
            // caller's strings, which must stay unchanged until the call returns.
            const std::vector<std::string_view> views(given.begin(), given.end());
            return velk::ReorderCurrentDirectory(views);
        },
        int{VELK_REORDER_NO_PLAYER});
}

}  // extern "C"
