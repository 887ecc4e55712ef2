/*
 * Imports music files on a worker thread: start hands the queued jobs to run, which walks each
 * job's folders, adds unknown files to that job's database and then reports the end. The mutex
 * guards the job queue and the held and finished flags, while busy and cancel are atomics read
 * without it. A held import has already written its songs and waits just before its report.
 */
#include "support/fake_device_importer.h"

#include "core/db/dbo_manager.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <set>
#include <string>

namespace tavrolinde_test {

namespace {

// FNV-1a over the bytes in 32 bits, returned as signed. The cast to unsigned char keeps bytes
// above 127 from being sign-extended into the hash. An empty or unopenable file gives the start
// value, -2128831035 as signed.
std::int32_t content_hash(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::uint32_t h = 2166136261u;
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it)
        h = (h ^ static_cast<unsigned char>(*it)) * 16777619u;
    return static_cast<std::int32_t>(h);
}

// A file name already in songs is skipped, so importing a folder twice adds no second row. The
// codes 100 and 101 are SQLite's row and done.
void add_song(orm::dbo& db, const std::filesystem::path& file)
{
    orm::statement known(db.connection(), "SELECT 1 FROM songs WHERE song_filename = ?");
    known.bind_string(1, file.string());
    if (known.step() == 100)
        return;
    // The artist is the folder's name.
    const std::string artist = file.parent_path().filename().string();
    // Must run before the song's insert, which finds the artist's id by this name.
    orm::statement add_artist(db.connection(),
                              "INSERT INTO artists (artist_name) SELECT ?1 WHERE NOT EXISTS "
                              "(SELECT 1 FROM artists WHERE artist_name = ?1)");
    add_artist.bind_string(1, artist);
    add_artist.step();
    orm::statement insert(db.connection(),
                          "INSERT INTO songs (song_filename, song_title, song_content_hash, song_artist_id) "
                          "VALUES (?, ?, ?, (SELECT artist_id FROM artists WHERE artist_name = ?))");
    insert.bind_string(1, file.string());
    insert.bind_string(2, file.stem().string());
    insert.bind_int(3, content_hash(file));
    insert.bind_string(4, artist);
    if (insert.step() != 101)
        std::printf("fake_device_importer: cannot add %s: %d\n", file.c_str(), insert.result_code());
}

} // namespace

// Release comes first: a held run would never end, and the join would wait forever. The walk is
// not cancelled here, so destruction waits for it.
fake_device_importer::~fake_device_importer()
{
    release();
    if (thread_.joinable())
        thread_.join();
}

void fake_device_importer::add_source(const core2::device_import_job& job)
{
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(job);
}

bool fake_device_importer::start(progress_callback, finish_callback finish)
{
    // Assigning to a thread that is still joinable would terminate the program. With an import
    // held, this blocks until another thread calls release.
    if (thread_.joinable())
        thread_.join();
    std::vector<core2::device_import_job> jobs;
    {
        // Clearing finished_ before the thread exists keeps wait_finished from returning on the
        // previous import's end.
        std::lock_guard<std::mutex> lock(mutex_);
        jobs.swap(jobs_);
        finished_ = false;
    }
    cancel_ = false;
    busy_ = true;
    thread_ = std::thread([this, jobs = std::move(jobs), finish = std::move(finish)] { run(jobs, finish); });
    return true;
}

// Ends the walk before its next entry; the end is still reported, and still held if asked.
void fake_device_importer::stop()
{
    ++stops;
    cancel_ = true;
}

void fake_device_importer::hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void fake_device_importer::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

bool fake_device_importer::wait_finished(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return finished_; });
}

void fake_device_importer::run(std::vector<core2::device_import_job> jobs, finish_callback finish)
{
    static const std::set<std::string> music = {".mp3", ".m4a", ".flac", ".ogg", ".wav"};
    for (const core2::device_import_job& job : jobs) {
        orm::dbo& db = *core2::dbo_manager::instance().dbo(job.database_id);
        for (const std::string& root : job.roots) {
            std::error_code ec;
            // An error, such as a missing folder, ends this root without throwing, and the next
            // root follows. Extensions match by exact case, so ".MP3" is passed over.
            for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator() && !cancel_; it.increment(ec))
                if (it->is_regular_file() && music.count(it->path().extension().string()))
                    add_song(db, it->path());
        }
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !held_; });
    }
    // The callback already sees is_busy() false and its end counted. finished_ is set after it, so
    // wait_finished returning true means the callback has returned.
    busy_ = false;
    ++finishes;
    if (finish)
        finish(0, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

} // namespace tavrolinde_test
