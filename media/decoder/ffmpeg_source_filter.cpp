#include "media/decoder/ffmpeg_source_filter.h"

#include "media/decoder/file_input.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

// FFmpeg's own messages would go to standard error for every odd file: the player reports by
// results instead.
struct FFmpegSetup
{
    FFmpegSetup() { av_log_set_level(AV_LOG_QUIET); }
};
const FFmpegSetup ffmpegSetup;

// Receive errors in a row without a new packet after which a decoder is given up on.
constexpr int MaxErrorsInRow = 64;

// The readers of the kinds of song file the library takes (MP3, FLAC, Ogg, APE, WavPack,
// Musepack, WAV, TTA, AAC and M4A), by FFmpeg's names: a file is read as a song only when its
// contents pick one of them, whatever its name. MP3's reader also takes MPEG layers 1 and 2;
// Musepack has a reader for each of its two stream versions; WAV's takes RF64, and "w64" is
// the 64-bit WAV some recorders write past 4 GB; AAC comes as ADTS ("aac") or LATM ("loas");
// M4A is read by the MP4 family's reader. Shorten ("shn") is kept beside them: it is recorded
// sound, losslessly packed, which FFmpeg takes by its contents under a WAV name as under its
// own, and its read keeps to a song's bounds like any other.
constexpr const char* SongFormats[] = {"mp3", "flac", "ogg", "ape", "wv", "mpc", "mpc8", "wav", "w64", "tta",
                                       "aac", "loas", "mov,mp4,m4a,3gp,3g2,mj2", "shn"};

bool isSongFormat(const char* name)
{
    return std::any_of(std::begin(SongFormats), std::end(SongFormats),
                       [name](const char* song) { return std::strcmp(name, song) == 0; });
}

// Among the readers refused, those that name other files or addresses (playlists of segments,
// lists of files, session descriptions of network streams, a subtitle index, image sequences,
// scripts) and those that make sound rather than read it (a schedule of binaural tones, a
// filter graph's sources, game-music and tracker players, which play a loop of notes for
// hours), told apart only for the line that says why.
constexpr const char* RefusedFormats =
    "hls,dash,imf,concat,sdp,rtp,rtsp,sap,vobsub,image2,avisynth,vapoursynth";
constexpr const char* SynthesisingFormats = "sbg,lavfi,libgme,libopenmpt,libmodplug";

std::mutex boundsLock;
FFMPEGSourceFilter::ReadBounds bounds = FFMPEGSourceFilter::SongReadBounds;

// a * b, or `cap` when that is more.
std::int64_t productUpTo(std::int64_t a, std::int64_t b, std::int64_t cap)
{
    if (a <= 0 || b <= 0)
        return 0;
    return a > cap / b ? cap : std::min(a * b, cap);
}

// Every open FFmpeg would make beside the song file itself (a segment, a list entry, a data
// file) is refused.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// FFmpeg's interrupt callback over a stop request.
int stopRequested(void* opaque)
{
    const auto* stop = static_cast<const std::function<bool()>*>(opaque);
    return stop != nullptr && *stop && (*stop)() ? 1 : 0;
}

} // namespace

FFMPEGSourceFilter::ReadBounds FFMPEGSourceFilter::readBounds()
{
    std::lock_guard guard(boundsLock);
    return bounds;
}

void FFMPEGSourceFilter::setReadBounds(const ReadBounds& set)
{
    std::lock_guard guard(boundsLock);
    bounds = set;
}

FFMPEGSourceFilter::FFMPEGSourceFilter() : seekTarget_(AV_NOPTS_VALUE)
{
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
}

