// Fuzzes everything a user does with a player whose flash holds anything at all: load,
// list, enter every directory, sizes, copy out, delete, write, make a directory, check.
// Nothing may crash, read or write outside a buffer, hang, or create a host file
// outside the run's temporary folder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/host_guard.h"
#include "fuzz/player_input.h"
#include "fuzz/session.h"
#include "media/media_state.h"
#include "velk/velk.h"

namespace velk::fuzz {
namespace {

struct Listed {
    std::string name;
    bool directory = false;
    std::int32_t size = 0;
    std::uint16_t start = 0;
};

std::vector<Listed> ListCurrent() {
    std::vector<Listed> out;
    // One load: the records end at the first without a name, as the table does.
    const FdtRecord* records = ReadFDT_Flash();
    if (records == nullptr) return out;
    for (int k = 0; k < kMaxEntries && records[k].name[0] != '\0'; ++k) {
        const FdtRecord& r = records[k];
        out.push_back({std::string(r.name, strnlen(r.name, sizeof r.name)),
                       (r.attribute & 0x10) != 0, r.size, r.start_block});
    }
    return out;
}

bool IsLink(const std::string& name) {
    return !name.empty() && name[0] == '.';
}

// Bounds that keep one run short whatever the tables claim.
constexpr int kMaxDepth = 4;
constexpr std::int32_t kMaxCopyBytes = 64 * 1024;

struct Walk {
    int reads_left = 8;
    int dirs_left = 16;
    int sizes_left = 8;
    std::set<int> visited{0};

    void Directory(int depth) {
        const int here = Media().current_dir;
        for (const Listed& e : ListCurrent()) {
            if (e.name.empty() || IsLink(e.name)) continue;
            if (e.directory) {
                if (sizes_left > 0) {
                    --sizes_left;
                    GetDirSize(e.name.c_str());
                }
                if (depth >= kMaxDepth || dirs_left <= 0 || !visited.insert(e.start).second)
                    continue;
                --dirs_left;
                Change_Dir_Flash(e.name.c_str());
                if (Media().current_dir != here) Directory(depth + 1);
                Media().current_dir = here;
            } else if (reads_left > 0 && e.size >= 0 && e.size <= kMaxCopyBytes) {
                --reads_left;
                Read_A_File_From_Flash(nullptr, e.name.c_str());
            }
        }
    }
};

void Exercise() {
    Read_Flash_Info();
    Total_Flash_space();
    check_Flash_fat_space();

    Walk walk;
    walk.Directory(0);
    Media().current_dir = 0;

    const std::vector<Listed> root = ListCurrent();
    for (const Listed& e : root) {
        if (e.directory && !e.name.empty() && !IsLink(e.name)) {
            Copy_File_From_Flash(nullptr, e.name.c_str());
            break;
        }
    }
    Media().current_dir = 0;
    for (const Listed& e : root) {
        if (!e.name.empty() && !IsLink(e.name)) {
            del_file_Flash(e.name.c_str());
            break;
        }
    }
    Media().current_dir = 0;

    {
        std::ofstream host("fuzz-new.bin", std::ios::binary);
        const std::string content(3000, 'x');
        host.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    const std::string path = (std::filesystem::current_path() / "fuzz-new.bin").string();
    Write_A_File_To_Flash(nullptr, path.c_str());
    Make_Dir_Flash("fuzz-dir");
    Media().current_dir = 0;

    velk_fsck(0, nullptr, nullptr);
}

}  // namespace
}  // namespace velk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk::fuzz;
    const PlayerInput input = DecodePlayer({data, size});
    std::shared_ptr<velk::sim::Player> player = BuildPlayer(input);
    if (!player) return 0;
    HostSandbox sandbox;
    AttachedPlayer attached(player);
    Exercise();
    return 0;
}
