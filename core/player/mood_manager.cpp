/*
 * Keeps a map of moods, each with its songs and graded relations to other moods, answers queries
 * on it and renews it from the service. A renewal runs as one exchange at a time: the request's
 * answer is turned into a staged map, a queued command works on that map, and its callback swaps
 * it in, raises the version and saves the file. Separate mutexes guard the map, the file and the
 * state of the exchange. Selections carry the version they were made from, which is how an
 * outdated one is noticed. Callbacks reach the manager through a shared guard that its destructor
 * clears.
 */
#include "core/player/mood_manager.h"

#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/service/data_messages.h"
#include "core/service/sink.h"
#include "core/sync/sync_commands.h"
#include "platform/mapped_file.h"

#include <boost/random/uniform_int_distribution.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace core2 {

namespace {

namespace fs = std::filesystem;

fs::path mood_map_path()
{
    return fs::path(settings_store::instance().get("mood_map_file"));
}

// Calls `call` with the manager the guard points at, unless it has been destroyed.
template <class Reach, class Call> void with_manager(const std::shared_ptr<Reach>& reach, Call call)
{
    // Held during the whole call: the destructor takes the same mutex, so it waits for a running
    // callback, and callbacks that come later find a null target.
    std::lock_guard guard(reach->mutex);
    if (reach->target != nullptr)
        call(*reach->target);
}

} // namespace

std::uint32_t fresh_shuffle_seed()
{
    // Covers both making the device and reading from it, as either may throw.
    try {
        return std::random_device{}();
    } catch (const std::exception& e) {
        // No entropy source: the clock differs between starts.
        std::printf("ERROR: no random device (%s); the shuffle is seeded from the clock\n", e.what());
        static std::atomic<std::uint32_t> calls{0};
        const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        // Folds the high half of the clock into the low one, then adds a multiple of an odd
        // constant. Two calls within one clock tick still differ, by 0 and 0x9E3779B9 for the
        // first two; the sum wraps at 32 bits.
        return static_cast<std::uint32_t>(now ^ (now >> 32)) + calls++ * 0x9E3779B9u;
    }
}

mood_manager& mood_manager::instance()
{
    // A constructor that throws leaves the static unbuilt; the next call builds it again.
    static mood_manager manager;
    return manager;
}

// A missing file or an unset path leaves the map empty, while a file that is there but cannot be
// read makes the constructor throw.
mood_manager::mood_manager(bool load)
{
    reach_->target = this;
    if (load)
        archive_file(false);
}

mood_manager::~mood_manager()
{
    std::lock_guard guard(reach_->mutex);
    reach_->target = nullptr;
}

// ---- the file ---------------------------------------------------------------------------------

void mood_manager::archive_file(bool save)
{
    // Held for the whole load or save, because two saves at once would write the same temporary
    // file. The data mutex is taken inside it and only briefly, so queries do not wait for the
    // disk; code that holds the data mutex must not call this.
    std::lock_guard file_guard(file_mutex_);
    const fs::path path = mood_map_path();
    if (save) {
        if (path.empty()) {
            std::printf("ERROR: no mood map file is set; the mood map is not saved\n");
            return;
        }
        std::string bytes;
        {
            std::lock_guard guard(data_mutex_);
            bytes = write_mood_map(current_);
        }
        // The suffix is appended to the full name, as in moods.dat.tmp for moods.dat, which keeps
        // both in one directory so that the rename can replace the old file in one step.
        fs::path temporary = path;
        temporary += ".tmp";
        bool good;
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Closed before the state is read: buffered bytes may fail to reach the file only now,
            // and a short file must not replace the good one.
            out.close();
            good = out.good();
        }
        std::error_code error;
        if (good)
            fs::rename(temporary, path, error);
        if (!good || error)
            std::printf("ERROR: the mood map file %s could not be written; the previous one is kept\n",
                        path.string().c_str());
        return;
    }

    std::error_code error;
    // An error while looking for the file counts as no file, since exists then returns false.
    if (path.empty() || !fs::exists(path, error))
        return;
    // The file is only ever replaced whole (a rename), so a mapped view cannot shrink.
    memory_mapped_file_posix file;
    file.open(path.string());
    if (!file.is_open() || file.size() != file.identity().size)
        throw mood_map_file_error(boost::archive::archive_exception::input_stream_error,
                                  "mood map file: cannot be read");
    // Parsed into a local first, so that a throw leaves the current map as it was and the data
    // mutex is not held during the work.
    mood_map_data loaded = read_mood_map(file.data(), file.size());
    std::lock_guard guard(data_mutex_);
    current_ = std::move(loaded);
}

