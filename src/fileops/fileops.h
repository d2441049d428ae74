// The exported file and directory operations. Each concern has its own source file
// (write_file.cpp, read_file.cpp, delete.cpp, directory.cpp, copy.cpp).
//
// Results of the transfers: 0 done (also when the application quit during the
// transfer), 1 the user cancelled, negative a failure found before or instead of a
// transfer. Names are those of the current directory, compared whole.
#pragma once

#include <string>

#include "velk/velk.h"

namespace velk {

// 0 written (or replacement declined, or no chain), 1 cancelled, -1 host file not
// readable (a host folder included), -2 not in its host folder (or a name no table can hold), -3
// too little space, -5 no free slot in the current directory.
int Write_A_File_To_Flash(void* window, const char* host_path);
// 0 copied, 1 cancelled, -1 host file not created (or refused as a host name, or a
// host write failed), -2 no entry of that name.
int Read_A_File_From_Flash(void* window, const char* name);
// 1 deleted; 0 no such entry, an empty name, "." or "..".
int del_file_Flash(const char* name);
// Deletes record i of the current directory's loaded table as del_file_Flash
// deletes the first record of a name; for a caller that has found the one record
// it means among several of the same name. 1 deleted; 0 no such listed record or
// a link entry.
int DeleteListedRecord(int i);
// 1 made; 0 declined, allocation failed or an unusable name; -1 no free block;
// -5 no free slot.
int Make_Dir_Flash(const char* name);
// 1 renamed; 0 no entry of the old name, or the new name is taken or unusable.
int ReName_Flash(const char* old_name, const char* new_name);
int Change_Dir_Flash(const char* name);
int GetFDTNum_Flash();
FdtRecord* ReadFDT_Flash();
int Copy_File_To_Flash(void* window, const char* host_path);
// File: as Read_A_File_From_Flash; directory: 1 cancelled, else its last entry's
// result; 2 a directory whose name begins with '.'; -2 no entry of that name.
int Copy_File_From_Flash(void* window, const char* name);
int GetDirSize(const char* name);

// The block streamers. chain_slot is the new chain's FAT slot, size the size in
// its entry. 0 done or quit, 1 cancelled (chain released), -1 host file not
// readable (chain released).
int WriteChainFromFile(void* window, int chain_slot, const std::string& host_path, int size);
// entry_index is a record of the loaded current table (FAT loaded too). 0 copied or
// quit, 1 cancelled, -1 host file not created or not fully written.
int ReadChainToFile(void* window, int entry_index);

}  // namespace velk
