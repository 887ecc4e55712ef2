/*
 * Keeps the songs taken from a source in a list with a position, so that going back and forward
 * again replays the same songs. Going forward uses up the list first, then a song already taken
 * ahead, and only then advances the source. Signals are emitted after the lock is released, so a
 * slot can query the history.
 */
#include "core/player/music_history.h"

#include <utility>

namespace core2 {

music_history::~music_history() = default;

void music_history::set_source(music_source_interface* source)
{
    // Declared outside the locked block, so the previous source is destroyed after the lock is
    // released.
    std::unique_ptr<music_source_interface> old;
    {
        std::lock_guard guard(lock_);
        old = std::move(source_);
        source_.reset(source);
        songs_.clear();
        taken_ahead_.reset();
        position_ = 0;
        reason_.clear();
        source_song_ = source_ ? source_->current_song() : song_metadata{};
        kind_name_ = source_ ? source_->kind_name() : std::string();
        mode_name_ = source_ ? source_->mode_name() : std::string();
    }
}

bool music_history::next(const std::string& reason)
{
    bool moved = false;
    {
        std::lock_guard guard(lock_);
        reason_ = reason;
        // With three songs and position 1 this moves to 2 without touching the source; at position
        // 2 the list is used up.
        if (!songs_.empty() && position_ + 1 < songs_.size()) {
            ++position_;
            moved = true;
        }
    }
    if (!moved) {
        std::lock_guard guard(lock_);
        // upcoming() has already advanced the source to this song, so asking the source again here
        // would skip it.
        if (taken_ahead_) {
            source_song_ = *std::exchange(taken_ahead_, std::nullopt);
            take_source_song();
            moved = true;
        }
    }
    if (!moved && source_) {
        // The source queries the library: not under the lock.
        bool taken = source_->next(reason);
        std::lock_guard guard(lock_);
        source_song_ = source_->current_song();
        if (taken) {
            take_source_song();
            moved = true;
        }
    }
    if (moved)
        song_changed_();
    else
        source_exhausted_();
    return moved;
}

std::optional<song_metadata> music_history::upcoming(const std::string& reason)
{
    {
        std::lock_guard guard(lock_);
        if (!songs_.empty() && position_ + 1 < songs_.size())
            return songs_[position_ + 1];
        if (taken_ahead_ || !source_)
            return taken_ahead_;
    }
    // The source queries the library: not under the lock.
    if (source_->peeks())
        return source_->peek();
    if (!source_->next(reason))
        return std::nullopt;
    std::lock_guard guard(lock_);
    // A source that cannot peek has really moved on, so its song is kept for next() and repeated
    // calls return it.
    taken_ahead_ = source_->current_song();
    return taken_ahead_;
}

// The source is not moved back: a song it had already advanced to is lost, and next() takes the
// one after it.
void music_history::forget_upcoming()
{
    std::lock_guard guard(lock_);
    taken_ahead_.reset();
}

// The caller holds the lock and stands at the end of the list.
void music_history::take_source_song()
{
    songs_.push_back(source_song_);
    position_ = static_cast<std::uint32_t>(songs_.size() - 1);
}

bool music_history::back(const std::string& reason)
{
    {
        std::lock_guard guard(lock_);
        reason_ = reason;
        // At the first song nothing moves and no signal is sent, but the reason is already
        // replaced.
        if (songs_.empty() || position_ == 0)
            return false;
        --position_;
    }
    song_changed_();
    return true;
}

song_metadata music_history::current_song() const
{
    std::lock_guard guard(lock_);
    if (!songs_.empty() && position_ < songs_.size())
        return songs_[position_];
    if (source_)
        return source_song_;
    return {};
}

bool music_history::set_current_artwork_file_name(std::int64_t song_id, const std::string& file_name)
{
    std::lock_guard guard(lock_);
    song_metadata* current = nullptr;
    if (!songs_.empty() && position_ < songs_.size())
        current = &songs_[position_];
    else if (source_)
        current = &source_song_;
    // Refuses a file name for a song that is no longer current; other entries of the same song
    // stay unchanged.
    if (current == nullptr || current->id != song_id)
        return false;
    current->artwork_file_name = file_name;
    return true;
}

bool music_history::has_source() const
{
    std::lock_guard guard(lock_);
    return source_ != nullptr;
}

std::string music_history::reason() const
{
    std::lock_guard guard(lock_);
    return reason_;
}

std::string music_history::kind_name() const
{
    std::lock_guard guard(lock_);
    return kind_name_;
}

std::string music_history::mode_name() const
{
    std::lock_guard guard(lock_);
    return mode_name_;
}

boost::signals2::connection music_history::connect_song_changed(const std::function<void()>& slot)
{
    return song_changed_.connect(slot);
}

boost::signals2::connection music_history::connect_source_exhausted(const std::function<void()>& slot)
{
    return source_exhausted_.connect(slot);
}

} // namespace core2
