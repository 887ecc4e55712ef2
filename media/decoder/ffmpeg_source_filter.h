#pragma once

#include "media/graph/base_filter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
class FileInput;

// The source of a player or fingerprint graph: demuxes and decodes a song file FFmpeg reads,
// taking the first audio stream, and delivers it as interleaved signed 16-bit samples at the
// stream's own rate. Streams of more than two channels are mixed down to stereo by their channel
// layout. The decoder is drained at the end of the file, so the song's tail is delivered whole.
class FFMPEGSourceFilter : public BaseFilter
{
public:
    // The rates a graph is built for. No device plays below 8000 Hz; FFmpeg's own decoders
    // produce at most 768 kHz, so a higher rate is a forged header, and the blocks sized by it
    // (a second of samples, a converter's buffers) would take gigabytes.
    static constexpr int MinSampleRate = 8000;
    static constexpr int MaxSampleRate = 768000;
    static bool usableRate(int rate) { return rate >= MinSampleRate && rate <= MaxSampleRate; }

    // What a read of a file for its length or its fingerprint may take, whatever the file holds:
    // a read that passes any of these gives up, and the file is not taken for a song.
    struct ReadBounds
    {
        // Sound in all, in ms: more than any song file lasts (the longest audiobooks and mixes
        // kept in one file last some tens of hours).
        std::int64_t soundMs;
        // Bytes of the file for each second of sound it gives, at least: no codec keeps sound
        // tighter than a byte a second (digital silence takes tens of bytes a second in FLAC or
        // Ogg Opus, the sparest speech codecs over fifty); a file that gives more sound than that
        // makes it up rather than holding it.
        std::int64_t bytesPerSecond;
        // Bytes read through the file's input, from its opening: the file read this many times
        // over, plus `extraBytes` (what a reader looks at twice: the head it probed, the tags
        // and index at the end).
        std::int64_t readsPerFileByte;
        std::int64_t extraBytes;
        // Packets read in a row without a sample of sound.
        std::int64_t packetsWithoutSound;
    };
    static constexpr ReadBounds SongReadBounds{100LL * 3600 * 1000, 1, 4, 64LL << 20, 100000};
    // The bounds in force; only tests set others (and set SongReadBounds back).
    static ReadBounds readBounds();
    static void setReadBounds(const ReadBounds& bounds);

    FFMPEGSourceFilter();
    ~FFMPEGSourceFilter() override;

    // The length of the song in the file (UTF-8 path, with or without the "fileutf:" prefix) in
    // ms: what FFmpeg states of it, else the durations its packets carry where they count its
    // samples exactly and the decoder takes them (a FLAC file written through a pipe), else what
    // it decodes of it to its end. -1 when the file does not open as a song, when the read passes
    // the read bounds (readBounds), and when `stop` answered true before the length was known (it
    // is looked at between packets and between decoded blocks): a read cut short never gives a
    // length. `notASong`, when given, tells a verdict the file's contents alone give, which reading
    // the same file again gives again: true when its contents are of a kind the library does not
    // take (refused at the open) or when its read passed the read bounds; false otherwise (a
    // length, a stop, a file that cannot be read or opened).
    static std::int64_t songLength(const std::string& url, const std::function<bool()>& stop = {},
                                   bool* notASong = nullptr);

    // Opens a file by UTF-8 path, with or without the "fileutf:" prefix, and creates output pin 0
    // with the stream's rate and (mixed-down) channel count. False when the file cannot be read,
    // has no audio stream or no decoder for it, and when its contents are not of a kind of song
    // file the library takes (a playlist of segments, a list of files, a game-music track, a
    // tracker module, a schedule of tones under a song's name), with a line that says why: FFmpeg
    // reads the one local file, as one of those kinds, and never opens anything else.
    bool open(const std::string& url);
    // Bounds the reads of the opened file by readBounds(), as a read for a length or a
    // fingerprint is: once one passes them, read() gives nothing more and overrun() is true. A
    // player's reads are not bounded: it plays what the file gives, as long as it lasts.
    void boundReads();
    bool overrun();