FFMPEGSourceFilter::~FFMPEGSourceFilter()
{
    FFMPEGSourceFilter::close();
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

bool FFMPEGSourceFilter::open(const std::string& url)
{
    std::lock_guard guard(lock_);
    close();
    refusedKind_ = false;
    if (packet_ == nullptr || frame_ == nullptr)
        return false;
    int error = 0;
    input_ = FileInput::open(url, FileInput::ReadOnly, error);
    if (!input_ || input_->context() == nullptr) {
        close();
        return false;
    }
    format_ = avformat_alloc_context();
    if (format_ == nullptr) {
        close();
        return false;
    }
    format_->pb = input_->context();
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Only the song file itself is read, through our own input: a reader that would open
    // anything more finds every open refused, and the readers whose job is to name other
    // files or addresses are not used at all. The empty protocol list also holds for the
    // inputs FFmpeg would make beside this one without the callback.
    format_->io_open = refuseNestedOpen;
    if (stop_ != nullptr)
        format_->interrupt_callback = AVIOInterruptCB{stopRequested, const_cast<std::function<bool()>*>(stop_)};
    const std::string path = FileInput::pathOf(url);
    // The name lets FFmpeg weigh the extension when it probes the contents.
    const AVInputFormat* reader = nullptr;
    if (av_probe_input_buffer2(format_->pb, &reader, path.c_str(), nullptr, 0, 0) < 0 || reader == nullptr) {
        close();
        return false;
    }
    if (!isSongFormat(reader->name)) {
        const char* why = av_match_list(reader->name, RefusedFormats, ',') > 0 ? "names other files or addresses"
                          : av_match_list(reader->name, SynthesisingFormats, ',') > 0
                              ? "makes sound rather than reads it"
                              : "is not a kind of song file the library takes";
        std::printf("ERROR: not read as a song: its contents are of the kind \"%s\", which %s: %s\n", reader->name,
                    why, path.c_str());
        std::fflush(stdout);
        close();
        refusedKind_ = true;
        return false;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "", 0);
    const int opened = avformat_open_input(&format_, path.c_str(), reader, &options);
    av_dict_free(&options);
    if (opened < 0) {
        format_ = nullptr; // freed by FFmpeg on failure
        close();
        return false;
    }
    dataOffset_ = avio_tell(format_->pb);
    if (avformat_find_stream_info(format_, nullptr) < 0) {
        close();
        return false;
    }
    av_read_play(format_);

    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            streamIndex_ = static_cast<int>(i);
            break;
        }
    }
    if (streamIndex_ < 0) {
        close();
        return false;
    }
    AVStream* stream = format_->streams[streamIndex_];
    decoder_ = newDecoder();
    if (decoder_ == nullptr) {
        close();
        return false;
    }
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        if (static_cast<int>(i) != streamIndex_)
            format_->streams[i]->discard = AVDISCARD_ALL;
    }

    resetReadState();
    readBytes_ = 0;
    readKnown_ = true;
    packetsRead_ = 0;
    packetsFailed_ = 0;
    if (stream->duration != AV_NOPTS_VALUE)
        duration_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    else if (format_->duration != AV_NOPTS_VALUE)
        duration_ = av_rescale(format_->duration, 1000, AV_TIME_BASE);
    else
        duration_ = -1;

    rate_ = decoder_->sample_rate;
    // More than two channels are mixed down to stereo by their layout.
    channels_ = std::min(decoder_->ch_layout.nb_channels, 2);
    path_ = path;
    clearPins();
    addOutputPin(MediaFormat::audio(rate_, channels_));
    return true;
}

AVCodecContext* FFMPEGSourceFilter::newDecoder()
{
    AVStream* stream = format_->streams[streamIndex_];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* decoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (decoder == nullptr || avcodec_parameters_to_context(decoder, stream->codecpar) < 0) {
        avcodec_free_context(&decoder);
        return nullptr;
    }
    decoder->workaround_bugs = FF_BUG_AUTODETECT;
    decoder->err_recognition = AV_EF_CRCCHECK;
    decoder->pkt_timebase = stream->time_base;
    if (avcodec_open2(decoder, codec, nullptr) < 0) {
        avcodec_free_context(&decoder);
        return nullptr;
    }
    return decoder;
}

