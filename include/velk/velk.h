/*
 * velk.h - the host library of the flash audio player.
 *
 * Conventions of this interface:
 *  - Every function uses the C default calling convention (__cdecl on Windows).
 *  - Results are 32-bit signed ints. No exception ever crosses this interface.
 *  - The library keeps one media state per process and serves one player, on the
 *    caller's thread; it takes no lock. Calls must not overlap.
 *  - Buffers that cross the interface belong to the caller, except the FdtRecord
 *    array that ReadFDT_Flash returns, which the library owns and overwrites at
 *    the next call that loads a directory table.
 *  - Player names are byte strings of at most 117 bytes, compared whole and
 *    case-sensitively. A first byte 0xE5 (the free-slot mark; it begins every UTF-8
 *    character from U+5000 to U+5FFF) is stored as 0x05 and given back as 0xE5 by
 *    every call that takes or returns a name, so a name that begins with 0x05 cannot
 *    be stored: the calls that store names refuse it as an unusable name.
 *  - `window`: on Windows the HWND that receives the progress messages 1126
 *    (wParam pages per block, lParam 512-byte units) and 1127 (lParam bytes of
 *    the block just moved) and whose message queue is polled for a cancel. On
 *    other systems a pointer to a velk_progress (below), or NULL for none.
 *
 * The 25 numbered exports keep their DLL ordinals (ordinal 19 is unassigned).
 * The velk_* calls are extensions present in every build, without fixed ordinals.
 */
#ifndef VELK_VELK_H
#define VELK_VELK_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(VELK_SHARED_BUILD)
#define VELK_API __declspec(dllexport)
#elif defined(VELK_BUILDING)
#define VELK_API
#else
#define VELK_API __declspec(dllimport)
#endif
#define VELK_CALL __cdecl
#else
#define VELK_API __attribute__((visibility("default")))
#define VELK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host-side record of one directory entry, as ReadFDT_Flash hands it out:
   136 bytes, packed, in the field order of the C runtime's file-find record. */
#pragma pack(push, 1)
typedef struct FdtRecord {
    uint8_t attribute;     /* 0x10: directory */
    int32_t creation_time; /* always 0 */
    int32_t access_time;   /* always 0 */
    int32_t write_time;    /* seconds since 1970 UTC; -1 when not representable */
    int32_t size;          /* bytes; 0 for directories */
    char name[117];        /* NUL-padded; a 117-byte name has no terminator */
    uint16_t start_block;  /* BlockAddress of the first block of the entry's chain */
} FdtRecord;
#pragma pack(pop)

/* Answers of the cancel poll of a velk_progress. */
enum { VELK_POLL_CONTINUE = 0, VELK_POLL_CANCEL = 1, VELK_POLL_QUIT = 2 };

/* Progress sink and cancel poll of a transfer on systems without window messages.
   Any callback may be NULL. on_range is sent once before the first block,
   on_step after each block, poll after each block. */
typedef struct velk_progress {
    void* ctx;
    void (*on_range)(void* ctx, int pages_per_block, unsigned units);
    void (*on_step)(void* ctx, int bytes);
    int (*poll)(void* ctx); /* VELK_POLL_CONTINUE, VELK_POLL_CANCEL or VELK_POLL_QUIT */
} velk_progress;

/* ---- Results, named per family of exports ----
   Every result an export documents has a name here; the numbers are the interface and
   never change. A flash step that fails stops an operation where it stands (nothing is
   committed after it) and gives the family's failure result. */

/* hOpenDevice, hCloseDevice, velk_link_simulator, velk_link_usb. */
enum { VELK_LINK_DONE = 1, VELK_LINK_FAILED = 0 };

/* FillCommandToken, FlashErase: whether the command pipe took the token. */
enum { VELK_TOKEN_SENT = 1, VELK_TOKEN_NOT_SENT = 0 };
/* ReadFlashID, Check_Bad_Block_Flash, FlashRead give the byte count the driver reported
   for the reply or data, or VELK_NO_REPLY when the token could not be sent (nothing was
   read then). FlashFastWrite gives VELK_FAST_WRITE_SENT, or else the count reported for
   the failed transfer. */
enum { VELK_NO_REPLY = -1, VELK_FAST_WRITE_SENT = 0 };

/* Read_Flash_Card_Id gives VELK_CHIPS_FOUND, Read_Flash_Info the chip count (1 to 4);
   both VELK_NO_CHIPS when the player reports no chip or its block 0 holds no system
   block that could be read whole. */
enum { VELK_CHIPS_FOUND = 1, VELK_NO_CHIPS = -1 };

/* Low_Level_Format_Flash. */
enum { VELK_FORMAT_DONE = 1, VELK_FORMAT_FAILED = 0 };

/* The transfers: Write_A_File_To_Flash, Read_A_File_From_Flash, Copy_File_To_Flash,
   Copy_File_From_Flash. */
