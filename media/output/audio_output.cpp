/*
 * Chooses the device that render filters play through and hands the device scan's control to the
 * PortAudio code. A factory set by the caller, kept under a lock, takes precedence both when an
 * output is created and when a pending scan is asked about. Outputs that know only a remaining
 * time get an end-of-stream account run by the steady clock.
 */
#include "media/output/audio_output.h"

#include "media/output/portaudio_device.h"
#include "media/output/portaudio_output.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

std::mutex factoryLock;
AudioOutputFactory& factory()
{
    static AudioOutputFactory f;
    return f;
}

} // namespace

namespace {
std::atomic<bool> abandoned{false};

// The end of a device that tells only how long it still plays: heard when that time has come,
// never lost (such a device reports a loss through onLost alone).
class TimedPlayOut : public AudioOutput::PlayOut
{
public:
    // The deadline is fixed once: with 0.5 s left at creation, a reading 0.2 s later gives 0.3 and
    // Playing, and from 0.5 s on it gives 0 and Heard.
    explicit TimedPlayOut(double seconds)
        : heardAt_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds)))
    {
    }
    State state() const override { return untilHeard() > 0.0 ? State::Playing : State::Heard; }
    double untilHeard() const override
    {
        const auto left = heardAt_ - std::chrono::steady_clock::now();
        return left.count() > 0 ? std::chrono::duration<double>(left).count() : 0.0;
    }
    double unplayed() const override { return untilHeard(); }
    bool toldByDevice() const override { return false; }

private:
    std::chrono::steady_clock::time_point heardAt_;
};
} // namespace

std::shared_ptr<const AudioOutput::PlayOut> AudioOutput::playOut() const
{
    return std::make_shared<TimedPlayOut>(untilHeard());
}

void prepareAudioDevices()
{
    portaudio_device::prepare(false);
}

bool audioDevicesPending()
{
    {
        std::lock_guard guard(factoryLock);
        if (factory())
            return false;
    }
    return portaudio_device::scanPending();
}

void abandonAudioDevices()
{
    abandoned.store(true);
}

bool audioDevicesAbandoned()
{
    return abandoned.load();
}

void finishAudioDevices()
{
    portaudio_device::finish();
}

void setAudioOutputFactory(AudioOutputFactory f)
{
    std::lock_guard guard(factoryLock);
    factory() = std::move(f);
}

std::unique_ptr<AudioOutput> createAudioOutput()
{
    AudioOutputFactory f;
    {
        std::lock_guard guard(factoryLock);
        // Copied so that the factory runs with the lock released; one that called
        // setAudioOutputFactory itself would otherwise block on the non-recursive mutex.
        f = factory();
    }
    if (f)
        return f();
    return std::make_unique<PortAudioOutput>();
}