std::int64_t FFMPEGSourceFilter::songLength(const std::string& url, const std::function<bool()>& stop,
                                            bool* notASong)
{
    bool verdict = false;
    if (notASong == nullptr)
        notASong = &verdict;
    *notASong = false;
    const auto stopped = [&stop] { return stop && stop(); };
    if (stopped())
        return -1;
    int rate = 0;
    {
        FFMPEGSourceFilter source;
        source.stop_ = stop ? &stop : nullptr;
        if (!source.open(url)) {
            // A stop that interrupted the probe is no verdict on the contents.
            *notASong = source.refusedKind_ && !stopped();
            return -1;
        }
        if (source.duration_ >= 0)
            return source.duration_;
        rate = source.rate_;
        if (rate <= 0 || source.channels_ <= 0)
            return -1;
        source.boundReads();
        bool cut = false;
        const std::int64_t frames = source.framesByPackets(stop, cut);
        if (cut)
            return -1;
        if (source.overrun_) {
            *notASong = !stopped();
            return -1;
        }
        if (frames >= 0)
            return av_rescale(frames, 1000, rate);
    }
    // Nothing but decoding tells the length: the file is read again from its start, as packets
    // were taken from it.
    FFMPEGSourceFilter source;
    source.stop_ = stop ? &stop : nullptr;
    if (!source.open(url) || source.rate_ != rate)
        return -1;
    source.boundReads();
    const std::int64_t frameBytes = std::int64_t(source.channels_) * 2;
    std::vector<std::uint8_t> buffer(std::size_t(frameBytes) * 16384);
    std::int64_t bytes = 0;
    while (const std::size_t got = source.read(buffer.data(), buffer.size())) {
        bytes += std::int64_t(got);
        if (stopped())
            return -1;
    }
    // The read may also have ended because the stop interrupted FFmpeg, or at a bound.
    if (stopped())
        return -1;
    if (source.overrun()) {
        *notASong = true;
        return -1;
    }
    return av_rescale(bytes / frameBytes, 1000, rate);
}

std::int64_t FFMPEGSourceFilter::framesByPackets(const std::function<bool()>& stop, bool& stopped)
{
    std::lock_guard guard(lock_);
    stopped = false;
    // Only where a packet's duration counts the very samples its decoding gives: a lossless
    // codec (no encoder delay, no padding) in a time base of one sample. Elsewhere durations
    // are rounded, or the decoder drops samples the packets count.
    AVStream* stream = format_->streams[streamIndex_];
    const AVCodecParameters* codec = stream->codecpar;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->codec_id);
    if (descriptor == nullptr || (descriptor->props & AV_CODEC_PROP_LOSSLESS) == 0 || codec->initial_padding != 0 ||
        codec->trailing_padding != 0 || codec->sample_rate != rate_ ||
        av_cmp_q(stream->time_base, AVRational{1, rate_}) != 0)
        return -1;
    std::int64_t frames = 0;
    // The longest packet the decoder was seen to take: a packet longer than any before is
    // decoded too, as a stream header may promise blocks smaller than the file's, whose every
    // packet the decoder then refuses.
    std::int64_t checked = 0;
    int result;
    while ((result = av_read_frame(format_, packet_)) >= 0) {
        const bool sound = packet_->stream_index == streamIndex_;
        bool counted = !sound || (packet_->duration > 0 &&
                                  av_packet_get_side_data(packet_, AV_PKT_DATA_SKIP_SAMPLES, nullptr) == nullptr);
        if (sound && counted && packet_->duration > checked) {
            counted = decodesAsCounted(packet_);
            checked = packet_->duration;
        }
        const std::int64_t duration = sound ? packet_->duration : 0;
        frames += duration;
        av_packet_unref(packet_);
        if (!counted || !withinBounds(duration, true))
            return -1;
        if (stop && stop()) {
            stopped = true;
            return -1;
        }
    }
    // A read cut by the stop (FFmpeg's interrupt), at a bound or failing before the end counts
    // nothing.
    if (stop && stop())
        stopped = true;
    if (overrun())
        return -1;
    return result == AVERROR_EOF && !stopped ? frames : -1;
}