enum {
    VELK_TRANSFER_DONE = 0,       /* done; also a declined replacement, no chain for the
                                     file, a folder whose directory was not made, and a
                                     transfer the application quit (it keeps what moved) */
    VELK_TRANSFER_CANCELLED = 1,  /* the user cancelled; a copy stops its walk */
    VELK_TRANSFER_SKIPPED = 2,    /* the copies: a name beginning with '.' */
    VELK_TRANSFER_FAILED = -1,    /* the host file could not be opened, created or written,
                                     or a flash step failed: the operation stopped at it (a
                                     file whose blocks did not reach the flash is never
                                     committed) and a copy's walk stops there */
    VELK_TRANSFER_NOT_FOUND = -2, /* not in its host folder (or a name no table can hold);
                                     from the player: no entry of that name */
    VELK_TRANSFER_NO_SPACE = -3,  /* to the player: less free space than the file needs,
                                     or no file system to hold it */
    VELK_TRANSFER_NO_SLOT = -5    /* to the player: the current directory has no free slot */
};

/* del_file_Flash. */
enum { VELK_DELETED = 1, VELK_NOT_DELETED = 0 };

/* Make_Dir_Flash. */
enum {
    VELK_MKDIR_MADE = 1,
    VELK_MKDIR_NOT_MADE = 0, /* declined, no chain, an unusable name, or a flash step failed */
    VELK_MKDIR_NO_BLOCK = -1,
    VELK_MKDIR_NO_SLOT = -5
};

/* ReName_Flash. */
enum { VELK_RENAMED = 1, VELK_NOT_RENAMED = 0 };

/* The deepest a directory may stand below the root for the walks of the library and the
   tools (the tree copies, sizes, deletion, the check): a tree deeper than this is
   refused, never half walked. */
enum { VELK_MAX_DEPTH = 128 };

/* Change_Dir_Flash, whether or not the directory changed. */
enum { VELK_CHDIR_DONE = 1 };

/* ---- The 25 exports (ordinal in brackets) ---- */

/* -- Device link */

/* [1] Opens the link to the player, trying up to 999 times. VELK_LINK_DONE, or
   VELK_LINK_FAILED when no player answers (no driver, nothing attached). */
VELK_API int VELK_CALL hOpenDevice(void);
/* [2] Closes the link. VELK_LINK_DONE, or VELK_LINK_FAILED (also before any open). */
VELK_API int VELK_CALL hCloseDevice(void);

/* -- Raw flash commands. A BlockAddress is chip << 14 | block within the chip. */

/* [3] Announces a block write: length bytes for the block at address follow on the
   data pipe (FlashFastWrite). VELK_TOKEN_SENT or VELK_TOKEN_NOT_SENT. */
VELK_API int VELK_CALL FillCommandToken(int address, int length);
/* [4] Asks for the bad-block table into table512 (512 bytes: LE16 BlockAddress values,
   0xFFFF after the last), after the player's 1 ms pause. The reply's byte count, or
   VELK_NO_REPLY. */
VELK_API int VELK_CALL Check_Bad_Block_Flash(unsigned char* table512);
/* [7] Sends length bytes of data on the data pipe. VELK_FAST_WRITE_SENT (also for a
   length of 0 or less, which sends nothing), or the count the driver reported for the
   failed transfer. */
VELK_API int VELK_CALL FlashFastWrite(const unsigned char* data, int length);
/* [9] Writes the block at address from data (the chip's pages per block x 512 bytes):
   one write setup, then every page, whatever the transfers report. The block must have
   been erased if it held data. The pages sent (16 or 32; 0 for a chip without
   geometry); failures are not reported. */
VELK_API int VELK_CALL FlashBlockWrite(int address, const unsigned char* data);
/* [10] Erases the block at address. VELK_TOKEN_SENT or VELK_TOKEN_NOT_SENT. */
VELK_API int VELK_CALL FlashErase(int address);
/* [11] Reads length bytes into buffer from consecutive pages of chip (0 to 3), starting
   at page (block x pages per block + page within the block). The byte count of the
   data, or VELK_NO_REPLY. */
VELK_API int VELK_CALL FlashRead(int chip, int page, unsigned char* buffer, int length);
/* [14] Asks for the read-id reply into reply512: byte 0 the chip count, then the maker
   and device code of each chip. The reply's byte count, or VELK_NO_REPLY. */
VELK_API int VELK_CALL ReadFlashID(unsigned char* reply512);

/* -- Media */

/* [18] Identifies the chips from the player's read-id reply and sets their geometry.
   VELK_CHIPS_FOUND, or VELK_NO_CHIPS (the chip records keep what they held). */
VELK_API int VELK_CALL Read_Flash_Card_Id(void);
/* [25] Loads the system block (block 0 of chip 0): chips, table lists, bad blocks,
   free-space counter, bitmap. Call it (or a space query) before the file operations.
   The chip count, or VELK_NO_CHIPS. */
VELK_API int VELK_CALL Read_Flash_Info(void);
/* [5] Free bytes: the free blocks of every chip in the bitmap of the system block it
   loads first. 0 without a system block. */
VELK_API int VELK_CALL check_Flash_fat_space(void);
/* [26] Bytes of all chips, every block counted, from the system block it loads first.
   0 without a system block. */
VELK_API int VELK_CALL Total_Flash_space(void);

/* -- Format */

/* [12] Lays out a new, empty file system: asks for the bad blocks, places and writes
   the directory and allocation tables, writes a new system block, erases every block
   it leaves free. The root becomes current. VELK_FORMAT_DONE, or VELK_FORMAT_FAILED: no
   chip answers, the bad-block query fails (after the "Read bad block error!" box),
   chip 0 has no room for the tables, or a flash step failed. */
