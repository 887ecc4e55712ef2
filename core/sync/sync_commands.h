// The library commands of synchronisation, run on the library command worker.
#pragma once

#include "core/library/command.h"
#include "core/player/mood_map.h"

#include <boost/signals2/signal.hpp>

#include <functional>
#include <memory>

namespace core2 {

// Places the songs of a mood map fresh from the service: each staged mood's service song ids
// become the library ids of the local songs that carry them (songs of other computers stay
// out), and each such song gets the mood's index in the staged song moods. Then the completion
// signal fires once.
class get_song_ids_command : public sequential_command
{
public:
    get_song_ids_command(std::shared_ptr<mood_map_data> staged, const std::function<void()>& done,
                         int database_id = 0);

    void execute() override;

    boost::signals2::signal<void()> completion;

private:
    std::shared_ptr<mood_map_data> staged_;
};

} // namespace core2
