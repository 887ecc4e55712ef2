// The commands that write imported songs: new rows are inserted in one transaction, then
// every row really written is offered to the service (its metadata in an "upload_songs"
// request while the user is signed in) or, when it lacks a title or an artist, queued for
// recognition.
#pragma once

#include "core/library/command.h"
#include "database/library/tables.h"

#include <boost/signals2/signal.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace core2 {

class comm_request;
struct link_lookups;
class upload_songs_request;

// Status of an import write: 0 done; -1 a row could not be written (the rows before it
// are kept); -2 the transaction could not begin or commit (nothing of it is kept).
using import_callback = std::function<void(int)>;

// Where the import command hands what it wrote: the session's signed-in flag, the request
// queue and the fingerprinter (given the row and the database it was written to, so that the
// service's answer reaches that row). Tests put recording doubles in their place.
struct import_upload_targets
{
    std::function<bool()> is_logged_in;
    std::function<void(comm_request*)> push;
    std::function<void(song_row&, int database_id)> recognize;

    // The targets in use; members left empty by `replace` are the process-wide services.
    static import_upload_targets current();
    static void replace(import_upload_targets targets);
};

class import_command : public sequential_command
{
public:
    import_command(import_callback callback, int database_id);
    ~import_command() override;

    // Reports the status through `done`, then sends the request (signed in, at least one
    // song) or drops it.
    void execute() override;
    // Reports -1 unless reported; sends nothing.
    void answer_failed() noexcept override;

    // Each row goes to the request when it has a title and an artist, else to recognition.
    void add_songs_to_upload(std::vector<song_row>& songs);

protected:
    // Writes the rows in index order in one transaction: `write` answers 1 (written), 0
    // (skipped) or -1 (failed, which ends the loop). Returns the rows written and committed.
    std::vector<song_row> write_rows(std::vector<song_row>& rows, const char* what,
                                     const std::function<int(orm::dbo&, song_row&)>& write);

    // Gives the row's artist, album and artwork links their keys, adding the rows the
    // database lacks (the tag reader links them without key); false when one could not be
    // added.
    bool resolve_links(orm::dbo& db, song_row& row);

    // Keeps the first failure for `done`.
    void fail(int status)
    {
        if (status_ == 0)
            status_ = status;
    }

    boost::signals2::connection connection;
    boost::signals2::signal<void(int)> done;
    std::unique_ptr<upload_songs_request> upload_request;

private:
    std::unique_ptr<link_lookups> links_;
    int status_ = 0;
    bool answered_ = false;
};

class insert_songs_command : public import_command
{
public:
    insert_songs_command(std::vector<song_row> songs, import_callback callback, int database_id);
    void execute() override;

protected:
    // Inserts `songs_to_insert` in one transaction and hands the rows written to the upload
    // step. A file the database already has, or that came earlier in the batch, is skipped.
    void insert_new_songs();

    std::vector<song_row> songs_to_insert;
};

} // namespace core2