bool FFMPEGSourceFilter::decodesAsCounted(const AVPacket* packet)
{
    if (avcodec_send_packet(decoder_, packet) < 0)
        return false;
    std::int64_t frames = 0;
    int result;
    while ((result = avcodec_receive_frame(decoder_, frame_)) == 0) {
        frames += frame_->nb_samples;
        av_frame_unref(frame_);
    }
    return result == AVERROR(EAGAIN) && frames == packet->duration;
}

void FFMPEGSourceFilter::boundReads()
{
    std::lock_guard guard(lock_);
    if (format_ == nullptr || input_ == nullptr)
        return;
    bounds_ = readBounds();
    const ReadBounds& b = bounds_;
    fileBytes_ = std::max<std::int64_t>(avio_size(format_->pb), 0);
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::int64_t ms = b.soundMs;
    if (b.bytesPerSecond > 0)
        ms = std::min(ms, productUpTo(fileBytes_, 1000, most) / b.bytesPerSecond);
    soundLimit_ = av_rescale(ms, rate_, 1000);
    soundFrames_ = 0;
    packetsWithoutSound_ = 0;
    overrun_ = false;
    bounded_ = true;
    const std::int64_t reads = productUpTo(fileBytes_, b.readsPerFileByte, most - b.extraBytes) + b.extraBytes;
    input_->limitReads(reads);
}

bool FFMPEGSourceFilter::overrun()
{
    std::lock_guard guard(lock_);
    if (!overrun_ && bounded_ && input_ != nullptr && input_->overrun())
        giveUp("it is read further than " + std::to_string(bounds_.readsPerFileByte) + " times over its " +
               std::to_string(fileBytes_) + " bytes and " + std::to_string(bounds_.extraBytes) + " more");
    return overrun_;
}

bool FFMPEGSourceFilter::withinBounds(std::int64_t soundFrames, bool packetRead)
{
    if (!bounded_)
        return true;
    if (overrun())
        return false;
    if (soundFrames > 0)
        packetsWithoutSound_ = 0;
    else if (packetRead)
        ++packetsWithoutSound_;
    soundFrames_ += soundFrames;
    if (soundFrames_ > soundLimit_) {
        const std::int64_t ms = av_rescale(soundLimit_, 1000, rate_);
        if (ms < bounds_.soundMs)
            giveUp("it gives more than " + std::to_string(ms) + " ms of sound from " + std::to_string(fileBytes_) +
                   " bytes, more than a song file holds in them");
        else
            giveUp("it gives more than " + std::to_string(ms) + " ms of sound, more than a song lasts");
    } else if (packetsWithoutSound_ > bounds_.packetsWithoutSound) {
        giveUp("it gives " + std::to_string(packetsWithoutSound_) + " packets in a row without sound");
    }
    return !overrun_;
}

void FFMPEGSourceFilter::giveUp(const std::string& why)
{
    overrun_ = true;
    ended_ = true;
    available_ = 0;
    offset_ = 0;
    std::printf("ERROR: not read as a song: %s: %s\n", why.c_str(), path_.c_str());
    std::fflush(stdout);
}

void FFMPEGSourceFilter::resetReadState()
{
    offset_ = 0;
    available_ = 0;
    draining_ = false;
    ended_ = false;
    seekTarget_ = AV_NOPTS_VALUE;
    dropFrames_.store(0);
    if (packet_ != nullptr)
        av_packet_unref(packet_);
}

void FFMPEGSourceFilter::flush()
{
    std::lock_guard guard(lock_);
    resetReadState();
    if (decoder_ != nullptr)
        avcodec_flush_buffers(decoder_);
    if (converter_ != nullptr) {
        swr_free(&converter_);
        converterFormat_ = -1;
    }
}

void FFMPEGSourceFilter::close()
{
    std::lock_guard guard(lock_);
    resetReadState();
    avcodec_free_context(&decoder_);
    streamIndex_ = -1;
    swr_free(&converter_);
    converterFormat_ = -1;
    avformat_close_input(&format_);
    input_.reset();
    output_.clear();
    output_.shrink_to_fit();
    rate_ = 0;
    channels_ = 0;
    duration_ = -1;
    bounded_ = false;
    overrun_ = false;
    clearPins();
}