VELK_API int VELK_CALL Low_Level_Format_Flash(void);

/* As Low_Level_Format_Flash, but of the blocks the new file system leaves free it erases
   only those the old one used: the old system block is read first (after the bad-block
   query) and, when it is sound (readable, the signature, descriptors of the chips just
   identified and none more, the bad-block table the player gives now, both bitmap copies
   equal, table lists as a format leaves them, the blocks every format marks marked, a
   free-space counter of whole blocks no larger than a format gives), a block its bitmap
   calls free is taken to be erased, as the library keeps it. The rest of the flash ends as
   after Low_Level_Format_Flash. When the old system block is not sound (erased, damaged,
   another geometry), or a batch was running (its files are on the flash but not in that
   bitmap), every free block is erased. Only for a player whose blocks only this library
   writes, with no operation left failed or cut and not rolled back: a block that other
   software or a failed write left programmed while its bitmap calls it free stays so,
   and a later write over it fails; use Low_Level_Format_Flash there. Its results. */
VELK_API int VELK_CALL velk_format_quick(void);

/* -- Files and directories. Names are those of the current directory; window is the
   progress window (see the conventions above). */

/* [16] Copies the host file at host_path into the current directory, asking before it
   replaces an entry of the same name (a Yes deletes the old one at once); PCM
   recordings (".PCM" in the name) are packed 504 bytes to a 512-byte page. A
   VELK_TRANSFER_* result: DONE (also declined, or no chain), CANCELLED (nothing of the
   new file kept), FAILED (also a host file whose size changed during the copy: nothing
   of it is kept), NOT_FOUND, NO_SPACE, NO_SLOT. */
VELK_API int VELK_CALL Write_A_File_To_Flash(void* window, const char* host_path);
/* [13] Copies the player file name to a host file of that name in the host's current
   folder (replacing one there), unpacking PCM recordings (the chains the writer packed,
   whatever the name ends in). VELK_TRANSFER_DONE, CANCELLED (the host file keeps what
   was copied), FAILED (host file not created or written, a block could not be read, or
   the file's chain is gone: then no host file is made), NOT_FOUND. */
VELK_API int VELK_CALL Read_A_File_From_Flash(void* window, const char* name);
/* [6] Deletes the entry name: a file's blocks are erased and freed, a directory is
   emptied first, depth first; each deletion is committed at once. VELK_DELETED, or
   VELK_NOT_DELETED: no such entry, an empty name, "." or "..", a tree deeper than
   VELK_MAX_DEPTH (nothing below the limit is freed), or a flash step failed (what was
   committed before it stays deleted). */
VELK_API int VELK_CALL del_file_Flash(const char* name);
/* [21] Makes the directory name (at most 117 bytes kept) in the current directory,
   asking before it replaces a directory of the same name. VELK_MKDIR_MADE, NOT_MADE,
   NO_BLOCK (the player is full), NO_SLOT (the current directory is full). */
VELK_API int VELK_CALL Make_Dir_Flash(const char* name);
/* [15] Gives the entry old_name the name new_name (at most 117 bytes kept).
   VELK_RENAMED, or VELK_NOT_RENAMED: no entry old_name, new_name taken or unusable, or
   the table could not be written. */
VELK_API int VELK_CALL ReName_Flash(const char* old_name, const char* new_name);
/* [20] Makes the subdirectory name current ("." stays, ".." goes up). VELK_CHDIR_DONE,
   also when there is no such directory (the current one stays). */
VELK_API int VELK_CALL Change_Dir_Flash(const char* name);
/* [8] The number of entries of the current directory ("." and ".." included); 0 when
   its table cannot be loaded. */
VELK_API int VELK_CALL GetFDTNum_Flash(void);
/* [17] The current directory's records (GetFDTNum_Flash of them, then zero records),
   owned by the library and valid until the next call that loads a table; NULL when
   the table cannot be loaded. */
VELK_API FdtRecord* VELK_CALL ReadFDT_Flash(void);
/* [22] Copies a host file (as Write_A_File_To_Flash, with its result) or a whole host
   folder into the current directory; the folder's walk goes on past the failures of
   its entries but stops at a cancel or a failed flash step. VELK_TRANSFER_DONE,
   CANCELLED, SKIPPED (a name beginning with '.'), FAILED, NOT_FOUND, NO_SPACE,
   NO_SLOT. */
VELK_API int VELK_CALL Copy_File_To_Flash(void* window, const char* host_path);
/* [23] Copies the entry name of the current directory (a file, or a directory with
   everything below it) into the host's current folder. A file: as
   Read_A_File_From_Flash. A directory: CANCELLED or FAILED when its walk stopped at a
   cancel or a failed flash step, else the result of its last entry; SKIPPED for a
   directory whose name begins with '.'; NOT_FOUND. */
VELK_API int VELK_CALL Copy_File_From_Flash(void* window, const char* name);
/* [24] The bytes of the file name, or of all files below the directory name; 0 for no
   such entry or when a table cannot be read. */
VELK_API int VELK_CALL GetDirSize(const char* name);

/* ---- Extensions ---- */

