/*
 * Fetches covers and links them to songs, passing the work from queue to queue. Server ids
 * gathered under pending_mutex_ leave in one request. download() adds entries under queue_mutex_,
 * and a worker thread, started when none is running, hands them to the request queue. There a
 * request saves a file and pushes an assignment onto the async queue, where the database rows are
 * written. Requests and commands each keep a flag for having answered, which their answer_failed()
 * passes to answer_once so that a caller is not told twice. A stopped manager stays stopped.
 */
#include "core/library/artwork_manager.h"

#include "platform/crash_handler.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/guarded_call.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/net/http_client.h"
#include "core/net/json.h"
#include "core/service/data_messages.h"
#include "core/service/sink.h"
#include "database/library/tables.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace core2 {

namespace {

// A JSON array of the texts, for "json_each(?)".
std::string json_text_array(const std::vector<std::string>& texts)
{
    // Builds one text to bind as a single parameter, whatever the number of ids: "a" and "b" give
    // ["a","b"]. An empty list gives [], for which json_each yields no rows, so the query then
    // matches nothing.
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += '"';
        escape_json_string(texts[i], out);
        out += '"';
    }
    out += ']';
    return out;
}

bool is_ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void remove_quietly(const std::string& path)
{
    // The error code overload keeps a failed removal from throwing; the result is ignored because
    // the caller has nothing left to do about the file.
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(path), ec);
}

} // namespace

// ---- downloads --------------------------------------------------------------------------------

download_request::download_request(const data_signal::slot_type& callback, int priority_)
    : comm_request(priority_), connection_(data.connect(callback))
{
}

download_request::~download_request()
{
    connection_.disconnect();
}

bool download_request::execute()
{
    // Emptied first, so that a request run again does not report bytes of an earlier run.
    bytes.clear();
    std::printf(">>>>> http download from url = %s\n", url.c_str());
    int status = 0;
    if (http_client::instance().get(url, bytes) != 0) {
        std::printf("***** ERROR\n");
        status = -1;
    } else {
        std::printf("<<<<< http download size= %lu\n", static_cast<unsigned long>(bytes.size()));
    }
    report(status);
    return status == 0;
}

void download_request::report(int status)
{
    // Set before the signal fires: if a slot throws, a later answer_failed() finds the request
    // answered and does not report a second time.
    answered_ = true;
    data(status, tag, bytes);
}

void download_request::answer_failed() noexcept
{
    answer_once(answered_, [&] { report(-1); });
}

download_artwork_request::download_artwork_request(artwork_completion completion, int priority_)
    : download_request([](int, int, const std::vector<unsigned char>&) {}, priority_),
      completion_(std::move(completion))
{
}

