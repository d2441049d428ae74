// One conversion to MP3 in the calling thread: FFmpeg's libraries decode, libswresample
// turns the samples into what LAME takes, and libavcodec's libmp3lame encoder with
// libavformat's mp3 muxer writes the file, so it is framed as the ffmpeg program frames it.
// Each conversion runs on one thread with one decoder thread; velk runs several at once.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transcode/module/convert_api.h"
#include "transcode/module/piece_window.h"

namespace {

// Decode turns this into Verdict()'s answer, so Run never sees it as a status.
constexpr int kSoughtBack = -1;  // TakeFrame: the decoder starts again at the file's start

// What the libraries said at their error level during this thread's conversion. A decoder
// skips what it cannot read of a damaged stream and goes on, saying so only here.
struct Complaint {
    // Set even when the message was blank, so a complaint without words still fails the
    // conversion.
    bool said = false;
    std::string line;  // the last one
};
// The libraries' log callback is one for the whole process and carries no pointer of ours, so this
// is how OnLog finds the conversion running on its thread. It is null outside Run, and messages
// are then dropped.
thread_local Complaint* t_complaint = nullptr;

void OnLog(void* context, int level, const char* format, va_list args) {
    // FFmpeg's levels grow as they get less serious, so this drops warnings and chatter.
    if (level > AV_LOG_ERROR || t_complaint == nullptr) return;
    std::array<char, 1024> text{};
    int prefix = 1;
    av_log_format_line2(context, level, format, args, text.data(), static_cast<int>(text.size()),
                        &prefix);
    std::string line(text.data());
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    t_complaint->said = true;
    if (!line.empty()) t_complaint->line = line;
}

// The library calls in these deleters take the address of a pointer and null it; they get the
// address of the deleter's own parameter, which is enough.
struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
// avformat_free_context leaves a custom pb alone, so it is freed here first. The buffer is reached
// through pb because avio may have replaced the one it was given, and avio_context_free does not
// free it.
struct OutputFree {
    void operator()(AVFormatContext* c) const {
        if (c->pb != nullptr) {
            av_freep(&c->pb->buffer);
            avio_context_free(&c->pb);
        }
        avformat_free_context(c);
    }
};
struct DictFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const std::uint8_t*;
#else
using WriteBuffer = std::uint8_t*;
#endif

// The avio write callback: it loops over short writes and returns the full size or a negative
// AVERROR, never a partial count.
int WriteOut(void* opaque, WriteBuffer data, int size) {
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return AVERROR(n < 0 ? errno : ENOSPC);
        done += static_cast<int>(n);
    }
    return done;
}

// The muxer goes back to the start to fill in the length frame of a whole file.
std::int64_t SeekOut(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // With AVSEEK_SIZE avio asks how long the file is and expects the position to stay put, which
    // is why this uses fstat and not a seek to the end.
    if ((whence & AVSEEK_SIZE) != 0) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked out.
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// As the ffmpeg program negotiates it: the encoder's rate nearest the source's (the first
// listed on a tie: 96 kHz becomes 48 kHz), mono kept, anything else mixed to stereo, and
// the sample format of the encoder's that loses nothing of the source's.
int NearestRate(const AVCodec* encoder, int rate) {
    const int* rates = encoder->supported_samplerates;
    if (rates == nullptr) return rate;
    int best = rates[0];
    for (const int* r = rates; *r != 0; ++r) {
        // Nearest by difference, not by ratio: with 44100 and 48000 both listed, 88200 Hz becomes
        // 48000 (40200 away) rather than 44100 (44100 away).
        if (std::abs(*r - rate) < std::abs(best - rate)) best = *r;
    }
    return best;
}

AVSampleFormat EncoderFormat(const AVCodec* encoder, AVSampleFormat source) {
    // Planar float stands for whatever the switch does not name, such as float and double sources.
    // The switch sees the packed form, so planar and packed sources choose alike.
    AVSampleFormat want = AV_SAMPLE_FMT_FLTP;
    switch (av_get_packed_sample_fmt(source)) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_S16:
            want = AV_SAMPLE_FMT_S16P;
            break;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S64:
            want = AV_SAMPLE_FMT_S32P;
            break;
        default:
            break;
    }
    const AVSampleFormat* formats = encoder->sample_fmts;
    if (formats == nullptr) return want;
    for (const AVSampleFormat* f = formats; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == want) return want;
    }
    // The wanted format is not listed: any format the encoder takes will do, since the resampler
    // is set up from encoder_->sample_fmt.
    return formats[0];
}

