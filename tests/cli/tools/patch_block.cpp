// Test helper: changes bytes of one flash block of a simulated 16 KiB-block player, as
// damage or a hostile player would leave them.
//   patch_block IMAGE BLOCK set OFFSET BYTE...     writes the bytes at OFFSET
//   patch_block IMAGE BLOCK copy FROM TO COUNT      copies COUNT bytes within the block
#include <velk/velk.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kBlockBytes = 16384;
constexpr int kPagesPerBlock = 32;

int Number(const char* text) {
    return static_cast<int>(std::strtol(text, nullptr, 0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || velk_link_simulator(argv[1]) != 1 || hOpenDevice() != 1) return 1;
    Read_Flash_Info();
    const int block = Number(argv[2]);
    std::vector<unsigned char> data(kBlockBytes);
    if (FlashRead(0, block * kPagesPerBlock, data.data(), kBlockBytes) != kBlockBytes) return 1;
    const std::string op = argv[3];
    if (op == "set") {
        const int at = Number(argv[4]);
        for (int i = 5; i < argc; ++i) {
            if (at + i - 5 >= kBlockBytes) return 1;
            data[static_cast<std::size_t>(at + i - 5)] =
                static_cast<unsigned char>(Number(argv[i]));
        }
    } else if (op == "copy" && argc == 7) {
        const int from = Number(argv[4]);
        const int to = Number(argv[5]);
        const int count = Number(argv[6]);
        if (from < 0 || to < 0 || count < 0 || from + count > kBlockBytes ||
            to + count > kBlockBytes) {
            return 1;
        }
        std::memmove(data.data() + to, data.data() + from, static_cast<std::size_t>(count));
    } else {
        return 1;
    }
    FlashErase(block);
    FlashBlockWrite(block, data.data());
    hCloseDevice();
    return 0;
}