/* Attach a simulated player kept in image_path as the player behind the link.
   VELK_LINK_DONE, or VELK_LINK_FAILED: cannot open (missing, not an image, or held by
   another process). */
VELK_API int VELK_CALL velk_link_simulator(const char* image_path);

/* Attach the first USB player with these ids. VELK_LINK_DONE, or VELK_LINK_FAILED
   when there is none (velk_last_link_error says why). */
VELK_API int VELK_CALL velk_link_usb(int vendor_id, int product_id);

/* Route the library's message boxes to handler (text, style: 308 Yes/No warning,
   0 OK). The handler returns 6 for Yes, 7 for No, 1 for OK. NULL restores the
   default: No to every question, OK to every notice. */
VELK_API void VELK_CALL velk_set_message_box(int (*handler)(void* ctx, const char* text,
                                                            unsigned style),
                                             void* ctx);

/* velk_sim_create, velk_sim_stats_read. */
enum { VELK_SIM_DONE = 1, VELK_SIM_FAILED = 0 };

/* A new, blank (all erased) simulated player in image_path: chip_count chips, chip i
   with maker code ids[2i] and device code ids[2i+1]; bad_count BlockAddress values in
   bad_blocks. VELK_SIM_DONE, or VELK_SIM_FAILED (bad arguments, file exists, I/O
   error). */
VELK_API int VELK_CALL velk_sim_create(const char* image_path, int chip_count,
                                       const unsigned char* ids, const unsigned short* bad_blocks,
                                       int bad_count);

/* Checks the file system of the open player (hOpenDevice first) and, with repair
   non-zero, repairs it with the least loss: rebuilds the bitmap and free-space
   counter, frees orphan chains, drops entries whose chain is gone, erases free
   blocks that hold data. Each finding goes to report (may be NULL): a short kind, what
   it concerns, one line of text, whether it can be repaired and whether it was.
   A velk_fsck result below. A read that fails stops the check before any repair is
   written, and a repair write that fails stops the repair: both give
   VELK_FSCK_NO_PLAYER. */
enum {
    VELK_FSCK_CLEAN = 0,
    VELK_FSCK_DAMAGED = 1,      /* damage found (and repaired when asked) */
    VELK_FSCK_UNREPAIRABLE = 2, /* damage that cannot be repaired (other damage still is) */
    VELK_FSCK_NO_PLAYER = -1    /* no player, or one that failed a read or a repair write */
};
typedef void (*velk_fsck_report)(void* ctx, const char* kind, const char* where, const char* what,
                                 int repairable, int repaired);
VELK_API int VELK_CALL velk_fsck(int repair, velk_fsck_report report, void* ctx);

/* Wear and health figures of a simulated player. */
typedef struct velk_sim_chip_stats {
    unsigned char maker_code;
    unsigned char device_code;
    int blocks;
    unsigned erase_min; /* erase counts over the chip's blocks */
    unsigned erase_median;
    unsigned erase_max;
    unsigned long long erase_total;
} velk_sim_chip_stats;

typedef struct velk_sim_stats {
    int chip_count;
    velk_sim_chip_stats chips[4];
    unsigned long long program_twice; /* pages programmed twice without an erase */
    int bad_count;
    unsigned short bad_blocks[256]; /* the first min(bad_count, 256) bad blocks */
} velk_sim_stats;

/* Figures of the simulated player in image_path (the attached one, when it is the
   image this process has attached). VELK_SIM_DONE, or VELK_SIM_FAILED when it cannot
   be read. */
VELK_API int VELK_CALL velk_sim_stats_read(const char* image_path, velk_sim_stats* out);

/* Why the last USB attach, open or transfer failed, in words for the user (what is
   wrong and what to do); "" when nothing failed. Valid until the next velk call. */
VELK_API const char* VELK_CALL velk_last_link_error(void);

/* Why the host itself failed the command, in words for the user: the attached simulated
   player's image or the undo journal could not be written (the host disk full,
   read-only or failing); "" while the host held. From such a failure on the simulated
   player fails every transfer, as one whose power was cut. Valid until the next call. */
VELK_API const char* VELK_CALL velk_host_error(void);

/* One USB device whose interface 0 carries the player's pipes. */
typedef struct velk_usb_device {
    uint16_t vendor_id;
    uint16_t product_id;
    uint8_t bus_number;
    uint8_t device_address;
    uint8_t alternate_setting; /* the first setting of interface 0 with the pipes */
    uint8_t accessible;        /* 1 when this user may open the device node */
    char path[32];             /* the device node, e.g. "/dev/bus/usb/003/007" */
} velk_usb_device;

/* The attached USB devices with the player's pipe layout (bulk IN as the first
   endpoint, bulk OUT as the second and the fourth), found from their descriptors
   without sending them anything. Fills up to capacity entries of out and returns how
   many there are (more than capacity when out is too small); VELK_USB_UNAVAILABLE when
   USB cannot be listed (velk_last_link_error says why). */
enum { VELK_USB_UNAVAILABLE = -1 };
VELK_API int VELK_CALL velk_usb_list(velk_usb_device* out, int capacity);

