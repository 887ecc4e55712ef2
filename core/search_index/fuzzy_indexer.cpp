#include "core/search_index/fuzzy_indexer.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/statement_cache.h"
#include "search/normalize.h"
#include "platform/crash_handler.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>

#include <sqlite3.h>

namespace fs = std::filesystem;

namespace core2 {

namespace {

// Item keys keep the row id in their low 24 bits.
constexpr std::int32_t row_id_limit = 1 << 24;
constexpr std::int32_t window_rows = 10000;

struct kind_pass
{
    std::uint32_t kind;
    // The id and the name of the rows after an id, by id, at most a window of them.
    const char* statement;
};

constexpr kind_pass passes[] = {
    {1, "SELECT song_id, song_title FROM songs WHERE song_id > ? ORDER BY song_id LIMIT ?"},
    {4, "SELECT artist_id, artist_name FROM artists WHERE artist_id > ? ORDER BY artist_id LIMIT ?"},
    {2, "SELECT album_id, album_name FROM albums WHERE album_id > ? ORDER BY album_id LIMIT ?"},
    {8, "SELECT playlist_id, playlist_name FROM playlists WHERE playlist_id > ? ORDER BY playlist_id LIMIT ?"},
};

void log_line(const std::string& text)
{
    std::printf("fuzzy indexer: %s\n", text.c_str());
    std::fflush(stdout);
}

// Removes the folder and everything in it; a missing folder is fine.
bool remove_folder(const std::string& folder, const char* role)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) {
        log_line(std::string("ERROR: cannot remove the ") + role + " folder " + folder + ": " + ec.message());
        return false;
    }
    return true;
}

// Renames a folder; true on success.
bool rename_folder(const std::string& from, const std::string& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        log_line("ERROR: cannot rename " + from + " to " + to + ": " + ec.message());
        return false;
    }
    return true;
}

// Puts the new index in place of the live one, keeping the old one until the new one is in.
bool swap_in(const fuzzy_index_folders& folders)
{
    std::error_code ec;
    // Without a live folder there is nothing to keep.
    const bool had_live = fs::exists(fs::symlink_status(folders.live, ec));
    if (had_live && !rename_folder(folders.live, folders.backup))
        return false;
    if (!rename_folder(folders.temporary, folders.live)) {
        if (had_live)
            rename_folder(folders.backup, folders.live);
        return false;
    }
    if (had_live)
        fs::remove_all(folders.backup, ec); // a left-over is removed before the next build
    return true;
}

} // namespace

fuzzy_index_builder::fuzzy_index_builder(const std::string& base_name, const std::atomic<bool>* stop)
    : m_generator(2, true), m_tokenizer(" \t\r\n"), m_writer(m_generator, base_name, m_tokenizer, 0, stop),
      m_stop(stop)
{
}

fuzzy_index_builder::~fuzzy_index_builder()
{
    close();
}

bool fuzzy_index_builder::close()
{
    if (m_closed)
        return true;
    m_closed = true;
    return m_writer.close_sentences();
}

bool fuzzy_index_builder::build(orm::dbo& db)
{
    // Windows read one after the other would each see the library as it is then: a song
    // deleted meanwhile would shift the rows, and one never deleted could be missed. One
    // read transaction keeps the whole build on one state of the library. The names are
    // written after it has ended: writing takes far longer than reading, and the library's
    // writers wait for the transaction.
    std::vector<name_list> kinds(std::size(passes));
    {
        read_transaction one_state(db);
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            kinds[i].kind = passes[i].kind;
            if (!read_kind(db, passes[i].statement, kinds[i]))
                return false;
        }
    }
    for (name_list& names : kinds) {
        if (!insert_names(names))
            return false;
        names = name_list{}; // what is written is let go
    }
    return !stopped();
}

void fuzzy_index_builder::set_window_listener(std::function<void(std::uint32_t, std::int64_t)> listener)
{
    m_window_listener = std::move(listener);
}

bool fuzzy_index_builder::stopped() const
{
    return m_stop != nullptr && m_stop->load(std::memory_order_relaxed);
}

bool fuzzy_index_builder::read_kind(orm::dbo& db, const char* text, name_list& names)
{
    orm::statement window(db.connection(), text);
    // A library that cannot be read must not pass for an empty one.
    if (!window.is_prepared()) {
        log_line(std::string("ERROR: cannot read the names: ") + db.connection().error_message());
        return false;
    }
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        window.bind_int64(1, after);
        window.bind_int64(2, window_rows);
        std::int64_t rows = 0;
        int code;
        while ((code = window.step()) == SQLITE_ROW) {
            after = window.column_int64(0);
            names.ids.push_back(after);
            if (const char* name = window.column_text(1))
                names.text.append(name, static_cast<std::size_t>(sqlite3_column_bytes(window.handle(), 1)));
            names.ends.push_back(names.text.size());
            ++rows;
        }
        window.reset();
        if (code != SQLITE_DONE) {
            log_line(std::string("ERROR: cannot read the names: ") + db.connection().error_message());
            return false;
        }
        if (stopped())
            return false;
        if (m_window_listener)
            m_window_listener(names.kind, static_cast<std::int64_t>(names.ids.size()));
        if (rows < window_rows)
            return true;
    }
}

