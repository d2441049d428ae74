/*
 * Turns planes of integer samples into MP3 frames with LAME and writes them to a descriptor it
 * never closes. Open must succeed before samples are added; Add then copies them into a staging
 * buffer of 1152 per channel, and each time that fills, EncodeStaged hands it to LAME and writes
 * what comes back. Finish encodes the part-filled rest, flushes LAME and, for a whole file,
 * overwrites the start with the length frame. Failures return false with a message in the caller's
 * buffer.
 */
#include "transcode/flac_module/mp3_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velk::flac {
namespace {

static_assert(sizeof(int) == sizeof(std::int32_t), "lame_encode_buffer_int takes 32-bit samples");

// A length frame is one frame: at most 1441 bytes at the rates this converter takes.
constexpr std::size_t kTagFrameBytes = 2048;

void Say(std::span<char> error, const char* what) {
    std::snprintf(error.data(), error.size(), "%s", what);
}

void SayWrite(std::span<char> error, int code) {
    std::snprintf(error.data(), error.size(), "cannot write the MP3: %s", std::strerror(code));
}

}  // namespace

Mp3Writer::~Mp3Writer() {
    if (lame_ != nullptr) lame_close(lame_);
}

bool Mp3Writer::Open(const Mp3Settings& settings, std::span<char> error) {
    settings_ = settings;
    if (settings.channels < 1 || settings.channels > 2) {
        Say(error, "the encoder takes mono or stereo only");
        return false;
    }
    lame_ = lame_init();
    if (lame_ == nullptr) {
        Say(error, "out of memory");
        return false;
    }
    // The algorithmic quality stays LAME's own, as FFmpeg leaves it unless asked.
    lame_set_num_channels(lame_, settings.channels);
    lame_set_mode(lame_, settings.channels > 1 ? JOINT_STEREO : MONO);
    lame_set_in_samplerate(lame_, settings.sample_rate);
    lame_set_out_samplerate(lame_, settings.sample_rate);
    if (settings.vbr) {
        lame_set_VBR(lame_, vbr_default);
        lame_set_VBR_quality(lame_, static_cast<float>(settings.value));
    } else {
        lame_set_brate(lame_, settings.value);
    }
    // A whole file gets LAME's own length frame; a piece's frames are spliced under one
    // made for the whole, and must each hold their own data.
    lame_set_bWriteVbrTag(lame_, settings.piece ? 0 : 1);
    lame_set_disable_reservoir(lame_, settings.piece ? 1 : 0);
    lame_set_write_id3tag_automatic(lame_, 0);  // tags are copied afterwards
    // LAME works out its configuration from the settings here, so the setters have to come before
    // it.
    if (lame_init_params(lame_) < 0) {
        std::snprintf(error.data(), error.size(),
                      "the encoder refuses %d Hz, %d channel(s) at %s%d", settings.sample_rate,
                      settings.channels, settings.vbr ? "V" : "", settings.value);
        return false;
    }
    return true;
}

bool Mp3Writer::Add(std::span<const std::int32_t* const> planes, std::size_t offset,
                    std::size_t count, unsigned shift, std::span<char> error) {
    if (planes.size() != static_cast<std::size_t>(settings_.channels) || shift > 31) {
        Say(error, "the encoder got samples it was not set up for");
        return false;
    }
    while (count > 0) {
        // A block of 4096 samples from an empty stage makes three full frames and leaves 640
        // staged; the next call needs 512 more to fill it.
        const std::size_t n = std::min(count, kFrameSamples - staged_);
        for (std::size_t c = 0; c < planes.size(); ++c) {
            const std::int32_t* from = planes[c] + offset;
            // Shifted as unsigned: a sample past its stated width wraps, never overflows.
            for (std::size_t i = 0; i < n; ++i) {
                // A 12-bit sample of -1 with shift 4 becomes 0xFFFFFFF0, whose low 16 bits read
                // back as -16, so the sign survives the unsigned shift.
                const std::uint32_t up = static_cast<std::uint32_t>(from[i]) << shift;
                if (settings_.wide) {
                    wide_[c][staged_ + i] = static_cast<int>(up);
                } else {
                    narrow_[c][staged_ + i] = static_cast<std::int16_t>(up);
                }
            }
        }
        staged_ += n;
        offset += n;
        count -= n;
        if (staged_ == kFrameSamples && !EncodeStaged(error)) return false;
    }
    return true;
}

bool Mp3Writer::EncodeStaged(std::span<char> error) {
    if (staged_ == 0) return true;
    const int n = static_cast<int>(staged_);
    const int room = static_cast<int>(out_.size());
    // Mono passes its one plane twice; LAME reads only the left.
    const std::size_t right = settings_.channels > 1 ? 1 : 0;
    const int made = settings_.wide
                         ? lame_encode_buffer_int(lame_, wide_[0].data(), wide_[right].data(), n,
                                                  out_.data(), room)
                         : lame_encode_buffer(lame_, narrow_[0].data(), narrow_[right].data(), n,
                                              out_.data(), room);
    staged_ = 0;
    fed_ = true;
    // Zero is no failure: LAME holds samples back and may return no bytes for a frame.
    if (made < 0) {
        std::snprintf(error.data(), error.size(), "the encoder failed (%d)", made);
        return false;
    }
    return Write(std::span(out_).first(static_cast<std::size_t>(made)), error);
}

bool Mp3Writer::Finish(std::span<char> error) {
    // The part-filled stage goes first, as the flush ends the stream. This call also sets fed_ for
    // a source of fewer than 1152 samples, which would otherwise look like an empty one.
    if (!EncodeStaged(error)) return false;
    // Nothing fed, nothing made: LAME would flush frames of silence.
    if (!fed_) return true;
    const int made = lame_encode_flush(lame_, out_.data(), static_cast<int>(out_.size()));
    if (made < 0) {
        std::snprintf(error.data(), error.size(), "the encoder failed (%d)", made);
        return false;
    }
    if (!Write(std::span(out_).first(static_cast<std::size_t>(made)), error)) return false;
    if (settings_.piece) return true;
    std::array<unsigned char, kTagFrameBytes> tag{};
    // LAME can fill this frame in only now, when it has counted the whole stream. It answers 0
    // when there is none, and the size it needs when the buffer is too small.
    const std::size_t size = lame_get_lametag_frame(lame_, tag.data(), tag.size());
    if (size == 0) return true;
    if (size > tag.size()) {
        Say(error, "the encoder's length frame does not fit");
        return false;
    }
    for (std::size_t done = 0; done < size;) {
        // Written at absolute offsets from 0, so the MP3 has to begin at the start of the file;
        // the descriptor's own position is left alone.
        const ssize_t n = pwrite(fd_, tag.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SayWrite(error, n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Mp3Writer::Write(std::span<const unsigned char> bytes, std::span<char> error) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so it is told as a full disk; counting it as progress
        // would loop for ever.
        if (n <= 0) {
            SayWrite(error, n < 0 ? errno : ENOSPC);
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace velk::flac
