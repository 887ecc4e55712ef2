// A device importer for tests: on a thread of its own it adds every music file under a
// job's folders to the job's device database (title from the file name, content hash from
// its bytes), then reports the end with (0, 0); the real importer reports the files it found
// new or changed and the files it checked. A test can hold the end of an import to see what
// happens meanwhile.
#pragma once

#include "core/devices/device_import_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrolinde_test {

class fake_device_importer : public core2::device_import_port
{
public:
    ~fake_device_importer() override;

    bool is_busy() override { return busy_; }
    void add_source(const core2::device_import_job& job) override;
    bool start(progress_callback progress, finish_callback finish) override;
    void stop() override;

    // Imports started from now on wait before their end until release().
    void hold();
    void release();
    // Waits until the running import has reported its end; false after `limit`.
    bool wait_finished(std::chrono::milliseconds limit = std::chrono::seconds(60));

    std::atomic<int> stops{0};
    // Ends reported (counted just before the finish callback runs).
    std::atomic<int> finishes{0};

private:
    void run(std::vector<core2::device_import_job> jobs, finish_callback finish);

    std::atomic<bool> busy_{false};
    std::atomic<bool> cancel_{false};
    std::vector<core2::device_import_job> jobs_;
    bool held_ = false;
    bool finished_ = true;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

} // namespace tavrolinde_test
