// The test program's own sound device behind PortAudio's calls (see portaudio_output_timing_test):
// it plays each stream in real time, and fails as a sound server does that hangs or goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace fake_portaudio_device {

enum class fault
{
    none,
    hang, // no stream is asked for sound any more (a stream still opens and starts)
    gone, // every stream ends by itself, and no stream opens or starts
};

// The device as it is by default (no delay or bias of its own, buffers of 10 ms, halts at once),
// with no stream started.
void reset();
// The device fails so from now on (none: it works again).
void set_fault(fault f);
// The device fails so from the first buffer of silence a stream started from now on is handed
// after its sound: as that stream's end begins to play out. With `lasting`, the fault ends by
// itself that long after it began (a device that holds back its requests a while, then asks
// again), else when set_fault says so.
void set_fault_at_next_end(fault f, std::chrono::milliseconds lasting = std::chrono::milliseconds(0));
// The device fails so once it has played `played` of the sound of a stream started from now on,
// by its clock: the request it would make then is not made.
void set_fault_after_played(fault f, std::chrono::milliseconds played);
// The streams opened from now on are asked for this many frames at a time (10 ms by default): the
// device asks again once it has played that much.
void set_frames_per_call(unsigned long frames);
// The streams opened from now on are heard that much later than their buffers allow: a delay of
// the device's own (a sink's latency), which it tells in the times it gives.
void set_delay(std::chrono::milliseconds delay);
// From now on each stream's callback runs that long after the device asked for sound, as on a busy
// machine, once the stream has filled the device's buffer: what the device tells of what it
// played, and the times it gives, are taken as it asks.
void set_callbacks_late_by(std::chrono::milliseconds late);
// The next `count` streams opened are refused, as a device that takes one stream at a time refuses
// another while the end of the last still plays.
void refuse_opens(int count);
// The halts of streams opened from now on take that long after their sound stopped (a PortAudio
// call that does not come back in time).
void set_halts_take(std::chrono::milliseconds takes);
bool faulty();
// When the device began to fail last (the clock's epoch before it ever did).
std::chrono::steady_clock::time_point fault_began();
int streams_started();
double rate();

// What one stream was handed, and what the device told of it.
struct stream_record
{
    int number = 0; // the streams started in the process, this one's count
    // The left and the right sample of every frame handed over, in order.
    std::vector<std::int16_t> left, right;
    std::int64_t first_sound = -1; // the first frame that is not silent
    std::int64_t sound_end = -1;   // past the last frame that is not silent
    // The frames the device had played by its own account when it last asked for more: what its
    // clock tells, and no more than it had asked for less what it holds.
    std::int64_t played_told = 0;
    // When the device last asked for sound: the moment it made its request, however late the
    // callback ran after it.
    std::chrono::steady_clock::time_point asked_at{};
    std::chrono::steady_clock::time_point first_call{}; // frame n is heard n frames after this, and the delay
    double delay = 0.0;
    // When the stream was halted or closed: its sound stops as the halt begins.
    std::chrono::steady_clock::time_point halted{};
    // When its callback ended it (the stream's end played, by the callback's word).
    std::chrono::steady_clock::time_point ended{};
    // When its server's going ended it, once PortAudio's finished callback has run.
    std::chrono::steady_clock::time_point gone{};
    bool starved = false;                           // the device ran out of frames: its clock no longer holds

    // When the frame is heard, by the device's clock.
    std::chrono::steady_clock::time_point heard_at(std::int64_t frame) const
    {
        return first_call + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(delay + double(frame) / rate()));
    }
};

// The streams started since the device was reset, in the order they started.
std::vector<stream_record> streams();

} // namespace fake_portaudio_device
