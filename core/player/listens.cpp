/*
 * Moves the player's listens from a local table to the service. One command inserts a row, another
 * reads the table and pushes the rows out in requests, and the answer to each request decides what
 * becomes of its rows: a response deletes them, anything else leaves them for a later upload. The
 * table of ids in flight joins the two sides. An id enters it before its request is pushed and
 * leaves it after the answer is dealt with, so uploads that overlap do not send the same row
 * twice.
 */
#include "core/player/listens.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/service/sink.h"
#include "core/service/upload_messages.h"
#include "database/library/tables.h"

#include <cstdio>
#include <thread>

namespace core2 {

namespace {

// The most rows one request carries: 250 rows go out as 0 to 99, 100 to 199 and 200 to 249.
constexpr std::size_t batch_size = 100;

// Database 0 must exist by the time a command runs, since the pointer is dereferenced here. The
// database id given to a command's constructor plays no part in this choice.
orm::dbo& library()
{
    return *dbo_manager::instance().dbo(0);
}

} // namespace

void add_listen_command::execute()
{
    song_listen_row row;
    row.listen_action = action;
    row.listen_end_time = static_cast<std::uint32_t>(seconds);
    row.listen_mode = mode_name;
    row.listen_server_id = song;
    row.listen_source = kind_name;
    row.listen_time_zone = time_zone_offset;
    // Yields before the transaction is opened, so that none is held while other threads run.
    std::this_thread::yield();
    orm::dbo& db = library();
    orm::transaction_guard transaction(db);
    if (transaction.began())
        db.insert(row, true);
}

void upload_listens_command::execute()
{
    std::this_thread::yield();
    std::vector<song_listen_row> rows;
    library().query_all("SELECT * FROM song_listens", rows);
    listen_uploads& uploads = listen_uploads::instance();
    // Rows of an unanswered request are still in the table, so the query returns them again and
    // they have to be dropped here.
    std::erase_if(rows, [&](const song_listen_row& r) { return uploads.in_flight(r.listen_id); });
    if (rows.empty())
        return;

    const std::string user_id = settings_store::instance().get("user_id");
    for (std::size_t first = 0; first < rows.size(); first += batch_size) {
        const std::size_t last = std::min(rows.size(), first + batch_size);
        // The sink logs the answer; the batch's own slot below deletes its rows.
        auto* request = new upload_listens_request(core::sink::bind(&core::sink::on_upload_listens),
                                                   core::sink::bind(&core::sink::on_reassign));
        // Shared, because the table of uploads and the answer's slot both use the ids after this
        // loop has moved on.
        auto ids = std::make_shared<std::vector<std::int64_t>>();
        for (std::size_t i = first; i < last; ++i) {
            const song_listen_row& r = rows[i];
            listen_json_t l;
            l.songId = r.listen_server_id;
            l.endTime = static_cast<int>(r.listen_end_time);
            l.date = static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(r.listen_date)));
            l.timeZone = r.listen_time_zone;
            l.sourceType = r.listen_source;
            l.action = r.listen_action;
            l.mode = r.listen_mode;
            request->listens.push_back(std::move(l));
            ids->push_back(r.listen_id);
        }
        request->userId = user_id;
        listen_uploads::batch batch = ids;
        // Has to come before the push: an answer that arrived first would release ids not yet
        // entered, and entering them afterwards would keep their rows from being sent until the
        // program ends.
        uploads.begin(batch);
        request->completion_signal.connect([batch](json_response* response, json_error* error, bool&) {
            listen_uploads::instance().answered(batch, response, error);
        });
        communication_manager::instance().push(request);
    }
}

listen_uploads& listen_uploads::instance()
{
    static listen_uploads uploads;
    return uploads;
}

namespace {

// The table is built as the program starts, before any request queue: a queue is then
// destroyed before it at exit, and an answer that the queue's thread still delivers while
// it stops finds the table in place.
[[maybe_unused]] const listen_uploads& uploads_built_at_start = listen_uploads::instance();

} // namespace

void listen_uploads::begin(const batch& ids)
{
    std::lock_guard guard(mutex_);
    in_flight_.insert(ids->begin(), ids->end());
}

// Tells only what held at the moment of the call; the lock is gone when the caller reads the
// result.
bool listen_uploads::in_flight(std::int64_t id) const
{
    std::lock_guard guard(mutex_);
    return in_flight_.count(id) != 0;
}

void listen_uploads::release(const std::vector<std::int64_t>& ids)
{
    std::lock_guard guard(mutex_);
    for (std::int64_t id : ids)
        in_flight_.erase(id);
}

void listen_uploads::answered(const batch& ids, json_response* response, json_error* /*error*/)
{
    // Deleted here, on the answering thread: a delete queued behind other library commands
    // could be dropped when the program ends, and the listens would be sent again.
    if (response)
        delete_listens_command(ids).execute();
    else
        release(*ids);
}

void delete_listens_command::execute()
{
    orm::dbo& db = library();
    {
        orm::transaction_guard transaction(db);
        if (transaction.began()) {
            orm::statement remove(db.connection(), "DELETE FROM song_listens WHERE listen_id = ?");
            for (std::int64_t id : *ids_) {
                remove.bind_int64(1, id);
                int code = remove.step();
                // The one statement serves every id, so it is reset before the next bind; the code
                // of the step is kept first for the test below.
                remove.reset();
                if (orm::is_error_code_value(code)) {
                    std::printf("ERROR: listen %lld could not be deleted; it is sent again later\n",
                                static_cast<long long>(id));
                    break;
                }
            }
        }
    }
    // Runs after the transaction's scope has closed, and also when a delete failed or no
    // transaction began. Rows that are still in the table then become free for the next upload
    // instead of staying marked as in flight.
    listen_uploads::instance().release(*ids_);
}

} // namespace core2