    std::size_t read(void* buffer, std::size_t bytes) override;
    // Moves to the time asked for: by time, else by byte, else (a file FFmpeg moves neither way)
    // the samples before the time are decoded and dropped (catchUp, or the next read), on from
    // where the song was read when the time lies ahead of it, else from the song's start by a
    // decoder opened anew. False, with nothing moved, at or past the end of the song, or when the
    // file cannot even be read again from its start.
    bool seek(std::int64_t ms) override;
    // One step of the decoding that reaches the place sought in a file that cannot be moved: a few
    // milliseconds of work at most. True while more of it remains.
    bool catchUp() override;
    // False while samples before the place sought are still to be decoded and dropped.
    bool ready() override { return dropFrames_.load() == 0; }
    // Whether the file can be read again from a place already read: a seek inside the song
    // reaches its place (by decoding from the start at worst).
    bool movable();
    void flush() override;
    void close() override;
    std::int64_t duration() override { return duration_; }
    int typeId() const override { return SourceTypeId; }
    // Packets that failed to decode per packet read; NaN before the first packet.
    double errorRatio() override;

    int sampleRate() const { return rate_; }
    int channels() const { return channels_; }

private:
    // Decodes until converted samples are available; false at the end of the stream.
    bool decodeMore();
    bool convert(AVFrame* frame);
    // How many samples at the start of a frame lie before the time sought.
    std::size_t samplesBeforeSeekTarget(const AVFrame* frame);
    // Decodes and drops up to the place sought by decoding; with `budget`, stops once that much
    // time has gone. True once the place is reached (or the stream ended before it).
    bool dropToPlace(std::chrono::steady_clock::duration budget);
    // A decoder for the stream, opened as the file was; null when it cannot be made.
    AVCodecContext* newDecoder();
    // The song's frames (at rate_) as the packets' durations count them, the packets read to
    // the end without decoding; -1 where they do not count them exactly, or when `stop`
    // answered true (`stopped` is set then). Leaves the file read to its end.
    std::int64_t framesByPackets(const std::function<bool()>& stop, bool& stopped);
    // Whether the decoder takes the packet and gives exactly the samples its duration counts.
    bool decodesAsCounted(const AVPacket* packet);
    // Counts sound and packets of a bounded read; false (the read given up, with a line that
    // says why) once a bound is passed.
    bool withinBounds(std::int64_t soundFrames, bool packetRead);
    void giveUp(const std::string& why);
    // Back to the start of the file's data, with the demuxer flushed.
    bool rewind();
    void resetReadState();

    // A stop request FFmpeg looks at while it opens the file (songLength's); null for a player.
    const std::function<bool()>* stop_ = nullptr;
    std::unique_ptr<FileInput> input_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    int streamIndex_ = -1;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* converter_ = nullptr;
    // What the converter was made for: the frame's format, rate and channel layout.
    int converterFormat_ = -1;
    int converterRate_ = 0;
    std::uint64_t converterLayout_ = 0;
    int converterChannels_ = 0;

    std::vector<std::uint8_t> output_; // converted interleaved samples
    std::size_t offset_ = 0;
    std::size_t available_ = 0;
    bool draining_ = false;
    bool ended_ = false;

    std::uint64_t packetsRead_ = 0;
    std::uint64_t packetsFailed_ = 0;
    std::int64_t duration_ = -1;
    std::int64_t dataOffset_ = 0;
    // After a time seek: the stream time of the first sample wanted; decoded samples before it
    // are dropped, so that a seek lands on the time asked for and not on the frame holding it.
    std::int64_t seekTarget_;
    // Frames (at rate_) still to be decoded and dropped before the place sought in a file that
    // cannot be moved; read under the lock, and as an atomic by ready().
    std::atomic<std::int64_t> dropFrames_{0};
    // Bytes of output read or dropped since the song's start; known from the open and from a
    // return to the start, not after a move by time or byte.
    std::int64_t readBytes_ = 0;
    bool readKnown_ = true;
    int rate_ = 0;
    int channels_ = 0;
    // A bounded read (boundReads): its bounds, the sound it may give (frames at rate_) and the
    // file's size that came from, the sound given and the packets read since the last sound.
    bool bounded_ = false;
    ReadBounds bounds_ = SongReadBounds;
    std::int64_t soundLimit_ = 0;
    std::int64_t fileBytes_ = 0;
    std::int64_t soundFrames_ = 0;
    std::int64_t packetsWithoutSound_ = 0;
    bool overrun_ = false;
    // The last open found the file's contents to be of a kind the library does not take.
    bool refusedKind_ = false;
    std::string path_;
    std::recursive_mutex lock_;
};