// ---- queries ----------------------------------------------------------------------------------

mood_manager::selection mood_manager::select(int mood) const
{
    selection s;
    s.mood = mood;
    s.version = version_;
    if (mood >= 0 && static_cast<std::size_t>(mood) < current_.moods.size())
        s.songs = current_.moods[static_cast<std::size_t>(mood)].songs;
    else
        s.mood = -1;
    return s;
}

bool mood_manager::is_empty() const
{
    std::lock_guard guard(data_mutex_);
    return current_.moods.empty();
}

int mood_manager::version() const
{
    std::lock_guard guard(data_mutex_);
    return version_;
}

mood_map_data mood_manager::snapshot() const
{
    std::lock_guard guard(data_mutex_);
    return current_;
}

// Appends to `out` without clearing it, one selection for each mood the song is in.
void mood_manager::get_song_moods(std::int64_t song, std::vector<selection>& out)
{
    std::lock_guard guard(data_mutex_);
    for (std::uint32_t m : current_.song_moods.find(song))
        out.push_back(select(static_cast<int>(m)));
}

// Needs the data mutex, which guards the generator as well as the map. The empty map is handled
// first because the draw below would otherwise run from 0 to -1.
void mood_manager::random_mood_locked(selection& out)
{
    if (current_.moods.empty()) {
        out = selection{};
        out.version = version_;
        return;
    }
    boost::random::uniform_int_distribution<int> draw(0, static_cast<int>(current_.moods.size()) - 1);
    out = select(draw(generator_));
}

void mood_manager::get_random_mood(selection& out)
{
    std::lock_guard guard(data_mutex_);
    random_mood_locked(out);
}

// Draws among positions in the candidate list and not among moods, so each candidate is equally
// likely. With moods 0 to 3, mood 1 without songs and mood 2 excluded, the list is {0, 3} and a
// draw of 1 gives mood 3. When none is left, `out` is an empty selection with the current version.
bool mood_manager::get_random_mood_with_songs(selection& out, const std::vector<int>& excluded)
{
    std::lock_guard guard(data_mutex_);
    std::vector<int> candidates;
    for (std::size_t i = 0; i < current_.moods.size(); ++i)
        if (!current_.moods[i].songs.empty() &&
            std::find(excluded.begin(), excluded.end(), static_cast<int>(i)) == excluded.end())
            candidates.push_back(static_cast<int>(i));
    if (candidates.empty()) {
        out = selection{};
        out.version = version_;
        return false;
    }
    boost::random::uniform_int_distribution<std::size_t> draw(0, candidates.size() - 1);
    out = select(candidates[draw(generator_)]);
    return true;
}

// Mood indexes may mean something else once the map was replaced, so an outdated selection is
// found again through its songs: the first one that the new map still knows decides, by the first
// mood listed for it. If no song is known, a random mood takes its place. The data mutex must be
// held.
void mood_manager::refresh_selection(selection& s)
{
    if (s.version == version_)
        return;
    for (std::int64_t song : s.songs) {
        auto moods = current_.song_moods.find(song);
        if (!moods.empty()) {
            // The assignment replaces the very list the loop walks, so the return has to follow at
            // once.
            s = select(static_cast<int>(moods.front()));
            return;
        }
    }
    random_mood_locked(s);
}

