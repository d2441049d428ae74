// One conversion of a FLAC file to MP3 in the calling thread: libFLAC decodes, LAME encodes
// (mp3_writer.h). The entry is convert.so's (convert_api.h); the host sends here the FLACs
// whose stream header says mono or stereo at a rate LAME keeps, and everything else there.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "transcode/flac_module/mp3_writer.h"
#include "transcode/module/convert_api.h"
#include "transcode/module/piece_window.h"

namespace velk::flac {
namespace {

// libFLAC's own account of each error it reports, as its header words them.
const char* ErrorWords(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
            return "an error in the stream caused the decoder to lose synchronization";
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
            return "the decoder encountered a corrupted frame header";
        case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
            return "the frame's data did not match the CRC in the footer";
        case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
            return "the decoder encountered reserved fields in use in the stream";
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
            return "the decoder encountered a corrupted metadata block";
    }
    return "an error it does not name";
}

const char* StateWords(FLAC__StreamDecoderState state) {
    switch (state) {
        case FLAC__STREAM_DECODER_OGG_ERROR:
            return "an error occurred in the Ogg layer";
        case FLAC__STREAM_DECODER_SEEK_ERROR:
            return "an error occurred while seeking";
        case FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR:
            return "out of memory";
        case FLAC__STREAM_DECODER_END_OF_STREAM:
            return "it ends before its audio";
        default:
            return "it cannot be decoded";
    }
}

class FlacConversion {
  public:
    explicit FlacConversion(VelkConvertJob& job) : job_(job), writer_(job.out_fd) {}
    ~FlacConversion() {
        if (decoder_ != nullptr) FLAC__stream_decoder_delete(decoder_);
    }
    FlacConversion(const FlacConversion&) = delete;
    FlacConversion& operator=(const FlacConversion&) = delete;

    int Run();

  private:
    static FLAC__StreamDecoderWriteStatus OnWrite(const FLAC__StreamDecoder* /*decoder*/,
                                                  const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* self) {
        return static_cast<FlacConversion*>(self)->Take(*frame, buffer);
    }
    static void OnMetadata(const FLAC__StreamDecoder* /*decoder*/,
                           const FLAC__StreamMetadata* metadata, void* self) {
        auto& me = *static_cast<FlacConversion*>(self);
        if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO && !me.have_info_) {
            me.info_ = metadata->data.stream_info;
            me.have_info_ = true;
        }
    }
    static void OnError(const FLAC__StreamDecoder* /*decoder*/,
                        FLAC__StreamDecoderErrorStatus status, void* self) {
        auto& me = *static_cast<FlacConversion*>(self);
        if (!me.complained_) me.complaint_ = status;
        me.complained_ = true;
    }