// Holds everything one conversion needs and is used for a single Run. Packets go from input_ to
// decoder_; TakeFrame cuts each decoded frame to the piece and puts it through resampler_ into
// fifo_; Encode takes encoder-sized frames out again, and SendToEncoder writes the packets to
// output_. Methods return a VELK_CONVERT_ status, with the message already in job_.error when it
// is not DONE, so callers only pass it on.
class Converter {
  public:
    explicit Converter(VelkConvertJob& job) : job_(job) {}
    int Run();

  private:
    bool Stopped() const {
        return job_.stop != nullptr && __atomic_load_n(job_.stop, __ATOMIC_RELAXED) != 0;
    }
    // libavformat polls this during blocking input calls; nonzero makes them give up with an
    // error, which Failed then reports as a stop because it tests Stopped first.
    static int Interrupted(void* self) { return static_cast<Converter*>(self)->Stopped() ? 1 : 0; }
    int Say(const std::string& why, int status = VELK_CONVERT_FAILED) {
        std::snprintf(job_.error, sizeof job_.error, "%s", why.c_str());
        return status;
    }
    // A failed call of the libraries: their own words when they said any.
    int Failed(int code, const char* doing);
    // Once the libraries complained, or the stop came, nothing more is worth doing.
    int Verdict();

    int OpenInput();
    int OpenDecoder();
    int OpenEncoder();
    int OpenOutput();
    int SeekToPiece();
    int ConfigureResampler(const AVFrame& frame);
    int Decode(const AVPacket* packet);
    int TakeFrame(const AVFrame& frame);
    int Encode(bool last);
    int SendToEncoder(AVFrame* frame);

    VelkConvertJob& job_;
    Complaint complaint_;
    std::unique_ptr<AVFormatContext, InputClose> input_;
    std::unique_ptr<AVCodecContext, CodecFree> decoder_;
    std::unique_ptr<AVCodecContext, CodecFree> encoder_;
    std::unique_ptr<AVFormatContext, OutputFree> output_;
    std::unique_ptr<SwrContext, SwrFree> resampler_;
    std::unique_ptr<AVAudioFifo, FifoFree> fifo_;
    std::unique_ptr<AVFrame, FrameFree> decoded_{av_frame_alloc()};
    std::unique_ptr<AVFrame, FrameFree> to_encode_{av_frame_alloc()};
    std::unique_ptr<AVPacket, PacketFree> packet_{av_packet_alloc()};
    // The avio callbacks hold the address of this member, so the object must not move while
    // output_ exists.
    int out_fd_ = -1;
    int stream_ = -1;
    AVStream* out_stream_ = nullptr;
    // The input the resampler was set up for; a stream may change it midway.
    int in_rate_ = 0;
    int in_format_ = -1;
    AVChannelLayout in_layout_{};
    // Counted in samples at the encoder's rate, which is what its time base of 1/rate asks for.
    std::int64_t next_pts_ = 0;
    std::uint64_t position_ = 0;  // source samples decoded so far
    bool placed_ = true;          // position_ is known (a piece found where a seek landed)
    bool piece_done_ = false;
    std::uint64_t taken_ = 0;  // source samples given to the resampler
    // One pointer per plane, all into a single allocation that belongs to the first, so freeing
    // converted_[0] frees them all. The capacity below is in samples per channel.
    std::vector<std::uint8_t*> converted_;
    int converted_capacity_ = 0;
};

