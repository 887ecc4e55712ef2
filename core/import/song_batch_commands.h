// The commands an importer posts per file and per batch: the check that sorts a file into
// the new or the changed songs, and the batch that updates the changed rows and inserts the
// new ones.
#pragma once

#include "core/import/import_command.h"

#include <cstdint>
#include <string>
#include <vector>

namespace core2 {

// Looks the file up in the library (database 0) by its exact name and reports 0 (known, and
// its time is the one its row keeps), 1 (unknown: a row with only the file name was appended
// to `new_songs`), 2 (its time differs from its row's, earlier or later: the stored row was
// appended to `changed_songs`) or 3 (its time is its row's, but the row has no length: the
// stored row was appended to `changed_songs`, to be read again for its length alone; the
// file is not a changed one).
class is_mod_time_different_command : public sequential_command
{
public:
    is_mod_time_different_command(import_callback callback, std::string file_name, std::int64_t modification_time,
                                  std::vector<song_row>* new_songs, std::vector<song_row>* changed_songs,
                                  int database_id);
    void execute() override;
    // Reports -1: the file counts as checked, neither new nor changed.
    void answer_failed() noexcept override;

private:
    boost::signals2::connection connection;
    boost::signals2::signal<void(int)> done;
    bool answered = false;
    std::string file_name;
    std::int64_t modification_time;
    std::vector<song_row>* new_songs;
    std::vector<song_row>* changed_songs;
};

// Updates the changed rows in one transaction, then inserts the new ones in another; `done`
// reports once, after both.
class update_and_insert_songs_command : public insert_songs_command
{
public:
    update_and_insert_songs_command(std::vector<song_row> to_update, std::vector<song_row> to_insert,
                                    import_callback callback, int database_id);
    void execute() override;

    // Makes `done` report `status` (negative) for a batch that failed before it was queued.
    void fail_before_writing(int status) { fail(status); }

private:
    // A file its check found new whose path a sync gave a row since (a merge ran between the
    // check and this batch) goes to that row, as a changed file does, and no second row is made.
    void take_synced_rows();

    std::vector<song_row> songs_to_update;
};

} // namespace core2
