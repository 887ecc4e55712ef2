#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

// The sound device under the audio render filter: PortAudio in the program, a virtual device in
// tests. One stream at a time; the callback runs on the device's own thread.
class AudioOutput
{
public:
    // Fills `frames` frames of interleaved 16-bit samples; returns Continue or Complete. After
    // Complete the device calls no more and the stream becomes inactive once the device has
    // played out what it holds.
    using Callback = std::function<int(void* output, unsigned long frames)>;
    static constexpr int Continue = 0;
    static constexpr int Complete = 1;

    virtual ~AudioOutput() = default;

    // Opens the default device. `rate` and `channels` are what the caller asks for and, on
    // success, what the stream really uses (the device may have fewer channels or another rate).
    virtual bool open(int& rate, int& channels, Callback callback) = 0;
    virtual bool isOpen() const = 0;
    virtual bool start() = 0;
    // Halts the stream at once, discarding queued output; harmless when it is already stopped.
    // After the callback returned Complete the queued output is played out first (the end of
    // the song): the stream halts once that has been heard. The end of a stream closed before,
    // which still plays out while this one has not started, is halted at once. Never called
    // from the callback.
    virtual void abort() = 0;
    // Halts the stream at once as abort() does, also one that plays out its end: the listener's
    // control (a pause, a seek, the next song) cuts what still sounds. Never called from the
    // callback.
    virtual void cut() { abort(); }
    virtual bool isActive() const = 0;
    // Halts and closes the stream. A stream whose callback returned Complete first plays out
    // what the device still holds.
    virtual void close() = 0;
    // Closes the stream as close() does, and waits until the device has played out the end of a
    // stream that still plays it (bounded): nothing follows the stream, and its end is heard.
    virtual void finish() { close(); }
    // Seconds of output the open stream holds ahead of the listener: a buffer handed over in the
    // callback is heard about this long later.
    virtual double latency() const { return 0.0; }
    // Seconds until the last sound handed to the open stream is heard; 0 once it has been, or
    // when the device cannot tell. After the callback returned Complete this is how long the
    // device still plays the end of the stream; a device that tells when it has played it may
    // tell a little more until then (bounded), so that an end never played out is not taken as
    // heard.
    virtual double untilHeard() const { return 0.0; }
    // The end of a stream whose callback returned Complete, as the device plays it out: whether
    // the device has played it, or lost it first (the stream died, or its device stopped asking
    // for sound: its server went away or hangs). What it tells stays true after the stream was
    // closed and the output opened another, or was destroyed.
    class PlayOut
    {
    public:
        enum class State
        {
            Playing, // the device has not said yet that it played the end
            Heard,   // it has played it
            Lost,    // it stopped playing the stream before that
        };
        // All that the end tells, read at one moment: whatever the device does meanwhile, the
        // state and the amounts agree (an end played between two separate reads would otherwise
        // read as still playing with nothing left unplayed).
        struct Reading
        {
            State state = State::Playing;
            double untilHeard = 0.0;
            double unplayed = 0.0;
            double unheard = 0.0;
        };
        virtual ~PlayOut() = default;
        // One reading of the end. By default from the calls below, one after the other: an end
        // that tells more than a time reads it under one lock instead. Without `place`, what the
        // listener has not heard is not asked (0): a place read is a place told, which is never
        // taken back by more than a few milliseconds.
        virtual Reading read(bool place = true) const
        {
            (void)place;
            Reading r;
            r.state = state();
            r.untilHeard = untilHeard();
            r.unplayed = unplayed();
            r.unheard = unheard();
            return r;
        }
        virtual State state() const = 0;
        // Seconds until the last sound is heard (a few milliseconds more while the device has not
        // said it played it); 0 once it has.
        virtual double untilHeard() const = 0;
        // Seconds of the stream's sound that the device had not played by its own account when it
        // last asked for sound: what a stream lost now never played.
        virtual double unplayed() const = 0;
        // Seconds of the stream the listener has not heard yet, up to the last frame handed over
        // before its end: the one account of where the listener stands in the end, for the time
        // shown, a pause, a loss and the listens. It is never past what the device has played: its
        // clock, and no further than what it was handed less what it holds when it asks again (a
        // device late with its request plays silence in the gap, not the stream). Once the device
        // is late beyond a margin, or the stream was lost or given up, it stands where the device
        // had played at its last request, taking back at most a few milliseconds of what it told
        // before: it never goes back further while the stream plays. By default what the device
        // had not played (unplayed()).
        virtual double unheard() const { return unplayed(); }
        // True when Heard is the device's own word that it played the end; false when it only
        // says that the time the end was to be heard has come (a device that tells nothing more,
        // whose loss may come after that time all the same).
        virtual bool toldByDevice() const { return true; }
    };
    // True once the listener hears the open stream's own first sound by `at`, by the device's
    // account (a stream held silent until the end of the one before is heard begins later than its
    // start): the moment the song changes for the listener. Before it, what was handed over of
    // the stream is not heard yet and halting the stream drops it. False from a device that cannot
    // tell.
    virtual bool soundingAt(std::chrono::steady_clock::time_point at) const
    {
        (void)at;
        return false;
    }
    bool sounding() const { return soundingAt(std::chrono::steady_clock::now()); }
    // The end of the open stream, once its callback returned Complete; before that, or from a
    // device that tells nothing of it, the end is taken as heard when untilHeard() says so now.
    virtual std::shared_ptr<const PlayOut> playOut() const;
    // Seconds until the listener hears the last frame the callback filled (whatever it holds:
    // a buffer of silence is held ahead as any other), by the same account as PlayOut::unheard
    // (where the listener stands, never past what the device played, never taken back more than a
    // few milliseconds while the stream plays); 0 once heard, or up to the halt of a halted
    // stream; negative when the device cannot tell (then the latency stands for it). A buffer the
    // callback filled only in part counts whole: the caller knows how much of it was its own. A
    // stream given up is read until the next open or close. Never called from the callback.
    virtual double heldAhead() const { return -1.0; }
    // For the next start: while the flag is set, and until the stream's sound has begun, the
    // stream hands over silence instead (a control given while the sound of the stream before
    // still plays may halt this one before anything of it is heard). Null: no such flag.
    virtual void holdBack(std::shared_ptr<const std::atomic<bool>> hold) { (void)hold; }
    // Called when a started stream stops playing by itself before the callback returned
    // Complete: the device ended it (its sound server went away) or stopped calling back. Never
    // for a stream halted, closed or started again by its caller. Once, and again every few
    // seconds while the caller does neither (a report can reach its listener just as it moves
    // on to another song); on a thread of the output's own (never the callback's). None is in
    // progress or comes once abort, close or start has returned. Set before open.
    using LostCallback = std::function<void()>;
    virtual void onLost(LostCallback lost) { (void)lost; }
};

using AudioOutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

// The factory the render filters take their device from: PortAudio unless replaced (tests put a
// virtual device there). Passing an empty factory restores PortAudio.
void setAudioOutputFactory(AudioOutputFactory factory);
std::unique_ptr<AudioOutput> createAudioOutput();

// Cuts at once the ends that outputs destroyed meanwhile still play out (a listener's control: a
// pause, a seek, the next song; AudioOutput::cut does it too).
void cutEndsPlayingOut();

// Has the sound devices scanned in the background (PortAudio's first initialisation), so that the
// first song opened does not wait for it. Returns at once.
void prepareAudioDevices();

// True while the scan of the devices asked for (prepareAudioDevices) has not ended, nor outlasted
// its bound: a stream opened now would first wait for it. False for a device put in PortAudio's
// place. Asks for nothing and returns at once.
bool audioDevicesPending();

// The process is ending: from now on a sound device that does not answer within a fraction of a
// second is given up instead of waited for to the usual bound, so that the program's end never
// waits on a sound server that went away.
// The scan of the devices (begun by prepareAudioDevices) does not begin any more once this is
// called.
void abandonAudioDevices();
bool audioDevicesAbandoned();

// The last step of the program's end: waits for a scan of the devices still in progress (a
// fraction of a second, seconds on a loaded machine; 15 s at most), since a process that ends
// inside it can leave the sound libraries' shared locks held for every later process of the user.
// Returns at once when none runs. The process's exit does the same for a process that never calls
// this.
void finishAudioDevices();