/* An undo journal for one mutating command, kept on the host (switched on by the
   application around the command; the library never keeps one by itself). Before
   every first erase of a block the block's old bytes go to the journal file.
   velk_journal_begin: wrap the open player's link; VELK_JOURNAL_STARTED, or
   VELK_JOURNAL_NOT_STARTED (no open player, a session running, or a file already at
   journal_path: recover it first).
   velk_journal_end: the command has finished; VELK_JOURNAL_CLEAN when no transfer
   failed (the journal is deleted), VELK_JOURNAL_KEPT when one did (the command failed
   and must be rolled back with velk_journal_recover).
   A block free in the bitmap on the flash is kept erased, so its erase is journaled
   without a copy.
   velk_journal_recover: if journal_path exists, restore every journaled block, last
   first, erase the blocks a batch's commit left to erase, then delete the file;
   VELK_JOURNAL_RECOVERED, VELK_JOURNAL_NOTHING_TO_DO, VELK_JOURNAL_RECOVER_FAILED (the
   journal is kept; running it again is safe), VELK_JOURNAL_DAMAGED (the file is damaged
   somewhere, its magic too, so that a file of no known kind at journal_path is taken as
   damaged: nothing was sent to the player and the file is kept; a journal cut while its
   last record was being appended is not damaged, that record's erase never went out), or
   VELK_JOURNAL_NOT_REMOVED (every block is restored, but the file cannot be deleted; run
   again, it restores the same again). Run velk_fsck with repair after it. */
enum {
    VELK_JOURNAL_STARTED = 1,
    VELK_JOURNAL_NOT_STARTED = 0,
    VELK_JOURNAL_CLEAN = 1,
    VELK_JOURNAL_KEPT = 0,
    VELK_JOURNAL_RECOVERED = 1,
    VELK_JOURNAL_NOTHING_TO_DO = 0,
    VELK_JOURNAL_RECOVER_FAILED = -1,
    VELK_JOURNAL_DAMAGED = -2
};
VELK_API int VELK_CALL velk_journal_begin(const char* journal_path);
VELK_API int VELK_CALL velk_journal_end(void);
VELK_API int VELK_CALL velk_journal_recover(const char* journal_path);

/* A journal that names its player. velk_journal_begin_named: as velk_journal_begin, the
   journal's head also carrying player (the application's name for the player on the host:
   a file's identity, a serial number; compared at recovery), note (the command, for the
   user; shown only) and the fingerprint of the loaded system block's first page (the chip
   descriptors, the table block lists, the signature: what only a format changes). Either text may
   be NULL; each is at most 255 and 1024 bytes. velk_journal_recover_named: the recovery the
   application runs when it finds a journal: VELK_JOURNAL_FOREIGN, nothing sent, when the journal
   names another player (another name, a journal of the earlier kind that names none, or another
   fingerprint; force skips the test); otherwise the restores of velk_journal_recover, then
   velk_fsck_quick with repair (velk_fsck's whole check when an earlier recovery of this journal was
   cut short), and the file is deleted only once both are done: VELK_JOURNAL_RECOVERED. A recovery
   cut anywhere ends, run again, as an uncut one. The other results are velk_journal_recover's; on
   VELK_JOURNAL_RECOVER_FAILED the journal is kept, the repair included; on
   VELK_JOURNAL_NOT_REMOVED the restores and the repair are done and only the file stays.
   velk_journal_inspect: what the journal at journal_path holds, without a player: 1 a
   journal (out filled), 0 none there, VELK_JOURNAL_RECOVER_FAILED not readable (not a
   regular file), VELK_JOURNAL_DAMAGED damaged or of no known kind (out->version and what
   the head says, when it could be read).
   velk_journal_cancel: ends the running session and rolls back what it recorded since it
   began or since the last checkpoint, with the repair; the batch running is forgotten. For
   a command cancelled by its user: it keeps what a cut at the same point keeps. Its
   results are velk_journal_recover_named's. */
enum { VELK_JOURNAL_FOREIGN = -3, VELK_JOURNAL_NOT_REMOVED = -4 };
typedef struct velk_journal_info {
    int version;          /* 3, or 2 for the earlier kind, which names no player */
    int records;          /* blocks to restore */
    int erases;           /* blocks to erase after (a checkpoint's) */
    int recovery_began;   /* 1 when a recovery of it was cut short */
    unsigned fingerprint; /* of the system block; 0 none */
    char player[256];
    char note[1025];
} velk_journal_info;
VELK_API int VELK_CALL velk_journal_begin_named(const char* journal_path, const char* player,
                                                const char* note);
VELK_API int VELK_CALL velk_journal_recover_named(const char* journal_path, const char* player,
                                                  int force);
VELK_API int VELK_CALL velk_journal_inspect(const char* journal_path, velk_journal_info* out);
VELK_API int VELK_CALL velk_journal_cancel(void);

/* The serial number of the USB player attached last (velk_link_usb), as the host shows it
   without asking the device: its length, out holding it NUL-terminated (cut to capacity - 1
   bytes); 0 when it shows none, or the link attached is no USB one. */
VELK_API int VELK_CALL velk_usb_serial(char* out, int capacity);

/* ---- Random access, for tools that present the player as a file system ----
   These act on the current directory, like the file operations. A reader sees a
   chain of kind 0xE6 (a PCM recording) unpacked, 504 data bytes of every 512-byte
   page, and any other chain byte for byte up to the entry's size; the kind decides,
   not the name, so a renamed entry reads as it was written. Results: VELK_RANGE_FILLED
   (velk_entry_info, velk_volume_info), or a count, or one of the failures below. */
