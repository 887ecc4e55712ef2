#pragma once

#include "core/library/metadata.h"
#include "database/orm/orm.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace core2 {

// Names of the source kinds and play modes, as every listen stores them.
inline constexpr const char* music_source_kind_names[] = {"smart shuffle", "random shuffle", "playlist",
                                                          "album",         "artist",         "list"};
inline constexpr const char* music_source_mode_names[] = {"repeat single", "random", "repeat all", "ordered"};

// The row of a list that the user chose, as the list showed it: its song, its row, and how many
// rows above it held the same song (-1: not known). The library may have changed since the list
// was read, so that the row alone names another song by now.
struct clicked_entry
{
    std::int64_t song_id = 0;
    int row = -1;
    int same_song_above = -1;
};

// A producer of the songs the player queues: each next() makes the source's next song its
// current song, until it has none left. Sources run on the player's thread and have no lock.
class music_source_interface
{
public:
    enum kind_index { kind_smart_shuffle, kind_random_shuffle, kind_playlist, kind_album, kind_artist, kind_list };
    enum mode_index { mode_repeat_single, mode_random, mode_repeat_all, mode_ordered };

    music_source_interface(int kind, int mode) : kind_(kind), mode_(mode) {}
    virtual ~music_source_interface() = default;
    music_source_interface(const music_source_interface&) = delete;
    music_source_interface& operator=(const music_source_interface&) = delete;

    // True when a next song is now current.
    virtual bool next(const std::string& reason) = 0;
    virtual void reset(int position) = 0;
    // Whether the source can tell its next song without moving on to it (peek); false for one
    // that chooses as it goes (a shuffle that draws each song).
    virtual bool peeks() const { return false; }
    // The song the next next() would make current as the source stands now, without moving
    // it; none when it has none or cannot tell now. A later next() may give another song, when
    // the list changed meanwhile.
    virtual std::optional<song_metadata> peek() { return std::nullopt; }
    virtual int kind() const { return kind_; }
    virtual int mode() const { return mode_; }
    virtual std::string kind_name() const;
    virtual std::string mode_name() const;

    const song_metadata& current_song() const { return current_; }

    // The library song with the id as the current song; false (the current song unchanged) when
    // the library has no such song.
    bool load_song(std::int64_t id);

protected:
    void set_mode(int mode) { mode_ = mode; }

    song_metadata current_;

private:
    int kind_;
    int mode_;
};

// A list of song ids, in order or shuffled. An id whose song the library no longer has is
// passed by: the list plays on with the songs after it.
class songlist_music_source : public music_source_interface
{
public:
    songlist_music_source(const std::uint32_t* first, const std::uint32_t* last, int start, bool shuffle);
    songlist_music_source(std::vector<std::int64_t>::const_iterator first,
                          std::vector<std::int64_t>::const_iterator last, int start, bool shuffle);

    bool next(const std::string& reason) override;
    // Without shuffle the list goes on at `start`; with it the ids are shuffled and start again.
    void reset(int start) override;
    bool peeks() const override { return true; }
    // Reads the song from the library.
    std::optional<song_metadata> peek() override;

private:
    bool shuffle_;
    int position_ = 0;
    std::vector<std::int64_t> ids_;
};

// Songs of a library query, in the list's order. The source reads ahead on a thread of its own,
// with a connection of its own: when next() hands out a song, the song after it (and the page
// of the list it stands in) is prepared while the song plays, so that next() itself reads
// nothing from the library once that is done. Whenever the library changes meanwhile, that is
// prepared again, for the list as the library is then: the song after the one handed out (after
// its new place if it moved, after its last one if it left the list), with its record as it is
// then. A list in the order of its songs' keys finds it by the keys of the song handed out,
// with a short read; the whole list's order (the song ids alone, read once per state of the
// library, its pages then read by id) serves a start at a position, a list that may hold a song
// twice (a playlist, by its entries' order: it goes on after the entry handed out itself, found
// by its id, and after that entry's place once it is removed) and a clicked song that the list
// no longer holds.
class sql_music_source : public music_source_interface
{
public:
    sql_music_source(int kind, int start, int page_size);
    // Stops the read-ahead (a read under way is interrupted) and joins its thread.
    ~sql_music_source() override;

