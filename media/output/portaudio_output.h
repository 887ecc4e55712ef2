#pragma once

#include "media/output/audio_output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

// The default output device through PortAudio. Each open initialises the library and each
// close terminates it (PortAudio counts these; the process keeps one initialisation of its own, so
// that the devices are scanned once). A stream closed after its callback ended goes on playing out
// what the device holds while the next one opens and starts: the next stream's sound begins as
// that end is heard, with silence before it.
//
// Every call into PortAudio runs on PortAudio's own thread (see portaudio_device.h) and is waited
// for with a bound. A call that does not come back in time fails: its stream is given up (its
// callback hands over only silence, and the stream is closed on PortAudio's thread once that call
// has come back), and until then the output fails at once. Nothing here waits for ever.
//
// PortAudio's ALSA host starts a stream on a thread of its own and waits for it; when that start
// fails (the sound server went away since the stream was opened) it never lets the caller go. So a
// stream is opened anew just before it starts: a server that went away then fails the open, which
// comes back.
//
// A started stream that dies (PortAudio ends it: its server went away) or stops calling back for
// longer than its latency and stallBound (its server hangs) is reported through onLost.
class PortAudioOutput : public AudioOutput
{
public:
    // How much audio the stream keeps queued ahead of the listener.
    enum class Latency
    {
        // A player's: enough for a desktop's sound server on a busy machine. The device's high
        // default latency, and never less than playbackLatency.
        Playback,
        // The device's lowest (a few milliseconds): what a sound server starves at. Kept for
        // comparison only.
        DeviceLow,
    };
    static constexpr double playbackLatency = 0.2; // seconds
    // The longest a call into PortAudio may take before its stream is given up: legitimate
    // calls take milliseconds, opening one a little more.
    static constexpr std::chrono::milliseconds openBound{3000};
    static constexpr std::chrono::milliseconds callBound{1500};
    // How long beyond its latency a running stream may go without a callback before it counts
    // as lost: a sound server asks for more well within its latency.
    static constexpr std::chrono::milliseconds stallBound{2000};
    // Every stream begins with this much silence before its first sound. A sound server that
    // already mixed the next moments of its output mixes them again when a stream joins, and
    // what it passed on before (to a recording of its output) keeps the first mixing: the
    // stream's first moments would be missing there, cut in the middle of a wave.
    static constexpr double leadIn = 0.012; // seconds

    explicit PortAudioOutput(Latency latency = Latency::Playback) : latencyChoice_(latency) {}
    PortAudioOutput(const PortAudioOutput&) = delete;
    PortAudioOutput& operator=(const PortAudioOutput&) = delete;
    // An end that still plays out is closed once the device has played it, without waiting.
    ~PortAudioOutput() override;

    bool open(int& rate, int& channels, Callback callback) override;
    bool isOpen() const override { return stream_ != nullptr; }
    bool start() override;
    void abort() override;
    void cut() override;
    bool isActive() const override;
    void close() override;
    void finish() override;
    double latency() const override { return latency_; }
    double untilHeard() const override;
    // Tells when the device has played the end (its callback saw it play the last sound handed
    // over), or lost it first: the stream died or stopped asking for sound for longer than its
    // latency and stallBound, or was given up.
    std::shared_ptr<const PlayOut> playOut() const override;
    // By when the stream's first sound is heard: where the output placed it, behind the end of the
    // stream before as that stream tells it, or by the stream's own account at its first buffer.
    bool soundingAt(std::chrono::steady_clock::time_point at) const override;
    // Where the listener stands (see PlayOut::unheard): between the device's requests it goes on
    // by the device's clock up to what the device asked for last, and stands there while the
    // device is late; askLate after that, the device is taken to have stopped at its last request
    // (its server hangs), and the place goes back there, by takeBack at most.
    double heldAhead() const override;
    static constexpr std::chrono::milliseconds askLate{20};
    static constexpr std::chrono::milliseconds takeBack{5};
    void holdBack(std::shared_ptr<const std::atomic<bool>> hold) override { hold_ = std::move(hold); }
    void onLost(LostCallback lost) override { onLost_ = std::move(lost); }

    // Streams given up since the process started because a call into PortAudio did not come
    // back in time, or could not be made (for the log and for tests).
    static int lostStreams();

    // What the device's thread calls.
    struct Entry
    {
        // Set while no callback runs.
        Callback callback;
        int channels = 0;
        int rate = 0;
        // Frames the device holds when its buffer is full: a new stream asks for that much at
        // once, and from then on asks for as many frames as it has played.
        std::uint64_t bufferFrames = 0;
        // Set once the stream has been given up: the callback hands over silence and ends it.
        std::atomic<bool> lost{false};