// The order matters: a stop makes library calls fail too and must not be told as a bad file, and a
// logged line says more than the text for the code.
int Converter::Failed(int code, const char* doing) {
    if (Stopped()) return Say("the conversion was stopped", VELK_CONVERT_STOPPED);
    if (complaint_.said && !complaint_.line.empty()) {
        return Say("the decoder says: " + complaint_.line);
    }
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return Say(std::string("the decoder says: ") + doing + ": " + text.data());
}

// Called even after calls that succeeded, because a decoder may skip damaged data, log it and
// report no failure. Any message at error level therefore ends the conversion.
int Converter::Verdict() {
    if (Stopped()) return Say("the conversion was stopped", VELK_CONVERT_STOPPED);
    if (complaint_.said) {
        return Say("the decoder says: " +
                   (complaint_.line.empty() ? std::string("(no words)") : complaint_.line));
    }
    return VELK_CONVERT_DONE;
}

int Converter::OpenInput() {
    AVFormatContext* input = avformat_alloc_context();
    if (input == nullptr) return Say("out of memory");
    // Set before the open, so that a stop can interrupt the open itself.
    input->interrupt_callback = {&Converter::Interrupted, this};
    // On failure the library frees the context itself.
    int r = avformat_open_input(&input, job_.source, nullptr, nullptr);
    if (r < 0) return Failed(r, "cannot open it");
    input_.reset(input);
    // avformat_find_stream_info takes an array with one dictionary per stream. It opens decoders
    // of its own to probe, hence the single thread asked for here as well; what it leaves in the
    // dictionaries is freed below, before the result is tested.
    std::vector<AVDictionary*> options(input_->nb_streams, nullptr);
    for (AVDictionary*& o : options) av_dict_set(&o, "threads", "1", 0);
    r = avformat_find_stream_info(input_.get(), options.data());
    for (AVDictionary*& o : options) av_dict_free(&o);
    if (r < 0) return Failed(r, "cannot read its streams");
    // The first audio stream wins; later ones are ignored.
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            stream_ = static_cast<int>(i);
            break;
        }
    }
    if (stream_ < 0) return Say("the decoder says: it holds no audio stream");
    return Verdict();
}

int Converter::OpenDecoder() {
    const AVCodecParameters* par = input_->streams[stream_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) {
        return Say(std::string("the decoder says: no decoder for ") +
                   avcodec_get_name(par->codec_id));
    }
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) return Say("out of memory");
    int r = avcodec_parameters_to_context(decoder_.get(), par);
    if (r < 0) return Failed(r, "cannot set up its decoder");
    // Tells the decoder the unit of the packets' timestamps, which TakeFrame later relies on to
    // place a frame after a seek.
    decoder_->pkt_timebase = input_->streams[stream_]->time_base;
    // A decoder's worker thread would also find t_complaint null, and its complaints would be
    // lost.
    decoder_->thread_count = 1;
    r = avcodec_open2(decoder_.get(), codec, nullptr);
    if (r < 0) return Failed(r, "cannot open its decoder");
    // The rate becomes the denominator of a time base in SeekToPiece and TakeFrame, so zero must
    // not get past here.
    if (decoder_->sample_rate <= 0 || decoder_->ch_layout.nb_channels <= 0) {
        return Say("the decoder says: its audio has no sample rate or no channels");
    }
    return Verdict();
}

