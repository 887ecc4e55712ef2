// Builds the fuzzy name index of the library in the background: the names of every song,
// artist, album and playlist are written as a complete new index into a temporary folder,
// which then takes the place of the live index folder.
#pragma once

#include "database/orm/orm.h"
#include "search/simstring/ngram.h"
#include "search/simstring/writer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core2 {

// The writer a build goes through: bigrams with begin and end marks, words split at blanks.
class fuzzy_index_builder
{
public:
    // Creates the master file at base_name.
    explicit fuzzy_index_builder(const std::string& base_name, const std::atomic<bool>* stop = nullptr);
    // Writes the remaining files unless close() did already.
    ~fuzzy_index_builder();

    fuzzy_index_builder(const fuzzy_index_builder&) = delete;
    fuzzy_index_builder& operator=(const fuzzy_index_builder&) = delete;

    // Songs, artists, albums and playlists in this order, as one state of the library: every
    // name is read in one read transaction on `db`'s connection, in windows of rows by id, and
    // written once that transaction has ended, so that the library's writers wait for the
    // reading only. False when the names could not be read or stored, or the build was
    // stopped.
    bool build(orm::dbo& db);
    // Called inside the build's read after each window of names, with the kind and the rows
    // of it read so far.
    void set_window_listener(std::function<void(std::uint32_t kind, std::int64_t rows)> listener);
    // Stores the normalised name; an empty one is skipped (true).
    bool insert_item(std::int32_t row_id, std::uint32_t kind, const std::string& name);
    // Writes the string index, the per-size databases and the master header; true only when
    // every file was written and closed without error.
    bool close();

    const std::string& error() const { return m_writer.error(); }

private:
    // The names of one kind as read: the ids, and each name's end in one text.
    struct name_list
    {
        std::uint32_t kind = 0;
        std::vector<std::int64_t> ids;
        std::vector<std::size_t> ends;
        std::string text;
    };

    bool read_kind(orm::dbo& db, const char* statement, name_list& names);
    bool insert_names(const name_list& names);
    bool stopped() const;

    simstring::ngram_generator m_generator;
    simstring::word_tokenizer m_tokenizer;
    simstring::sentence_writer m_writer;
    const std::atomic<bool>* m_stop;
    std::function<void(std::uint32_t, std::int64_t)> m_window_listener;
    bool m_closed = false;
};

// The folders of one build, from the settings "tavrolinde_path", "fuzzy_search_filename"
// and "fuzzy_search_directory".
struct fuzzy_index_folders
{
    std::string temporary; // "search_temp" in the data folder
    std::string base_name; // the index file name in the temporary folder
    std::string live;      // the folder the search reads
    std::string backup;    // "search_back" in the data folder

    static fuzzy_index_folders from_settings();
};

// Owns the build thread. At most one build runs; a start while one runs is dropped.
class fuzzy_indexer_thread
{
public:
    fuzzy_indexer_thread();
    // Stops a running build and waits for it: it sees the stop within a row or a record, also
    // while it writes its files, and removes them. (At most a second; then it is let end alone.)
    virtual ~fuzzy_indexer_thread();

    fuzzy_indexer_thread(const fuzzy_indexer_thread&) = delete;
    fuzzy_indexer_thread& operator=(const fuzzy_indexer_thread&) = delete;

    // Starts a build unless one is running.
    void start();
    // Starts a build; while one runs, one more build follows it, however many calls came
    // meanwhile, so that what changed after the running build read it is indexed too.
    void rebuild();
    // The window calls this when an import finished: builds when no other import still
    // runs (the setting "importers_count" is 0 or unset).
    void on_import_finished();

    // Called on the build thread each time a build has put its new index in place; an empty
    // function removes it. It must not wait for the indexer (the destructor waits for it).
    void set_built_listener(std::function<void()> listener);

    bool is_running() const;
    // Waits until no build runs; false when the time ran out first.
    bool wait_idle(std::chrono::milliseconds timeout) const;
    // Builds started so far.
    int builds_started() const;

private:
    struct shared_state
    {
        mutable std::mutex mutex;
        mutable std::condition_variable idle;
        bool running = false;
        bool again = false;
        std::atomic<bool> stop{false};
        std::atomic<int> builds{0};
        std::function<void()> built; // guarded by the mutex
    };

    static void run(const std::shared_ptr<shared_state>& state);
    // True when the new index was put in place.
    static bool build_once(const std::shared_ptr<shared_state>& state);

    std::shared_ptr<shared_state> m_state;
    std::mutex m_thread_mutex; // guards m_thread against concurrent starts
    std::thread m_thread;
};

} // namespace core2
