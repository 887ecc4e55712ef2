// Covers for songs the service knows: the artwork manager gathers the server ids of songs
// without a cover, asks the service for their artworks, and queues a download for every
// artwork the service answers. A download fetches the first usable image URL into the
// artworks folder and posts the assignment, which records the file in "artworks" and links
// it to the songs (or, failing any song, to the recognised song) of those server ids.
#pragma once

#include "core/library/command.h"
#include "core/net/comm_request.h"
#include "core/service/service_links.h"

#include <boost/signals2.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core2 {

class communication_manager;
struct song_row;

// (status, database id, (song server id, (song id, artwork file path)) per song):
// 0 library songs, 1 a recognised song, negative on failure.
using artwork_completion = artwork_download_callback;

// A GET into memory on the request queue's thread.
class download_request : public comm_request
{
public:
    using data_signal = boost::signals2::signal<void(int, int, const std::vector<unsigned char>&)>;

    download_request(const data_signal::slot_type& callback, int priority);
    ~download_request() override;

    // Reports (0 or -1, database id, bytes) through the data signal; true when fetched.
    bool execute() override;
    // Reports -1 unless it has reported.
    void answer_failed() noexcept override;

    std::string url;
    std::vector<unsigned char> bytes;
    data_signal data;

protected:
    // Fires the data signal: the request has answered.
    void report(int status);

private:
    boost::signals2::connection connection_;
    bool answered_ = false;
};

// One artwork of a "get_artwork" answer: the first of its URLs that can be fetched is saved
// in the artworks folder under a random name and assigned to the songs.
class download_artwork_request : public download_request
{
public:
    download_artwork_request(artwork_completion completion, int priority);

    // On success the assignment is posted (it reports through the completion) and true is
    // returned; when no URL gives a file, the completion gets (-2, database id, nothing).
    bool execute() override;
    // The completion too gets -2, unless the assignment was posted, which reports.
    void answer_failed() noexcept override;

    std::vector<std::string> song_ids;
    std::vector<std::string> urls;

    // The file name a download from `url` is saved under: 32 random lower-case hexadecimal
    // digits, plus the URL's extension when it is "." and one to three ASCII letters or digits.
    static std::string file_name_for(const std::string& url);
    // One URL's step: fetches `url` into the file `path`. 0 when the file is there: written
    // now, or a regular file of that name was there already (nothing is written then); 1 when
    // the fetch failed ("***** ERROR"); 2 when the file cannot be created or written, or
    // the name is taken by a link or anything but a regular file ("problem file: %s").
    static int save_artwork(const std::string& url, const std::string& path);

private:
    artwork_completion completion_;
    // The completion has been called, or handed to the assignment.
    bool completion_answered_ = false;
};

// Records the downloaded file and links it to the songs of the server ids that have no
// artwork yet: reports (0, database id, one entry per song). Without such a song and with
// one server id, the recognised song of that id gets it: (1, database id, one entry); with
// neither, -3. A file that ends up linked to nothing is removed.
class assign_artworks_command : public sequential_command
{
public:
    assign_artworks_command(std::vector<std::string> song_ids, std::string path, const artwork_completion& completion,
                            int database_id);
    ~assign_artworks_command() override;
    void execute() override;
    // Reports -1 unless it has reported.
    void answer_failed() noexcept override;

private:
    using result_signal = boost::signals2::signal<void(int, int, const artwork_result_list&)>;
    void answer(int status, const artwork_result_list& list);

    std::vector<std::string> song_ids_;
    std::string path_;
    result_signal result_;
    boost::signals2::connection connection_;
    bool answered_ = false;
};

// The cover of the song being played: answered at once when the song has one (0, id, path),
// -2 for an unknown song, -3 for a song the service does not know; otherwise asked for ahead
// of other artworks and answered by the response sink when its download has been assigned.
class get_now_playing_artwork_command : public sequential_command
{
public:
    using callback_type = std::function<void(int, long long, const std::string&)>;

    get_now_playing_artwork_command(std::int64_t song_id, callback_type callback, int database_id);
    void execute() override;
    // Reports -2 unless it has reported or handed its callback on.
    void answer_failed() noexcept override;

private:
    void answer(int status, const std::string& path);

    std::int64_t song_id_;
    callback_type callback_;
    bool answered_ = false;
};

class artwork_manager
{
public:
    // Songs gathered before one "get_artwork" request goes out.
    static constexpr std::size_t batch_size = 100;

    // The requests go to `requests` (the process-wide request queue when null); tests run
    // managers of their own.
    explicit artwork_manager(communication_manager* requests = nullptr);
    // Stops the worker and drops the queued downloads.
    ~artwork_manager();

    artwork_manager(const artwork_manager&) = delete;
    artwork_manager& operator=(const artwork_manager&) = delete;

    static artwork_manager& instance();

    // Remembers the song's server id; once a batch is gathered, sends it for database 0.
    void queue_song(const song_row& song);
    // Sends one "get_artwork" request with every remembered id (also none) and forgets them.
    void request_artworks(int database_id);
    // Sends one request for this song, served before every earlier one.
    void request_artwork_high_priority(const song_row& song, int database_id);
    // Queues one download; the worker hands the downloads to the request queue, highest
    // priority first and in arrival order among equals.
    void download(const std::vector<std::string>& song_ids, const std::vector<std::string>& urls,
                  const artwork_completion& completion, int priority, int database_id);
    // Ends the worker and deletes what waits; later downloads are dropped.
    void stop();

    std::size_t pending_count();

private:
    struct queued
    {
        int priority;
        std::uint64_t sequence;
        download_artwork_request* request;
    };

    void run();
    communication_manager& requests();

    communication_manager* requests_;
    std::atomic<bool> stop_requested_{false};
    bool idle_ = true;
    std::thread worker_;
    std::mutex queue_mutex_;
    std::mutex pending_mutex_;
    std::vector<queued> queue_;
    std::uint64_t next_sequence_ = 0;
    std::vector<std::string> pending_;
};

} // namespace core2