    bool Stopped() const {
        return job_.stop != nullptr && __atomic_load_n(job_.stop, __ATOMIC_RELAXED) != 0;
    }
    int Say(int status, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // What ends the conversion now: a stop, something libFLAC complained of, a failure
    // already told; DONE when there is none.
    int Verdict();

    int Open();
    int Place();
    int Restart();
    int DecodeAll();
    FLAC__StreamDecoderWriteStatus Take(const FLAC__Frame& frame,
                                        const FLAC__int32* const buffer[]);

    VelkConvertJob& job_;
    Mp3Writer writer_;
    FLAC__StreamDecoder* decoder_ = nullptr;
    FLAC__StreamMetadata_StreamInfo info_{};
    bool have_info_ = false;
    bool complained_ = false;
    FLAC__StreamDecoderErrorStatus complaint_ = FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;
    int failed_ = VELK_CONVERT_DONE;  // a failure in a callback, told in job_.error
    unsigned shift_ = 0;              // up to the top of the samples LAME takes
    bool placed_ = true;              // position_ is known (a piece found where a seek landed)
    bool landed_past_ = false;        // a seek's first frame began past the piece
    bool piece_done_ = false;
    std::uint64_t position_ = 0;  // source samples decoded so far
    std::uint64_t taken_ = 0;     // source samples given to the encoder
};

int FlacConversion::Say(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(job_.error, sizeof job_.error, format, args);
    va_end(args);
    return status;
}

int FlacConversion::Verdict() {
    if (Stopped()) return Say(VELK_CONVERT_STOPPED, "the conversion was stopped");
    if (failed_ != VELK_CONVERT_DONE) return failed_;
    if (complained_) {
        return Say(VELK_CONVERT_FAILED, "the decoder says: %s", ErrorWords(complaint_));
    }
    return VELK_CONVERT_DONE;
}

int FlacConversion::Open() {
    decoder_ = FLAC__stream_decoder_new();
    if (decoder_ == nullptr) return Say(VELK_CONVERT_FAILED, "out of memory");
    const FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_file(
        decoder_, job_.source, &OnWrite, &OnMetadata, &OnError, this);
    if (init == FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE) {
        return Say(VELK_CONVERT_FAILED, "the decoder says: cannot open it: %s",
                   std::strerror(errno));
    }
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return Say(VELK_CONVERT_FAILED, "the decoder says: %s",
                   FLAC__StreamDecoderInitStatusString[init]);
    }
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_)) {
        const int verdict = Verdict();
        if (verdict != VELK_CONVERT_DONE) return verdict;
        return Say(VELK_CONVERT_FAILED, "the decoder says: %s",
                   StateWords(FLAC__stream_decoder_get_state(decoder_)));
    }
    if (const int verdict = Verdict(); verdict != VELK_CONVERT_DONE) return verdict;
    if (!have_info_) return Say(VELK_CONVERT_FAILED, "the decoder says: it has no stream header");
    if (info_.channels < 1 || info_.channels > 2) {
        return Say(VELK_CONVERT_FAILED, "the decoder says: %u channels, not mono or stereo",
                   info_.channels);
    }
    if (info_.bits_per_sample < FLAC__MIN_BITS_PER_SAMPLE ||
        info_.bits_per_sample > FLAC__MAX_BITS_PER_SAMPLE) {
        return Say(VELK_CONVERT_FAILED, "the decoder says: %u bits a sample",
                   info_.bits_per_sample);
    }
    // As FFmpeg's FLAC decoder hands them on: up to 16 bits as 16-bit samples, more as 32.
    const bool wide = info_.bits_per_sample > 16;
    shift_ = (wide ? 32U : 16U) - info_.bits_per_sample;
    Mp3Settings settings;
    settings.sample_rate = static_cast<int>(info_.sample_rate);
    settings.channels = static_cast<int>(info_.channels);
    settings.wide = wide;
    settings.vbr = job_.vbr != 0;
    settings.value = job_.value;
    settings.piece = job_.piece != 0;
    if (!writer_.Open(settings, job_.error)) return VELK_CONVERT_FAILED;
    return VELK_CONVERT_DONE;
}

// Straight to the piece's first sample; where libFLAC cannot seek there, or its first frame
// begins past it, the piece is decoded from the file's start (Restart).
int FlacConversion::Place() {
    if (job_.piece == 0 || job_.from == 0) return VELK_CONVERT_DONE;
    const bool complained = complained_;
    const FLAC__StreamDecoderErrorStatus complaint = complaint_;
    placed_ = false;
    if (FLAC__stream_decoder_seek_absolute(decoder_, job_.from)) {
        return landed_past_ ? Restart() : Verdict();
    }
    if (failed_ != VELK_CONVERT_DONE || Stopped()) return Verdict();
    // A seek refused says nothing of the file: it is only slower.
    complained_ = complained;
    complaint_ = complaint;
    return Restart();
}