double FFMPEGSourceFilter::errorRatio()
{
    std::lock_guard guard(lock_);
    return static_cast<float>(double(packetsFailed_) / double(packetsRead_));
}

std::size_t FFMPEGSourceFilter::read(void* buffer, std::size_t bytes)
{
    std::lock_guard guard(lock_);
    // A reader that comes before the place sought was reached (no thread caught up for it)
    // waits for it.
    dropToPlace(std::chrono::steady_clock::duration::zero());
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t copied = 0;
    while (copied < bytes) {
        if (offset_ >= available_) {
            if (!decodeMore())
                break;
            continue;
        }
        std::size_t n = std::min(available_ - offset_, bytes - copied);
        std::memcpy(out + copied, output_.data() + offset_, n);
        offset_ += n;
        copied += n;
    }
    readBytes_ += std::int64_t(copied);
    return copied;
}

bool FFMPEGSourceFilter::decodeMore()
{
    if (decoder_ == nullptr || ended_)
        return false;
    offset_ = 0;
    available_ = 0;
    int errorsInRow = 0;
    for (;;) {
        int result = avcodec_receive_frame(decoder_, frame_);
        if (result == 0) {
            offset_ = 0;
            if (bounded_ &&
                !withinBounds(frame_->sample_rate > 0 ? av_rescale(frame_->nb_samples, rate_, frame_->sample_rate) : 0,
                              false)) {
                av_frame_unref(frame_);
                return false;
            }
            // A frame wholly before the place sought by decoding is dropped unconverted (at the
            // rate the output has, nothing of it stays in the converter).
            if (const std::int64_t drop = dropFrames_.load();
                drop >= frame_->nb_samples && frame_->sample_rate == rate_ && seekTarget_ == AV_NOPTS_VALUE) {
                dropFrames_.store(drop - frame_->nb_samples);
                readBytes_ += std::int64_t(frame_->nb_samples) * channels_ * 2;
                av_frame_unref(frame_);
                return true;
            }
            const std::size_t skip = samplesBeforeSeekTarget(frame_);
            const int frameRate = frame_->sample_rate;
            bool converted = skip < std::size_t(frame_->nb_samples) && convert(frame_);
            av_frame_unref(frame_);
            if (converted && skip > 0) {
                // The rate may change in the conversion: skip the same share of the output.
                offset_ = std::min(available_, std::size_t(double(skip) * rate_ / frameRate) *
                                                   std::size_t(channels_) * 2);
            }
            if (converted && available_ > offset_)
                return true;
            continue;
        }
        if (result == AVERROR_EOF) {
            // What the converter still holds (only when it changes the rate) ends the song.
            offset_ = 0;
            convert(nullptr);
            ended_ = true;
            return available_ > 0;
        }
        if (result != AVERROR(EAGAIN)) {
            ++packetsFailed_;
            if (draining_ || ++errorsInRow > MaxErrorsInRow) {
                ended_ = true;
                return false;
            }
            continue;
        }
        if (draining_) {
            ended_ = true;
            return false;
        }
        result = av_read_frame(format_, packet_);
        if (result < 0) {
            if (bounded_ && overrun())
                return false;
            // The end of the file, or of what can be read of it: drain the decoder.
            avcodec_send_packet(decoder_, nullptr);
            draining_ = true;
            continue;
        }
        if (bounded_ && !withinBounds(0, true)) {
            av_packet_unref(packet_);
            return false;
        }
        if (packet_->stream_index != streamIndex_) {
            av_packet_unref(packet_);
            continue;
        }
        ++packetsRead_;
        errorsInRow = 0;
        result = avcodec_send_packet(decoder_, packet_);
        av_packet_unref(packet_);
        if (result < 0 && result != AVERROR(EAGAIN))
            ++packetsFailed_;
    }
}

