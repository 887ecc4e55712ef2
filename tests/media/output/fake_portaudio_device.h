// The test program's own sound device behind PortAudio's calls (see portaudio_output_timing_test):
// it plays each stream in real time, and fails as a sound server does that hangs or goes away.
#pragma once

#include <chrono>

namespace fake_portaudio_device {

enum class fault
{
    none,
    hang, // no stream is asked for sound any more (a stream still opens and starts)
    gone, // every stream ends by itself, and no stream opens or starts
};

// The device as it is by default, with no stream started.
void reset();
// The device fails so from now on (none: it works again).
void set_fault(fault f);
// The device fails so from the first buffer of silence a stream started from now on is handed
// after its sound: as that stream's end begins to play out.
void set_fault_at_next_end(fault f);
// The device asks no stream for anything for that long from the same moment (a sound server held
// up for a while), then goes on; the pauses it made so far.
void set_pause_at_next_end(std::chrono::milliseconds pause);
int pauses_made();
bool faulty();
int streams_started();
double rate();

} // namespace fake_portaudio_device