int Converter::OpenEncoder() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
    if (codec == nullptr) return Say("this FFmpeg has no libmp3lame encoder");
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) return Say("out of memory");
    AVCodecContext& e = *encoder_;
    e.sample_rate = NearestRate(codec, decoder_->sample_rate);
    // A 5.1 source, with 6 channels, gets 2 here; the resampler does the mixing.
    av_channel_layout_default(&e.ch_layout, decoder_->ch_layout.nb_channels == 1 ? 1 : 2);
    e.sample_fmt = EncoderFormat(codec, decoder_->sample_fmt);
    e.time_base = {1, e.sample_rate};
    if (job_.vbr != 0) {
        e.flags |= AV_CODEC_FLAG_QSCALE;
        // The encoder expects the V level in lambda units: V2 is passed as 2 * 118 = 236, and
        // libmp3lame's wrapper divides it back.
        e.global_quality = FF_QP2LAMBDA * job_.value;
    } else {
        // From kbit/s to bit/s: 192 becomes 192000.
        e.bit_rate = static_cast<std::int64_t>(job_.value) * 1000;
    }
    AVDictionary* options = nullptr;
    // A piece's frames must each hold their own data to be spliced.
    if (job_.piece != 0) av_dict_set(&options, "reservoir", "0", 0);
    const int r = avcodec_open2(encoder_.get(), codec, &options);
    av_dict_free(&options);
    if (r < 0) return Failed(r, "cannot open the encoder");
    // Comes after avcodec_open2, which is what sets frame_size. Four frames are only a starting
    // size: av_audio_fifo_write grows the queue when it must.
    fifo_.reset(av_audio_fifo_alloc(e.sample_fmt, e.ch_layout.nb_channels, e.frame_size * 4));
    if (!fifo_) return Say("out of memory");
    return Verdict();
}

int Converter::OpenOutput() {
    AVFormatContext* output = nullptr;
    int r = avformat_alloc_output_context2(&output, nullptr, "mp3", nullptr);
    if (r < 0) return Failed(r, "cannot make the MP3");
    output_.reset(output);
    constexpr int kBuffer = 64 * 1024;
    // avio may free or reallocate this buffer, so it has to come from av_malloc.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBuffer));
    if (buffer == nullptr) return Say("out of memory");
    out_fd_ = job_.out_fd;
    output_->pb = avio_alloc_context(buffer, kBuffer, 1, &out_fd_, nullptr, &WriteOut, &SeekOut);
    if (output_->pb == nullptr) {
        // The buffer passes to the context only when that was made; until then nothing else would
        // free it.
        av_free(buffer);
        return Say("out of memory");
    }
    // Tells libavformat that pb is ours, to be closed by OutputFree.
    output_->flags |= AVFMT_FLAG_CUSTOM_IO;
    out_stream_ = avformat_new_stream(output_.get(), nullptr);
    if (out_stream_ == nullptr) return Say("out of memory");
    r = avcodec_parameters_from_context(out_stream_->codecpar, encoder_.get());
    if (r < 0) return Failed(r, "cannot make the MP3");
    // A wish only: avformat_write_header may settle on another, which is why SendToEncoder
    // rescales each packet's times.
    out_stream_->time_base = encoder_->time_base;
    // The length frame's encoder field, as the ffmpeg program names it.
    av_dict_set(&out_stream_->metadata, "encoder", LIBAVCODEC_IDENT " libmp3lame", 0);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "id3v2_version", "0", 0);  // tags are copied afterwards
    av_dict_set(&options, "write_id3v1", "0", 0);
    if (job_.piece != 0) av_dict_set(&options, "write_xing", "0", 0);
    r = avformat_write_header(output_.get(), &options);
    av_dict_free(&options);
    if (r < 0) return Failed(r, "cannot write the MP3");
    return Verdict();
}

// Straight to near the piece's first sample where the demuxer can seek. Where the first
// frame decoded then is not at or before that sample, or its place is unknown, the piece is
// decoded from the file's start (TakeFrame).
int Converter::SeekToPiece() {
    // A piece from sample 0 needs no seek, as the demuxer already stands there, and placed_ stays
    // true with position_ 0.
    if (job_.piece == 0 || job_.from == 0) return VELK_CONVERT_DONE;
    const AVStream* stream = input_->streams[stream_];
    // The seek wants the stream's own time units: sample 441000 at 44100 Hz is 10000 in a time
    // base of 1/1000.
    const std::int64_t at = av_rescale_q(static_cast<std::int64_t>(job_.from),
                                         {1, decoder_->sample_rate}, stream->time_base);
    const Complaint before = complaint_;
    if (av_seek_frame(input_.get(), stream_, at, AVSEEK_FLAG_BACKWARD) >= 0) {
        // Drops what the decoder kept from before the jump, so that old data does not run into the
        // new place.
        avcodec_flush_buffers(decoder_.get());
    } else {
        complaint_ = before;  // a seek refused says nothing of the file: it is only slower
    }
    // Cleared whether or not the seek worked: either way the first frame's timestamp decides where
    // decoding stands.
    placed_ = false;
    return Verdict();
}

