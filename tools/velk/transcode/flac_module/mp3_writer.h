// LAME driven as FFmpeg's libmp3lame encoder drives it for convert.so, so that both modules
// make the same frames of the same samples: the same settings, the samples fed a frame
// (1152) at a time as 16-bit or 32-bit planes, and the flush only after some were fed.
#pragma once

#include <lame/lame.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velk::flac {

struct Mp3Settings {
    int sample_rate = 0;  // kept: LAME's output rate is the source's
    int channels = 0;     // 1 or 2
    bool wide = false;    // more than 16 bits a sample: fed as 32-bit samples
    bool vbr = false;     // LAME's VBR level `value`, else `value` kbit/s
    int value = 0;
    bool piece = false;  // no bit reservoir and no length frame
};

class Mp3Writer {
  public:
    static constexpr std::size_t kFrameSamples = 1152;
    // LAME's bound for one call: 1.25 bytes a sample and 7200 more; the flush needs 7200.
    static constexpr std::size_t kOutBytes = kFrameSamples * 5 / 4 + 7200;

    explicit Mp3Writer(int fd) : fd_(fd) {}
    ~Mp3Writer();
    Mp3Writer(const Mp3Writer&) = delete;
    Mp3Writer& operator=(const Mp3Writer&) = delete;

    // False, with `error` set, when LAME refuses the settings.
    bool Open(const Mp3Settings& settings, std::span<char> error);
    // `count` samples of each channel, from `offset` in each plane, shifted up by `shift`
    // bits (to the top of 16 bits, or of 32 for wide samples). False on a write error.
    bool Add(std::span<const std::int32_t* const> planes, std::size_t offset, std::size_t count,
             unsigned shift, std::span<char> error);
    // What is left, LAME's tail and, for a whole file, the length frame over the one LAME
    // left room for at the start.
    bool Finish(std::span<char> error);

  private:
    bool EncodeStaged(std::span<char> error);
    bool Write(std::span<const unsigned char> bytes, std::span<char> error);

    int fd_;
    lame_global_flags* lame_ = nullptr;
    Mp3Settings settings_;
    std::array<std::array<std::int16_t, kFrameSamples>, 2> narrow_{};
    std::array<std::array<int, kFrameSamples>, 2> wide_{};
    std::size_t staged_ = 0;
    bool fed_ = false;
    std::array<unsigned char, kOutBytes> out_{};
};

}  // namespace velk::flac