std::size_t FFMPEGSourceFilter::samplesBeforeSeekTarget(const AVFrame* frame)
{
    if (seekTarget_ == AV_NOPTS_VALUE)
        return 0;
    const std::int64_t start = frame->best_effort_timestamp;
    if (start == AV_NOPTS_VALUE || frame->sample_rate <= 0) {
        seekTarget_ = AV_NOPTS_VALUE;
        return 0;
    }
    AVStream* stream = format_->streams[streamIndex_];
    std::int64_t early = av_rescale_q(seekTarget_ - start, stream->time_base, AVRational{1, frame->sample_rate});
    // Timestamps that put the target far away are not trusted.
    if (early <= 0 || early > std::int64_t(frame->sample_rate) * 10) {
        seekTarget_ = AV_NOPTS_VALUE;
        return 0;
    }
    if (early < frame->nb_samples)
        seekTarget_ = AV_NOPTS_VALUE;
    return std::size_t(early);
}

bool FFMPEGSourceFilter::convert(AVFrame* frame)
{
    const std::size_t frameBytes = std::size_t(channels_) * 2;
    if (frame == nullptr) {
        if (converter_ == nullptr || converterRate_ == rate_)
            return false;
        int room = swr_get_out_samples(converter_, 0);
        if (room <= 0)
            return false;
        output_.resize(std::size_t(room) * frameBytes);
        std::uint8_t* planes[] = {output_.data()};
        int got = swr_convert(converter_, planes, room, nullptr, 0);
        available_ = got > 0 ? std::size_t(got) * frameBytes : 0;
        return got > 0;
    }

    const int channels = frame->ch_layout.nb_channels;
    // A frame without channels or at a rate no device plays (or no converter handles) is dropped.
    if (channels <= 0 || !usableRate(frame->sample_rate) || frame->nb_samples <= 0 || channels_ <= 0)
        return false;

    if (frame->format == AV_SAMPLE_FMT_S16 && channels == channels_ && frame->sample_rate == rate_) {
        std::size_t bytes = std::size_t(frame->nb_samples) * frameBytes;
        output_.resize(bytes);
        std::memcpy(output_.data(), frame->data[0], bytes);
        available_ = bytes;
        return true;
    }

    AVChannelLayout inLayout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, channels);
    else if (av_channel_layout_copy(&inLayout, &frame->ch_layout) < 0)
        return false;
    const std::uint64_t mask = inLayout.order == AV_CHANNEL_ORDER_NATIVE ? inLayout.u.mask : 0;
    if (converter_ == nullptr || converterFormat_ != frame->format || converterRate_ != frame->sample_rate ||
        converterChannels_ != channels || converterLayout_ != mask) {
        swr_free(&converter_);
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, channels_);
        int made = swr_alloc_set_opts2(&converter_, &outLayout, AV_SAMPLE_FMT_S16, rate_, &inLayout,
                                       static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                       nullptr);
        av_channel_layout_uninit(&outLayout);
        if (made < 0 || converter_ == nullptr || swr_init(converter_) < 0) {
            swr_free(&converter_);
            av_channel_layout_uninit(&inLayout);
            return false;
        }
        converterFormat_ = frame->format;
        converterRate_ = frame->sample_rate;
        converterChannels_ = channels;
        converterLayout_ = mask;
    }
    av_channel_layout_uninit(&inLayout);

    int room = swr_get_out_samples(converter_, frame->nb_samples);
    if (room <= 0)
        return false;
    output_.resize(std::size_t(room) * frameBytes);
    std::uint8_t* planes[] = {output_.data()};
    int got = swr_convert(converter_, planes, room, const_cast<const std::uint8_t**>(frame->extended_data),
                          frame->nb_samples);
    if (got < 0) {
        available_ = 0;
        return false;
    }
    available_ = std::size_t(got) * frameBytes;
    return true;
}