std::string download_artwork_request::file_name_for(const std::string& url)
{
    // One generator per thread, since a generator must not be used by two threads at once; making
    // it static saves seeding a new one for each name.
    static thread_local boost::uuids::random_generator generate;
    const boost::uuids::uuid id = generate();
    static const char digits[] = "0123456789abcdef";
    std::string name;
    // Room for the longest name: 16 bytes as two digits each make 32, plus a dot and three
    // characters.
    name.reserve(36);
    for (std::uint8_t byte : id) {
        // High half first, then the low half: the byte 0x3f becomes "3f".
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    // Only a plain short extension is kept: nothing of a query, a path or a separator.
    const std::size_t dot = url.rfind('.');
    if (dot != std::string::npos) {
        const std::size_t tail = url.size() - dot;
        // The tail counts the dot, so 2 to 4 means one to three characters. ".jpg" (4) is kept,
        // ".jpeg" (5) is dropped, and so is ".jpg?x=1" (8). A URL ending in a bare dot has a tail
        // of 1 and gets no extension. The letter check drops a short tail such as ".b/c", whose
        // dot belongs to a folder.
        if (tail >= 2 && tail <= 4 && std::all_of(url.begin() + dot + 1, url.end(), is_ascii_alnum))
            name += url.substr(dot);
    }
    return name;
}

int download_artwork_request::save_artwork(const std::string& url, const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status looks at the name itself and does not follow a link, so a link to a regular
    // file is not taken for the file. When the status cannot be read the type is neither regular
    // nor not_found, and the step ends with 2 below.
    const fs::file_type present = fs::symlink_status(fs::u8path(path), ec).type();
    if (present == fs::file_type::regular) {
        // A file of that name is there already: nothing is written and the step is done.
        const auto size = fs::file_size(fs::u8path(path), ec);
        std::printf("<<<<< http download artwork size= %lu\n", static_cast<unsigned long>(ec ? 0 : size));
        return 0;
    }
    if (present != fs::file_type::not_found) {
        // A link, a folder or anything else is never written through nor assigned.
        std::printf("problem file: %s\n", path.c_str());
        return 2;
    }
    const int result = http_client::instance().download(url, path);
    // Tested before the general failure, because it is also a nonzero result: trouble with the
    // local file gives 2, any other failure 1.
    if (result == http_client::download_file_failed) {
        std::printf("problem file: %s\n", path.c_str());
        return 2;
    }
    if (result != 0) {
        std::printf("***** ERROR\n");
        return 1;
    }
    const auto size = fs::file_size(fs::u8path(path), ec);
    std::printf("<<<<< http download artwork size= %lu\n", static_cast<unsigned long>(ec ? 0 : size));
    return 0;
}

// Tries the URLs in order and stops at the first that gives a file. Each attempt gets a new random
// name, so a failed one cannot get in the way of the next. The image goes straight to disk, so
// `bytes` stays empty and the data signal carries only the status.
bool download_artwork_request::execute()
{
    bytes.clear();
    const std::string folder = settings_store::instance().get("artworks_path");
    // Without songs to give it to, nothing is fetched.
    if (!song_ids.empty() && !folder.empty()) {
        for (const std::string& address : urls) {
            std::printf(">>>>> http download artwork from url = %s\n", address.c_str());
            const std::string path = (std::filesystem::u8path(folder) / file_name_for(address)).string();
            if (save_artwork(address, path) != 0)
                continue;
            // From here the assignment holds the completion and reports through it once the
            // database has been written. The flag set next keeps answer_failed() from calling it
            // with -2 as well.
            async_queue::instance().push(new assign_artworks_command(song_ids, path, completion_, tag));
            completion_answered_ = true;
            report(0);
            return true;
        }
    }
    // Reached when there are no songs, no folder or no URL that worked. The completion's flag is
    // set before the call, so a completion that throws is not called again by answer_failed().
    report(-2);
    completion_answered_ = true;
    if (completion_)
        completion_(-2, tag, artwork_result_list());
    return false;
}

void download_artwork_request::answer_failed() noexcept
{
    // The base class answers the data signal and this class the completion. The two have separate
    // flags, because a run may have answered one and not yet the other.
    download_request::answer_failed();
    answer_once(completion_answered_, [&] {
        if (completion_)
            completion_(-2, tag, artwork_result_list());
    });
}

// ---- assignment -------------------------------------------------------------------------------

assign_artworks_command::assign_artworks_command(std::vector<std::string> song_ids, std::string path,
                                                 const artwork_completion& completion, int database_id)
    : sequential_command(database_id, 0), song_ids_(std::move(song_ids)), path_(std::move(path))
{
    // An empty completion is left unconnected: a signal without slots does nothing when fired, so
    // answer() needs no check of its own.
    if (completion)
        connection_ = result_.connect(completion);
}

assign_artworks_command::~assign_artworks_command()
{
    connection_.disconnect();
}

void assign_artworks_command::answer(int status, const artwork_result_list& list)
{
    answered_ = true;
    result_(status, database_id, list);
}

void assign_artworks_command::answer_failed() noexcept
{
    answer_once(answered_, [&] { answer(-1, artwork_result_list()); });
}

void assign_artworks_command::execute()
{
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    std::vector<song_row> songs;
    {
        // ISNULL is tested now, not when the download was asked for: a song that gained a cover in
        // the meantime keeps it. The block ends the statement before any write begins.
        orm::statement find(db.connection(), "SELECT * FROM songs WHERE song_artwork_id ISNULL AND song_server_id "
                                             "IN (SELECT value FROM json_each(?))");
        find.bind_string(1, json_text_array(song_ids_));
        std::this_thread::yield();
        song_row song;
        while (find.is_prepared() && db.fetch(find, song, false)) {
            songs.push_back(song);
            // A fresh row for each fetch, so that nothing of the previous song carries over into
            // the next.
            song = song_row();
        }
    }

    if (!songs.empty()) {
        artwork_row artwork;
        bool ok;
        {
            // An "artworks" row that already names this file is reused, so that assigning the same
            // path again adds no second row.
            orm::statement find(db.connection(), "SELECT * FROM artworks WHERE artwork_filename = ?");
            find.bind_string(1, path_);
            ok = find.is_prepared() && db.fetch(find, artwork, true);
        }
        if (!ok) {
            artwork = artwork_row();
            artwork.artwork_filename = path_;
            orm::transaction_guard transaction(db);
            ok = transaction.began() && db.insert(artwork, true);
            ok = transaction.commit() && ok;
        }
        artwork_result_list assigned;
        if (ok) {
            for (song_row& song : songs) {
                song.set_artwork(db, artwork, true);
                // The entries are gathered before the update is known to have worked; they are
                // reported only if it did, and a failure answers with an empty list.
                assigned.push_back({song.song_server_id, {song.song_id, path_}});
            }
            orm::transaction_guard transaction(db);
            ok = transaction.began() && db.update(songs.begin(), songs.end());
            ok = transaction.commit() && ok;
        }
        if (!ok) {
            std::printf("ERROR: the artwork %s could not be assigned\n", path_.c_str());
            answer(-1, artwork_result_list());
            return;
        }
        answer(0, assigned);
        return;
    }

    // A recognised song is looked for only when a single id was given and no library song without
    // a cover has it. A library song that already has one is not in `songs`, so it too leads here.
    if (song_ids_.size() == 1) {
        recognized_song_row recognized;
        bool found;
        {
            orm::statement find(db.connection(), "SELECT * FROM recognized_songs WHERE rs_server_id = ?");
            find.bind_string(1, song_ids_.front());
            found = find.is_prepared() && db.fetch(find, recognized, true);
        }
        if (found) {
            recognized.rs_artwork_file_name = path_;
            orm::transaction_guard transaction(db);
            bool ok = transaction.began() && db.update(recognized);
            ok = transaction.commit() && ok;
            if (ok) {
                answer(1, {{recognized.rs_server_id, {recognized.rs_id, path_}}});
                return;
            }
        }
        // Linked to nothing: the file would only take room.
        remove_quietly(path_);
        // Reached when no recognised song has the id, and also when its update failed.
        answer(-3, artwork_result_list());
        return;
    }
    remove_quietly(path_);
}

// ---- now playing ------------------------------------------------------------------------------

get_now_playing_artwork_command::get_now_playing_artwork_command(std::int64_t song_id, callback_type callback,
                                                                 int database_id)
    : sequential_command(database_id, 10), song_id_(song_id), callback_(std::move(callback))
{
}

void get_now_playing_artwork_command::answer(int status, const std::string& path)
{
    answered_ = true;
    callback_(status, song_id_, path);
}

void get_now_playing_artwork_command::answer_failed() noexcept
{
    answer_once(answered_, [&] { answer(-2, std::string()); });
}

void get_now_playing_artwork_command::execute()
{
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    // The id is an integer, so it can be written into the text without quoting or binding.
    const std::string sql = "SELECT * FROM songs WHERE song_id = " + std::to_string(static_cast<long long>(song_id_));
    std::this_thread::yield();
    song_row song;
    if (!db.query_one(sql, song)) {
        answer(-2, std::string());
        return;
    }
    if (artwork_row* artwork = song.artwork()) {
        answer(0, artwork->artwork_filename);
        return;
    }
    // Without a server id there is nothing to ask the service by, so the answer is given here
    // rather than after a request.
    if (song.song_server_id.empty()) {
        answer(-3, std::string());
        return;
    }
    // The lambda takes its own copy rather than `this`, because the sink may call it after this
    // command has been destroyed.
    callback_type callback = callback_;
    // From here the sink answers, when the download has been assigned.
    answered_ = true;
    // Registered before the request goes out; the other way round, an answer could arrive while no
    // callback was waiting for it.
    core::sink::instance().add_artwork_callback(
        song.song_server_id,
        [callback](int status, std::int64_t id, const std::string& path) { callback(status, id, path); });
    artwork_manager::instance().request_artwork_high_priority(song, database_id);
}

// ---- manager ----------------------------------------------------------------------------------

artwork_manager::artwork_manager(communication_manager* requests)
    // The queue is built first so that it outlives the manager.
    : requests_(requests ? requests : &communication_manager::instance())
{
}

artwork_manager::~artwork_manager()
{
    stop();
}

artwork_manager& artwork_manager::instance()
{
    static artwork_manager manager;
    return manager;
}

communication_manager& artwork_manager::requests()
{
    return *requests_;
}

// The size is read under the lock, but the request is made after its release: request_artworks()
// takes pending_mutex_ itself, and locking it twice on one thread would deadlock.
void artwork_manager::queue_song(const song_row& song)
{
    std::size_t size;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_.push_back(song.song_server_id);
        size = pending_.size();
    }
    if (size >= batch_size)
        request_artworks(0);
}

