/*
 * The constructor replaces the process-wide import targets with lambdas that store what they
 * receive, and the destructor puts empty targets back. The lambdas hold a plain `this`, so import
 * work must be finished before the object goes. The accessors return copies taken under the mutex.
 */
#include "support/service_doubles.h"

namespace tavrolinde_test {

recording_services::recording_services()
{
    core2::import_upload_targets targets;
    targets.is_logged_in = [this] { return logged_in.load(); };
    targets.push = [this](core2::comm_request* request) {
        std::lock_guard lock(mutex_);
        // The list takes ownership of the raw pointer, so the pusher must not delete it.
        pushed_.emplace_back(request);
    };
    targets.recognize = [this](core2::song_row& row, int) {
        std::lock_guard lock(mutex_);
        recognized_.emplace_back(row.song_id, row.song_filename);
    };
    core2::import_upload_targets::replace(std::move(targets));
}

recording_services::~recording_services()
{
    core2::import_upload_targets::replace({});
}

std::vector<std::shared_ptr<core2::comm_request>> recording_services::pushed()
{
    std::lock_guard lock(mutex_);
    return pushed_;
}

std::vector<std::pair<std::int64_t, std::string>> recording_services::recognized()
{
    std::lock_guard lock(mutex_);
    return recognized_;
}

void recording_services::clear()
{
    std::lock_guard lock(mutex_);
    pushed_.clear();
    recognized_.clear();
}

} // namespace tavrolinde_test
