// Test helper: overwrites one flash block of a simulated player with one byte value,
// as damage or a hostile player would leave it. Usage: corrupt_block IMAGE BLOCK BYTE
#include <velk/velk.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4 || velk_link_simulator(argv[1]) != 1 || hOpenDevice() != 1) return 1;
    Read_Flash_Info();
    const int block = static_cast<int>(std::strtol(argv[2], nullptr, 0));
    const std::vector<unsigned char> data(
        16384, static_cast<unsigned char>(std::strtol(argv[3], nullptr, 0)));
    FlashErase(block);
    FlashBlockWrite(block, data.data());
    hCloseDevice();
    return 0;
}
