// The process-wide player with the test renderer, over the bridge's stand-in and a temporary
// library, for the player page and the bottom bar.
#pragma once

#include "core/player/music_player.h"
#include "core/player/player_test_support.h"
#include "support/bridge_services_double.h"
#include "support/desktop/wait_until.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pagetest {

inline core2::song_metadata song(std::int64_t id, const std::string& title, std::int64_t duration_ms,
                                 const std::string& artwork = {})
{
    core2::song_metadata s = playertest::song("song" + std::to_string(id) + ".mp3");
    s.id = id;
    s.title = title;
    s.artist_name = "Artist " + std::to_string(id);
    s.album_name = "Album " + std::to_string(id);
    s.duration = duration_ms;
    s.artwork_file_name = artwork;
    return s;
}

using desktop_test::wait_until;

class PlayerFixture : public ::testing::Test
{
protected:
    PlayerFixture() : log(renderer_log())
    {
        test_support::use_bridge_double();
        player().create_renderer(playertest::fake_kind);
        log->take();
        log->position = 0;
        log->find_devices();
        std::lock_guard guard(log->mutex);
        log->unopenable.clear();
    }
    // The player keeps the renderers it made, so their log is one for the whole program.
    static std::shared_ptr<playertest::renderer_log> renderer_log()
    {
        static const std::shared_ptr<playertest::renderer_log> shared = playertest::use_fake_renderers();
        return shared;
    }
    ~PlayerFixture() override
    {
        // The next test starts from a player without a song, paused.
        player().pause();
        player().jump(nullptr);
        QCoreApplication::processEvents();
    }
    static core2::music_player& player() { return core2::music_player::instance(); }
    // Makes the songs the player's list; plays the first when asked.
    void start(std::vector<core2::song_metadata> songs, bool play = true)
    {
        player().jump(new playertest::memory_source(std::move(songs)));
        if (play)
            player().play();
        log->take();
    }
    std::vector<std::string> seeks()
    {
        std::vector<std::string> out;
        for (const std::string& call : log->take())
            if (call.rfind("seek ", 0) == 0)
                out.push_back(call);
        return out;
    }

    std::shared_ptr<playertest::renderer_log> log;
    playertest::recorded_actions actions;
};

} // namespace pagetest
