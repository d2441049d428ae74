// The exported file and directory operations. Each concern has its own source file
// (write_file.cpp, read_file.cpp, delete.cpp, directory.cpp, copy.cpp).
#pragma once

#include "velk/velk.h"

namespace velk {

int Write_A_File_To_Flash(void* window, const char* host_path);
int Read_A_File_From_Flash(void* window, const char* name);
int del_file_Flash(const char* name);
int Make_Dir_Flash(const char* name);
int ReName_Flash(const char* old_name, const char* new_name);
int Change_Dir_Flash(const char* name);
int GetFDTNum_Flash();
FdtRecord* ReadFDT_Flash();
int Copy_File_To_Flash(void* window, const char* host_path);
int Copy_File_From_Flash(void* window, const char* name);
int GetDirSize(const char* name);

}  // namespace velk
