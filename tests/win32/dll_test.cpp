// velk.dll as a host application meets it: loaded at run time, its exports found by
// name and by ordinal, its imports limited to Windows' own DLLs, and its device link
// failing cleanly when no player driver is installed.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "velk/velk.h"

namespace {

struct Export {
    const char* name;
    WORD ordinal;
};

constexpr std::array<Export, 25> kNumberedExports{{
    {"hOpenDevice", 1},
    {"hCloseDevice", 2},
    {"FillCommandToken", 3},
    {"Check_Bad_Block_Flash", 4},
    {"check_Flash_fat_space", 5},
    {"del_file_Flash", 6},
    {"FlashFastWrite", 7},
    {"GetFDTNum_Flash", 8},
    {"FlashBlockWrite", 9},
    {"FlashErase", 10},
    {"FlashRead", 11},
    {"Low_Level_Format_Flash", 12},
    {"Read_A_File_From_Flash", 13},
    {"ReadFlashID", 14},
    {"ReName_Flash", 15},
    {"Write_A_File_To_Flash", 16},
    {"ReadFDT_Flash", 17},
    {"Read_Flash_Card_Id", 18},
    {"Change_Dir_Flash", 20},
    {"Make_Dir_Flash", 21},
    {"Copy_File_To_Flash", 22},
    {"Copy_File_From_Flash", 23},
    {"GetDirSize", 24},
    {"Read_Flash_Info", 25},
    {"Total_Flash_space", 26},
}};

constexpr std::array<const char*, 12> kExtensions{
    "velk_link_simulator", "velk_link_usb",        "velk_set_message_box",  "velk_sim_create",
    "velk_sim_stats_read", "velk_last_link_error", "velk_usb_list",         "velk_fsck",
    "velk_meter_read",     "velk_meter_reset",     "velk_meter_least_time", "velk_set_fast_link",
};

FARPROC ByOrdinal(HMODULE dll, WORD ordinal) {
    return GetProcAddress(dll, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The names in the import directory of a loaded module.
std::vector<std::string> ImportedDlls(HMODULE module) {
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    if (directory.VirtualAddress == 0) return names;
    for (const auto* d =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         d->Name != 0; ++d) {
        names.emplace_back(reinterpret_cast<const char*>(base + d->Name));
    }
    return names;
}

class VelkDll : public ::testing::Test {
  protected:
    void SetUp() override {
        dll_ = LoadLibraryA("velk.dll");
        ASSERT_NE(dll_, nullptr) << "LoadLibraryA failed, error " << GetLastError();
    }
    void TearDown() override {
        if (dll_ != nullptr) FreeLibrary(dll_);
    }
    template <typename F>
    F Get(const char* name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
    }
    HMODULE dll_ = nullptr;
};

TEST_F(VelkDll, EveryNumberedExportHasItsOrdinal) {
    for (const Export& e : kNumberedExports) {
        SCOPED_TRACE(e.name);
        const FARPROC by_name = GetProcAddress(dll_, e.name);
        ASSERT_NE(by_name, nullptr);
        EXPECT_EQ(ByOrdinal(dll_, e.ordinal), by_name);
    }
}

TEST_F(VelkDll, OrdinalNineteenIsUnassigned) {
    EXPECT_EQ(ByOrdinal(dll_, 19), nullptr);
}

TEST_F(VelkDll, ExtensionsResolveByName) {
    for (const char* name : kExtensions) {
        SCOPED_TRACE(name);
        const FARPROC proc = GetProcAddress(dll_, name);
        ASSERT_NE(proc, nullptr);
        // Not one of the numbered ordinals, which belong to the 25 exports.
        for (const Export& e : kNumberedExports) EXPECT_NE(ByOrdinal(dll_, e.ordinal), proc);
    }
}

// Decorated or C++-mangled names would not be found by a host that imports by name.
TEST_F(VelkDll, NamesAreUndecorated) {
    for (const char* decorated : {"_hOpenDevice", "hOpenDevice@0", "_hOpenDevice@0"}) {
        EXPECT_EQ(GetProcAddress(dll_, decorated), nullptr) << decorated;
    }
}

TEST_F(VelkDll, ImportsOnlyWindowsSystemDlls) {
    const std::vector<std::string> system{"kernel32.dll", "user32.dll", "msvcrt.dll",
                                          "advapi32.dll", "ntdll.dll"};
    const std::vector<std::string> imports = ImportedDlls(dll_);
    EXPECT_FALSE(imports.empty());
    for (const std::string& name : imports) {
        EXPECT_NE(std::find(system.begin(), system.end(), Lower(name)), system.end())
            << "velk.dll needs " << name << ", which is not part of Windows";
    }
}

// No driver is installed under the test's Wine and nothing is attached: every open
// attempt fails at CreateFileA.
TEST_F(VelkDll, WithoutDriverTheDeviceDoesNotOpen) {
    using IntCall = int(__cdecl*)();
    using ReplyCall = int(__cdecl*)(unsigned char*);
    const auto open = Get<IntCall>("hOpenDevice");
    const auto close = Get<IntCall>("hCloseDevice");
    const auto read_id = Get<ReplyCall>("ReadFlashID");
    const auto card_id = Get<IntCall>("Read_Flash_Card_Id");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(close, nullptr);
    ASSERT_NE(read_id, nullptr);
    ASSERT_NE(card_id, nullptr);

    // Before any open the handle is the invalid value, which is also the current
    // process's pseudo-handle: closing it must not report success.
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(close(), 0);
    std::array<unsigned char, 512> reply{};
    EXPECT_EQ(read_id(reply.data()), -1);
    EXPECT_EQ(card_id(), -1);

    // Nothing reached a link, and behind the driver the NAND work is unknown.
    using MeterRead = int(__cdecl*)(velk_meter*);
    using LeastTime = double(__cdecl*)(int, double, double, double, double);
    const auto meter_read = Get<MeterRead>("velk_meter_read");
    const auto least_time = Get<LeastTime>("velk_meter_least_time");
    ASSERT_NE(meter_read, nullptr);
    ASSERT_NE(least_time, nullptr);
    velk_meter m{};
    m.nand_known = 7;
    ASSERT_EQ(meter_read(&m), 1);
    EXPECT_EQ(m.nand_known, 0);
    for (const unsigned long long t : m.transfers) EXPECT_EQ(t, 0u);
    EXPECT_EQ(meter_read(nullptr), 0);
    EXPECT_DOUBLE_EQ(least_time(VELK_SPEED_FULL, 1216000.0, 0, 0, 0), 1.0);
    EXPECT_DOUBLE_EQ(least_time(VELK_SPEED_HIGH, 0, 0, 0, 1), 2e-3);
    EXPECT_EQ(least_time(5, 0, 0, 0, 0), -1.0);
}

}  // namespace
