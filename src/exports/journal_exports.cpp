// The journal's extensions that tie it to its player and carry a recovery through to the
// end of its repair: the platform layer keeps the file, the checker repairs, and only
// then is the file deleted.
#include <algorithm>
#include <cstring>
#include <string>

#include "check/fsck.h"
#include "exports/guarded.h"
#include "media/batch.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "platform/journal_link.h"
#include "platform/usb.h"
#include "tables/batch.h"
#include "velk/velk.h"
#include "wire/system_block_layout.h"

namespace {

using velk::platform::RecoverResult;

// 0 when no system block is loaded: a journal begun then names the player by name only.
std::uint32_t LoadedFingerprint() {
    const auto& image = velk::Media().system_block;
    if (velk::Media().space.chip_count < 1 || !velk::HasSignature(image)) return 0;
    return velk::platform::JournalFingerprint(image);
}

// Whether the player behind the link is the one the journal was begun on. A system block
// that no longer loads is a rewrite of it cut short (the command's, or an earlier
// recovery's), when the journal holds block 0's old content.
bool SamePlayer(const velk::platform::JournalSummary& journal, const char* player) {
    if (journal.head.version < 3) return false;
    if (journal.head.player != (player != nullptr ? player : "")) return false;
    if (journal.head.fingerprint == 0) return true;
    const bool loaded = velk::LoadSystemBlock() == velk::Status::Ok;
    const std::uint32_t now = loaded ? LoadedFingerprint() : 0;
    if (now == journal.head.fingerprint) return true;
    return now == 0 &&
           std::find(journal.restored.begin(), journal.restored.end(), 0) != journal.restored.end();
}

// The repair after a restore; false when it could not run (the journal is then kept).
bool Repair(bool whole) {
    velk::AbortBatch();
    velk::ForgetCommittedBitmap();
    const auto outcome = velk::check::CheckMedia(
        true, [](const velk::check::Finding&) {},
        whole ? velk::check::FreeScan::Whole : velk::check::FreeScan::Ends);
    return outcome != velk::check::Outcome::NoPlayer;
}

int RestoreRepairDiscard(const std::string& path) {
    bool began_before = false;
    const RecoverResult restored =
        velk::platform::RestoreJournal(velk::Media().device_handle, path, began_before);
    if (restored != RecoverResult::Recovered) return static_cast<int>(restored);
    // The repair writes block 0 and erases blocks too: under the same journal, so that a
    // cut in it is undone and the whole recovery runs again. A journal of the earlier
    // kind cannot take the repair's records; its repair runs bare, as it always did.
    if (!velk::platform::ResumeJournal(velk::Media().device_handle, path,
                                       velk::Media().link_mode.fast, velk::ErasedWhenFree)) {
        velk::platform::JournalSummary journal;
        const bool earlier = velk::platform::InspectJournal(path, journal) ==
                                 velk::platform::InspectResult::Journal &&
                             journal.head.version < 3;
        if (!earlier || !Repair(true)) return VELK_JOURNAL_RECOVER_FAILED;
        return velk::platform::DiscardJournal(path) ? int{VELK_JOURNAL_RECOVERED}
                                                    : int{VELK_JOURNAL_NOT_REMOVED};
    }
    if (!Repair(began_before)) velk::platform::FailJournal();
    // A session that saw no failure ends by deleting the journal: when that alone fails,
    // the rollback and its repair are done and only the file is in the way.
    const bool whole = !velk::platform::JournalFailed();
    if (velk::platform::EndJournal()) return VELK_JOURNAL_RECOVERED;
    return whole ? int{VELK_JOURNAL_NOT_REMOVED} : int{VELK_JOURNAL_RECOVER_FAILED};
}

void CopyText(const std::string& text, char* out, std::size_t capacity) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

using velk::Guarded;

}  // namespace

