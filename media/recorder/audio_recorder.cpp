/*
 * Makes recorders by type id from a registry and drives the selected one through the manager. One
 * has to be selected first: until then start and stop return false and the format queries 0. The
 * manager's mutex is held across each use of the recorder, and while a new one is created, so a
 * creator must not call the manager's locking methods.
 */
#include "media/recorder/audio_recorder.h"

#include "media/recorder/portaudio_recorder.h"

#include <map>

namespace core2 {

namespace {

std::mutex factory_mutex;

std::map<int, recorder_creator>& recorder_factory()
{
    // The PortAudio recorder is there from the first use on, whichever code asks first.
    static std::map<int, recorder_creator> factory{
        {recorder_manager::portaudio_type, [] { return std::make_unique<portaudio_recorder>(); }}};
    return factory;
}

} // namespace

bool register_recorder(int type_id, recorder_creator creator)
{
    std::lock_guard guard(factory_mutex);
    return recorder_factory().emplace(type_id, std::move(creator)).second;
}

std::unique_ptr<audio_recorder> create_recorder(int type_id)
{
    recorder_creator creator;
    {
        std::lock_guard guard(factory_mutex);
        auto it = recorder_factory().find(type_id);
        if (it == recorder_factory().end())
            return nullptr;
        // Copied so that the creator runs after the lock is released; one that registers another
        // type would otherwise lock this mutex twice.
        creator = it->second;
    }
    return creator ? creator() : nullptr;
}

recorder_manager& recorder_manager::instance()
{
    static recorder_manager manager;
    return manager;
}

void recorder_manager::select_recorder(int type_id)
{
    std::lock_guard guard(mutex_);
    recorder_.reset();
    recording_ = false;
    recorder_ = create_recorder(type_id);
}

bool recorder_manager::start(const std::filesystem::path& path)
{
    std::lock_guard guard(mutex_);
    if (recording_)
        return false;
    if (!recorder_) {
        recording_ = false;
        return false;
    }
    recording_ = recorder_->start(path);
    return recording_;
}

bool recorder_manager::stop()
{
    std::lock_guard guard(mutex_);
    const bool was_recording = recording_.exchange(false);
    if (!recorder_)
        return false;
    recorder_->stop();
    // Only a stop that ends a running recording can report an empty capture; stopping a selected
    // but idle recorder returns true.
    return !was_recording || !recorder_->captured_nothing();
}

int recorder_manager::sample_rate() const
{
    std::lock_guard guard(mutex_);
    return recorder_ ? recorder_->sample_rate() : 0;
}

int recorder_manager::channels() const
{
    std::lock_guard guard(mutex_);
    return recorder_ ? recorder_->channels() : 0;
}

} // namespace core2
