#include "media/output/audio_output.h"

#include "media/output/portaudio_device.h"
#include "media/output/portaudio_output.h"

#include <atomic>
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
} // namespace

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
        f = factory();
    }
    if (f)
        return f();
    return std::make_unique<PortAudioOutput>();
}