// Updates `current` in place before using its index, so the caller's selection may come back with
// another mood. A grade outside 0 to 2, or a map without moods, adds nothing to `out`.
void mood_manager::get_related_moods(selection& current, int grade, std::vector<selection>& out)
{
    std::lock_guard guard(data_mutex_);
    refresh_selection(current);
    if (grade < 0 || grade > 2 || current.mood < 0 ||
        static_cast<std::size_t>(current.mood) >= current_.moods.size())
        return;
    for (const moods_relation& r : current_.moods[static_cast<std::size_t>(current.mood)].relations[grade])
        out.push_back(select(static_cast<int>(r.mood)));
}

// A song that belongs to several moods is appended once for each of them.
void mood_manager::get_all_songs(std::vector<std::int64_t>& out)
{
    std::lock_guard guard(data_mutex_);
    for (const mood& m : current_.moods)
        out.insert(out.end(), m.songs.begin(), m.songs.end());
}

void mood_manager::dump()
{
    std::lock_guard guard(data_mutex_);
    std::printf("moods: %lu\n", static_cast<unsigned long>(current_.moods.size()));
    // Indexed with the same number as a mood's relations, so the order here has to follow the
    // grades.
    static const char* const grades[] = {"same", "similar", "different"};
    for (std::size_t i = 0; i < current_.moods.size(); ++i) {
        const mood& m = current_.moods[i];
        std::printf("mood: %lu\n", static_cast<unsigned long>(i));
        std::printf("songs: %lu\n", static_cast<unsigned long>(m.songs.size()));
        for (std::int64_t song : m.songs)
            std::printf("%lli,", static_cast<long long>(song));
        std::printf("\n");
        for (int g = 0; g < 3; ++g) {
            std::printf("%s moods: %lu\n", grades[g], static_cast<unsigned long>(m.relations[g].size()));
            for (const moods_relation& r : m.relations[g])
                std::printf("%lu,", static_cast<unsigned long>(r.mood));
            std::printf("\n");
        }
    }
}

// ---- the exchange with the service ---------------------------------------------------------------

void mood_manager::get_mood_map(const std::vector<std::string>& song_ids, completion done)
{
    std::printf("mood_manager::get_mood_map\n");
    {
        std::lock_guard guard(exchange_mutex_);
        if (in_flight_) {
            // Sent when the running exchange ends; a later call replaces the ids.
            waiting_ = true;
            waiting_ids_ = song_ids;
            if (done)
                waiting_completions_.push_back(std::move(done));
            std::printf("mood_manager::get_mood_map: waits for the exchange in flight\n");
            return;
        }
        // Claimed under the same lock as the test, so that two callers cannot both start an
        // exchange.
        in_flight_ = true;
    }
    std::vector<completion> completions;
    if (done)
        completions.push_back(std::move(done));
    start_exchange(song_ids, std::move(completions));
}

bool mood_manager::is_exchanging()
{
    std::lock_guard guard(exchange_mutex_);
    return in_flight_;
}

// The caller must have set `in_flight_` already. Completions are connected before the request is
// pushed, as the answer may come on another thread at any time after that.
void mood_manager::start_exchange(std::vector<std::string> song_ids, std::vector<completion> completions)
{
    for (auto& c : completions)
        finished.connect(c);
    std::printf("mood_manager::get_mood_map: add command\n");
    auto* request = new get_mood_map_request(
        [reach = reach_](json_response* response, json_error* error, bool& delete_response) {
            with_manager(reach, [&](mood_manager& m) { m.callback(response, error, delete_response); });
        },
        [](json_response* response, json_error* error, bool& delete_response) {
            core::sink::instance().on_reassign(response, error, delete_response);
        });
    request->userId = settings_store::instance().get("user_id");
    request->songs = std::move(song_ids);
    communication_manager::instance().push(request);
    std::printf("mood_manager::get_mood_map ok\n");
}