int Converter::ConfigureResampler(const AVFrame& frame) {
    AVChannelLayout source{};
    // A layout with only a channel count gives the resampler nothing to mix by, so the usual
    // layout for that count stands in.
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&source, frame.ch_layout.nb_channels);
    } else {
        av_channel_layout_copy(&source, &frame.ch_layout);
    }
    SwrContext* swr = nullptr;
    int r = swr_alloc_set_opts2(
        &swr, &encoder_->ch_layout, encoder_->sample_fmt, encoder_->sample_rate, &source,
        static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&source);
    if (r < 0) return Failed(r, "cannot convert its samples");
    // Owned before swr_init, so a failed init leaks nothing.
    resampler_.reset(swr);
    r = swr_init(swr);
    if (r < 0) return Failed(r, "cannot convert its samples");
    in_rate_ = frame.sample_rate;
    in_format_ = frame.format;
    av_channel_layout_uninit(&in_layout_);
    // The frame's own layout is kept, not the one put in its place above; otherwise TakeFrame
    // would see a change at every frame of an unspecified layout and set the resampler up again
    // each time.
    av_channel_layout_copy(&in_layout_, &frame.ch_layout);
    return VELK_CONVERT_DONE;
}

// The frame's samples that belong to the piece (all of them for a whole file) go through
// the resampler into the encoder's queue.
int Converter::TakeFrame(const AVFrame& frame) {
    if (!placed_) {
        const std::int64_t pts = frame.best_effort_timestamp;
        const AVStream* stream = input_->streams[stream_];
        const std::int64_t sample =
            pts == AV_NOPTS_VALUE
                ? -1
                : av_rescale_q(pts, stream->time_base, {1, decoder_->sample_rate});
        // With job_.from at 100000, a frame starting at 98304 will do, as its first 1696 samples
        // can be skipped; one starting at 100352 has already lost samples of the piece.
        if (sample < 0 || static_cast<std::uint64_t>(sample) > job_.from) {
            // Landed past the piece, or nowhere known: from the start, as is sure.
            if (av_seek_frame(input_.get(), stream_, 0, AVSEEK_FLAG_BACKWARD) < 0) {
                return Failed(AVERROR(EIO), "cannot go back to its start");
            }
            avcodec_flush_buffers(decoder_.get());
            position_ = 0;
            // From here on position_ is counted up from 0 and timestamps are no longer consulted,
            // so this fallback happens at most once.
            placed_ = true;
            return kSoughtBack;
        }
        position_ = static_cast<std::uint64_t>(sample);
        placed_ = true;
    }
    const auto count = static_cast<std::uint64_t>(frame.nb_samples);
    const velk::convert::PieceWindow window = velk::convert::WindowOf(job_, position_, count);
    const std::uint64_t skip = window.skip;
    const std::uint64_t take = window.take;
    // Set before the early return below, so that a frame giving no samples can still end the
    // piece.
    if (window.ends) piece_done_ = true;
    // Counts the whole frame, not just the part taken, or the next frame's window would be off.
    position_ += count;
    if (take <= skip) return VELK_CONVERT_DONE;
    if (!resampler_ || frame.sample_rate != in_rate_ || frame.format != in_format_ ||
        av_channel_layout_compare(&frame.ch_layout, &in_layout_) != 0) {
        if (const int r = ConfigureResampler(frame); r != VELK_CONVERT_DONE) return r;
    }
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int channels = frame.ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // Bytes from one sample to the next within a plane: 2 for planar 16-bit, 4 for packed 16-bit
    // stereo, where skipping 100 samples moves 400 bytes on.
    const auto step = static_cast<std::size_t>(av_get_bytes_per_sample(format)) *
                      static_cast<std::size_t>(planar ? 1 : channels);
    std::vector<const std::uint8_t*> in(static_cast<std::size_t>(planar ? channels : 1));
    for (std::size_t i = 0; i < in.size(); ++i) {
        // extended_data reaches every plane, while data stops at eight.
        in[i] = frame.extended_data[i] + skip * step;
    }
    const int samples = static_cast<int>(take - skip);
    // An upper bound that includes samples the resampler still holds, so the output can outnumber
    // this frame's share.
    const int room = swr_get_out_samples(resampler_.get(), samples);
    // The buffer only grows, and is kept from frame to frame; Run frees it at the end.
    if (room > converted_capacity_) {
        if (!converted_.empty()) av_freep(&converted_[0]);
        converted_.assign(static_cast<std::size_t>(encoder_->ch_layout.nb_channels), nullptr);
        if (av_samples_alloc(converted_.data(), nullptr, encoder_->ch_layout.nb_channels, room,
                             encoder_->sample_fmt, 0) < 0) {
            converted_.clear();
            converted_capacity_ = 0;
            return Say("out of memory");
        }
        converted_capacity_ = room;
    }
    const int out = swr_convert(resampler_.get(), converted_.data(), room, in.data(), samples);
    if (out < 0) return Failed(out, "cannot convert its samples");
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted_.data()), out) < out) {
        return Say("out of memory");
    }
    // Counted at the source's rate, before resampling, so progress compares with the source's
    // length.
    taken_ += static_cast<std::uint64_t>(samples);
    if (job_.done != nullptr) __atomic_store_n(job_.done, taken_, __ATOMIC_RELAXED);
    return Encode(false);
}

