// Recording from the default input device into a raw file, for identifying the song that plays
// near the computer. Recorders are created by type id from a registry; the process-wide manager
// selects one and starts and stops its recordings.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace core2 {

class audio_recorder
{
public:
    virtual ~audio_recorder() = default;
    // Starts recording into the file, replacing it; true when the recording runs.
    virtual bool start(const std::filesystem::path& path) = 0;
    // Ends the recording and closes the file; harmless when nothing runs.
    virtual void stop() = 0;
    // After stop: true when the recording stopped last captured nothing (its stream never opened,
    // as one started before the device could be reached, or the device gave it no sound).
    virtual bool captured_nothing() const { return false; }
    virtual int sample_rate() const = 0;
    virtual int channels() const = 0;
};

using recorder_creator = std::function<std::unique_ptr<audio_recorder>()>;

// The recorder kinds: type id 1 is the PortAudio recorder. Inserts only an id not yet present
// and returns whether it did.
bool register_recorder(int type_id, recorder_creator creator);
// A new recorder of that type; null when the type is not registered.
std::unique_ptr<audio_recorder> create_recorder(int type_id);

class recorder_manager
{
public:
    static constexpr int portaudio_type = 1;

    static recorder_manager& instance();

    recorder_manager() = default;
    recorder_manager(const recorder_manager&) = delete;
    recorder_manager& operator=(const recorder_manager&) = delete;

    // Replaces the recorder (stopping a running one) by a new one of that type, or by none.
    void select_recorder(int type_id);
    // True only when this call started a recording; false while one runs or none is selected.
    bool start(const std::filesystem::path& path);
    // Ends the recording; false when it captured nothing (see audio_recorder::captured_nothing).
    bool stop();
    bool is_recording() const { return recording_.load(); }
    // Those of the selected recorder; 0 when none is selected.
    int sample_rate() const;
    int channels() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<audio_recorder> recorder_;
    std::atomic<bool> recording_{false};
};

} // namespace core2