        // Held by the device's thread through each callback; guards what follows.
        std::mutex lock;
        // Set once the callback ended the stream: the device still plays what it holds, and the
        // stream goes on with silence until then.
        bool completing = false;
        // Frames the device asked for since the stream started.
        std::uint64_t asked = 0;
        // Frames the device has played by its own account, as of the last callback.
        std::uint64_t played = 0;
        // When the device asked for the stream's first buffer.
        std::chrono::steady_clock::time_point firstHanded{};
        // How much later than that buffer allows the device first told a frame of the stream
        // heard: its own delay (and any lateness of the stream's start); unset until it tells.
        std::optional<std::chrono::steady_clock::duration> deviceDelay;
        // Where, in those frames, the last sound handed over ends.
        std::uint64_t soundEnd = 0;
        // When the last sound handed over is heard; the clock's epoch before the first buffer.
        std::chrono::steady_clock::time_point heardEnd{};
        // Set once heardEnd comes from a device that has begun to play.
        bool heardEndKnown = false;
        // Where, in those frames, the last buffer the callback filled ends, whatever it holds
        // (silence too): what the callback handed over is heard up to there.
        std::uint64_t handedEnd = 0;
        // When that frame is heard: as the device told it, less any time the callback ran after
        // that (heardEnd keeps it, to err toward silence before the next stream), and no sooner
        // than the device can have played it; the clock's epoch before the first buffer.
        std::chrono::steady_clock::time_point handedHeardAt{};
        // When the stream's halt began: the listener hears nothing of it after that (the clock's
        // epoch while it plays).
        std::chrono::steady_clock::time_point haltedAt{};
        // Seconds the stream holds ahead of the listener when the device gives no time.
        double latency = 0.0;
        // Set, and announced, once the device has played the end, or once a control cut the end
        // short (then `cut` is set too): nothing waits for it to play out after that.
        bool drained = false;
        // Set when a control cut the end before the device said it played it: the end is not
        // heard by the device's word, whatever its clock says.
        bool cut = false;
        std::condition_variable drainedChanged;
        // The stream's sound begins no sooner than this (the end of the stream before it is
        // heard then): the device gets silence until then. The clock's epoch: at once.
        std::chrono::steady_clock::time_point soundFrom{};
        // The stream before, whose end still plays out as this one starts: this stream's sound
        // begins no sooner than the latest moment that stream's callbacks tell its end is heard
        // (a busy machine or server can put it off after this stream started).
        std::shared_ptr<Entry> after;
        // While set, the stream's sound does not begin either (see holdBack).
        std::shared_ptr<const std::atomic<bool>> hold;
        // Set once the callback handed over the stream's first sound, and when the listener hears
        // it (see soundingAt).
        bool begun = false;
        std::chrono::steady_clock::time_point soundHeardFrom{};

        // Watching the started stream for a death of its own (see StreamWatch in the .cpp).
        // Set while the stream is meant to run; guarded by watchLock, which is held while the
        // death is reported, so that whoever clears it knows no report comes after.
        std::mutex watchLock;
        LostCallback reportLost;
        // When the death was reported last; the clock's epoch before.
        std::chrono::steady_clock::time_point lostReported{};
        // PortAudio's finished callback ran: the stream is no longer active.
        std::atomic<bool> finished{false};
        // When the device last called back (the clock's count).
        std::atomic<std::chrono::steady_clock::rep> calledAt{0};
        // When the device last asked for sound, by its own times where it tells them (a callback
        // that runs late is not a request made late), and for how many frames: it asks again once
        // it has played about that much. The clock's epoch before the first buffer.
        std::chrono::steady_clock::time_point askedAt{};
        std::uint64_t askedFrames = 0;
        // The furthest frame the listener was told to stand at (see listenerFrame in the .cpp):
        // a place told is never taken back by more than takeBack.
        std::uint64_t toldHeard = 0;
    };

    // A PortAudio stream with what opening it again takes; shared with PortAudio's thread.
    struct Stream;

private:
    // Halts, closes and terminates the stream that plays out its end, once the device has played
    // it (at once without `playOut`).
    void finishEnding(bool playOut = true);
    // Halts the stream (abort), but for one that plays out its end when `playOutEnd`.
    void halt(bool playOutEnd);
    // Gives up the open stream (its call did not come back in time, or could not be made).
    void loseStream();

    Latency latencyChoice_;
    std::shared_ptr<Stream> stream_;
    // The stream closed while its device still played its end.
    std::shared_ptr<Stream> ending_;
    // For the next start (holdBack).
    std::shared_ptr<const std::atomic<bool>> hold_;
    // The stream given up last, until the next open or close: heldAhead still reads it.
    std::shared_ptr<Stream> givenUp_;
    double latency_ = 0.0;
    LostCallback onLost_;
};
