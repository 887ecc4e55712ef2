// The mood map of the user's library as the service computed it: loaded from its file at
// start-up, replaced by a new exchange with the service when the library's songs change, and
// queried by the smart shuffle and the interface.
#pragma once

#include "core/player/mood_map.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core2 {

class json_response;
class json_error;

// A seed for the shuffle's generators: drawn afresh at each call, so that no two starts of the
// program (nor two generators of one start) draw the same moods.
std::uint32_t fresh_shuffle_seed();

class mood_manager
{
public:
    // What the manager hands out: a mood, the map version it was taken from, and a copy of
    // its songs. Mood -1 with no songs when the map has no mood.
    struct selection
    {
        int mood = -1;
        int version = 0;
        std::vector<std::int64_t> songs;
    };
    using completion = std::function<void(int status, int count)>;

    // (status, count): 0 and the number of moods after a new map was taken; -1 after an error
    // reply; -2 when nothing usable came back. Its slots are disconnected after each exchange.
    boost::signals2::signal<void(int, int)> finished;

    // The process-wide manager; its construction loads the file. A damaged file throws the
    // archive exception out of it, and the next call tries again.
    static mood_manager& instance();

    // With `load`, reads the file named by the setting "mood_map_file" when it exists.
    explicit mood_manager(bool load = true);
    ~mood_manager();
    mood_manager(const mood_manager&) = delete;
    mood_manager& operator=(const mood_manager&) = delete;

    // Asks the service for the moods of these songs (service ids). One exchange runs at a
    // time: a call made meanwhile waits, only the latest ids are sent when the running
    // exchange ends, and every completion of the waiting calls is called once, with its result.
    void get_mood_map(const std::vector<std::string>& song_ids, completion done);

    // True from a get_mood_map call until its exchange, and any call waiting for it, ended.
    bool is_exchanging();

    bool is_empty() const;
    int version() const;
    // One selection per mood of the song, in the map's order.
    void get_song_moods(std::int64_t song, std::vector<selection>& out);
    // The selection is first brought to the current map; then one selection per related mood of
    // the grade (mood::same, similar, different), in list order.
    void get_related_moods(selection& current, int grade, std::vector<selection>& out);
    // A mood drawn uniformly from the whole map; mood -1 with no songs on an empty map.
    void get_random_mood(selection& out);
    // A mood drawn uniformly among those that have songs and are not excluded; false (mood -1,
    // no songs) when there is none.
    bool get_random_mood_with_songs(selection& out, const std::vector<int>& excluded = {});
    // The songs of every mood, mood by mood.
    void get_all_songs(std::vector<std::int64_t>& out);
    void dump();
    // A copy of the current map.
    mood_map_data snapshot() const;

    // Saves the current map to the file, or loads the file when it exists. Loading throws the
    // archive exception for a damaged file and then leaves the map as it was.
    void archive_file(bool save);

    // The answer of the service, on the request queue's thread.
    void callback(json_response* response, json_error* error, bool& delete_response);
    // The staged map's songs are library ids now: it becomes the current map.
    void get_song_ids_callback();

private:
    selection select(int mood) const;
    void refresh_selection(selection& s);
    void random_mood_locked(selection& out);
    void start_exchange(std::vector<std::string> song_ids, std::vector<completion> completions);
    void end_exchange(int status, int count);

    mood_map_data current_;
    int version_ = 1;
    // Seeded once, when the manager is made.
    boost::random::mt19937 generator_{fresh_shuffle_seed()};
    mutable std::mutex data_mutex_;
    std::mutex file_mutex_;

    // The exchange with the service.
    std::mutex exchange_mutex_;
    bool in_flight_ = false;
    std::shared_ptr<mood_map_data> staged_;
    bool waiting_ = false;
    std::vector<std::string> waiting_ids_;
    std::vector<completion> waiting_completions_;

    // The request and library threads reach the manager only through this guard: the destructor
    // clears it under its lock, so an answer that arrives later finds nothing instead of a
    // destroyed manager.
    struct reach
    {
        std::mutex mutex;
        mood_manager* target = nullptr;
    };
    std::shared_ptr<reach> reach_ = std::make_shared<reach>();
};

} // namespace core2