enum {
    VELK_RANGE_FILLED = 1,
    VELK_RANGE_NO_PLAYER = -1, /* no table could be loaded, or a block could not be read
                                  whole (no player, or it stopped answering) */
    VELK_RANGE_NO_ENTRY = -2,  /* no entry of that name */
    VELK_RANGE_BAD_ARGUMENT = -3,
    VELK_RANGE_DIRECTORY = -4, /* velk_read_range: the entry is a directory */
    VELK_RANGE_NO_CHAIN = -5   /* velk_read_range: a file of some size whose chain is gone
                                  (a damaged allocation table) */
};

/* One entry as a reader sees it. */
typedef struct velk_entry {
    char name[118];          /* the stored name, NUL-terminated */
    unsigned char attribute; /* 0x10: directory */
    unsigned char kind;      /* the chain's kind byte (0xE6 PCM, 0xE7, 0xEE); 0: no chain */
    int32_t write_time;      /* seconds since 1970 UTC; -1 when not representable */
    int32_t stored_size;     /* the entry's size field (packed bytes for PCM) */
    uint16_t start_block;
    int32_t blocks;      /* blocks the chain holds */
    long long allocated; /* bytes of those blocks */
    long long size;      /* bytes a reader gets: PCM unpacked, never past the chain */
} velk_entry;

/* The entry of the current directory with that name. VELK_RANGE_FILLED,
   VELK_RANGE_NO_PLAYER, VELK_RANGE_NO_ENTRY, VELK_RANGE_BAD_ARGUMENT. */
VELK_API int VELK_CALL velk_entry_info(const char* name, velk_entry* out);

/* Every listed entry of the current directory, in table order, from one load of
   its table and the allocation table. Fills up to capacity entries and returns how
   many there are (more than capacity when out is too small); VELK_RANGE_NO_PLAYER,
   VELK_RANGE_BAD_ARGUMENT. */
VELK_API int VELK_CALL velk_list_entries(velk_entry* out, int capacity);

/* Reads length bytes at offset of what a reader of the entry sees, fetching only
   the blocks that hold them. The count read (short at the end, 0 at or past it), or
   VELK_RANGE_NO_PLAYER, NO_ENTRY, BAD_ARGUMENT, DIRECTORY, NO_CHAIN. */
VELK_API int VELK_CALL velk_read_range(const char* name, long long offset, unsigned char* buffer,
                                       int length);

/* The whole volume, from the system block the call loads. */
typedef struct velk_volume {
    int32_t block_bytes;  /* bytes of a block of chip 0 */
    int32_t total_blocks; /* blocks of all chips */
    int32_t free_blocks;  /* blocks free in the bitmap */
    int32_t free_bytes;   /* as check_Flash_fat_space */
} velk_volume;

/* Fills out with the figures of the whole volume, from the system block it loads.
   VELK_RANGE_FILLED; VELK_RANGE_NO_PLAYER without a system block that could be read;
   VELK_RANGE_BAD_ARGUMENT. */
VELK_API int VELK_CALL velk_volume_info(velk_volume* out);

/* The start block of the current directory (0: the root), as the library keeps it;
   touches no flash. */
VELK_API int VELK_CALL velk_current_directory(void);
/* Makes the root the current directory without following any ".." entry, so a walk
   that entered a directory with a wrong one can find its way back; touches no flash.
   VELK_CHDIR_DONE. */
VELK_API int VELK_CALL velk_change_dir_root(void);

/* Sets the date and time of the entry name of the current directory (a file or a
   directory) to unix_seconds, kept in local time like every other stamp and in the
   table's 2-second steps (an odd second is stored as the even one before it). Only
   that directory's table changes; inside a batch it is held for the commit, and a
   stamp equal to the one stored changes nothing at all. VELK_TIME_SET;
   VELK_TIME_NO_ENTRY (no entry of that name); VELK_TIME_BAD_ARGUMENT (name NULL, empty,
   "." or "..", or a moment outside 1980..2107 local time); VELK_TIME_NO_PLAYER (the
   table could not be loaded or stored). */
enum {
    VELK_TIME_SET = 1,
    VELK_TIME_NO_PLAYER = -1,
    VELK_TIME_NO_ENTRY = -2,
    VELK_TIME_BAD_ARGUMENT = -3
};
VELK_API int VELK_CALL velk_set_entry_time(const char* name, long long unix_seconds);

/* ---- Link meter ----
   What the library's work cost on the link since the player was attached (velk_link_*)
   or the meter was last reset: every transfer of every open link, the undo journal's own
   reads included, every 1 ms pause, and on a simulated player the NAND work the player
   did. The counts are exact; the times are the library's time model (link and NAND in
   series, stated in the README), which prices each transfer as the link layer made it. */
enum { VELK_SPEED_FULL = 0, VELK_SPEED_HIGH = 1 };

