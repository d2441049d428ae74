#include "transcode/converter_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace velk::cli {
namespace {

constexpr std::size_t kHeadBytes = 8 + 14;  // "fLaC", block header, fields up to the bits
// libFLAC decodes 4 to 32 bits a sample, and either width feeds LAME as FFmpeg's decoder
// would (shifted up to 16 or to 32 bits).
constexpr unsigned kMinBits = 4;
constexpr unsigned kMaxBits = 32;

// MPEG-1 layer III's rates: LAME keeps them, so neither module resamples.
bool RateKept(int rate) {
    return rate == 32000 || rate == 44100 || rate == 48000;
}

}  // namespace

const char* ModuleName(ConverterModule module) {
    return module == ConverterModule::Flac ? "flac" : "convert";
}

std::optional<FlacFormat> ParseFlacFormat(std::span<const std::uint8_t> head) {
    // The stream header is the first block, of 34 bytes, as the format requires.
    if (head.size() < kHeadBytes || head[0] != 'f' || head[1] != 'L' || head[2] != 'a' ||
        head[3] != 'C' || (head[4] & 0x7FU) != 0 || head[5] != 0 || head[6] != 0 || head[7] != 34) {
        return std::nullopt;
    }
    FlacFormat format;
    format.sample_rate =
        static_cast<int>((static_cast<unsigned>(head[18]) << 12U) |
                         (static_cast<unsigned>(head[19]) << 4U) | (head[20] >> 4U));
    format.channels = ((head[20] >> 1U) & 0x7U) + 1;
    format.bits = (((head[20] & 0x1U) << 4U) | (head[21] >> 4U)) + 1;
    return format;
}

ConverterModule ChooseConverter(std::span<const std::uint8_t> head) {
    const std::optional<FlacFormat> format = ParseFlacFormat(head);
    if (!format || !RateKept(format->sample_rate) || format->channels > 2 ||
        format->bits < kMinBits || format->bits > kMaxBits) {
        return ConverterModule::Ffmpeg;
    }
    return ConverterModule::Flac;
}

ConverterModule ChooseConverterFor(const std::string& path) {
    std::array<std::uint8_t, kHeadBytes> head{};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ConverterModule::Ffmpeg;
    const ssize_t n = pread(fd, head.data(), head.size(), 0);
    close(fd);
    if (n != static_cast<ssize_t>(head.size())) return ConverterModule::Ffmpeg;
    return ChooseConverter(head);
}

}  // namespace velk::cli
