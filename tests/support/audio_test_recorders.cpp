/*
 * Supplies recorders that touch no sound device and differ in how start() ends: with a file of
 * samples, with a failure, or with an empty file. The clip lives outside the recorders, behind a
 * mutex, so a test can set it before or after a recorder is made; what counts is its content at
 * start().
 */
#include "support/audio_test_recorders.h"

#include "support/audio_signals.h"

#include <mutex>

namespace test_support {

namespace {

std::mutex clip_mutex;
std::vector<std::int16_t>& clip()
{
    static std::vector<std::int16_t> samples;
    return samples;
}

class file_recorder : public core2::audio_recorder
{
public:
    bool start(const std::filesystem::path& path) override
    {
        std::lock_guard guard(clip_mutex);
        // The whole clip is written at once here, which leaves stop() nothing to finish.
        audio_test::writeRaw(path, clip());
        return std::filesystem::exists(path);
    }
    void stop() override {}
    int sample_rate() const override { return 11025; }
    int channels() const override { return 1; }
};

class failing_recorder : public core2::audio_recorder
{
public:
    bool start(const std::filesystem::path&) override { return false; }
    void stop() override {}
    int sample_rate() const override { return 11025; }
    int channels() const override { return 1; }
};

class silent_recorder : public core2::audio_recorder
{
public:
    bool start(const std::filesystem::path& path) override
    {
        // Success with an empty file: captured_nothing() is what tells the caller.
        audio_test::writeRaw(path, {});
        return std::filesystem::exists(path);
    }
    void stop() override {}
    bool captured_nothing() const override { return true; }
    int sample_rate() const override { return 11025; }
    int channels() const override { return 1; }
};

} // namespace

void register_test_recorders()
{
    core2::register_recorder(file_recorder_type, [] { return std::make_unique<file_recorder>(); });
    core2::register_recorder(failing_recorder_type, [] { return std::make_unique<failing_recorder>(); });
    core2::register_recorder(silent_recorder_type, [] { return std::make_unique<silent_recorder>(); });
}

void set_recorded_clip(std::vector<std::int16_t> samples)
{
    std::lock_guard guard(clip_mutex);
    clip() = std::move(samples);
}

} // namespace test_support
