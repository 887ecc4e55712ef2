// The library commands of the upload to the service: song metadata out in batches, the
// service's ids and audio wishes in, fingerprints resumed, missing artworks asked for.
#pragma once

#include "core/library/command.h"
#include "core/service/upload_messages.h"

#include <cstdint>
#include <memory>

namespace orm {
class statement;
}

namespace core2 {

class prepared_statements;
struct song_row;

// At most this many songs go in one upload_songs or get_artwork request.
inline constexpr std::size_t upload_batch_size = 100;

// One song's upload record, from the row and its artist and album.
upload_song_json_t make_upload_song(song_row& song);

// The prepared statement set of the database, prepared on this thread's connection when
// missing.
prepared_statements& statements_of(int database_id);
// Binds the text, or NULL for an empty one (an empty id means none).
void bind_text_or_null(orm::statement& st, int index, const std::string& text);

// Parses a local id: the whole text a decimal 64-bit integer, else false.
bool parse_local_id(const std::string& text, std::int64_t& id);

// Sends the metadata of every song the service does not know yet, when signed in; otherwise
// notes that an upload is due (setting "has_to_upload_songs", memory only). A stop of the
// queue cuts its read short; then it sends nothing.
class upload_songs_final_command : public sequential_command
{
public:
    // `tag` names the database (answer_databases.h).
    explicit upload_songs_final_command(int tag);
    void execute() override;

private:
    int tag_;
};

// Stores the server and upload ids of an upload_songs reply in the database it was sent from,
// records the audio the service wants (table song_uploads) and starts those fingerprints; then
// refreshes the mood map for the library's songs, whichever database was uploaded.
class upload_songs_command : public sequential_command
{
public:
    // Takes the response over.
    // `tag`: the request's tag, which names the songs' database (answer_databases.h).
    upload_songs_command(upload_songs_response* response, int tag);
    void execute() override;

private:
    std::unique_ptr<upload_songs_response> response_;
    int tag_;
};

// The service has the song's fingerprint: its song_uploads rows go.
class delete_song_upload_command : public sequential_command
{
public:
    delete_song_upload_command(std::int64_t song_id, int tag);
    void execute() override;

private:
    std::int64_t song_id_;
    int tag_;
};

// Fingerprints again every song the service still wants audio of.
class fingerprint_is_waiting_command : public sequential_command
{
public:
    explicit fingerprint_is_waiting_command(int database_id);
    void execute() override;
};

// Asks for the artworks of uploaded songs that have none.
class get_missing_artworks_command : public sequential_command
{
public:
    explicit get_missing_artworks_command(int database_id);
    void execute() override;
};

} // namespace core2
