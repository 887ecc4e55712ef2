#pragma once

#include <chrono>
#include <functional>

// PortAudio's state (its initialisation count, its list of devices, ALSA's configuration under
// it) is global and not thread-safe, so the process enters PortAudio from one thread of its own,
// one call at a time: the output's streams and the microphone's alike.
//
// A call that does not come back within its bound is not waited for any longer, but it is not
// stopped either: PortAudio stays busy until it has come back, and no other call enters PortAudio
// meanwhile. Calls asked for then fail at once. A call made without a caller waiting for it (the
// scan at the program's start, the close of a stream given up) has its bound too, counted from
// when it begins: one that outlasts it makes PortAudio busy in the same way.
//
// The devices are scanned once, by a posted call: whoever needs them waits for that scan, up to its
// bound, counted from when it began. The scan is late from the moment its bound passes: PortAudio
// is busy from then on, for every caller, the first included.
//
// The process never ends while the scan of the devices runs if it can help it: the scan opens
// ALSA's plug-ins, and a process that ends inside them can leave a lock of theirs shared by the
// user's processes held for good (JACK's database in /dev/shm), after which no scan of that user
// ever comes back. The end of the process (finish, which the process's exit also runs, and which
// a process that ends with _exit runs first) waits for a scan in progress up to endBound from the
// first time it is asked, however many times it is asked, and no scan begins after it.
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
// How long a call made by post may take.
constexpr std::chrono::milliseconds postBound{3000};
// How long the end of the process waits for a scan in progress: a scan takes well under a second,
// several seconds on a loaded machine.
constexpr std::chrono::milliseconds endBound{15000};

// Makes the call on PortAudio's thread and waits for it up to `bound` (a tenth of a second at
// most once the process ends: see abandonAudioDevices). What the call touches must be its own
// (captured by value or shared): a late call outlives its caller's wait.
Answer run(std::function<void()> call, Clock::duration bound);
// Makes the call on PortAudio's thread after those asked for before it (also after a late one, once
// that has come back), without waiting for it. A call still running `bound` after it began (a tenth
// of a second once the process ends) makes PortAudio busy until it comes back.
void post(std::function<void()> call, Clock::duration bound = postBound);

// True while a call given up has not come back (a posted call that outlasted its bound included).
bool busy();

// Initialises PortAudio once for the process's life, which scans the devices (a posted call);
// later initialisations only count. `wait` false asks for it and returns at once (a program does
// that at its start, so that neither its window nor its first song waits for the scan); true
// waits for it until it has ended or is late (scanBound after it began, and at most postBound and
// scanBound after the call), or PortAudio is found busy. True once PortAudio is initialised. A scan that failed is made again when next asked for.
// Once the process ends (finish, or abandonAudioDevices) no scan begins any more.
bool prepare(bool wait);
// True once PortAudio is initialised; asks for nothing.
bool ready();
// True while a scan asked for has not ended and is not late: a caller that needs the devices now
// would wait for it (prepare(true)). Asks for nothing.
bool scanPending();

// The process ends: no scan of the devices begins from now on, and one in progress is waited for
// until endBound after the first call of the process, and not after: a later call waits only for
// what is left of that bound. Returns at once when none runs. The process's exit makes this call
// too; a process that ends with _exit makes it first.
void finish();

// For tests: the calls that were given up since the process started.
int lateCalls();
// For tests: true while the scan of the devices runs.
bool scanning();

} // namespace portaudio_device
