/*
 * Plays the songs of one mood at a time in shuffled order, and changes mood when the songs run out
 * or skips follow one another. The constructor picks the first mood; next() then either takes a
 * song from it or asks the mood manager for related moods, one of which choose() moves into
 * selection_. A newly filled selection_ has to pass through start_mood() before take_song(), since
 * remaining_ counts and indexes the songs of that selection.
 */
#include "core/player/smart_shuffle.h"

#include <boost/random/uniform_int_distribution.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace core2 {

namespace {

long songs_of(const mood_manager::selection& s)
{
    return static_cast<long>(s.songs.size());
}

} // namespace

smart_shuffle_music_source::smart_shuffle_music_source(std::int64_t seed, mood_manager& manager)
    : music_source_interface(kind_smart_shuffle, mode_random), manager_(manager)
{
    if (manager_.is_empty())
        throw std::logic_error("No moodmap available!");
    if (seed != 0) {
        std::vector<mood_manager::selection> candidates;
        manager_.get_song_moods(seed, candidates);
        // The seed only decides the mood: its song is shuffled in with the others and need not
        // play first.
        if (choose(candidates, {})) {
            std::printf(
                "smart_shuffle_source: initialzed with a seed %lld, selected mood %ld with %ld songs\n",
                static_cast<long long>(seed), static_cast<long>(selection_.mood), songs_of(selection_));
        } else {
            manager_.get_random_mood_with_songs(selection_);
            std::printf(
                "smart_shuffle_source: requested seed %lld, but initialized with random mood %ld with %ld "
                "songs\n",
                static_cast<long long>(seed), static_cast<long>(selection_.mood), songs_of(selection_));
        }
    } else {
        manager_.get_random_mood_with_songs(selection_);
        std::printf("smart_shuffle_source: initialzed with a random mood %ld with %ld songs\n",
                    static_cast<long>(selection_.mood), songs_of(selection_));
    }
    start_mood();
}

// Removes the unusable moods from the caller's vector and draws one of the rest with equal chance.
// On false selection_ is untouched, so next() can still fall back to a random mood.
bool smart_shuffle_music_source::choose(std::vector<mood_manager::selection>& candidates,
                                        const std::vector<int>& excluded)
{
    // A mood without songs has nothing to play; one already tried in this advance neither.
    std::erase_if(candidates, [&](const mood_manager::selection& s) {
        return s.songs.empty() || std::find(excluded.begin(), excluded.end(), s.mood) != excluded.end();
    });
    if (candidates.empty())
        return false;
    std::size_t at = 0;
    if (candidates.size() > 1) {
        // Both bounds are inclusive: three candidates give an index from 0 to 2.
        boost::random::uniform_int_distribution<std::size_t> draw(0, candidates.size() - 1);
        at = draw(generator_);
    }
    selection_ = std::move(candidates[at]);
    return true;
}

void smart_shuffle_music_source::start_mood()
{
    random_shuffle(selection_.songs);
    remaining_ = static_cast<std::uint32_t>(selection_.songs.size());
}

bool smart_shuffle_music_source::take_song()
{
    while (remaining_ > 0) {
        // Counting down first makes remaining_ the index: with three songs it reads 2, 1, 0. A
        // song that fails to load is used up too.
        --remaining_;
        // A song that has left the library is passed over.
        if (load_song(selection_.songs[remaining_]))
            return true;
    }
    return false;
}

bool smart_shuffle_music_source::next(const std::string& reason)
{
    // Three skips in a row give 1, 2, 3: stay, similar mood, different mood. Another reason sets
    // it back to 0, but a change of mood does not, so a fourth skip changes mood again.
    skip_heat_ = reason == "skip" ? skip_heat_ + 1 : 0;
    std::vector<mood_manager::selection> candidates;
    if (skip_heat_ <= 1) {
        std::printf("smart_shuffle_source: next: skip heat is %d, staying within same mood(s)\n",
                    static_cast<int>(skip_heat_));
        if (take_song())
            return true;
        manager_.get_related_moods(selection_, mood::same, candidates);
        std::printf("smart_shuffle_source: next: all songs from current mood are played, switching to other "
                    "(same) mood(s)\n");
    } else if (skip_heat_ == 2) {
        manager_.get_related_moods(selection_, mood::similar, candidates);
        std::printf("smart_shuffle_source: next: skip heat is %d, switching to similar moods\n",
                    static_cast<int>(skip_heat_));
    } else {
        manager_.get_related_moods(selection_, mood::different, candidates);
        std::printf("smart_shuffle_source: next: skip heat is %d, switching to different moods\n",
                    static_cast<int>(skip_heat_));
    }

    // Each mood is started at most once per advance, so a map whose songs have all left the
    // library ends the advance after one pass.
    std::vector<int> tried;
    for (;;) {
        if (choose(candidates, tried)) {
            std::printf("smart_shuffle_source: next: selected mood %ld with %ld songs\n",
                        static_cast<long>(selection_.mood), songs_of(selection_));
        } else if (manager_.get_random_mood_with_songs(selection_, tried)) {
            std::printf("smart_shuffle_source: next: no moods - selected random mood %ld with %ld songs\n",
                        static_cast<long>(selection_.mood), songs_of(selection_));
        } else {
            std::printf("smart_shuffle_source: next: no mood has a song left to play\n");
            // A skip may arrive here with songs of the old mood still counted; zero makes the
            // following call look for a mood again.
            remaining_ = 0;
            return false;
        }
        tried.push_back(selection_.mood);
        start_mood();
        if (take_song())
            return true;
        // The mood's songs have all left the library: on as when a mood is used up.
        candidates.clear();
        // Related to the mood that just failed, and of the same kind even when skips had asked for
        // a different one.
        manager_.get_related_moods(selection_, mood::same, candidates);
    }
}

} // namespace core2
