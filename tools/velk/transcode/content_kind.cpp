#include "transcode/content_kind.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "wire/name_kind.h"

namespace velk::cli {
namespace {

constexpr std::size_t kHeadBytes = 4096;

bool StartsWith(std::span<const unsigned char> head, std::size_t at, std::string_view magic) {
    if (head.size() < at + magic.size()) return false;
    return std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

// The MPEG audio frame header at `at`: its layer (1..3, 3 meaning layer III) and the
// frame's length in bytes, or layer 0 when the four bytes are not a valid header.
struct FrameHeader {
    int layer = 0;
    std::size_t bytes = 0;
};

FrameHeader ReadFrameHeader(std::span<const unsigned char> head, std::size_t at) {
    if (head.size() < at + 4) return {};
    const unsigned b1 = head[at + 1];
    const unsigned b2 = head[at + 2];
    if (head[at] != 0xFF || (b1 & 0xE0U) != 0xE0U) return {};
    const unsigned version = (b1 >> 3U) & 3U;  // 0: 2.5, 2: 2, 3: 1
    const unsigned layer_bits = (b1 >> 1U) & 3U;
    const unsigned rate_index = b2 >> 4U;
    const unsigned sample_index = (b2 >> 2U) & 3U;
    if (version == 1 || layer_bits == 0 || rate_index == 0 || rate_index == 15 ||
        sample_index == 3) {
        return {};
    }
    const int layer = static_cast<int>(4 - layer_bits);
    // kbit/s by [MPEG-1?][layer-1][index]
    static constexpr std::array<std::array<std::array<int, 15>, 3>, 2> kRates{{
        {{{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
          {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
          {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}},
        {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
          {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
          {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}},
    }};
    static constexpr std::array<int, 3> kSampleRates{44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int kbps = kRates[mpeg1 ? 1 : 0][static_cast<std::size_t>(layer - 1)][rate_index];
    int sample_rate = kSampleRates[sample_index];
    if (version == 2) sample_rate /= 2;
    if (version == 0) sample_rate /= 4;
    const unsigned padding = (b2 >> 1U) & 1U;
    long bytes = 0;
    if (layer == 1) {
        bytes = (12L * kbps * 1000 / sample_rate + padding) * 4;
    } else {
        const long per_kbps = (layer == 3 && !mpeg1) ? 72 : 144;
        bytes = per_kbps * kbps * 1000 / sample_rate + padding;
    }
    return {layer, static_cast<std::size_t>(bytes)};
}

// Two frames in a row, the second where the first says it ends: a lone 0xFFE pattern
// turns up in any binary file, a run of consistent headers does not.
int MpegLayerAt(std::span<const unsigned char> head, std::size_t at) {
    const FrameHeader first = ReadFrameHeader(head, at);
    if (first.layer == 0 || first.bytes < 4) return 0;
    const std::size_t next = at + first.bytes;
    if (next + 4 > head.size()) return first.layer;  // nothing to compare: trust one
    const FrameHeader second = ReadFrameHeader(head, next);
    return second.layer == first.layer ? first.layer : 0;
}

// ADTS (raw AAC) shares the sync word and has layer bits 00.
bool IsAdts(std::span<const unsigned char> head) {
    return head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xF6U) == 0xF0U;
}

bool HasOtherAudioMagic(std::span<const unsigned char> head) {
    static constexpr std::array<std::string_view, 11> kAtStart{
        "fLaC", "OggS", "MAC ", "wvpk", "TTA1", "MPCK", "MP+", "#!AMR", "caff", ".snd", "DSD "};
    const bool at_start =
        std::any_of(kAtStart.begin(), kAtStart.end(),
                    [&](std::string_view magic) { return StartsWith(head, 0, magic); });
    if (at_start) return true;
    if (StartsWith(head, 0, "RIFF") && (StartsWith(head, 8, "WAVE"))) return true;
    if (StartsWith(head, 0, "RF64") && StartsWith(head, 8, "WAVE")) return true;
    if (StartsWith(head, 0, "FORM") && (StartsWith(head, 8, "AIFF") || StartsWith(head, 8, "AIFC")))
        return true;
    if (StartsWith(head, 4, "ftyp")) return true;  // MP4 / M4A / M4B
    static constexpr std::array<unsigned char, 8> kAsf{0x30, 0x26, 0xB2, 0x75,
                                                       0x8E, 0x66, 0xCF, 0x11};
    if (head.size() >= kAsf.size() && std::equal(kAsf.begin(), kAsf.end(), head.begin())) {
        return true;  // WMA
    }
    return IsAdts(head);
}

std::size_t ReadAt(int fd, std::span<unsigned char> into, off_t offset) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n =
            pread(fd, into.data() + got, into.size() - got, offset + static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

std::size_t Id3v2TagBytes(std::span<const unsigned char> head) {
    if (head.size() < 10 || !StartsWith(head, 0, "ID3")) return 0;
    std::size_t body = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if ((head[i] & 0x80U) != 0) return 0;  // not a syncsafe size: not a tag
        body = (body << 7U) | head[i];
    }
    const bool footer = (head[5] & 0x10U) != 0;
    return 10 + body + (footer ? 10 : 0);
}

ContentKind SniffStream(std::span<const unsigned char> head) {
    if (HasOtherAudioMagic(head)) return ContentKind::OtherAudio;
    // The first frame may sit a little after the tag (padding another tool left).
    const std::size_t limit = std::min<std::size_t>(head.size(), 1024);
    for (std::size_t at = 0; at < limit; ++at) {
        // Every file put is looked at: memchr finds the candidates many bytes a step.
        const void* sync = std::memchr(head.data() + at, 0xFF, limit - at);
        if (sync == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(sync) - head.data());
        const int layer = MpegLayerAt(head, at);
        if (layer == 3) return ContentKind::Mp3;
        if (layer != 0) return ContentKind::OtherAudio;  // MP1 / MP2
    }
    return ContentKind::NotAudio;
}

ContentKind SniffHostFile(const std::string& path, const std::string& name,
                          OpenedHostFile* opened) {
    if (NameKindOf(name) == NameKind::Pcm) return ContentKind::Recording;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened != nullptr) opened->open_error = fd < 0 ? errno : 0;
    if (fd < 0) return ContentKind::NotAudio;
    std::array<unsigned char, kHeadBytes> head{};
    std::size_t got = ReadAt(fd, head, 0);
    const std::size_t tag = Id3v2TagBytes(std::span(head.data(), got));
    if (tag > 0) got = ReadAt(fd, head, static_cast<off_t>(tag));
    if (opened != nullptr) {
        opened->file = TempFile(fd);
    } else {
        close(fd);
    }
    const ContentKind kind = SniffStream(std::span(head.data(), got));
    // An ID3v2 tag is MP3's own; what follows it is what counts, but a tag over
    // nothing recognisable is still taken as MP3 rather than as some other file.
    if (tag > 0 && kind == ContentKind::NotAudio) return ContentKind::Mp3;
    return kind;
}

}  // namespace velk::cli