bool fuzzy_index_builder::insert_names(const name_list& names)
{
    std::size_t begin = 0;
    for (std::size_t i = 0; i < names.ids.size(); ++i) {
        if (stopped())
            return false;
        const std::int64_t id = names.ids[i];
        const std::size_t end = names.ends[i];
        const std::string name = names.text.substr(begin, end - begin);
        begin = end;
        if (id < 0 || id >= row_id_limit) {
            log_line("row " + std::to_string(id) + " of kind " + std::to_string(names.kind) +
                     " is left out: its id does not fit the index");
            continue;
        }
        if (!insert_item(static_cast<std::int32_t>(id), names.kind, name))
            return false;
    }
    return true;
}

bool fuzzy_index_builder::insert_item(std::int32_t row_id, std::uint32_t kind, const std::string& name)
{
    if (row_id < 0 || row_id >= row_id_limit) {
        log_line("row " + std::to_string(row_id) + " of kind " + std::to_string(kind) +
                 " is left out: its id does not fit the index");
        return true;
    }
    const std::string normalized = normalize_name(name);
    if (normalized.empty())
        return true;
    return m_writer.insert_sentence(normalized, static_cast<std::uint32_t>(row_id), kind);
}

fuzzy_index_folders fuzzy_index_folders::from_settings()
{
    auto& settings = settings_store::instance();
    const fs::path data_folder = settings.get("tavrolinde_path");
    fuzzy_index_folders folders;
    folders.temporary = (data_folder / "search_temp").string();
    folders.base_name = (data_folder / "search_temp" / settings.get("fuzzy_search_filename")).string();
    folders.live = settings.get("fuzzy_search_directory");
    folders.backup = (data_folder / "search_back").string();
    return folders;
}

fuzzy_indexer_thread::fuzzy_indexer_thread() : m_state(std::make_shared<shared_state>()) {}

fuzzy_indexer_thread::~fuzzy_indexer_thread()
{
    m_state->stop = true;
    std::lock_guard<std::mutex> thread_lock(m_thread_mutex);
    if (!m_thread.joinable())
        return;
    if (wait_idle(std::chrono::seconds(1))) {
        m_thread.join();
    } else {
        // It ends on its own at its next row; it holds its own share of the state.
        log_line("the index build did not stop in time; it is left to end alone");
        m_thread.detach();
    }
}

void fuzzy_indexer_thread::start()
{
    std::lock_guard<std::mutex> thread_lock(m_thread_mutex);
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->running)
            return;
        m_state->running = true;
    }
    // The previous build has ended or is about to.
    if (m_thread.joinable())
        m_thread.join();
    try {
        m_thread = std::thread([state = m_state] {
            prepare_thread_for_crash_dumps();
            run(state);
        });
        ++m_state->builds;
    } catch (const std::system_error& e) {
        log_line(std::string("ERROR: cannot start the index build: ") + e.what());
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = false;
        m_state->idle.notify_all();
    }
}

void fuzzy_indexer_thread::rebuild()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->running) {
            m_state->again = true;
            return;
        }
    }
    start();
}

void fuzzy_indexer_thread::on_import_finished()
{
    const std::string count = settings_store::instance().get("importers_count");
    if (std::atoi(count.c_str()) <= 0)
        start();
}

void fuzzy_indexer_thread::set_built_listener(std::function<void()> listener)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->built = std::move(listener);
}

bool fuzzy_indexer_thread::is_running() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->running;
}

bool fuzzy_indexer_thread::wait_idle(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->idle.wait_for(lock, timeout, [this] { return !m_state->running; });
}

int fuzzy_indexer_thread::builds_started() const
{
    return m_state->builds.load();
}

void fuzzy_indexer_thread::run(const std::shared_ptr<shared_state>& state)
{
    for (;;) {
        if (build_once(state)) {
            std::function<void()> built;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                built = state->built;
            }
            // Outside the lock: the listener may ask for another build.
            if (built)
                built();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->again || state->stop) {
            state->again = false;
            state->running = false;
            state->idle.notify_all();
            return;
        }
        state->again = false;
        ++state->builds;
    }
}

bool fuzzy_indexer_thread::build_once(const std::shared_ptr<shared_state>& state)
{
    const fuzzy_index_folders folders = fuzzy_index_folders::from_settings();
    // Without the settings the folders would be relative to wherever the program runs.
    if (fs::path(folders.temporary).is_relative() || fs::path(folders.live).is_relative() ||
        fs::path(folders.base_name).filename().empty()) {
        log_line("ERROR: the index folders are not set up; no index is built");
        return false;
    }
    // Files of an earlier build whose swap failed must not join this one.
    if (!remove_folder(folders.backup, "old index") || !remove_folder(folders.temporary, "temporary index")) {
        return false;
    }
    std::error_code ec;
    fs::create_directory(folders.temporary, ec);
    if (ec) {
        log_line("ERROR: cannot create the folder " + folders.temporary + ": " + ec.message());
        return false;
    }

    bool complete = false;
    {
        // A stop is seen within a row or a record, also while the files are written.
        fuzzy_index_builder builder(folders.base_name, &state->stop);
        const bool built = builder.build(*dbo_manager::instance().dbo(0));
        const bool closed = builder.close();
        complete = built && closed && !state->stop;
        if (!complete && !state->stop)
            log_line("ERROR: the index could not be written; the previous one stays: " + builder.error());
    }
    if (!complete) {
        // Incomplete files never take the place of the index in use.
        if (state->stop)
            log_line("the index build was stopped; the previous index stays");
        remove_folder(folders.temporary, "temporary index");
        return false;
    }
    return swap_in(folders);
}

} // namespace core2
