// The exported file and directory operations. Each concern has its own source file
// (write_file.cpp, read_file.cpp, delete.cpp, directory.cpp, copy.cpp).
//
// Each operation returns an Outcome (outcome.h); the exports give every outcome its
// documented number (velk.h), in one place. Names are those of the current directory,
// compared whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fileops/outcome.h"
#include "platform/platform.h"
#include "velk/velk.h"

namespace velk {

// Done written (or Declined, or NoChain), Cancelled, HostFailed the host file is not
// readable (a host folder included), NotFound not in its host folder, BadName a name no
// table can hold, NoSpace too little space, NoFreeSlot, NoTable, FlashFailed. After a
// flash failure while the blocks were streamed the new chain is released and nothing
// is committed.
Outcome Write_A_File_To_Flash(void* window, const char* host_path);
// As Write_A_File_To_Flash, for the host file at host_path stored as name, found by its
// path alone; BadName also for ".", ".." and a name holding '/' or the path separator.
Outcome WriteHostFileAs(void* window, const char* host_path, const char* name);
// As WriteHostFileAs, for the host file open for reading at descriptor fd (read from its
// start; the caller keeps and closes it); NotFound when the descriptor cannot be asked.
Outcome WriteHostDescriptorAs(void* window, int fd, const char* name);
// Done copied, Cancelled, HostFailed the host file not created (or refused as a host
// name, or a host write failed), NotFound no entry of that name (or no table),
// FlashFailed a block could not be read (the host file keeps what came before it).
Outcome Read_A_File_From_Flash(void* window, const char* name);
// As Read_A_File_From_Flash, into the host file at host_path.
Outcome ReadFileToHostPath(void* window, const char* name, const char* host_path);
// As Read_A_File_From_Flash, written at descriptor fd, open for writing (where it stands;
// the caller keeps and closes it).
Outcome ReadFileToHostDescriptor(void* window, const char* name, int fd);
// Done deleted; NotFound no such entry; BadName an empty name, "." or ".."; NoTable;
// FlashFailed, after which the deletion is not committed.
Outcome del_file_Flash(const char* name);
// Deletes record i of the current directory's loaded table as del_file_Flash
// deletes the first record of a name; for a caller that has found the one record
// it means among several of the same name. NotFound no such listed record, BadName a
// link entry.
Outcome DeleteListedRecord(int i);
// Done made; Declined; NoChain; BadName an unusable name; NoBlock no free block;
// NoFreeSlot; NoTable; FlashFailed.
Outcome Make_Dir_Flash(const char* name);
// Done renamed; NotFound no entry of the old name; NameTaken; BadName; NoTable;
// FlashFailed.
Outcome ReName_Flash(const char* old_name, const char* new_name);
// Done, the current directory changed or not (NotFound: no such directory); NoTable or
// FlashFailed when the current table could not be loaded.
Outcome Change_Dir_Flash(const char* name);
// Listed entries of the current directory; 0 when its table cannot be loaded.
int GetFDTNum_Flash();
// The current directory's host records; null when its table cannot be loaded.
FdtRecord* ReadFDT_Flash();
// A file: as Write_A_File_To_Flash. A folder: Done copied to its end (or its directory
// not made), Cancelled, FlashFailed (the walk stopped). Skipped a name beginning with
// '.'; NotFound not in its host folder; NoFreeSlot; NoTable.
Outcome Copy_File_To_Flash(void* window, const char* host_path);
// File: as Read_A_File_From_Flash; directory: Cancelled, FlashFailed (the walk
// stopped), else its last entry's outcome; Skipped a directory whose name begins with
// '.'; NotFound no entry of that name.
Outcome Copy_File_From_Flash(void* window, const char* name);
// Bytes of the file, or of every file below the directory; 0 for no such entry, and
// when a table could not be read (a sum with a directory left out is no sum).
int GetDirSize(const char* name);

// Sets the date and time of the entry name of the current directory to unix_seconds in
// local time, in the table's 2-second steps (odd seconds go down); only that table is
// stored, and not at all when the stamp is the one it holds. A VELK_TIME_* result.
int SetEntryTime(std::string_view name, std::int64_t unix_seconds);

// Opens the host file a streamer reads or writes, when it needs it; null when it cannot.
using HostOpener = std::function<std::unique_ptr<platform::HostFile>()>;

// The block streamers. chain_slot is the new chain's FAT slot, size the size in
// its entry. Done (or quit), Cancelled (chain released), HostFailed host file not
// readable (chain released), FlashFailed a block write failed (chain released).
Outcome WriteChainFromFile(void* window, int chain_slot, const HostOpener& open, int size,
                           std::int64_t host_size);
// entry_index is a record of the loaded current table (FAT loaded too); host_path the
// file to write, or empty for the entry's name in the current folder. Done copied or
// quit, Cancelled, HostFailed host file not created or not fully written, FlashFailed.
Outcome ReadChainToFile(void* window, int entry_index, const std::string& host_path = {});
// As ReadChainToFile, into the host file `open` gives.
Outcome ReadChainToHost(void* window, int entry_index, const HostOpener& open);

}  // namespace velk
