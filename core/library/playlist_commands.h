// The commands that edit playlists: create, rename, delete, insert songs at a row, remove
// rows, move a row, and copy another playlist's songs in. Each runs on the command worker,
// makes its writes in one transaction on the worker's own connection and reports once,
// through its result signal, as (status, request tag).
//
// Rows are what the interface shows: 0-based, in playlist order, -1 (any negative row)
// meaning "after the last song". The join table stores them 1-based ("pls_song_order" is
// row + 1); its triggers keep a playlist's positions a dense run 1..n.
#pragma once

#include "core/library/command.h"
#include "core/library/metadata.h"

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace core2 {

// (status or id, request tag).
using playlist_result_signal = boost::signals2::signal<void(int, int)>;
using playlist_result_callback = std::function<void(int, int)>;

// What the playlist commands share: the request tag, the result signal and the one report
// at the end of execute. A command that throws reports -2 (create and delete: -1) instead,
// unless it had reported.
class playlist_command : public sequential_command
{
public:
    void execute() final;
    // Reports failed_status().
    void answer_failed() noexcept final;

    int request_tag() const { return request_tag_; }

protected:
    playlist_command(int request_tag, const playlist_result_callback& callback, int database_id);

    // Does the work on the calling thread's connection; returns the first signal argument.
    virtual int run() = 0;
    // What the command reports when it failed unexpectedly (an exception).
    virtual int failed_status() const { return -2; }

private:
    int request_tag_;
    playlist_result_signal result_;
    bool reported_ = false;
};

// Tests: run on the worker as each playlist command begins its work; what it throws, the command
// throws, as a database or an allocation that fails would. An empty function removes it.
void set_playlist_command_fault(std::function<void()> fault);

// A playlist's name as it is stored: without the white space it starts or ends with (UTF-8;
// the ASCII blanks and controls \t to \r and Unicode's separators, as a text field counts them).
// A name of white space alone becomes empty, which no playlist takes.
std::string trimmed_playlist_name(const std::string& name);

// Emits the new playlist's id (its low 32 bits), or -1 when it could not be made (a name empty
// once trimmed, or one another playlist already has).
class create_playlist_command : public playlist_command
{
public:
    create_playlist_command(std::string name, int request_tag, const playlist_result_callback& callback,
                            int database_id = 0);

protected:
    int run() override;
    int failed_status() const override { return -1; }

private:
    std::string name_;
};

// Stores the name trimmed. 0 done; -1 playlist not found; -2 the update failed (a name another
// playlist has, a name empty once trimmed).
class rename_playlist_command : public playlist_command
{
public:
    rename_playlist_command(std::int64_t playlist_id, std::string new_name, int request_tag,
                            const playlist_result_callback& callback, int database_id = 0);

protected:
    int run() override;

private:
    std::int64_t playlist_id_;
    std::string new_name_;
};

// Emits the given id (low 32 bits) when the delete ran, also for an id that names no
// playlist; -1 when it failed. The playlist's entries go with it.
class delete_playlist_command : public playlist_command
{
public:
    delete_playlist_command(std::int64_t playlist_id, int request_tag,
                            const playlist_result_callback& callback, int database_id = 0);

protected:
    int run() override;
    int failed_status() const override { return -1; }

private:
    std::int64_t playlist_id_;
};

// Inserts the songs, in the given order, before `row` (-1 appends; an empty playlist takes
// any row as an append). 0 done; -1 playlist not found; -2 row past the last song, or the
// row no longer holds the song named with it (nothing inserted); -3 an insert failed (the
// songs inserted before it stay).
class insert_songs_to_playlist_command : public playlist_command
{
public:
    insert_songs_to_playlist_command(std::vector<std::int64_t> song_ids, int row, std::int64_t playlist_id,
                                     int request_tag, const playlist_result_callback& callback,
                                     int database_id = 0);
    // Before the entry `at`: its row must still hold its song (an append, row -1, is not checked).
    insert_songs_to_playlist_command(std::vector<std::int64_t> song_ids, playlist_entry at, std::int64_t playlist_id,
                                     int request_tag, const playlist_result_callback& callback,
                                     int database_id = 0);

protected:
    int run() override;

private:
    std::vector<std::int64_t> song_ids_;
    int row_;
    std::int64_t playlist_id_;
    // The song the row must hold; 0 when unchecked.
    std::int64_t song_at_row_ = 0;
};

// Removes the entries at the given rows, in any order; a row given twice removes the entry
// at that row and then the one that moved into it. 0 done; -1 playlist not found; -2 a
// removal failed, a row lies outside the list or no longer holds the song named with it
// (then nothing is removed).
class remove_songs_from_playlist_command : public playlist_command
{
public:
    remove_songs_from_playlist_command(std::vector<int> rows, std::int64_t playlist_id, int request_tag,
                                       const playlist_result_callback& callback, int database_id = 0);
    // An entry named twice is removed once.
    remove_songs_from_playlist_command(const std::vector<playlist_entry>& entries, std::int64_t playlist_id,
                                       int request_tag, const playlist_result_callback& callback,
                                       int database_id = 0);

protected:
    int run() override;

private:
    std::vector<int> rows_;
    std::int64_t playlist_id_;
    // The song each row must hold, in the order of the rows; empty when unchecked.
    std::vector<std::int64_t> songs_;
};

// Moves the entry at `from_row` so that it stands at `to_row` of the list without it; a
// row at or past its end (or -1) puts it last. All or nothing: 0 done; -1 playlist not
// found; -2 the removal failed, `from_row` lies outside the list or no longer holds the
// song named with it; -3 the re-insert failed (the playlist is left as it was).
class change_song_position_in_playlist_command : public playlist_command
{
public:
    change_song_position_in_playlist_command(std::int64_t playlist_id, int from_row, int to_row,
                                             int request_tag, const playlist_result_callback& callback,
                                             int database_id = 0);
    change_song_position_in_playlist_command(std::int64_t playlist_id, playlist_entry from, int to_row,
                                             int request_tag, const playlist_result_callback& callback,
                                             int database_id = 0);

protected:
    int run() override;

private:
    std::int64_t playlist_id_;
    int from_row_;
    int to_row_;
    // The song `from_row` must hold; 0 when unchecked.
    std::int64_t from_song_ = 0;
};

// Copies the source playlist's songs, in order, into the target before `row` (-1, or a row
// past the target's last song, appends). 0 done, also when the target does not exist
// (nothing written); -1 source not found; 1 the source has no songs; -2 an insert failed
// (the songs inserted before it stay).
class insert_playlist_command : public playlist_command
{
public:
    insert_playlist_command(std::int64_t source_playlist_id, int row, std::int64_t target_playlist_id,
                            int request_tag, const playlist_result_callback& callback, int database_id = 0);

protected:
    int run() override;

private:
    std::int64_t source_playlist_id_;
    int row_;
    std::int64_t target_playlist_id_;
};

} // namespace core2