std::size_t artwork_manager::pending_count()
{
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return pending_.size();
}

void artwork_manager::request_artworks(int database_id)
{
    auto* request = new get_artwork_request(core::sink::bind(&core::sink::on_get_artwork),
                                            core::sink::bind(&core::sink::on_reassign), 0);
    request->userId = settings_store::instance().get("user_id");
    request->tag = database_id;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        // The swap takes all gathered ids in one step, so an id queued at the same moment goes
        // either with this request or with the next, and none is sent twice.
        request->songs.swap(pending_);
    }
    requests().push(request);
}

void artwork_manager::request_artwork_high_priority(const song_row& song, int database_id)
{
    // Shared by all managers and growing with each call: the first request gets 1, the next 2, so
    // a later song ranks above an earlier one, and both above the 0 that request_artworks()
    // passes.
    static std::atomic<int> counter{0};
    auto* request = new get_artwork_high_priority_request(core::sink::bind(&core::sink::on_get_artwork),
                                                          core::sink::bind(&core::sink::on_reassign),
                                                          counter.fetch_add(1) + 1);
    request->userId = settings_store::instance().get("user_id");
    request->songs.push_back(song.song_server_id);
    request->tag = database_id;
    requests().push(request);
}

void artwork_manager::download(const std::vector<std::string>& song_ids, const std::vector<std::string>& urls,
                               const artwork_completion& completion, int priority, int database_id)
{
    auto* request = new download_artwork_request(completion, priority);
    request->song_ids = song_ids;
    request->urls = urls;
    request->tag = database_id;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Checked under the same lock stop() holds to set the flag and empty the queue, so no entry
    // can slip in after stop() has collected what it deletes. The request is still owned here and
    // is deleted.
    if (stop_requested_.load()) {
        delete request;
        return;
    }
    queue_.push_back({priority, next_sequence_++, request});
    // idle_ is true only if no worker was started or the last one set it as its final act under
    // this mutex. Holding the lock here means that worker has released it, so the join cannot
    // deadlock.
    if (idle_) {
        idle_ = false;
        // The worker that ran before has left its loop; it is joined before the next starts.
        if (worker_.joinable())
            worker_.join();
        worker_ = std::thread([this] { run(); });
    }
}

