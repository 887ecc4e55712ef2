// The databases that the service's answers about songs are applied to. A request about songs
// carries a tag that names their database, and its answer reaches the songs of that database.
// The library's tag is its id, 0. A device's database has an id only while it is imported or
// synced, and the answers come later, when the id may be free or another device's: its tag
// names the database's file instead, which is opened under a free id while an answer is applied.
#pragma once

#include <string>

namespace core2 {

// Tags from here on name device database files.
inline constexpr int first_file_tag = 100;

// The tag of requests about songs of the database registered under this id now.
int answer_tag(int database_id);

// The id the library command queue knows a command applying an answer by: the library's for
// a file's tag (the command opens the file itself), else the tag.
inline int queue_database_id(int tag)
{
    return tag >= first_file_tag ? 0 : tag;
}

// The database of an answer's tag, open while this lives (on the thread that made it).
class answer_database
{
public:
    explicit answer_database(int tag);
    ~answer_database();
    answer_database(const answer_database&) = delete;
    answer_database& operator=(const answer_database&) = delete;

    // The database's id; -1 when it cannot be opened (the device is gone): the answer is
    // dropped.
    int id() const { return id_; }

private:
    int id_ = -1;
    bool registered_ = false;
    int registered_id_ = -1;
};

} // namespace core2
