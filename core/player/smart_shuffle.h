// The mood-driven shuffle: plays the songs of one mood of the mood map in random order and
// moves to another mood when the mood is used up or the user keeps skipping (after two skips
// in a row to a similar mood, after three or more to a different one).
#pragma once

#include "core/player/mood_manager.h"
#include "core/player/music_source.h"

#include <boost/random/mersenne_twister.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace core2 {

class smart_shuffle_music_source : public music_source_interface
{
public:
    // Starts with a mood of the seed song (0: none), else a random mood. Throws
    // std::logic_error when the manager has no mood map.
    explicit smart_shuffle_music_source(std::int64_t seed, mood_manager& manager = mood_manager::instance());

    // False only when no mood of the map has a song that is still in the library (the player
    // then pauses).
    bool next(const std::string& reason) override;
    void reset(int) override {}

    const mood_manager::selection& selection() const { return selection_; }
    std::uint32_t skip_heat() const { return skip_heat_; }

private:
    // Picks one of the candidates that have songs and are not excluded; false when none.
    bool choose(std::vector<mood_manager::selection>& candidates, const std::vector<int>& excluded);
    void start_mood();
    // Takes the next song of the mood that loads; false when the mood is used up.
    bool take_song();

    mood_manager& manager_;
    mood_manager::selection selection_;
    std::uint32_t remaining_ = 0;
    std::uint32_t skip_heat_ = 0;
    // Seeded once, when the source is made.
    boost::random::mt19937 generator_{fresh_shuffle_seed()};
};

} // namespace core2