void artwork_manager::run()
{
    prepare_thread_for_crash_dumps();
    for (;;) {
        download_artwork_request* next;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            // The empty check and idle_ share one locked section. Were idle_ set later, a download
            // queued in between would see a running worker, start none, and wait until another
            // download came.
            if (queue_.empty() || stop_requested_.load()) {
                idle_ = true;
                return;
            }
            // The comparison puts the wanted entry lowest. With (priority 0, sequence 4), (5, 7)
            // and (5, 6), the last is taken: the highest priority, then the earliest arrival.
            auto best = std::min_element(queue_.begin(), queue_.end(), [](const queued& a, const queued& b) {
                return a.priority != b.priority ? a.priority > b.priority : a.sequence < b.sequence;
            });
            next = best->request;
            queue_.erase(best);
        }
        // Pushed outside the lock, so download() and stop() need not wait for the request queue.
        // The entry has already left queue_, so stop() will not delete it.
        requests().push(next);
    }
}

void artwork_manager::stop()
{
    std::thread worker;
    std::vector<queued> left;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_requested_.store(true);
        // The thread and the entries are moved out under the lock, then joined and deleted without
        // it: run() needs queue_mutex_ to see the stop, so joining while holding it would hang. A
        // second call, such as the destructor's after an explicit stop, finds both empty and does
        // nothing more.
        worker.swap(worker_);
        left.swap(queue_);
    }
    if (worker.joinable())
        worker.join();
    for (queued& q : left)
        delete q.request;
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_.clear();
}

} // namespace core2
