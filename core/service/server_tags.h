// What the service says about songs it knows: id reassignments, and the chain that tells the
// library cleaner which songs to remove.
#pragma once

#include "core/import/song_tags.h"
#include "core/library/command.h"
#include "core/service/data_messages.h"
#include "core/service/json_rpc.h"

#include <memory>
#include <string>
#include <vector>

namespace core2 {

struct song_row;

// Applies the service's tags of a song to its row: title, genre and server id, and the
// artist and album it names, linked as every filler links them (found or added in the
// filler's database; an empty artist is "<unknown>", an empty album leaves that link as it
// was). No other column changes. Runs outside a transaction: the links commit their own.
class json_fill_song_tags : public fill_song_tags_base
{
public:
    json_fill_song_tags(const recognized_song_json_t& song, int database_id);
    void fill(song_row& song) override;

private:
    const recognized_song_json_t& record_;
};

// The service recognised a song of the library: its tags are applied to the stored row, and
// its metadata is uploaded again.
class update_server_tags_command : public sequential_command
{
public:
    // Takes the response over; `tag` names the song's database (answer_databases.h).
    update_server_tags_command(song_recognize_response* response, int tag);
    void execute() override;

private:
    std::unique_ptr<song_recognize_response> response_;
    int tag_;
};

// The service recognised a recorded clip: the song is stored among the recognised songs and
// the identification waiting for it (pending_identifications, by the uploaded hash) is told
// its new rs_id, or why it could not be stored.
class add_recognized_song_command : public sequential_command
{
public:
    // Takes the response over.
    add_recognized_song_command(song_recognize_response* response, int database_id);
    void execute() override;

private:
    std::unique_ptr<song_recognize_response> response_;
};

// Moves songs from their old server id to the new one (and its upload id).
class reassign_command : public sequential_command
{
public:
    // Takes the response's reassign list; the response stays with its owner.
    // `tag` names the database (answer_databases.h).
    reassign_command(json_response* response, int tag);
    void execute() override;

    const std::vector<reassign_json_t>& entries() const { return entries_; }

private:
    std::vector<reassign_json_t> entries_;
    int tag_;
};

// One step of the chain that decides whether a song is cleaned from the library.
class has_to_be_cleaned
{
public:
    virtual ~has_to_be_cleaned() = default;
    // This step's verdict on the song file (UTF-8 path).
    virtual bool test(const std::string& file_name) = 0;

    // True when this step or one after it says so, asked in chain order.
    bool check(const std::string& file_name);
    void set_next(has_to_be_cleaned* next) { next_ = next; }

private:
    has_to_be_cleaned* next_ = nullptr;
};

// Cleans a song whose file is not found where its folder is; a file whose state cannot be
// determined (a folder gone or without access) is kept. The cleaner keeps, besides, a song
// whose folder is there but whose drive is not mounted over it.
class file_cleaner : public has_to_be_cleaned
{
public:
    bool test(const std::string& file_name) override;
};

// Songs of portable players are never cleaned by this step.
class iPod_cleaner : public has_to_be_cleaned
{
public:
    bool test(const std::string& file_name) override;
};

} // namespace core2