    bool next(const std::string& reason) override;
    void reset(int position) override;
    bool peeks() const override { return true; }
    // The song the read-ahead has prepared. While it is still being read: the song after the
    // one handed out as the page of that song showed it, else what the read-ahead prepares
    // within a short bound; none past that.
    std::optional<song_metadata> peek() override;

    virtual std::string base_query() const { return base_query_; }
    virtual std::string filter() { return filter_; }
    virtual std::string order() const { return order_; }

    // The next next() gives the clicked song (read by id), the one after it the song that
    // follows it in the list as the library is then; when the clicked song is gone, the list
    // plays from the clicked row. What follows the clicked song is read ahead from now on: in a
    // list that holds each song once, the page after it by its sort keys, never the whole
    // list's order.
    void start_with_clicked(const clicked_entry& entry);

    // Waits until the read-ahead has prepared what the next next() hands out, for the library
    // as it is when this is called. Returns at once when the source reads nothing ahead (it
    // has not started, or a song was given that no list holds).
    void wait_for_read_ahead();

    // The place of the clicked entry in the source's order as the library is now (the number of
    // songs before it); -1 when the source no longer holds its song or the library cannot be
    // read. A source whose list ties songs breaks the tie as the list does.
    virtual int place_of(const clicked_entry& entry);

    // The songs SELECT of the all-songs, artist and album sources and of single songs.
    static const char* const songs_select;
    static const char* const playlist_select;

protected:
    // The list's query from its SELECT and FROM: with the source's filter and order.
    std::string list_query(std::string text);
    // Opens the list's query as the page's text.
    void build_query();

    orm::interval_view<song_row> page_;
    int position_;
    int page_size_;
    std::string base_query_;
    std::string filter_;
    std::string order_;
    // How place_of finds the songs before a song, and the read-ahead the songs after one: the
    // condition that picks the list's songs and the list's sort keys, before the song id that
    // breaks ties; no keys: no place (and the read-ahead reads the whole list's order).
    std::string place_filter_;
    std::vector<std::string> place_keys_;
    // Whether the list can hold a song more than once, and then the column that tells its
    // entries apart (an entry's id; empty: the entries are told apart by their songs and rows).
    bool repeats_ = false;
    std::string entry_key_;

private:
    struct read_ahead;

    // Starts the read-ahead where it has not started yet (the texts of the list are taken
    // here, on the caller's thread).
    read_ahead& ahead();
    // Hands out the prepared song; false at the end of the list.
    bool take_prepared();

    enum class clicked_step { none, clicked, after_clicked };
    clicked_step clicked_step_ = clicked_step::none;
    clicked_entry clicked_;
    std::unique_ptr<read_ahead> ahead_;
};

class playlist_music_source : public sql_music_source
{
public:
    playlist_music_source(std::int64_t playlist_id, int start, int page_size);

    // A song may stand in a playlist more than once: the place of the entry clicked is that of
    // the song's entry with as many of the song's entries before it as the list showed above
    // the row; where that is not known, the song's entry nearest to the row.
    int place_of(const clicked_entry& entry) override;

private:
    std::int64_t playlist_id_;
};

// Every song in title, artist and album order, ties in song id order as the songs list shows them.
class all_songs_music_source : public sql_music_source
{
public:
    all_songs_music_source(int kind, int start, int page_size);
};

class artist_music_source : public all_songs_music_source
{
public:
    artist_music_source(std::int64_t artist_id, int start, int page_size);
};

class album_music_source : public all_songs_music_source
{
public:
    album_music_source(std::int64_t album_id, int start, int page_size);
};

// The library in random order, a random page at a time; a page excludes the songs of the page
// before it, and songs that belong to another computer are never chosen.
class randomized : public all_songs_music_source
{
public:
    explicit randomized(int page_size);

    bool next(const std::string& reason) override;
    void reset(int position) override;
    // The next song of the page drawn; none when the next next() draws a new page.
    std::optional<song_metadata> peek() override;
    std::string filter() override;
    std::string order() const override { return "RANDOM()"; }

private:
    std::string built_filter_;
    std::vector<std::int64_t> excluded_;
};

// The C library's rand() shuffle that the list sources use.
void random_shuffle(std::vector<std::int64_t>& ids);

} // namespace core2
