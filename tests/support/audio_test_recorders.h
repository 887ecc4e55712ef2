// Recorders for tests, registered with the recorder registry: one that "records" a clip the test
// chose (11025 Hz mono) into the file it is given, one whose start always fails, and one that
// starts but captures nothing (its device could not be reached once it was started).
#pragma once

#include "media/recorder/audio_recorder.h"

#include <cstdint>
#include <vector>

namespace test_support {

constexpr int file_recorder_type = 101;
constexpr int failing_recorder_type = 102;
constexpr int silent_recorder_type = 103;

// Registers the three types (once per process).
void register_test_recorders();
// The samples the file recorder writes at each start.
void set_recorded_clip(std::vector<std::int16_t> samples);

} // namespace test_support