// Every way out of an exchange ends here, with status 0 for a new map, -1 for an error from the
// service and -2 for an answer that cannot be used.
void mood_manager::end_exchange(int status, int count)
{
    // Called without the exchange mutex and with `in_flight_` still set, so a completion may ask
    // for another map: that request is stored as waiting and started below. The slots are then
    // disconnected, or they would be called again for the next exchange.
    finished(status, count);
    finished.disconnect_all_slots();

    std::vector<std::string> ids;
    std::vector<completion> completions;
    {
        std::lock_guard guard(exchange_mutex_);
        staged_.reset();
        if (!waiting_) {
            in_flight_ = false;
            return;
        }
        // `in_flight_` stays set from here into the next exchange, which leaves no gap in which
        // another caller could start one of its own.
        waiting_ = false;
        ids = std::move(waiting_ids_);
        completions = std::move(waiting_completions_);
        waiting_ids_.clear();
        waiting_completions_.clear();
    }
    start_exchange(std::move(ids), std::move(completions));
}

void mood_manager::callback(json_response* response, json_error* error, bool& delete_response)
{
    std::printf("mood_manager::callback\n");
    if (response) {
        delete_response = true;
        // Null for a response of another type, which ends the exchange with -2 and leaves the
        // current map alone.
        auto* moods = dynamic_cast<get_mood_map_response*>(response);
        if (!moods) {
            std::printf("   get_mood_map internal error\n");
            end_exchange(-2, -1);
            std::printf("mood_manager::callback ok\n");
            return;
        }
        std::printf("mood_manager::callback moods = %lu\n", static_cast<unsigned long>(moods->moods.size()));
        auto staged = std::make_shared<mood_map_data>();
        const std::size_t count = moods->moods.size();
        staged->moods.reserve(count);
        for (const mood_json_t& in : moods->moods) {
            mood m;
            for (const mood_relation_json_t& r : in.relations) {
                std::printf("   mood = %lu, rel = %f\n", static_cast<unsigned long>(r.mood), r.relation);
                // A related mood that is not in the answer would index past the map.
                if (r.mood < 0 || static_cast<std::size_t>(r.mood) >= count)
                    continue;
                moods_relation rel{static_cast<std::uint32_t>(r.mood), r.relation};
                // Both limits belong to the outer grades: 0.7 is filed as same, 0.45 as similar
                // and 0.2 as different.
                if (r.relation >= 0.6)
                    m.relations[mood::same].push_back(rel);
                else if (r.relation <= 0.3)
                    m.relations[mood::different].push_back(rel);
                else
                    m.relations[mood::similar].push_back(rel);
            }
            m.server_song_ids = in.songs;
            staged->moods.push_back(std::move(m));
        }
        {
            // Stored before the command is pushed, because its callback reads `staged_` and may
            // run on another thread before this method returns.
            std::lock_guard guard(exchange_mutex_);
            staged_ = staged;
        }
        async_queue::instance().push(new get_song_ids_command(
            staged, [reach = reach_] { with_manager(reach, [](mood_manager& m) { m.get_song_ids_callback(); }); },
            0));
    } else if (error) {
        std::printf("   get_mood_map error: message = %s\n", error->message.c_str());
        end_exchange(-1, -1);
    } else {
        std::printf("   get_mood_map internal error\n");
        end_exchange(-2, -1);
    }
    std::printf("mood_manager::callback ok\n");
}

// Runs when the queued command is done with the staged map and makes that map the current one.
void mood_manager::get_song_ids_callback()
{
    std::printf("mood_manager::get_song_ids_callback\n");
    std::shared_ptr<mood_map_data> staged;
    {
        std::lock_guard guard(exchange_mutex_);
        staged = staged_;
    }
    int count = 0;
    if (staged) {
        // Counted before the swap, after which `staged` holds the old map.
        count = static_cast<int>(staged->moods.size());
        // The server ids are dropped before the map becomes current, so they are neither kept in
        // memory nor handed to the save.
        for (mood& m : staged->moods)
            m.server_song_ids.clear();
        {
            std::lock_guard guard(data_mutex_);
            // Map and version change under one lock, so a selection cannot pair the new songs with
            // the old version. The lock ends before the save, which takes the same mutex itself.
            std::swap(current_, *staged);
            ++version_;
        }
        archive_file(true);
    }
    // Comes after the save, so completions run once the file has been dealt with; a failed save is
    // only printed and the status is still 0.
    end_exchange(0, count);
}

} // namespace core2