// A null packet tells the decoder that the input has ended, and the loop then collects the frames
// it held back.
int Converter::Decode(const AVPacket* packet) {
    int r = avcodec_send_packet(decoder_.get(), packet);
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF) return Failed(r, "cannot decode it");
    for (;;) {
        r = avcodec_receive_frame(decoder_.get(), decoded_.get());
        // EAGAIN means it wants another packet, EOF that it is drained; neither is an error.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return Verdict();
        if (r < 0) return Failed(r, "cannot decode it");
        const int taken = TakeFrame(*decoded_);
        av_frame_unref(decoded_.get());
        if (taken == kSoughtBack) return Verdict();  // this packet's other frames are not wanted
        if (taken != VELK_CONVERT_DONE) return taken;
        if (piece_done_) return Verdict();
    }
}

int Converter::SendToEncoder(AVFrame* frame) {
    int r = avcodec_send_frame(encoder_.get(), frame);
    if (r < 0) return Failed(r, "cannot encode it");
    for (;;) {
        // packet_ may still be the input packet Run is decoding. The decoder took what it needs in
        // avcodec_send_packet, and this call clears the packet before filling it, so sharing it
        // works; the input packet must not be read after this.
        r = avcodec_receive_packet(encoder_.get(), packet_.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return VELK_CONVERT_DONE;
        if (r < 0) return Failed(r, "cannot encode it");
        packet_->stream_index = 0;
        av_packet_rescale_ts(packet_.get(), encoder_->time_base, out_stream_->time_base);
        // Takes over the packet's data and leaves packet_ blank for the next round.
        r = av_interleaved_write_frame(output_.get(), packet_.get());
        if (r < 0) return Failed(r, "cannot write the MP3");
    }
}

// Whole encoder frames from the queue; with `last`, what is left too, and the encoder's
// own tail.
int Converter::Encode(bool last) {
    const int size = encoder_->frame_size;
    // With frames of 1152 and 5000 samples queued, four go out and 392 wait; with last set, those
    // 392 go as a short fifth frame.
    while (av_audio_fifo_size(fifo_.get()) >= size ||
           (last && av_audio_fifo_size(fifo_.get()) > 0)) {
        const int n = std::min(size, av_audio_fifo_size(fifo_.get()));
        AVFrame* frame = to_encode_.get();
        // A fresh buffer for each frame, as the encoder may still hold a reference to the last
        // one's.
        av_frame_unref(frame);
        frame->nb_samples = n;
        frame->format = encoder_->sample_fmt;
        frame->sample_rate = encoder_->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout);
        if (av_frame_get_buffer(frame, 0) < 0) return Say("out of memory");
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), n) < n) {
            return Say("cannot convert its samples");
        }
        frame->pts = next_pts_;
        next_pts_ += n;
        if (const int r = SendToEncoder(frame); r != VELK_CONVERT_DONE) return r;
    }
    // A null frame makes the encoder give up its delayed packets; it accepts no more frames
    // afterwards.
    return last ? SendToEncoder(nullptr) : VELK_CONVERT_DONE;
}

