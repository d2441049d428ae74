// Which of velk's two converter modules takes a source. FLAC goes to lib/velk/flac.so
// (libFLAC and LAME: three small libraries, loaded in under a millisecond) when its stream
// header says mono or stereo at a rate LAME keeps; everything else goes to
// lib/velk/convert.so (FFmpeg's libraries and LAME), which decodes every format and
// resamples and mixes down as the ffmpeg program would. Both make the same frames of the
// same FLAC.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velk::cli {

enum class ConverterModule { Flac, Ffmpeg };

// The module's file name: NAME of lib/velk/NAME.so.
const char* ModuleName(ConverterModule module);

// By the FLAC stream header (flac_header.h) at the start of `head`; Ffmpeg for anything else.
ConverterModule ChooseConverter(std::span<const std::uint8_t> head);
// By the file's first bytes; Ffmpeg when they cannot be read.
ConverterModule ChooseConverterFor(const std::string& path);

}  // namespace velk::cli
