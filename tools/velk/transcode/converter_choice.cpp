#include "transcode/converter_choice.h"

#include "transcode/flac_header.h"

namespace velk::cli {
namespace {

// libFLAC decodes 4 to 32 bits a sample, and either width feeds LAME as FFmpeg's decoder
// would (shifted up to 16 or to 32 bits).
constexpr unsigned kMinBits = 4;
constexpr unsigned kMaxBits = 32;

ConverterModule ChooseBy(const std::optional<FlacHeader>& header) {
    if (!header || !Mpeg1Rate(header->sample_rate) || header->channels > 2 ||
        header->bits < kMinBits || header->bits > kMaxBits) {
        return ConverterModule::Ffmpeg;
    }
    return ConverterModule::Flac;
}

}  // namespace

const char* ModuleName(ConverterModule module) {
    return module == ConverterModule::Flac ? "flac" : "convert";
}

ConverterModule ChooseConverter(std::span<const std::uint8_t> head) {
    return ChooseBy(ParseFlacHeader(head));
}

ConverterModule ChooseConverterFor(const std::string& path) {
    return ChooseBy(ReadFlacHeader(path));
}

}  // namespace velk::cli