int Converter::Run() {
    // Set before the first library call, and cleared on the single way out, because complaint_
    // goes away with this object while the thread may go on to other work.
    t_complaint = &complaint_;
    int status = OpenInput();
    if (status == VELK_CONVERT_DONE) status = OpenDecoder();
    if (status == VELK_CONVERT_DONE) status = OpenEncoder();
    if (status == VELK_CONVERT_DONE) status = OpenOutput();
    if (status == VELK_CONVERT_DONE) status = SeekToPiece();
    while (status == VELK_CONVERT_DONE && !piece_done_) {
        if (Stopped()) {
            status = Verdict();
            break;
        }
        const int r = av_read_frame(input_.get(), packet_.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            status = Failed(r, "cannot read it");
            break;
        }
        // Packets of other streams, such as a cover picture, are dropped.
        if (packet_->stream_index == stream_) status = Decode(packet_.get());
        av_packet_unref(packet_.get());
    }
    // A piece that reached its end needs nothing more from the decoder.
    if (status == VELK_CONVERT_DONE && !piece_done_) status = Decode(nullptr);
    // Null when no samples were ever taken.
    if (status == VELK_CONVERT_DONE && resampler_) {
        // What the resampler holds back at a change of rate.
        const int room = converted_capacity_;
        for (int out = room; status == VELK_CONVERT_DONE && out > 0 && room > 0;) {
            // A null input asks for the samples still buffered; the loop ends once it returns 0.
            out = swr_convert(resampler_.get(), converted_.data(), room, nullptr, 0);
            if (out < 0) status = Failed(out, "cannot convert its samples");
            if (out > 0 &&
                av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted_.data()), out) <
                    out) {
                status = Say("out of memory");
            }
        }
    }
    if (status == VELK_CONVERT_DONE) status = Encode(true);
    if (status == VELK_CONVERT_DONE) {
        // Has to follow the last packet: this is where the muxer seeks back to complete a whole
        // file's length frame.
        const int r = av_write_trailer(output_.get());
        if (r < 0) status = Failed(r, "cannot write the MP3");
    }
    if (status == VELK_CONVERT_DONE) status = Verdict();
    // avio buffers its output, so a failed write may show only in this field, and it is complete
    // only after the trailer.
    if (status == VELK_CONVERT_DONE && output_->pb->error < 0) {
        status = Failed(output_->pb->error, "cannot write the MP3");
    }
    if (!converted_.empty()) av_freep(&converted_[0]);
    av_channel_layout_uninit(&in_layout_);
    t_complaint = nullptr;
    return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int velk_convert_to_mp3(VelkConvertJob* job) {
    static std::once_flag quiet;
    // The libraries' words go to the conversion that caused them, never to the terminal.
    std::call_once(quiet, [] { av_log_set_callback(&OnLog); });
    // Say is what fills the message in, so it stays empty on success. The job has to be non-null
    // and outlive the call.
    job->error[0] = '\0';
    return Converter(*job).Run();
}
