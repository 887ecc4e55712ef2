#pragma once

#include <chrono>
#include <functional>

// PortAudio's state (its initialisation count, its list of devices, ALSA's configuration under
// it) is global and not thread-safe, so the process enters PortAudio from one thread of its own,
// one call at a time: the output's streams and the microphone's alike.
//
// A call that does not come back within its bound is not waited for any longer, but it is not
// stopped either: PortAudio stays busy until it has come back, and no other call enters PortAudio
// meanwhile. Calls asked for then fail at once.
namespace portaudio_device {

using Clock = std::chrono::steady_clock;

enum class Answer
{
    Done, // the call came back in time
    Late, // it did not: it goes on alone
    Busy, // an earlier call has not come back yet (or the call waited too long behind another): it
          // was not made
};

// How long the scan of the devices that initialises PortAudio may take.
constexpr std::chrono::milliseconds scanBound{10000};

// Makes the call on PortAudio's thread and waits for it up to `bound` (a tenth of a second at
// most once the process ends: see abandonAudioDevices). What the call touches must be its own
// (captured by value or shared): a late call outlives its caller's wait.
Answer run(std::function<void()> call, Clock::duration bound);
// Makes the call on PortAudio's thread after those asked for before it (also after a late one, once
// that has come back), without waiting for it.
void post(std::function<void()> call);

// True while a call given up has not come back.
bool busy();

// Initialises PortAudio once for the process's life, which scans the devices; later
// initialisations only count. `wait` false asks for it and returns at once (a program does that at
// its start, so that its first song does not wait for the scan); true waits for it up to
// scanBound. True once PortAudio is initialised.
bool prepare(bool wait);

// For tests: the calls that were given up since the process started.
int lateCalls();

} // namespace portaudio_device
