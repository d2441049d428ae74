// Test helper: makes a chain of LEVELS directories named d below the root through the
// library's own calls, which set no depth limit (as another writer might leave a
// player). Usage: deep_tree IMAGE LEVELS
#include <velk/velk.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3 || velk_link_simulator(argv[1]) != 1 || hOpenDevice() != 1) return 1;
    Read_Flash_Info();
    const long levels = std::strtol(argv[2], nullptr, 10);
    for (long i = 0; i < levels; ++i) {
        if (Make_Dir_Flash("d") != VELK_MKDIR_MADE) return 1;
        const int before = velk_current_directory();
        Change_Dir_Flash("d");
        if (velk_current_directory() == before) return 1;
    }
    hCloseDevice();
    return 0;
}