typedef struct velk_meter {
    unsigned long long transfers[4]; /* by pipe (0 data in, 1 data out, 3 commands), failed too */
    unsigned long long bytes[4];     /* bytes moved by the transfers that succeeded, by pipe */
    unsigned long long tokens[5];    /* tokens sent and taken, by opcode: 0 write setup, 1 read,
                                        2 read id, 3 erase, 4 bad-block query */
    unsigned long long other_tokens; /* writes taken on pipe 3 that are none of those */
    unsigned long long pauses;
    double link_s[2]; /* the transfers as the model prices them, by VELK_SPEED_* */
    int nand_known;   /* 1: the four NAND counts are the simulated player's; 0: unknown (0) */
    unsigned long long page_programs;
    unsigned long long page_reads;
    unsigned long long erases;
    unsigned erase_max_block; /* the most erases of any one block */
    double estimate_s[2];     /* link_s, the NAND work and the pauses, in series */
    /* link_s and estimate_s price the transfers as the libusb link makes them by default,
       queued tokens sharing frames with what follows them; these two as a synchronous
       link makes them (the Windows driver, VELK_USB_ASYNC=0), a frame at least each. */
    double link_sync_s[2];
    double estimate_sync_s[2];
} velk_meter;

/* 1 filled; 0 when out is NULL. */
VELK_API int VELK_CALL velk_meter_read(velk_meter* out);
VELK_API void VELK_CALL velk_meter_reset(void);

/* The least time the model allows for this work at speed (VELK_SPEED_*), in seconds:
   link_bytes at the link's full bulk rate (no transfer waits out a frame), then the page
   programs, page reads and block erases. -1 for an unknown speed or a negative figure. */
VELK_API double VELK_CALL velk_meter_least_time(int speed, double link_bytes, double page_programs,
                                                double page_reads, double erases);

/* ---- Batches: several file operations, one commit ----
   Between velk_batch_begin and velk_batch_commit the file operations (Write_A_File_To_Flash,
   velk_write_file_as, Copy_File_To_Flash, del_file_Flash, Make_Dir_Flash, ReName_Flash,
   velk_move_entry, Change_Dir_Flash and the queries: GetFDTNum_Flash, ReadFDT_Flash,
   check_Flash_fat_space, GetDirSize, Read_A_File_From_Flash, velk_read_file_to,
   velk_write_fd_as, velk_read_file_to_fd,
   Copy_File_From_Flash, velk_entry_info, velk_list_entries, velk_read_range,
   velk_volume_info) give the results they give alone and see each
   other's changes, but the directory tables, the allocation table and the system block
   stay in the library's memory: each is written once, at the commit. A file's data
   blocks are written as the operation runs; a deleted chain's blocks are freed at once
   and erased after the commit (a block a new file of the batch takes is erased before it
   is written). Until the commit the player holds the tables of before the batch, so a
   player cut off in a batch has lost the batch (and, as after a failed operation, may
   hold blocks in use nowhere; velk_fsck with repair frees them): keep a batch inside an
   undo journal (velk_journal_begin) and commit it before velk_journal_end. There the
   commit is a checkpoint: once the tables are written the journal starts afresh, naming
   the freed blocks still to erase, so a later rollback goes back to the commit, not
   before it, and finishes those erases.
   velk_batch_begin: VELK_BATCH_STARTED, or VELK_BATCH_NOT_STARTED when one is running.
   velk_batch_commit: writes what the batch holds and ends it. VELK_BATCH_COMMITTED;
   VELK_BATCH_NONE when no batch was running; VELK_BATCH_FAILED when a write failed (the
   batch is over and the player holds part of it: roll back with the journal).
   velk_batch_abort: ends the batch without writing (what it held is forgotten; blocks
   already written or erased stay so). VELK_BATCH_ABORTED, or VELK_BATCH_NONE.
   Low_Level_Format_Flash, velk_fsck, velk_journal_recover and hCloseDevice abort a running
   batch first; the raw flash exports (FlashRead, FlashErase, FlashBlockWrite, ...) see and
   change the flash as last committed. */
enum {
    VELK_BATCH_STARTED = 1,
    VELK_BATCH_NOT_STARTED = 0,
    VELK_BATCH_COMMITTED = 1,
    VELK_BATCH_ABORTED = 1,
    VELK_BATCH_NONE = 0,
    VELK_BATCH_FAILED = -1
};
VELK_API int VELK_CALL velk_batch_begin(void);
VELK_API int VELK_CALL velk_batch_commit(void);
VELK_API int VELK_CALL velk_batch_abort(void);

/* As velk_fsck, but each free block is checked for data by its first and its last page
   only, not read whole (the library writes a block from its first page on): the check
   after a rollback, where the blocks a cut command began to write are the ones to find. */
VELK_API int VELK_CALL velk_fsck_quick(int repair, velk_fsck_report report, void* ctx);

/* The library's version, "MAJOR.MINOR.PATCH": a static string, never NULL. */
VELK_API const char* VELK_CALL velk_version(void);

/* ---- Fast link mode ----
   How the library's own block reads and writes go over the link. Off (the default, and
   what the player's desktop software has always sent): a block is read as a read token
   and a 512-byte read per page, written as a write setup and a 512-byte transfer per page,
   and the chips are identified before every block read. On: a block is read as one read
   token and one read of the whole block, written as one write setup and one transfer of
   the whole block, and the chips are identified once while the player is open (again
   after hOpenDevice, and after any transfer that failed or moved another count than
   asked). The bytes the player receives and sends are the same either way, and so are the
   results; only the number of transfers changes. The raw commands (FlashRead,
   FlashBlockWrite, ReadFlashID, ...) send what they always send. The undo journal reads a
   block it records as one read too while the mode is on at velk_journal_begin.
   on: 1 switches the mode on, 0 off. Returns the mode before the call (1 on, 0 off). */