int FlacConversion::Restart() {
    if (taken_ != 0) {
        return Say(VELK_CONVERT_FAILED, "the decoder says: it lost its place in the stream");
    }
    if (!FLAC__stream_decoder_reset(decoder_) ||
        !FLAC__stream_decoder_process_until_end_of_metadata(decoder_)) {
        const int verdict = Verdict();
        if (verdict != VELK_CONVERT_DONE) return verdict;
        return Say(VELK_CONVERT_FAILED, "the decoder says: cannot go back to its start");
    }
    position_ = 0;
    placed_ = true;
    landed_past_ = false;
    return Verdict();
}

FLAC__StreamDecoderWriteStatus FlacConversion::Take(const FLAC__Frame& frame,
                                                    const FLAC__int32* const buffer[]) {
    constexpr auto kAbort = FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    constexpr auto kGoOn = FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    if (failed_ != VELK_CONVERT_DONE || complained_ || piece_done_) return kAbort;
    const FLAC__FrameHeader& header = frame.header;
    // LAME was set up for the stream header's format; a frame of another is not this stream.
    if (header.channels != info_.channels || header.bits_per_sample != info_.bits_per_sample ||
        header.sample_rate != info_.sample_rate) {
        failed_ = Say(VELK_CONVERT_FAILED,
                      "the decoder says: a frame of %u channel(s), %u bits, %u Hz in a stream "
                      "of %u, %u bits, %u Hz",
                      header.channels, header.bits_per_sample, header.sample_rate, info_.channels,
                      info_.bits_per_sample, info_.sample_rate);
        return kAbort;
    }
    if (!placed_) {
        if (header.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER ||
            header.number.sample_number > job_.from) {
            landed_past_ = true;
            return kGoOn;
        }
        position_ = header.number.sample_number;
        placed_ = true;
    }
    const std::uint64_t count = header.blocksize;
    const convert::PieceWindow window = convert::WindowOf(job_, position_, count);
    const std::uint64_t skip = window.skip;
    const std::uint64_t take = window.take;
    if (window.ends) piece_done_ = true;
    position_ += count;
    if (take <= skip) return kGoOn;
    const std::span<const FLAC__int32* const> planes(buffer, info_.channels);
    if (!writer_.Add(planes, skip, take - skip, shift_, job_.error)) {
        failed_ = VELK_CONVERT_FAILED;
        return kAbort;
    }
    taken_ += take - skip;
    if (job_.done != nullptr) __atomic_store_n(job_.done, taken_, __ATOMIC_RELAXED);
    return kGoOn;
}

int FlacConversion::DecodeAll() {
    while (!piece_done_) {
        if (const int verdict = Verdict(); verdict != VELK_CONVERT_DONE) return verdict;
        if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
        if (!FLAC__stream_decoder_process_single(decoder_)) {
            const int verdict = Verdict();
            if (verdict != VELK_CONVERT_DONE) return verdict;
            return Say(VELK_CONVERT_FAILED, "the decoder says: %s",
                       StateWords(FLAC__stream_decoder_get_state(decoder_)));
        }
        if (landed_past_) {
            if (const int r = Restart(); r != VELK_CONVERT_DONE) return r;
        }
    }
    return Verdict();
}

int FlacConversion::Run() {
    int status = Verdict();
    if (status == VELK_CONVERT_DONE) status = Open();
    if (status == VELK_CONVERT_DONE) status = Place();
    if (status == VELK_CONVERT_DONE) status = DecodeAll();
    if (status == VELK_CONVERT_DONE && !writer_.Finish(job_.error)) status = VELK_CONVERT_FAILED;
    return status;
}

}  // namespace
}  // namespace velk::flac

extern "C" __attribute__((visibility("default"))) int velk_convert_to_mp3(VelkConvertJob* job) {
    if (job == nullptr) return VELK_CONVERT_FAILED;
    job->error[0] = '\0';
    // Nothing here throws (no allocation but libFLAC's and LAME's own), so nothing crosses
    // the C boundary, and the module needs none of the C++ runtime.
    return velk::flac::FlacConversion(*job).Run();
}
