#pragma once

#include "core/library/metadata.h"
#include "core/player/music_source.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace core2 {

// The player's song queue: owns the current source, keeps every song taken from it so that the
// user can go back and forward again, and announces changes of song and the end of the source.
//
// The queue is moved by one thread at a time (the player's); its short lock lets other threads
// read the current song meanwhile. Signals are emitted outside the lock.
class music_history
{
public:
    music_history() = default;
    virtual ~music_history();
    music_history(const music_history&) = delete;
    music_history& operator=(const music_history&) = delete;

    // Takes the source (deleting the one held), empties the list; no signal.
    void set_source(music_source_interface* source);
    bool next(const std::string& reason);
    // Makes the song listed before the current one current (also from the live end, where the
    // current song is the one taken last); false, with no signal, at the first song. The source
    // is not asked.
    bool back(const std::string& reason);
    // The song the next next() makes current, without moving the queue; no signal. At the live
    // end, the song the source would give now (its peek), which it is asked for again by the
    // next next(), so that a list changed meanwhile is followed. A source that cannot tell
    // without choosing is asked for its next song now, and that song is kept for the next
    // next() (the source has moved on to it). Empty when there is no next song.
    std::optional<song_metadata> upcoming(const std::string& reason);
    // Lets go of a song kept by upcoming(): the next next() asks the source afresh.
    void forget_upcoming();

    // A copy: the listed song at the position, else the source's current song, else an empty
    // record.
    song_metadata current_song() const;
    // Sets the artwork file name of the current song (a cover found while it plays), only while
    // that song is still the one with the given id; false when it is not (the song changed
    // since the cover was asked for) or there is no current song.
    bool set_current_artwork_file_name(std::int64_t song_id, const std::string& file_name);
    bool has_source() const;
    std::string reason() const;
    std::string kind_name() const;
    std::string mode_name() const;

    boost::signals2::connection connect_song_changed(const std::function<void()>& slot);
    boost::signals2::connection connect_source_exhausted(const std::function<void()>& slot);

private:
    // Lists the source's current song and makes it current.
    void take_source_song();

    std::unique_ptr<music_source_interface> source_;
    std::string reason_;
    // The current song's index in songs_ (0 while the list is empty): the song taken last is
    // current at the live end, so that a Back from there goes to the song before it.
    std::uint32_t position_ = 0;
    std::vector<song_metadata> songs_;
    // The source's current song, copied after each of its moves so that readers need not touch
    // the source.
    song_metadata source_song_;
    // A song the source gave ahead of the queue (upcoming), listed by the next next() at the
    // live end.
    std::optional<song_metadata> taken_ahead_;
    std::string kind_name_;
    std::string mode_name_;
    mutable std::mutex lock_;

    boost::signals2::signal<void()> song_changed_;
    boost::signals2::signal<void()> source_exhausted_;
};

} // namespace core2