VELK_API int VELK_CALL velk_set_fast_link(int on);

/* ---- Order of a directory ----
   The player plays a directory in the order of its table. velk_reorder_directory puts
   the current directory's entries in the order of names, rewriting only its table (no
   data block moves, and a subdirectory's own table is untouched): names holds every
   listed entry but the link entries "." and "..", which stay first, each once (a name
   several entries share, as often as they do; those keep their order among themselves).
   Inside a batch the table is held for the commit like any other change. */
enum {
    VELK_REORDER_DONE = 1,          /* in that order (an order already so writes nothing) */
    VELK_REORDER_NO_PLAYER = -1,    /* the table could not be loaded */
    VELK_REORDER_MISMATCH = -2,     /* names are not the entries' names, each once */
    VELK_REORDER_BAD_ARGUMENT = -3, /* names NULL with count > 0, a NULL name, count < 0 */
    VELK_REORDER_FLASH_FAILED = -4  /* the table's store failed */
};
VELK_API int VELK_CALL velk_reorder_directory(const char* const* names, int count);

/* ---- Moving an entry between directories ----
   Moves the first entry called name in the current directory into the directory whose
   table starts at to_directory (velk_current_directory gives it; 0 is the root), called
   new_name there (NULL or "" keeps its name, at most 117 bytes kept). Only directory
   tables change: the entry's slot, its date, time, size and chain go along unchanged, and
   a moved directory's ".." names its new parent. The target's table is written first,
   then the source's, then the moved directory's; run it inside an undo journal, where a
   cut between them is rolled back (alone, a cut may leave the entry in both tables). Inside
   a batch it is held like the other operations. to_directory the current directory is
   ReName_Flash. The current directory stays. VELK_MOVED; VELK_MOVE_FAILED (a table could
   not be read or written, or the target's ancestry is damaged), VELK_MOVE_NOT_FOUND (no
   entry name, or to_directory is no directory), VELK_MOVE_NAME_TAKEN (the target holds an
   entry of the new name), VELK_MOVE_BAD_NAME (an empty or link name, or one no table can
   hold), VELK_MOVE_NO_SLOT (the target is full), VELK_MOVE_INTO_ITSELF (a directory into
   itself or below it). */
enum {
    VELK_MOVED = 1,
    VELK_MOVE_FAILED = 0,
    VELK_MOVE_NOT_FOUND = -2,
    VELK_MOVE_NAME_TAKEN = -3,
    VELK_MOVE_BAD_NAME = -4,
    VELK_MOVE_NO_SLOT = -5,
    VELK_MOVE_INTO_ITSELF = -6
};
VELK_API int VELK_CALL velk_move_entry(const char* name, int to_directory, const char* new_name);

/* ---- Storing a host file under a name of the caller's ----
   As Write_A_File_To_Flash (the same question before a replacement, the same steps and
   results), for the host file at host_path, stored as name in the current directory:
   the file is found by its path alone (a link followed), without listing its folder, and
   name decides the entry's name and its kind (".PCM" in it packs a recording) in place of
   the host file's own. VELK_TRANSFER_NOT_FOUND also when host_path or name is NULL, when
   nothing is at host_path, and for a name a host file could not have in a folder (empty,
   "." or "..", holding '/' or the host's path separator) or no table can hold. */
VELK_API int VELK_CALL velk_write_file_as(void* window, const char* host_path, const char* name);

/* As Read_A_File_From_Flash (the same steps and results), for the entry name of the
   current directory, written to the host file at host_path (created, or replaced) instead
   of a file of the entry's name in the host's current folder, which stays as it is.
   VELK_TRANSFER_NOT_FOUND when name is NULL; VELK_TRANSFER_FAILED when host_path is NULL or
   empty or cannot be created. */
VELK_API int VELK_CALL velk_read_file_to(void* window, const char* name, const char* host_path);

/* ---- The same over descriptors the caller opened ----
   For a caller that has the host file open already (it looked at the file's first bytes,
   or made the file where no name shows it yet): fd is a descriptor of the C runtime the
   library runs on (on Windows opened with _O_BINARY), which the library neither moves
   past its use nor closes.
   velk_write_fd_as: as velk_write_file_as for the file open for reading at fd, read from its
   start whatever its position (a file, then, not a pipe); its size and time are the
   descriptor's, and on Windows its attribute is "archive" (the listing's other attributes
   are not known).
   VELK_TRANSFER_NOT_FOUND also for a negative fd or one that cannot be asked.
   velk_read_file_to_fd: as velk_read_file_to, the bytes written at fd (open for writing) where
   it stands; VELK_TRANSFER_FAILED for a negative fd or a write the host refused. */
VELK_API int VELK_CALL velk_write_fd_as(void* window, int fd, const char* name);
VELK_API int VELK_CALL velk_read_file_to_fd(void* window, const char* name, int fd);

#ifdef __cplusplus
}
#endif

#endif /* VELK_VELK_H */