extern "C" {

VELK_API int VELK_CALL velk_journal_begin_named(const char* journal_path, const char* player,
                                                const char* note) {
    if (journal_path == nullptr) return VELK_JOURNAL_NOT_STARTED;
    return Guarded(
        [=] {
            velk::platform::JournalHead head;
            head.player = player != nullptr ? player : "";
            head.note = note != nullptr ? note : "";
            head.fingerprint = LoadedFingerprint();
            return velk::platform::BeginJournal(velk::Media().device_handle, journal_path,
                                                velk::Media().link_mode.fast, velk::ErasedWhenFree,
                                                head)
                       ? int{VELK_JOURNAL_STARTED}
                       : int{VELK_JOURNAL_NOT_STARTED};
        },
        int{VELK_JOURNAL_NOT_STARTED});
}

VELK_API int VELK_CALL velk_journal_recover_named(const char* journal_path, const char* player,
                                                  int force) {
    if (journal_path == nullptr) return VELK_JOURNAL_RECOVER_FAILED;
    velk::AbortBatch();
    velk::ForgetCommittedBitmap();
    return Guarded(
        [=] {
            velk::platform::JournalSummary journal;
            switch (velk::platform::InspectJournal(journal_path, journal)) {
                case velk::platform::InspectResult::NotFound:
                    return int{VELK_JOURNAL_NOTHING_TO_DO};
                case velk::platform::InspectResult::Damaged:
                    return int{VELK_JOURNAL_DAMAGED};
                case velk::platform::InspectResult::Unreadable:
                    return int{VELK_JOURNAL_RECOVER_FAILED};
                case velk::platform::InspectResult::Journal:
                    break;
            }
            if (force == 0 && !SamePlayer(journal, player)) return int{VELK_JOURNAL_FOREIGN};
            return RestoreRepairDiscard(journal_path);
        },
        int{VELK_JOURNAL_RECOVER_FAILED});
}

VELK_API int VELK_CALL velk_journal_inspect(const char* journal_path, velk_journal_info* out) {
    if (journal_path == nullptr || out == nullptr) return VELK_JOURNAL_RECOVER_FAILED;
    return Guarded(
        [=] {
            velk::platform::JournalSummary journal;
            const auto result = velk::platform::InspectJournal(journal_path, journal);
            *out = velk_journal_info{};
            out->version = journal.head.version;
            out->records = static_cast<int>(journal.restored.size());
            out->erases = static_cast<int>(journal.erased.size());
            out->recovery_began = (journal.head.flags & 1u) != 0 ? 1 : 0;
            out->fingerprint = journal.head.fingerprint;
            CopyText(journal.head.player, out->player, sizeof out->player);
            CopyText(journal.head.note, out->note, sizeof out->note);
            switch (result) {
                case velk::platform::InspectResult::Journal:
                    return 1;
                case velk::platform::InspectResult::NotFound:
                    return 0;
                case velk::platform::InspectResult::Damaged:
                    return int{VELK_JOURNAL_DAMAGED};
                default:
                    return int{VELK_JOURNAL_RECOVER_FAILED};
            }
        },
        int{VELK_JOURNAL_RECOVER_FAILED});
}

VELK_API int VELK_CALL velk_journal_cancel(void) {
    return Guarded(
        [] {
            const std::string path = velk::platform::RunningJournalPath();
            velk::AbortBatch();
            if (path.empty()) return int{VELK_JOURNAL_NOTHING_TO_DO};
            velk::platform::FailJournal();
            (void)velk::platform::EndJournal();
            velk::ForgetCommittedBitmap();
            return RestoreRepairDiscard(path);
        },
        int{VELK_JOURNAL_RECOVER_FAILED});
}

VELK_API int VELK_CALL velk_usb_serial(char* out, int capacity) {
    return Guarded(
        [=] {
            const std::string& serial = velk::platform::AttachedUsbSerial();
            if (out != nullptr && capacity > 0)
                CopyText(serial, out, static_cast<std::size_t>(capacity));
            return static_cast<int>(serial.size());
        },
        0);
}

}  // extern "C"