bool FFMPEGSourceFilter::seek(std::int64_t ms)
{
    std::lock_guard guard(lock_);
    // Nothing is flushed before a move succeeds: a file that cannot be moved at all reads on
    // where it was.
    if (format_ == nullptr || streamIndex_ < 0 || ms < 0)
        return false;
    if (static_cast<std::uint64_t>(ms) >= static_cast<std::uint64_t>(duration_))
        return false;
    AVStream* stream = format_->streams[streamIndex_];
    std::int64_t target = av_rescale_q(ms, AVRational{1, 1000}, stream->time_base);
    if (stream->start_time != AV_NOPTS_VALUE)
        target += stream->start_time;
    // Backward: the frame holding the time, whose samples before it are then dropped.
    if (av_seek_frame(format_, streamIndex_, target, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD) == 0) {
        flush();
        readKnown_ = false;
        seekTarget_ = target;
        return true;
    }

    std::int64_t position = -1;
    if (format_->bit_rate > 0) {
        position = av_rescale(ms, format_->bit_rate, 8000);
    } else {
        std::int64_t size = avio_size(format_->pb);
        if (size > dataOffset_ && duration_ > 0)
            position = av_rescale(ms, size - dataOffset_, duration_);
    }
    if (position >= 0 &&
        av_seek_frame(format_, -1, dataOffset_ + position, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BYTE) == 0) {
        flush();
        readKnown_ = false;
        return true;
    }

    // Neither: what comes before the place is decoded and dropped, from where the song was read
    // to when the place lies ahead of it, else from the song's start, read again.
    const std::int64_t frameBytes = std::int64_t(channels_) * 2;
    const std::int64_t place = av_rescale(ms, rate_, 1000);
    if (readKnown_ && frameBytes > 0 && readBytes_ % frameBytes == 0 && place >= readBytes_ / frameBytes) {
        dropFrames_.store(place - readBytes_ / frameBytes);
        return true;
    }
    // Read again from the start by a new decoder: a flush leaves some decoders with what they
    // kept of the stream (Shorten's keeps its header and the bits it buffered, and would read the
    // file's header again as sound).
    AVCodecContext* fresh = newDecoder();
    if (fresh == nullptr)
        return false;
    if (!rewind()) {
        avcodec_free_context(&fresh);
        return false;
    }
    avcodec_free_context(&decoder_);
    decoder_ = fresh;
    flush();
    readBytes_ = 0;
    readKnown_ = true;
    dropFrames_.store(place);
    return true;
}

bool FFMPEGSourceFilter::movable()
{
    std::lock_guard guard(lock_);
    return format_ != nullptr && format_->pb != nullptr && (format_->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
}

bool FFMPEGSourceFilter::rewind()
{
    if (format_->pb == nullptr || (format_->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0)
        return false;
    if (avio_seek(format_->pb, dataOffset_, SEEK_SET) < 0)
        return false;
    // The packets read ahead as the file was opened (or before the move) are not read again.
    avformat_flush(format_);
    return true;
}

bool FFMPEGSourceFilter::catchUp()
{
    std::lock_guard guard(lock_);
    // A few milliseconds at a time: whoever waits for the filling thread (a halt, a seek) waits
    // no longer than that.
    return !dropToPlace(std::chrono::milliseconds(5));
}

bool FFMPEGSourceFilter::dropToPlace(std::chrono::steady_clock::duration budget)
{
    const auto until = budget > std::chrono::steady_clock::duration::zero()
                           ? std::chrono::steady_clock::now() + budget
                           : std::chrono::steady_clock::time_point::max();
    const std::size_t frameBytes = std::size_t(channels_) * 2;
    while (dropFrames_.load() > 0) {
        if (offset_ < available_ && frameBytes > 0) {
            const std::int64_t drop = dropFrames_.load();
            const std::size_t frames = std::min<std::size_t>((available_ - offset_) / frameBytes, std::size_t(drop));
            if (frames == 0) {
                // Less than a frame left (never at a frame's start): dropped whole.
                readBytes_ += std::int64_t(available_ - offset_);
                offset_ = available_;
                continue;
            }
            offset_ += frames * frameBytes;
            readBytes_ += std::int64_t(frames * frameBytes);
            dropFrames_.store(drop - std::int64_t(frames));
            continue;
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (!decodeMore()) {
            // The song ended before the place: it is read to its end.
            dropFrames_.store(0);
            break;
        }
    }
    return true;
}
