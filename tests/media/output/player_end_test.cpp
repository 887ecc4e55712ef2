// The player with its FFmpeg renderer and the PortAudio output on the test's own device, whose
// sound server goes away or hangs as a song's end plays out, before the device played that end:
// the song is not completed, the player stops on it where the device had played it to, and a Play
// then plays that end, after which the song completes. The same where the device stops asking in
// the middle of a song, or holds back its requests a while: the place kept is what the device had
// played by its own account, and Play hands over every frame not heard, nothing of the song's
// start again.
#include "core/player/music_player.h"
#include "core/player/player_test_support.h"
#include "fake_portaudio_device.h"
#include "media/output/portaudio_device.h"
#include "media/output/portaudio_output.h"
#include "support/audio_files.h"
#include "support/event_counter.h"
#include "support/poll_until.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake_portaudio_device::fault;
using fake_portaudio_device::stream_record;

// Every frame of the test's songs tells where it is in its song, and which song it is: the left
// sample counts the song's frames by fours from 1000, the right one is the song's own level.
constexpr int ramp_from = 1000;
constexpr int frames_per_step = 4;
constexpr std::int16_t level_a = 3000;
constexpr std::int16_t level_b = 6000;
// The songs' lengths: of those whose end is lost, of those paused at their end, and of one a device
// hangs in.
constexpr std::int64_t song_ms = 1000;
constexpr std::int64_t a_ms = 600;
constexpr std::int64_t b_ms = 1000;
constexpr std::int64_t long_ms = 2000;

double frames_ms(std::int64_t frames)
{
    return double(frames) * 1000.0 / fake_portaudio_device::rate();
}

// The song's frame that a frame handed over holds (the first of the four its sample counts);
// -1 for silence or another song's frame.
std::int64_t song_frame(const stream_record& s, std::size_t frame, std::int16_t level)
{
    if (s.left[frame] == 0 || s.right[frame] != level)
        return -1;
    return std::int64_t(s.left[frame] - ramp_from) * frames_per_step;
}

// What the streams from `first` on were handed of the song: from the ms of its earliest frame to
// past its latest; nothing when none of it.
struct handed
{
    std::optional<double> from, to;
};

handed handed_of(const std::vector<stream_record>& streams, std::size_t first, std::int16_t level)
{
    handed h;
    for (std::size_t i = first; i < streams.size(); ++i) {
        for (std::size_t f = 0; f < streams[i].left.size(); ++f) {
            const std::int64_t at = song_frame(streams[i], f, level);
            if (at < 0)
                continue;
            h.from = std::min(h.from.value_or(frames_ms(at)), frames_ms(at));
            h.to = std::max(h.to.value_or(0.0), frames_ms(at + frames_per_step));
        }
    }
    return h;
}

// Where the song stood by the device's own account when it last asked for more: past the last of
// its frames the device had played, or, with none played, where the stream's part of it began.
std::optional<double> played_to(const stream_record& s, std::int16_t level)
{
    std::optional<double> at;
    const auto played = std::min<std::size_t>(std::size_t(std::max<std::int64_t>(0, s.played_told)), s.left.size());
    for (std::size_t f = 0; f < played; ++f)
        if (const std::int64_t frame = song_frame(s, f, level); frame >= 0)
            at = frames_ms(frame + frames_per_step);
    for (std::size_t f = played; !at && f < s.left.size(); ++f)
        if (const std::int64_t frame = song_frame(s, f, level); frame >= 0)
            at = frames_ms(frame);
    return at;
}

// Where the song is heard by the device's clock at a moment: the ms of its frame heard then (none
// before the stream's first frame, past its last, or in silence).
std::optional<double> heard_at_moment(const stream_record& s, Clock::time_point at, std::int16_t level)
{
    const double frame = std::chrono::duration<double>(at - s.first_call).count() * fake_portaudio_device::rate() -
                         s.delay * fake_portaudio_device::rate();
    if (frame < 0 || std::size_t(frame) >= s.left.size())
        return std::nullopt;
    const std::int64_t in_song = song_frame(s, std::size_t(frame), level);
    return in_song >= 0 ? std::optional<double>(frames_ms(in_song)) : std::nullopt;
}

bool starved(const std::vector<stream_record>& streams)
{
    return std::any_of(streams.begin(), streams.end(), [](const stream_record& s) { return s.starved; });
}

// Each table's cases by their name.
template <class Case> auto operator<<(std::ostream& os, const Case& c) -> decltype(c.what, os)
{
    return os << c.what;
}

constexpr auto case_name = [](const auto& info) { return std::string(info.param.what); };

// The FFmpeg renderer as the player's, under a kind of its own: the test may hold up a play once
// it has started its stream (as a slow call of the device holds up the player's thread), and hears
// of each loss of its output once the player has.
constexpr int held_ffmpeg_kind = 62;

struct renderer_hooks
{
    // After each play that started its stream, with the number of those plays so far (the
    // player's thread).
    std::function<void(int)> after_play;
    std::atomic<int> plays{0};
    // How often the player asked how long the end of its song still plays: as the end is reported.
    std::atomic<int> ends_told{0};
    test_support::event_counter losses;
    // Every seek inside the song is refused, nothing moved (a file that cannot be moved at all).
    std::atomic<bool> refuse_seeks{false};
    // When set (before the player plays), runs between the reads of a player that asks the end of
    // a song piece by piece: once its state was read, before anything after it (as a busy machine
    // holds the player's thread there), with the end as the output tells it.
    std::function<void(const AudioOutput::PlayOut&)> between_reads;
    // Reports the renderer's stream lost, as the output's watch does (set once it is made).
    std::function<void()> report_lost;
};

// The player's thread held in the device's play numbered `play` (see renderer_hooks::after_play)
// until the test lets it go; let go whatever becomes of the test.
struct held_thread
{
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    ~held_thread()
    {
        if (released.wait_for(0s) != std::future_status::ready)
            release.set_value();
    }
};
std::shared_ptr<held_thread> hold_in_play(renderer_hooks& hooks, int play)
{
    auto held = std::make_shared<held_thread>();
    hooks.after_play = [held = std::weak_ptr<held_thread>(held), play](int plays) {
        std::shared_ptr<held_thread> h = held.lock();
        if (plays != play || h == nullptr)
            return;
        h->entered.set_value();
        const std::shared_future<void> released = h->released;
        h.reset();
        released.wait_for(60s);
    };
    return held;
}

// The end of a song as the output tells it, with the test's seam between the state and whatever
// is asked after it (renderer_hooks::between_reads). One reading of it (read) stays one.
class reads_apart : public AudioOutput::PlayOut
{
public:
    reads_apart(std::shared_ptr<const AudioOutput::PlayOut> out, std::function<void(const AudioOutput::PlayOut&)> between)
        : out_(std::move(out)), between_(std::move(between))
    {
    }
    Reading read(bool place) const override { return out_->read(place); }
    State state() const override
    {
        const State s = out_->state();
        between_(*out_);
        return s;
    }
    double untilHeard() const override { return out_->untilHeard(); }
    double unplayed() const override { return out_->unplayed(); }
    double unheard() const override { return out_->unheard(); }
    bool toldByDevice() const override { return out_->toldByDevice(); }

private:
    std::shared_ptr<const AudioOutput::PlayOut> out_;
    std::function<void(const AudioOutput::PlayOut&)> between_;
};

class held_renderer : public core2::ffmpeg_renderer
{
public:
    held_renderer(std::function<void()> on_finished, std::shared_ptr<renderer_hooks> hooks)
        : ffmpeg_renderer(std::move(on_finished)), hooks_(std::move(hooks))
    {
        hooks_->report_lost = [this] { lost(); };
    }
    bool open(const std::string& path) override
    {
        // After the player's own connection, made as the renderer was created.
        if (!watching_) {
            watching_ = true;
            lost.connect([hooks = hooks_] { hooks->losses.add(); });
        }
        return ffmpeg_renderer::open(path);
    }
    std::shared_ptr<const AudioOutput::PlayOut> play_out() override
    {
        ++hooks_->ends_told;
        std::shared_ptr<const AudioOutput::PlayOut> out = ffmpeg_renderer::play_out();
        if (out && hooks_->between_reads)
            return std::make_shared<reads_apart>(std::move(out), hooks_->between_reads);
        return out;
    }
    bool seek(std::int64_t ms) override
    {
        if (hooks_->refuse_seeks && ms > 0 && ms < length())
            return false;
        return ffmpeg_renderer::seek(ms);
    }

    bool play() override
    {
        const bool started = ffmpeg_renderer::play();
        if (started && hooks_->after_play)
            hooks_->after_play(++hooks_->plays);
        return started;
    }

private:
    std::shared_ptr<renderer_hooks> hooks_;
    bool watching_ = false;
};

// The player on the test's device, at full volume (every frame reaches the device as the file
// holds it), with the songs a and b of these lengths, and an unreadable file "bad".
template <class Base, std::int64_t a_length, std::int64_t b_length> class player_on_device : public Base
{
protected:
    void SetUp() override
    {
        // A call an earlier test gave up has come back: a late start of its stream is not taken
        // for one of this test's.
        ASSERT_TRUE(test_support::poll_until(
            [] { return portaudio_device::run([] {}, 1s) == portaudio_device::Answer::Done; }, 60s, 10ms));
        fake_portaudio_device::reset();
        std::ofstream(dir.file("bad.wav")) << "not a song";
        stops = player.connect_paused([this] { stopped.add(); });
        core2::register_renderer(held_ffmpeg_kind, [hooks = hooks](std::function<void()> on_finished) {
            return std::make_unique<held_renderer>(std::move(on_finished), hooks);
        });
        settle();
        player.set_volume(1.0);
        make_song("a", a_length, level_a);
        make_song("b", b_length, level_b);
    }
    void TearDown() override
    {
        player.shutdown();
        fake_portaudio_device::reset();
    }
    // A player whose thread was left running (stuck past the shutdown's bound) still works on it:
    // it is left to that thread, never freed under it, and the test fails.
    ~player_on_device() override
    {
        if (player.left_running()) {
            // (Its thread tells this fixture nothing more.)
            stops.disconnect();
            ADD_FAILURE() << "the player's thread did not stop in its bound: the player is left running";
        } else {
            delete &player;
        }
    }

    // Makes the song `name`, `ms` long at the device's rate, whose right samples are `level`.
    void make_song(const std::string& name, std::int64_t ms, std::int16_t level)
    {
        std::ostringstream source;
        source << "aevalsrc=(" << ramp_from << "+floor(n/" << frames_per_step << "))/32768|" << level
               << "/32768:s=" << int(fake_portaudio_device::rate()) << ":c=stereo:d=" << double(ms) / 1000.0;
        ASSERT_TRUE(audio_test::runFfmpeg({"-f", "lavfi", "-i", source.str(), "-c:a", "pcm_s16le", file(name)}));
    }
    // Creates the player's renderer once; then only waits until the player's thread has handled
    // everything handed to it before.
    void settle() { player.create_renderer(held_ffmpeg_kind); }
    std::string file(const std::string& name) const { return dir.file(name + ".wav"); }
    std::vector<core2::song_metadata> songs(const std::vector<std::string>& names) const
    {
        std::vector<core2::song_metadata> list;
        for (const std::string& name : names)
            list.push_back(playertest::song(file(name)));
        return list;
    }
    std::vector<playertest::listen> listens_of(const std::string& name)
    {
        std::vector<playertest::listen> of;
        for (const playertest::listen& l : actions.listens())
            if (l.song == "s" + file(name))
                of.push_back(l);
        return of;
    }
    int completions(const std::string& name)
    {
        const std::vector<playertest::listen> of = listens_of(name);
        return int(std::count_if(of.begin(), of.end(), [](const playertest::listen& l) { return l.action == "complete"; }));
    }
    // Until the device has played `ms` of the song `level` in its first stream, by its own account.
    bool first_stream_played(std::int16_t level, double ms)
    {
        return test_support::poll_until(
            [&] {
                const std::vector<stream_record> streams = fake_portaudio_device::streams();
                const std::optional<double> at = streams.empty() ? std::nullopt : played_to(streams.front(), level);
                return at && *at >= ms;
            },
            60s);
    }
    // Until the streams from `first` on were handed the song `level` to its end, `ms` long.
    bool handed_to_its_end(std::size_t first, std::int16_t level, std::int64_t ms)
    {
        return test_support::poll_until(
            [&] {
                const handed h = handed_of(fake_portaudio_device::streams(), first, level);
                return h.to && *h.to >= double(ms) - 1.0;
            },
            60s);
    }

    std::shared_ptr<renderer_hooks> hooks = std::make_shared<renderer_hooks>();
    tavrolinde_test::temp_dir dir;
    playertest::recorded_actions actions;
    test_support::event_counter stopped;
    // Destroyed by the fixture (see its destructor).
    core2::music_player& player = *new core2::music_player;
    boost::signals2::connection stops;
};

struct end_case
{
    const char* what;
    // The songs after the one whose end is lost: "bad" cannot be read, anything else is a song.
    std::vector<std::string> after;
    fault fails;
};

class PlayerEndOnDevice : public player_on_device<::testing::TestWithParam<end_case>, song_ms, song_ms>
{
};

TEST_P(PlayerEndOnDevice, AnEndTheDeviceNeverPlayedIsPlayedAgainBeforeTheSongCompletes)
{
    fake_portaudio_device::set_fault_at_next_end(GetParam().fails);
    std::vector<std::string> list{"a"};
    list.insert(list.end(), GetParam().after.begin(), GetParam().after.end());
    player.jump(new playertest::memory_source(songs(list)));
    player.play();
    // The device fails as a's end begins to play out; the player finds it lost once the device
    // ends the stream, or once it has asked for nothing for longer than a stream may.
    ASSERT_TRUE(test_support::poll_until([this] { return fake_portaudio_device::faulty(); }, 60s))
        << "the song never ended";
    ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s))
        << "the player never stopped";
    EXPECT_EQ(completions("a"), 0) << "a song whose end the device never played was completed";
    EXPECT_EQ(player.current_song().file_name, file("a")) << "the player left the song whose end was lost";
    // The device holds 200 ms: that much of the song was handed over and never played.
    const std::int64_t stopped_at = player.position();
    EXPECT_GT(stopped_at, 0);
    EXPECT_LE(stopped_at, song_ms - 100) << "the player stopped past what the device played";

    // The server answers again: Play plays the end not heard, and then the song completes.
    fake_portaudio_device::set_fault(fault::none);
    const int started = fake_portaudio_device::streams_started();
    player.play();
    ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s))
        << "the song did not complete once its end was played";
    EXPECT_GT(fake_portaudio_device::streams_started(), started);
    const std::vector<playertest::listen> of_a = listens_of("a");
    EXPECT_EQ(of_a.front().action, "play");
    EXPECT_EQ(of_a.back().action, "complete");
    EXPECT_EQ(completions("a"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerEndOnDevice,
    ::testing::Values(end_case{"TheLastSongsServerGoesAway", {}, fault::gone},
                      end_case{"TheLastSongsServerHangs", {}, fault::hang},
                      // The next file is opened as the end plays out, fails, and deletes the graph.
                      end_case{"AnUnreadableNextFile", {"bad", "b"}, fault::gone},
                      // The next song's stream does not open on a server gone.
                      end_case{"ANextSongWhoseOpenMeetsAGoneServer", {"b"}, fault::gone},
                      // The next song's stream opens and starts, and the server hangs.
                      end_case{"ANextSongStartedAheadAsTheServerHangs", {"b"}, fault::hang}),
    case_name);

// ---- a Pause at a song's very end ---------------------------------------------------------------

// The device stops asking for sound as a's end begins to play out (the last 200 ms of a handed
// over, none of them played by its account), before anything of the song started ahead was handed
// over; the listener hears a's last sound meanwhile by the device's clock.
struct end_pause_case
{
    const char* what;
    std::vector<std::string> after; // the songs after a
    // The device asks again by itself that long after it stopped; 0: it hangs until the test
    // restores it (before the Play).
    std::chrono::milliseconds holds;
    // The Pause comes while the device holds what it never played, before the time a's last sound
    // was to be heard; else once that time has passed.
    bool before_its_time = false;
    // Each callback runs that long after the device asked (a busy machine).
    std::chrono::milliseconds callbacks_late{0};
};

class PlayerPauseAtTheEnd : public player_on_device<::testing::TestWithParam<end_pause_case>, a_ms, b_ms>
{
};

// A Pause given as the listener hears a's last sound, while the device still holds back the word
// that it played it (the player has not taken the end as heard), or before that, as the device
// holds the end it stopped asking in: the place kept is no later than what the device had played
// by its own account, not the song's length, nor where the end would be heard by the clock. Play then hands over the
// end not heard from there (nothing of a's start again), a completes once, and b plays.
TEST_P(PlayerPauseAtTheEnd, KeepsWhatTheDevicePlayedAndPlaysTheRestNotTheStart)
{
    const end_pause_case& c = GetParam();
    fake_portaudio_device::set_fault_at_next_end(fault::hang, c.holds);
    fake_portaudio_device::set_callbacks_late_by(c.callbacks_late);
    std::vector<std::string> list{"a"};
    list.insert(list.end(), c.after.begin(), c.after.end());
    player.jump(new playertest::memory_source(songs(list)));
    player.play();
    ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::faulty(); }, 60s))
        << "a's end never played out";
    const Clock::time_point held_from = fake_portaudio_device::fault_began();
    if (!c.after.empty()) {
        ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::streams_started() >= 2; }, 60s))
            << "the next song was not started ahead";
    }
    const stream_record a = fake_portaudio_device::streams().front();
    ASSERT_GE(a.sound_end, 0);
    const Clock::time_point end_heard = a.heard_at(a.sound_end);
    const Clock::time_point pause_from = c.before_its_time ? held_from + 80ms : end_heard + 20ms;
    ASSERT_TRUE(test_support::poll_until([&] { return Clock::now() >= pause_from; }, 60s));
    player.pause();
    const Clock::time_point paused_at = Clock::now();
    if (c.before_its_time && paused_at >= end_heard - 20ms)
        GTEST_SKIP() << "the machine was too busy to pause before the time a's end was to be heard";
    const std::int64_t kept = player.position();
    // The Pause is answered before the device's halt, which follows on the player's thread.
    settle();
    // The player took the Pause while the device held back its requests, before it was found lost.
    const auto holding = c.holds.count() > 0 ? std::min<Clock::duration>(c.holds, PortAudioOutput::stallBound)
                                             : Clock::duration(PortAudioOutput::stallBound);
    if (paused_at >= held_from + holding)
        GTEST_SKIP() << "the machine was too busy to pause while the device held back its requests";

    // The device asks again.
    if (c.holds.count() > 0)
        ASSERT_TRUE(test_support::poll_until([] { return !fake_portaudio_device::faulty(); }, 60s));
    else
        fake_portaudio_device::set_fault(fault::none);
    const std::size_t before_play = fake_portaudio_device::streams().size();
    player.play();
    ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s)) << "a never completed";
    if (c.after.empty())
        ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s));
    else
        ASSERT_TRUE(handed_to_its_end(before_play, level_b, b_ms)) << "b did not play once a completed";

    const std::vector<stream_record> streams = fake_portaudio_device::streams();
    if (starved(streams))
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    const std::optional<double> told = played_to(streams.front(), level_a);
    ASSERT_TRUE(told);
    EXPECT_LE(double(kept), *told + 2.0) << "the Pause kept " << kept << " ms, past the " << *told
                                         << " ms of a the device had played";
    EXPECT_GE(double(kept), *told - 50.0) << "the Pause kept " << kept << " ms, well before the " << *told
                                          << " ms of a the device had played";
    const handed again = handed_of(streams, before_play, level_a);
    if (again.from) {
        EXPECT_GE(*again.from, double(kept) - 2.0)
            << "a was handed over again from " << *again.from << " ms, the Pause having kept " << kept << " ms";
        EXPECT_LE(*again.from, double(kept) + 2.0)
            << "Play went on from " << *again.from << " ms, the Pause having kept " << kept << " ms";
        EXPECT_GE(*again.to, double(a_ms) - 1.0) << "a's end was not handed over";
    } else {
        EXPECT_GE(kept, a_ms - 1) << "the end not heard, from " << kept << " ms, was never handed over";
    }
    EXPECT_EQ(completions("a"), 1);
    EXPECT_EQ(listens_of("a").back().action, "complete");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerPauseAtTheEnd,
    ::testing::Values(
        // The device plays its buffer out and holds back its next request a while: the word that
        // it played a's end is late.
        end_pause_case{"ADeviceThatHoldsBackItsRequestsWithTheNextSongStartedAhead", {"b"}, 1500ms},
        end_pause_case{"AHangWithTheNextSongStartedAhead", {"b"}, 0ms},
        // The server stops asking as the end begins to play out, and the Pause comes before the
        // time the end was to be heard: the place kept is still no later than the device played.
        end_pause_case{"AHangBeforeTheEndsTimeWithTheNextSongStartedAhead", {"b"}, 0ms, true},
        end_pause_case{"AHangAtTheLastSongsEnd", {}, 0ms},
        // The device asks 8 ms before the callback runs: the place kept is where it had played as
        // it asked, not where its clock was as the callback began.
        end_pause_case{"ADeviceWhoseCallbacksRunLateThenHolds", {"b"}, 1500ms, false, 8ms}),
    case_name);

class PlayerOnDevice : public player_on_device<::testing::Test, a_ms, b_ms>
{
protected:
    // a's stream once a's end was reported, with its last sound handed over (none when that never
    // came).
    std::optional<stream_record> a_once_its_end_reported()
    {
        if (!test_support::poll_until([this] { return hooks->ends_told.load() > 0; }, 60s))
            return std::nullopt;
        const stream_record a = fake_portaudio_device::streams().front();
        return a.sound_end >= 0 ? std::optional<stream_record>(a) : std::nullopt;
    }
    // After a Pause that kept `kept` ms of a, and the Play that followed it (the streams from
    // `first` on): a's rest was handed over from there, and a completed once.
    void expect_rest_played_from(std::int64_t kept, std::size_t first)
    {
        const std::vector<stream_record> streams = fake_portaudio_device::streams();
        if (starved(streams))
            GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
        const handed again = handed_of(streams, first, level_a);
        ASSERT_TRUE(again.from) << "a's rest, from " << kept << " ms, was never handed over";
        EXPECT_NEAR(*again.from, double(kept), 2.0) << "Play went on from another place than the one kept";
        EXPECT_EQ(completions("a"), 1);
    }
};

// A Pause while a's end plays out, between two requests of a device that asks for 50 ms at a time
// (as a sound server does): the place kept is where the listener is by the device's clock, as mid-song, not where the
// device was at its last request: from the click to the halt of a's stream. Play goes on from
// there, and a completes once. (a is the last song: the player's thread, opening no next song,
// takes the Pause at once.)
TEST_F(PlayerOnDevice, APauseAsTheEndPlaysOutKeepsWhereTheDeviceHasPlayedBetweenItsRequests)
{
    fake_portaudio_device::set_frames_per_call(2400);
    player.jump(new playertest::memory_source(songs({"a"})));
    player.play();
    // a's end is reported: the player plays it out (a control given from now on runs after that).
    ASSERT_TRUE(test_support::poll_until([this] { return hooks->ends_told.load() > 0; }, 60s)) << "a's end was not reported";
    // Where a is heard by the device's clock at a moment: the song's frame heard then.
    const auto heard_of_a = [](Clock::time_point at) {
        return heard_at_moment(fake_portaudio_device::streams().front(), at, level_a);
    };
    // Half-way between two of its requests, with a's last sound still to be heard.
    std::size_t frames_handed = fake_portaudio_device::streams().front().left.size();
    Clock::time_point asked = Clock::now();
    std::optional<double> at_click;
    ASSERT_TRUE(test_support::poll_until(
        [&] {
            const stream_record a = fake_portaudio_device::streams().front();
            const Clock::time_point now = Clock::now();
            if (a.left.size() != frames_handed) {
                frames_handed = a.left.size();
                asked = now;
            }
            if (now >= a.heard_at(a.sound_end) - 15ms)
                return true;
            if (now < asked + 35ms)
                return false;
            at_click = heard_of_a(now);
            return true;
        },
        60s, 1ms));
    if (!at_click)
        GTEST_SKIP() << "the machine was too busy to pause between two requests as a's end played out";
    player.pause();
    // The place is read again once the halt is done.
    settle();
    const std::int64_t kept = player.position();
    const stream_record halted = fake_portaudio_device::streams().front();
    ASSERT_NE(halted.halted, Clock::time_point{}) << "a's stream was not halted";
    const std::optional<double> at_halt = heard_of_a(halted.halted);
    EXPECT_GE(double(kept), *at_click - 10.0)
        << "the Pause kept " << kept << " ms; the listener was at " << *at_click << " ms of a when it was given";
    if (at_halt)
        EXPECT_LE(double(kept), *at_halt + 2.0)
            << "the Pause kept " << kept << " ms, past the " << *at_halt << " ms heard when a's halt began";

    const std::size_t before_play = fake_portaudio_device::streams().size();
    player.play();
    ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s)) << "a never completed";
    ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s)) << "the player did not stop at the end of the list";
    expect_rest_played_from(kept, before_play);
}

// A Pause as a's end plays out with b started ahead, on a device whose halts take a while (a busy
// machine or server): a is heard until its own stream's halt, which follows b's. The place kept is
// where the device played a to when that halt began, not where it was at the click, so Play hands
// over nothing heard again, and nothing past what was heard.
TEST_F(PlayerOnDevice, APauseAsTheEndPlaysOutKeepsWhatWasHeardUntilTheHalt)
{
    constexpr auto halts_take = 150ms;
    // (A sink's latency gives a's end time to play out while the halts are made.)
    fake_portaudio_device::set_delay(400ms);
    fake_portaudio_device::set_halts_take(halts_take);
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    player.play();
    ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::streams_started() >= 2; }, 60s))
        << "b was not started ahead as a's end played out";
    const stream_record before = fake_portaudio_device::streams().front();
    const Clock::time_point click = Clock::now();
    if (click >= before.heard_at(before.sound_end) - halts_take - 150ms)
        GTEST_SKIP() << "the machine was too busy to pause well before a's end was heard";
    player.pause();
    const std::optional<double> at_click = heard_at_moment(before, click, level_a);
    settle();
    const stream_record a = fake_portaudio_device::streams().front();
    ASSERT_NE(a.halted, Clock::time_point{}) << "a's stream was not halted";
    if (a.halted >= a.heard_at(a.sound_end))
        GTEST_SKIP() << "the machine was too busy to halt a before its end was heard";
    const std::optional<double> at_halt = heard_at_moment(a, a.halted, level_a);
    ASSERT_TRUE(at_click && at_halt) << "a was not heard at the click and at its halt";
    const std::int64_t kept = player.position();
    EXPECT_GE(double(kept), *at_halt - 5.0) << "the Pause kept " << kept << " ms; a was heard to " << *at_halt
                                            << " ms when its halt began (" << *at_click << " ms at the click)";
    EXPECT_LE(double(kept), *at_halt + 2.0) << "the Pause kept " << kept << " ms, past the " << *at_halt
                                            << " ms heard when a's halt began";

    const std::size_t before_play = fake_portaudio_device::streams().size();
    player.play();
    ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s)) << "a never completed";
    ASSERT_TRUE(handed_to_its_end(before_play, level_b, b_ms)) << "b did not play once a completed";
    expect_rest_played_from(kept, before_play);
}

struct held_pause_case
{
    const char* what;
    // The device asks for this many frames at a time, and plays each frame that much later than
    // its buffers allow.
    unsigned long frames_per_call;
    std::chrono::milliseconds delay;
    // a's length: with one of 610 ms its last buffer is filled up with silence.
    std::int64_t a_length;
    // The Pause is taken once the output has been asked for more after a's last sound (its end
    // reported), else as soon as that sound was handed over.
    bool end_reported;
    // As the Pause is taken the device stops asking, and the halt of a's stream does not come back
    // in its bound: the stream is given up (its sound server hangs).
    bool halt_given_up;
};

class PlayerPauseBeforeTheEndWasTaken : public player_on_device<::testing::TestWithParam<held_pause_case>, a_ms, b_ms>
{
};

// A Pause given mid-song while the player's thread is held up (a slow call of the device), which
// that thread takes once the device's clock has a's last sound heard, before the device asked
// again and said it played it, and before the thread took a's end: a is not taken as heard to
// its length. The player stops on it short of its length, and Play plays its last sound again,
// a completing on the device's word only.
TEST_P(PlayerPauseBeforeTheEndWasTaken, KeepsTheSongShortOfItsLength)
{
    const held_pause_case& c = GetParam();
    make_song("a", c.a_length, level_a);
    fake_portaudio_device::set_frames_per_call(c.frames_per_call);
    fake_portaudio_device::set_delay(c.delay);
    if (c.halt_given_up)
        fake_portaudio_device::set_halts_take(PortAudioOutput::callBound + 1000ms);
    const int given_up = PortAudioOutput::lostStreams();
    const std::shared_ptr<held_thread> held = hold_in_play(*hooks, 1);
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    auto playing = std::async(std::launch::async, [this] { player.play(); });
    ASSERT_EQ(held->entered.get_future().wait_for(60s), std::future_status::ready) << "a did not start";
    std::atomic<bool> queued{false};
    player.on_control_queued([&queued] { queued = true; });
    auto pausing = std::async(std::launch::async, [this] { player.pause(); });
    ASSERT_TRUE(test_support::poll_until([&] { return queued.load(); }, 60s));
    // a's last sound handed over (and the device asked again after it), then its time by the
    // device's clock.
    const auto calls = std::int64_t(c.frames_per_call);
    std::optional<stream_record> a;
    ASSERT_TRUE(test_support::poll_until(
        [&] {
            const std::vector<stream_record> streams = fake_portaudio_device::streams();
            if (streams.empty() || streams.front().sound_end < 0)
                return false;
            const std::int64_t handed = std::int64_t(streams.front().left.size());
            const std::int64_t sound_end = streams.front().sound_end;
            if (c.end_reported ? handed < (sound_end / calls + 2) * calls : handed <= sound_end)
                return false;
            a = streams.front();
            return true;
        },
        60s));
    const Clock::time_point end_heard = a->heard_at(a->sound_end);
    ASSERT_TRUE(test_support::poll_until([&] { return Clock::now() >= end_heard + 10ms; }, 60s, 100us));
    if (fake_portaudio_device::streams().front().played_told >= a->sound_end)
        GTEST_SKIP() << "the device said it played a's end before the player's thread was let go";
    if (c.halt_given_up)
        fake_portaudio_device::set_fault(fault::hang);
    held->release.set_value();
    pausing.get();
    playing.get();
    player.on_control_queued(nullptr);
    settle();
    hooks->after_play = nullptr;
    // (A halt given up has come back before a plays again.)
    ASSERT_TRUE(test_support::poll_until(
        [] { return portaudio_device::run([] {}, 1s) == portaudio_device::Answer::Done; }, 60s, 10ms));
    fake_portaudio_device::set_halts_take(0ms);
    fake_portaudio_device::set_fault(fault::none);
    ASSERT_FALSE(player.is_playing());
    ASSERT_EQ(player.current_song().file_name, file("a"));
    const std::int64_t kept = player.position();
    const bool said = fake_portaudio_device::streams().front().played_told >= a->sound_end;
    if (said)
        GTEST_SKIP() << "the device said it played a's end before the Pause's halt";
    if (c.halt_given_up)
        ASSERT_GT(PortAudioOutput::lostStreams(), given_up) << "a's stream was not given up";
    EXPECT_EQ(completions("a"), 0);
    EXPECT_LT(kept, c.a_length) << "the Pause kept a at its length, its last sound never played by the device's word";
    const std::size_t before_play = fake_portaudio_device::streams().size();
    player.play();
    ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s)) << "a never completed";
    EXPECT_TRUE(handed_of(fake_portaudio_device::streams(), before_play, level_a).from)
        << "a completed at the Play, its last sound never played by the device's word";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerPauseBeforeTheEndWasTaken,
    ::testing::Values(held_pause_case{"AfterTheEndWasReported", 2400, 0ms, a_ms, true, false},
                      // A sound server that asks for 200 ms at a time: a's last sound is heard before
                      // it asks again, and the end is reported only then.
                      held_pause_case{"BeforeTheEndWasReported", 9600, 0ms, 610, false, false},
                      // A's end reported as the device still plays what comes before it; the halt
                      // does not come back, and the stream given up tells only where its device
                      // had played it.
                      held_pause_case{"WithAHaltGivenUp", 9600, 200ms, 610, true, true}),
    case_name);

// A seek to the song's length, which the renderer cannot make, while paused: Play plays nothing
// of the song's start again; the song completes once and the next one plays.
TEST_F(PlayerOnDevice, ASongSoughtToItsLengthIsNotPlayedFromItsStart)
{
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    player.play();
    ASSERT_TRUE(first_stream_played(level_a, 200.0));
    player.pause();
    player.seek(a_ms);
    const std::size_t before_play = fake_portaudio_device::streams().size();
    player.play();
    ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s)) << "a never completed";
    ASSERT_TRUE(handed_to_its_end(before_play, level_b, b_ms)) << "b did not play once a completed";
    const handed again = handed_of(fake_portaudio_device::streams(), before_play, level_a);
    if (again.from) {
        EXPECT_GE(*again.from, 100.0) << "a was handed over again from " << *again.from << " ms";
    }
    EXPECT_EQ(completions("a"), 1);
}

// The end of a song plays out as the next file, which cannot be read, is opened: the renderer's
// graph goes, and the output's stream plays the end out by itself. A Pause then cuts it: nothing
// more of the song is heard after the Pause.
TEST_F(PlayerOnDevice, APauseCutsTheEndAnUnreadableNextFileLeftPlayingOut)
{
    player.jump(new playertest::memory_source(songs({"a", "bad", "b"})));
    player.play();
    // The end was reported once a whole buffer of silence was handed over after the song's sound.
    ASSERT_TRUE(test_support::poll_until(
        [] {
            const std::vector<stream_record> streams = fake_portaudio_device::streams();
            if (streams.empty() || streams.front().sound_end < 0)
                return false;
            const auto buffer = std::int64_t(fake_portaudio_device::rate() / 100);
            const std::int64_t sound_end = streams.front().sound_end;
            return std::int64_t(streams.front().left.size()) >= (sound_end + buffer - 1) / buffer * buffer + buffer;
        },
        60s))
        << "a's end was never handed over";
    // The player has taken the end, and the unreadable file.
    settle();
    const Clock::time_point pause_at = Clock::now();
    player.pause();

    const auto end_heard = [] {
        const stream_record a = fake_portaudio_device::streams().front();
        return a.heard_at(a.sound_end);
    };
    // Halted, or its end heard (well past when it was to be heard).
    ASSERT_TRUE(test_support::poll_until(
        [&] {
            return fake_portaudio_device::streams().front().halted != Clock::time_point{} ||
                   Clock::now() > end_heard() + 100ms;
        },
        60s));
    const stream_record a = fake_portaudio_device::streams().front();
    if (a.starved || a.heard_at(a.sound_end) < pause_at + 50ms)
        GTEST_SKIP() << "the machine was too busy for the end to be still playing out at the Pause";
    const double end_after_pause = std::chrono::duration<double, std::milli>(a.heard_at(a.sound_end) - pause_at).count();
    ASSERT_NE(a.halted, Clock::time_point{}) << "a's end played out to its last sound, " << end_after_pause
                                             << " ms after the Pause";
    EXPECT_LT(a.halted, a.heard_at(a.sound_end))
        << "a's end played out to its last sound, " << end_after_pause << " ms after the Pause";
}

// The device played a's end, by its own word, with b started ahead, and then its server goes away
// before the player's thread took that end (the start of b's stream held it up): a was heard whole
// and completes, and the loss is b's, which stays current, stopped, without a "complete" of its
// own. Play then plays b, and nothing of a.
TEST_F(PlayerOnDevice, ALossOnceTheDevicePlayedTheEndStopsOnTheNextSong)
{
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    hooks->after_play = [&entered, released](int play) {
        if (play != 2)
            return;
        entered.set_value();
        released.wait_for(60s);
    };
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    player.play();
    const bool started_ahead = entered.get_future().wait_for(60s) == std::future_status::ready;
    const bool played_out = started_ahead && test_support::poll_until(
                                                 [] { return fake_portaudio_device::streams().front().ended !=
                                                             Clock::time_point{}; },
                                                 60s);
    if (played_out)
        fake_portaudio_device::set_fault(fault::gone);
    const bool lost = played_out && hooks->losses.wait_for(1, 60s);
    release.set_value();
    ASSERT_TRUE(started_ahead) << "b was not started ahead";
    ASSERT_TRUE(played_out) << "the device never played a's end";
    ASSERT_TRUE(lost) << "the output never reported b's stream lost";
    ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s)) << "the player never stopped";
    settle();
    hooks->after_play = nullptr;
    ASSERT_EQ(player.current_song().file_name, file("b"))
        << "stopped on " << player.current_song().file_name << " at " << player.position() << " ms";
    EXPECT_EQ(completions("a"), 1);
    EXPECT_EQ(completions("b"), 0);

    fake_portaudio_device::set_fault(fault::none);
    const std::size_t before_play = fake_portaudio_device::streams().size();
    player.play();
    ASSERT_TRUE(handed_to_its_end(before_play, level_b, b_ms)) << "b did not play";
    EXPECT_FALSE(handed_of(fake_portaudio_device::streams(), before_play, level_a).from) << "a was played again";
    EXPECT_EQ(completions("a"), 1);
}

// ---- one account of the place heard in a song's end ------------------------------------------------

// The device holds back its requests a while as a's end plays out, each callback running 8 ms
// after the device asked: the time shown, read all along, is never taken back by more than 5 ms
// (whole ms), from a's middle until a completes.
TEST_F(PlayerOnDevice, TheTimeShownNeverFallsBackWhenTheDeviceIsLate)
{
    fake_portaudio_device::set_fault_at_next_end(fault::hang, 300ms);
    fake_portaudio_device::set_callbacks_late_by(8ms);
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    player.play();
    std::int64_t furthest = -1;
    std::int64_t furthest_back = 0;
    std::int64_t back_at = 0;
    int readings = 0;
    ASSERT_TRUE(test_support::poll_until(
        [&] {
            if (completions("a") > 0)
                return true;
            const std::string before = player.current_song().file_name;
            const std::int64_t shown = player.position();
            if (before != file("a") || player.current_song().file_name != file("a") || completions("a") > 0)
                return false;
            ++readings;
            if (furthest - shown > furthest_back) {
                furthest_back = furthest - shown;
                back_at = shown;
            }
            furthest = std::max(furthest, shown);
            return false;
        },
        60s, 1ms))
        << "a never completed";
    // (The device's buffer runs dry as it holds back: what it tells after does not matter here.)
    ASSERT_TRUE(fake_portaudio_device::fault_began() != Clock::time_point{}) << "the device never held back";
    EXPECT_GT(readings, 100);
    EXPECT_LE(furthest_back, 5) << "the time shown fell back " << furthest_back << " ms, to " << back_at << " ms";
}

// The device asks for 50 ms at a time, each callback running 40 ms after it asked (a busy
// machine), and stops asking as a's end begins to play out. Every place read once the device is
// late with its next request beyond the output's margin (PortAudioOutput::askLate) is where it had
// played a at its last request, by its own account, to 2 ms (whole ms): the output times that
// request when the device made it, not when its callback ran, so it does not take the device as
// hung that much later, reading meanwhile the place the device was to reach by its next request
// (which a place told never takes back by more than a few ms).
TEST_F(PlayerOnDevice, EveryPlaceReadInAHangIsWhereTheDeviceHadPlayed)
{
    constexpr unsigned long frames_per_call = 2400;
    fake_portaudio_device::set_frames_per_call(frames_per_call);
    fake_portaudio_device::set_callbacks_late_by(40ms);
    fake_portaudio_device::set_fault_at_next_end(fault::hang);
    player.jump(new playertest::memory_source(songs({"a"})));
    player.play();
    ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::faulty(); }, 60s, 100us))
        << "the device never stopped asking in a's end";
    const stream_record a = fake_portaudio_device::streams().front();
    // When it was to ask again, having played what it asked for last.
    const Clock::time_point due =
        a.asked_at + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double, std::milli>(frames_ms(frames_per_call)));
    const Clock::time_point late = due + PortAudioOutput::askLate + 2ms;
    ASSERT_TRUE(test_support::poll_until([&] { return Clock::now() >= late; }, 60s, 100us));
    struct read_place
    {
        Clock::time_point at;
        std::int64_t ms;
    };
    std::vector<read_place> reads;
    test_support::poll_until(
        [&] {
            reads.push_back({Clock::now(), player.position()});
            return reads.back().at >= late + 300ms;
        },
        60s, 1ms);
    const bool in_time = Clock::now() < a.asked_at + PortAudioOutput::stallBound;
    fake_portaudio_device::set_fault(fault::none);
    if (starved({a}))
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    if (!in_time)
        GTEST_SKIP() << "the machine was too busy to read the place before the device was found lost";
    const std::optional<double> told = played_to(a, level_a);
    ASSERT_TRUE(told);
    const auto off = [&](const read_place& read) { return std::abs(double(read.ms) - *told); };
    const auto worst = std::max_element(reads.begin(), reads.end(),
                                        [&](const read_place& x, const read_place& y) { return off(x) < off(y); });
    ASSERT_NE(worst, reads.end());
    EXPECT_LE(off(*worst), 2.0) << "read " << worst->ms << " ms, "
                                << std::chrono::duration<double, std::milli>(worst->at - a.asked_at).count()
                                << " ms after the device's last request, which had played " << *told << " ms of a ("
                                << std::count_if(reads.begin(), reads.end(), [&](const read_place& r) { return off(r) > 2.0; })
                                << " of " << reads.size() << " reads more than 2 ms off)";
}

// The stream is reported lost (b's, started ahead, or a's own) as a's end plays out, the device
// holding back its requests from the moment that end began to play out; the player reads that end as
// it takes the loss. Read in one piece, the end is not heard by the device's word, and the player
// stops on a where the device had played it; never "not heard, with nothing left to hear", which
// stops on a at (or just short of) its length. Between the reads of a player that asks the end
// piece by piece, the test lets the device ask again and waits until it said it played the end:
// such a player reads a state and amounts that disagree, every time.
TEST_F(PlayerOnDevice, ALossAsTheEndIsHeardReadsTheEndInOnePiece)
{
    fake_portaudio_device::set_fault_at_next_end(fault::hang);
    hooks->between_reads = [](const AudioOutput::PlayOut& out) {
        fake_portaudio_device::set_fault(fault::none);
        EXPECT_TRUE(test_support::poll_until(
            [&out] { return out.read(false).state == AudioOutput::PlayOut::State::Heard; }, 60s))
            << "the device never said it played a's end";
    };
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    player.play();
    // a's end was reported (b may be opening, or started ahead, as the loss comes: the loss is of
    // the stream the renderer plays then, a's own or b's), and the device stopped asking.
    ASSERT_TRUE(a_once_its_end_reported()) << "a's end was not reported";
    ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::faulty(); }, 60s))
        << "the device never held back its requests in a's end";
    const std::optional<double> told = played_to(fake_portaudio_device::streams().front(), level_a);
    ASSERT_TRUE(told);
    hooks->report_lost();
    ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s)) << "the player never stopped";
    settle();
    fake_portaudio_device::set_fault(fault::none);
    const std::string on = player.current_song().file_name;
    const std::int64_t at = player.position();
    ASSERT_EQ(on, file("a")) << "stopped on " << on << " at " << at << " ms";
    EXPECT_EQ(completions("a"), 0);
    EXPECT_LT(at, a_ms) << "the player stopped on a at its length: neither completed nor kept where heard";
    // Where the device had played a when it stopped asking, and at most the 10 ms it asks for at a
    // time beyond (what it was handed less what it holds as it would ask again); in whole ms.
    EXPECT_LE(double(at), *told + 12.0) << "stopped at " << at << " ms, past the " << *told
                                        << " ms a's device had played when it stopped asking";
}

// A device that asks for 50 ms at a time, whose clock has a's last sound heard before it next asks
// and says so: a loss reported then, or a Pause given then, finds the end not yet played by the
// device's word. a is not completed, and the player stops on it short of its length, however close
// (Play then plays its last sound, and a completes on the device's word); or, the device having
// said it meanwhile, a completes. Never at exactly its length, neither completed nor kept where
// heard, nor completed by the Play without the device's word.
class PlayerStoppedAfterTheEndsTime : public PlayerOnDevice
{
protected:
    void stop_then_play(const std::function<void()>& stop)
    {
        fake_portaudio_device::set_frames_per_call(2400);
        player.jump(new playertest::memory_source(songs({"a"})));
        player.play();
        const std::optional<stream_record> a_before = a_once_its_end_reported();
        ASSERT_TRUE(a_before) << "a's end was not reported";
        const Clock::time_point end_heard = a_before->heard_at(a_before->sound_end);
        ASSERT_TRUE(test_support::poll_until([&] { return Clock::now() >= end_heard + 1ms; }, 60s, 100us));
        if (fake_portaudio_device::streams().front().played_told >= a_before->sound_end)
            GTEST_SKIP() << "the device said it played a's end before the player could be stopped";
        stop();
        ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s)) << "the player never stopped";
        settle();
        ASSERT_EQ(player.current_song().file_name, file("a"));
        const std::int64_t at = player.position();
        // The device may have said it played the end as the Pause's halt came: a is heard to its
        // length then, and Play completes it.
        const bool said = fake_portaudio_device::streams().front().played_told >= a_before->sound_end;
        if (completions("a") == 0) {
            if (!said)
                EXPECT_LT(at, a_ms) << "the player stopped on a at its length: neither completed nor kept where heard";
            EXPECT_GE(at, a_ms - 60) << "the player stopped on a well before the " << a_ms << " ms the clock had heard";
            // Play plays what is left, and a completes once its device says it played it.
            const std::size_t before_play = fake_portaudio_device::streams().size();
            player.play();
            ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s)) << "a never completed";
            if (!said)
                EXPECT_GT(fake_portaudio_device::streams().size(), before_play)
                    << "a completed at the Play, its last sound never played by the device's word";
        }
        EXPECT_EQ(completions("a"), 1);
    }
};

TEST_F(PlayerStoppedAfterTheEndsTime, ALossKeepsTheSongShortOfItsLength)
{
    stop_then_play([this] { hooks->report_lost(); });
}

TEST_F(PlayerStoppedAfterTheEndsTime, APauseKeepsTheSongShortOfItsLength)
{
    stop_then_play([this] { player.pause(); });
}

// The sound server goes away mid-song, and PortAudio ends the stream (its ALSA host still reads it
// as not stopped), with a Pause given before the output reports the loss: the place kept is where
// the device had played a at its last request, not where its clock had it when the halt came.
TEST_F(PlayerOnDevice, APauseAfterTheServerWentAwayKeepsWhereTheDevicePlayed)
{
    fake_portaudio_device::set_frames_per_call(2400);
    fake_portaudio_device::set_fault_after_played(fault::gone, 300ms);
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    player.play();
    ASSERT_TRUE(test_support::poll_until(
        [] {
            const std::vector<stream_record> streams = fake_portaudio_device::streams();
            return !streams.empty() && streams.front().gone != Clock::time_point{};
        },
        60s, 100us))
        << "a's stream never ended";
    player.pause();
    ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s)) << "the player never stopped";
    settle();
    fake_portaudio_device::set_fault(fault::none);
    ASSERT_EQ(player.current_song().file_name, file("a"));
    EXPECT_EQ(completions("a"), 0);
    const std::vector<stream_record> streams = fake_portaudio_device::streams();
    if (starved(streams))
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    const std::optional<double> told = played_to(streams.front(), level_a);
    ASSERT_TRUE(told);
    EXPECT_LE(double(player.position()), *told + 5.0)
        << "kept " << player.position() << " ms, past the " << *told << " ms the device played";
    EXPECT_GE(double(player.position()), *told - 5.0);
}

// The device stops asking as a's end begins to play out, and refuses b's stream as it opens (a
// device that takes one stream at a time); the output then closes a's stream, whose halt does not
// come back: a's stream is given up with its end never played. a is not completed: the player stops
// on it where the device had played it.
TEST_F(PlayerOnDevice, AnEndGivenUpBeforeTheDevicePlayedItIsNotCompleted)
{
    fake_portaudio_device::set_fault_at_next_end(fault::hang);
    fake_portaudio_device::set_halts_take(PortAudioOutput::callBound + 1000ms);
    const int given_up = PortAudioOutput::lostStreams();
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    player.play();
    ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::streams_started() >= 1; }, 60s))
        << "a never started";
    // b's open is refused (both of its tries), as the device still plays a's end.
    fake_portaudio_device::refuse_opens(2);
    ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::faulty(); }, 60s))
        << "a's end never played out";
    ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s)) << "the player never stopped";
    settle();
    fake_portaudio_device::set_halts_take(0ms);
    EXPECT_GT(PortAudioOutput::lostStreams(), given_up) << "a's stream was not given up";
    EXPECT_EQ(completions("a"), 0) << "a was completed, its end never played";
    EXPECT_EQ(player.current_song().file_name, file("a"));
    const std::vector<stream_record> streams = fake_portaudio_device::streams();
    if (starved(streams))
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    const std::optional<double> told = played_to(streams.front(), level_a);
    ASSERT_TRUE(told);
    EXPECT_LE(double(player.position()), *told + 5.0);
    EXPECT_GE(double(player.position()), *told - 50.0);
}

// ---- a song whose file cannot be moved ------------------------------------------------------------

constexpr std::int64_t x_ms = 3000;

// The song's frame that a frame handed over of a song that cannot be moved holds; -1 for silence
// or another song's frame (see audio_test::writeUnmovableSong).
std::int64_t unmovable_frame(const stream_record& s, std::size_t frame)
{
    return audio_test::unmovableFrame(s.left[frame], s.right[frame]);
}

// Where the song was heard to, by the device's clock, when the stream was halted: past the last of
// its frames the device had played by then.
std::optional<double> unmovable_heard_to(const stream_record& s)
{
    if (s.halted == Clock::time_point{})
        return std::nullopt;
    const double by_clock = std::chrono::duration<double>(s.halted - s.first_call).count() * fake_portaudio_device::rate() -
                            s.delay * fake_portaudio_device::rate();
    const auto played = std::size_t(std::clamp<double>(by_clock, 0.0, double(s.left.size())));
    for (std::size_t f = played; f-- > 0;)
        if (const std::int64_t at = unmovable_frame(s, f); at >= 0)
            return frames_ms(at + 1);
    return std::nullopt;
}

// What the streams from `first` on were handed of the song: from its first frame handed to past
// its last.
handed unmovable_handed(const std::vector<stream_record>& streams, std::size_t first)
{
    handed h;
    for (std::size_t i = first; i < streams.size(); ++i) {
        for (std::size_t f = 0; f < streams[i].left.size(); ++f) {
            const std::int64_t at = unmovable_frame(streams[i], f);
            if (at < 0)
                continue;
            if (!h.from)
                h.from = frames_ms(at);
            h.to = std::max(h.to.value_or(0.0), frames_ms(at + 1));
        }
    }
    return h;
}

enum class unmovable_move
{
    pause_then_play,
    seek_while_paused,
    seek_in_the_end, // as its end plays out, the next song started ahead
    seek_ahead,      // by less than what was read ahead of the place heard
    seek_back,
};

struct unmovable_case
{
    std::string what;
    unmovable_move how;
};

std::vector<unmovable_case> unmovable_cases()
{
    const std::pair<const char*, unmovable_move> moves[] = {
        {"PauseThenPlay", unmovable_move::pause_then_play},
        {"SeekWhilePaused", unmovable_move::seek_while_paused},
        {"SeekAsTheEndPlaysOutWithTheNextSongStartedAhead", unmovable_move::seek_in_the_end},
        {"SeekAhead", unmovable_move::seek_ahead},
        {"SeekBack", unmovable_move::seek_back},
    };
    std::vector<unmovable_case> cases;
    // Shorten under the name of a WAV, which FFmpeg opens by its contents and whose decoder keeps
    // its state through a flush.
    for (const auto& [move_name, how] : moves)
        cases.push_back({std::string("ShortenNamedWav_") + move_name, how});
    return cases;
}

class PlayerUnmovableSong : public player_on_device<::testing::TestWithParam<unmovable_case>, a_ms, b_ms>
{
protected:
    int completions_of_x()
    {
        const std::vector<playertest::listen> all = actions.listens();
        return int(std::count_if(all.begin(), all.end(), [this](const playertest::listen& l) {
            return l.song == "s" + x && l.action == "complete";
        }));
    }
    // Until the device has played `ms` of x in its first stream, by its own account.
    bool x_played(double ms)
    {
        return test_support::poll_until(
            [&] {
                const std::vector<stream_record> streams = fake_portaudio_device::streams();
                if (streams.empty())
                    return false;
                const stream_record& s = streams.front();
                const auto played = std::min<std::size_t>(std::size_t(std::max<std::int64_t>(0, s.played_told)), s.left.size());
                for (std::size_t f = played; f-- > 0;)
                    if (const std::int64_t at = unmovable_frame(s, f); at >= 0)
                        return frames_ms(at) >= ms;
                return false;
            },
            60s);
    }
    // Writes x, `ms` long.
    void write_x(std::int64_t ms)
    {
        x = dir.file("x.wav");
        audio_test::writeUnmovableShorten(x, int(fake_portaudio_device::rate()), ms);
    }

    std::string x;
};

// A song whose file FFmpeg can move neither by time nor by byte plays on from the place heard (a
// Pause, then Play) or sought (while paused, as its end plays out with the next song started ahead,
// ahead, back), by what the device played by its own clock, never again from its start. A place
// sought is reached to the frame: it lies inside one of the decoder's frames (of 1024 frames in an
// AFC file, 256 in this Shorten one), which is not handed over whole. A place heard is told by the
// device's clock, within 10 ms. The song then plays to its end, completes once, and the next song
// plays.
TEST_P(PlayerUnmovableSong, PlaysOnFromThePlaceHeardOrSought)
{
    const unmovable_case& c = GetParam();
    // Back from 2 s heard, else ahead of what was heard (1 s), or anywhere while paused or ending.
    const std::int64_t sought = c.how == unmovable_move::seek_back ? 1003 : 2007;
    const double most_apart = c.how == unmovable_move::pause_then_play ? 10.0 : 2.0;
    write_x(x_ms);
    // The device holds back its requests a while as x's end begins to play out (as a busy sound
    // server does): the seek in the end comes before b is heard, however busy the machine.
    if (c.how == unmovable_move::seek_in_the_end)
        fake_portaudio_device::set_fault_at_next_end(fault::hang, 500ms);
    player.jump(new playertest::memory_source({playertest::song(x), playertest::song(file("b"))}));
    player.play();

    std::size_t before = 0;
    std::optional<double> place;
    std::int64_t kept = -1;
    switch (c.how) {
    case unmovable_move::pause_then_play:
    case unmovable_move::seek_while_paused:
        ASSERT_TRUE(x_played(1000.0)) << "x never played";
        player.pause();
        // Kept once the device's halt is done: what played up to it was heard too.
        settle();
        kept = player.position();
        if (c.how == unmovable_move::seek_while_paused)
            player.seek(sought);
        before = fake_portaudio_device::streams().size();
        player.play();
        if (c.how == unmovable_move::seek_while_paused) {
            // Told at once, while the place is still being reached.
            EXPECT_GE(player.position(), sought) << "the position went back as the song resumed";
            place = double(sought);
        } else {
            place = unmovable_heard_to(fake_portaudio_device::streams().front());
            ASSERT_TRUE(place) << "the Pause did not halt x's stream";
        }
        break;
    case unmovable_move::seek_in_the_end: {
        ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::streams_started() >= 2; }, 60s))
            << "b was not started ahead as x's end played out";
        before = fake_portaudio_device::streams().size();
        const Clock::time_point sought_at = Clock::now();
        player.seek(sought);
        settle();
        // b sounded before the seek: the seek was b's.
        const stream_record ahead = fake_portaudio_device::streams()[1];
        if (ahead.first_sound >= 0 && ahead.heard_at(ahead.first_sound) <= sought_at)
            GTEST_SKIP() << "the machine was too busy to seek before b was heard";
        place = double(sought);
        break;
    }
    case unmovable_move::seek_ahead:
    case unmovable_move::seek_back:
        ASSERT_TRUE(x_played(c.how == unmovable_move::seek_back ? 2000.0 : 1000.0)) << "x never played";
        before = fake_portaudio_device::streams().size();
        player.seek(sought);
        place = double(sought);
        break;
    }

    // Until x plays on, or b plays (x having ended).
    ASSERT_TRUE(test_support::poll_until(
        [&] {
            const std::vector<stream_record> streams = fake_portaudio_device::streams();
            return unmovable_handed(streams, before).from || handed_of(streams, before, level_b).from;
        },
        60s))
        << "neither x nor b played on";
    ASSERT_TRUE(unmovable_handed(fake_portaudio_device::streams(), before).from) << "x ended rather than play on";
    ASSERT_TRUE(test_support::poll_until([&] { return completions_of_x() > 0; }, 60s)) << "x never completed";
    ASSERT_TRUE(handed_to_its_end(before, level_b, b_ms)) << "b did not play once x completed";

    const std::vector<stream_record> streams = fake_portaudio_device::streams();
    if (starved(streams))
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    const handed again = unmovable_handed(streams, before);
    ASSERT_TRUE(again.from);
    EXPECT_GE(*again.from, *place - most_apart) << "x went on from " << *again.from << " ms, not " << *place << " ms";
    EXPECT_LE(*again.from, *place + most_apart) << "x went on from " << *again.from << " ms, not " << *place << " ms";
    EXPECT_GE(*again.to, double(x_ms) - 1.0) << "x's end was not handed over";
    if (kept >= 0 && c.how == unmovable_move::pause_then_play)
        EXPECT_NEAR(double(kept), *place, most_apart) << "the Pause kept another place than the one heard";
    EXPECT_EQ(completions_of_x(), 1);
    EXPECT_EQ(player.current_song().file_name, file("b"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerUnmovableSong, ::testing::ValuesIn(unmovable_cases()), case_name);

// A song of a minute that cannot be moved, played a second, then sought to 50 s: the place is
// reached by decoding the song from where it was read, a while in which the device is handed
// silence. Meanwhile the time shown is the place sought: not ahead of it (that silence is none of
// the song's) nor back at its start. A Pause in that while keeps the place, and Play goes on from
// it, to the frame.
TEST_F(PlayerOnDevice, APauseWhileALongSeekIsReachedKeepsThePlaceSought)
{
    constexpr std::int64_t long_x_ms = 60000;
    constexpr std::int64_t sought = 50000;
    const std::string x = dir.file("x.wav");
    audio_test::writeUnmovableShorten(x, int(fake_portaudio_device::rate()), long_x_ms);
    player.jump(new playertest::memory_source({playertest::song(x), playertest::song(file("b"))}));
    player.play();
    ASSERT_TRUE(test_support::poll_until(
        [] {
            const std::vector<stream_record> streams = fake_portaudio_device::streams();
            const handed h = unmovable_handed(streams, 0);
            return h.to && *h.to >= 1000.0;
        },
        60s))
        << "x never played";
    std::size_t before = fake_portaudio_device::streams().size();
    const auto x_handed = [&before] { return unmovable_handed(fake_portaudio_device::streams(), before).from; };
    player.seek(sought);
    // The time shown for a while after the seek, then a Pause.
    std::int64_t shown_least = std::numeric_limits<std::int64_t>::max(), shown_most = 0;
    for (const Clock::time_point until = Clock::now() + 30ms; Clock::now() < until;) {
        const std::int64_t shown = player.position();
        shown_least = std::min(shown_least, shown);
        shown_most = std::max(shown_most, shown);
        std::this_thread::sleep_for(1ms);
    }
    player.pause();
    settle();
    const std::int64_t kept = player.position();
    // Nothing of x was handed over before the Pause halted its stream: the place was still being
    // reached all that while.
    if (x_handed())
        GTEST_SKIP() << "the place was reached before the Pause";
    EXPECT_LE(shown_most, sought) << "the time shown ran ahead of the place sought while it was reached";
    EXPECT_GE(shown_least, sought) << "the time shown went back while the place sought was reached";
    EXPECT_EQ(kept, sought) << "the Pause kept another place than the one sought";

    before = fake_portaudio_device::streams().size();
    player.play();
    ASSERT_TRUE(test_support::poll_until([&] { return x_handed().has_value(); }, 60s)) << "x did not play on";
    const std::optional<double> from = x_handed();
    EXPECT_NEAR(*from, double(sought), 2.0) << "x went on from " << *from << " ms, not from the place sought";
}

// A song that its renderer cannot move at all, paused in its middle: Play plays it again from its
// start (the only place it can), not as a song at its end; it completes once it has played whole.
TEST_F(PlayerOnDevice, ASongTheRendererCannotMoveResumesFromItsStartNotAtItsEnd)
{
    hooks->refuse_seeks = true;
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    player.play();
    ASSERT_TRUE(first_stream_played(level_a, 300.0));
    player.pause();
    settle();
    const std::size_t before_play = fake_portaudio_device::streams().size();
    player.play();
    ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s)) << "a never completed";
    // By the completion a was handed over whole, from its start.
    const handed again = handed_of(fake_portaudio_device::streams(), before_play, level_a);
    ASSERT_TRUE(again.from) << "a completed as Play resumed it, nothing of it handed over";
    EXPECT_LE(*again.from, 1.0);
    EXPECT_GE(*again.to, double(a_ms) - 1.0) << "a completed before its end was handed over";
    ASSERT_TRUE(handed_to_its_end(before_play, level_b, b_ms)) << "b did not play once a completed";
    EXPECT_EQ(completions("a"), 1);
}

// ---- the place heard when the device stops asking ---------------------------------------------------

// How far into the song the device hangs, by what it played.
constexpr auto hangs_at = 1000ms;

// How the player stops on the song while the device hangs.
enum class stop_by
{
    pause,
    loss, // the output finds the device lost
};

struct hang_case
{
    const char* what;
    stop_by stop;
};

class PlayerHangInASong : public player_on_device<::testing::TestWithParam<hang_case>, long_ms, b_ms>
{
};

// The device hangs a second into a song, with 200 ms more handed over that it never played. The
// position while it hangs, and the place the player stops at (a Pause, or the loss it reports),
// are what the device had played by its own account at its last request, not 200 ms later; Play
// then hands over every frame from there on.
TEST_P(PlayerHangInASong, KeepsThePlaceTheDevicePlayedAndPlaysEveryFrameNotHeard)
{
    fake_portaudio_device::set_fault_after_played(fault::hang, hangs_at);
    player.jump(new playertest::memory_source(songs({"a"})));
    player.play();
    ASSERT_TRUE(test_support::poll_until([] { return fake_portaudio_device::faulty(); }, 60s))
        << "the device never hung";
    // Twice the device's buffer into the hang: whatever it held has long been due.
    const Clock::time_point hung = fake_portaudio_device::fault_began();
    ASSERT_TRUE(test_support::poll_until([&] { return Clock::now() >= hung + 400ms; }, 60s));
    const std::int64_t during = player.position();
    const Clock::time_point read_at = Clock::now();
    std::int64_t kept = 0;
    if (GetParam().stop == stop_by::pause) {
        player.pause();
        kept = player.position();
        settle();
        if (Clock::now() >= hung + PortAudioOutput::stallBound)
            GTEST_SKIP() << "the machine was too busy to pause before the device was found lost";
    } else {
        ASSERT_TRUE(test_support::poll_until([this] { return !player.is_playing(); }, 60s))
            << "the player never found the device lost";
        kept = player.position();
    }
    if (read_at >= hung + PortAudioOutput::stallBound)
        GTEST_SKIP() << "the machine was too busy to read the position before the device was found lost";

    fake_portaudio_device::set_fault(fault::none);
    const std::size_t before_play = fake_portaudio_device::streams().size();
    player.play();
    ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s)) << "a never completed";

    const std::vector<stream_record> streams = fake_portaudio_device::streams();
    if (starved(streams))
        GTEST_SKIP() << "the machine was too busy for the test's device to keep its buffer filled";
    const std::optional<double> told = played_to(streams.front(), level_a);
    ASSERT_TRUE(told);
    // The position is told in whole ms; what the device had played, to a few frames.
    constexpr double later = 3.0;
    constexpr double sooner = 20.0;
    EXPECT_LE(double(during), *told + later) << "the device had played " << *told << " ms";
    EXPECT_GE(double(during), *told - sooner) << "the device had played " << *told << " ms";
    EXPECT_LE(double(kept), *told + later) << "the device had played " << *told << " ms";
    EXPECT_GE(double(kept), *told - sooner) << "the device had played " << *told << " ms";
    const handed again = handed_of(streams, before_play, level_a);
    ASSERT_TRUE(again.from) << "Play handed over nothing of the song";
    EXPECT_LE(*again.from, *told + later) << "a gap of " << *again.from - *told
                                          << " ms between what the device played and what Play handed over";
    EXPECT_GE(*again.from, *told - sooner) << "the device had played " << *told << " ms";
    EXPECT_GE(*again.to, double(long_ms) - 1.0) << "the song's end was not handed over";
    EXPECT_EQ(completions("a"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerHangInASong,
                         ::testing::Values(hang_case{"PausedDuringTheHang", stop_by::pause},
                                           hang_case{"StoppedOnTheLoss", stop_by::loss}),
                         case_name);

struct sought_to_end_case
{
    const char* what;
    bool heard_first; // the song plays a while before the seek
};

class PlayerSoughtToTheEnd : public player_on_device<::testing::TestWithParam<sought_to_end_case>, long_ms, b_ms>
{
};

// A seek to a song's length: the song is passed over and the next one plays, nothing of the first
// handed over again. Played a while first, it completes, recorded at its length (the place sought);
// sought there before it was ever heard, nothing is recorded for it, as for any song not heard.
TEST_P(PlayerSoughtToTheEnd, PassesTheSongOverWithTheListenOfWhatWasHeard)
{
    player.jump(new playertest::memory_source(songs({"a", "b"})));
    if (GetParam().heard_first) {
        player.play();
        ASSERT_TRUE(first_stream_played(level_a, 200.0));
        settle();
    }
    const std::size_t before_seek = fake_portaudio_device::streams().size();
    player.seek(long_ms);
    if (!GetParam().heard_first)
        player.play();
    ASSERT_TRUE(handed_to_its_end(before_seek, level_b, b_ms)) << "b did not play after a";

    const handed again = handed_of(fake_portaudio_device::streams(), before_seek, level_a);
    EXPECT_FALSE(again.from) << "a was handed over again from " << again.from.value_or(0) << " ms";
    const std::vector<playertest::listen> of_a = listens_of("a");
    if (GetParam().heard_first) {
        ASSERT_EQ(completions("a"), 1);
        const auto complete = std::find_if(of_a.begin(), of_a.end(),
                                           [](const playertest::listen& l) { return l.action == "complete"; });
        EXPECT_EQ(complete->seconds, int(long_ms / 1000))
            << "\"complete\" recorded for a at " << complete->seconds << " s, not at its length";
    } else {
        EXPECT_TRUE(of_a.empty()) << "\"" << of_a.front().action << "\" recorded for a, which was never heard";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerSoughtToTheEnd,
                         ::testing::Values(sought_to_end_case{"WhilePlaying", true},
                                           sought_to_end_case{"BeforeItWasHeard", false}),
                         case_name);

// ---- a control given before the next song is heard, run after ---------------------------------------

constexpr std::int16_t level_c = 9000;
constexpr std::int64_t c_ms = 300;
constexpr std::int64_t sought_in_a = 100;

enum class control_across
{
    next,
    seek,
    back,
};

struct across_case
{
    const char* what;
    control_across control;
};

class PlayerControlGivenBeforeTheNextSongIsHeard
    : public player_on_device<::testing::TestWithParam<across_case>, a_ms, b_ms>
{
};

// The list c, a, b, c plays on a device with a delay of its own; as b is started ahead in a's end
// the player's thread is held up (a slow call of the device on a busy machine). b's first sound is
// handed over; before it is heard a control is given, and the player's thread takes it once about
// 100 ms of b has been heard. The control acts on a, the song heard when it was given: a Next
// leads to b, not to the song after it, and b plays on (nothing of it is handed over twice); a
// seek moves in a; a Back goes to the song before a. After a seek or a Back, b is heard again from
// its start when it comes.
TEST_P(PlayerControlGivenBeforeTheNextSongIsHeard, ActsOnTheSongHeardWhenItWasGiven)
{
    make_song("c", c_ms, level_c);
    // A device that plays each frame 300 ms after the time its buffer allows: the next song's first
    // sound is heard that long after it was handed over, even when its stream starts late.
    fake_portaudio_device::set_delay(300ms);
    // c plays, a is started ahead in its end, then b in a's.
    const std::shared_ptr<held_thread> held = hold_in_play(*hooks, 3);
    player.jump(new playertest::memory_source(songs({"c", "a", "b", "c"})));
    player.play();
    ASSERT_EQ(held->entered.get_future().wait_for(60s), std::future_status::ready) << "b was not started ahead";

    // As soon as b's first sound is handed over (it is heard a moment later, as much as the device
    // holds at most), the control is given, from a thread of its own.
    struct found_b
    {
        std::size_t stream = 0;
        Clock::time_point heard{};
    };
    std::promise<std::optional<found_b>> found;
    Clock::time_point queued_at{};
    player.on_control_queued([&queued_at] { queued_at = Clock::now(); });
    const control_across control = GetParam().control;
    auto given = std::async(std::launch::async, [this, control, &found] {
        std::optional<found_b> b;
        test_support::poll_until(
            [&] {
                const std::vector<stream_record> streams = fake_portaudio_device::streams();
                for (std::size_t i = 0; i < streams.size(); ++i) {
                    const stream_record& s = streams[i];
                    if (s.first_sound >= 0 && s.right[std::size_t(s.first_sound)] == level_b)
                        b = found_b{i, s.heard_at(s.first_sound)};
                }
                return b.has_value();
            },
            60s, 1ms);
        found.set_value(b);
        if (!b)
            return;
        switch (control) {
        case control_across::next:
            player.skip();
            break;
        case control_across::seek:
            player.seek(sought_in_a);
            break;
        case control_across::back:
            player.back();
            break;
        }
    });
    const std::optional<found_b> b = found.get_future().get();
    ASSERT_TRUE(b) << "b's sound was never handed over";
    const std::size_t b_stream = b->stream;
    ASSERT_TRUE(test_support::poll_until([&] { return Clock::now() >= b->heard + 100ms; }, 60s));
    held->release.set_value();
    given.get();
    player.on_control_queued(nullptr);
    settle();
    hooks->after_play = nullptr;
    if (queued_at + 3ms >= b->heard)
        GTEST_SKIP() << "the machine was too busy to give the control before b was heard (it was queued "
                     << std::chrono::duration<double, std::milli>(queued_at - b->heard).count() << " ms after)";

    const auto b_frames_go_back = [&] {
        std::int64_t latest = -1;
        for (const stream_record& s : fake_portaudio_device::streams()) {
            for (std::size_t f = 0; f < s.left.size(); ++f) {
                const std::int64_t at = song_frame(s, f, level_b);
                if (at < 0)
                    continue;
                if (at < latest)
                    return std::optional<double>(frames_ms(at));
                latest = at;
            }
        }
        return std::optional<double>();
    };
    switch (control) {
    case control_across::next: {
        ASSERT_EQ(player.current_song().file_name, file("b"));
        ASSERT_TRUE(handed_to_its_end(b_stream, level_b, b_ms)) << "b did not play on";
        const std::optional<double> again = b_frames_go_back();
        EXPECT_FALSE(again) << "b was handed over again from " << again.value_or(0) << " ms";
        EXPECT_EQ(completions("a"), 1);
        break;
    }
    case control_across::seek: {
        EXPECT_EQ(player.current_song().file_name, file("a"));
        ASSERT_TRUE(test_support::poll_until([this] { return completions("a") > 0; }, 60s)) << "a never completed";
        const handed a_again = handed_of(fake_portaudio_device::streams(), b_stream + 1, level_a);
        ASSERT_TRUE(a_again.from) << "a did not play from the place sought";
        EXPECT_NEAR(*a_again.from, double(sought_in_a), 2.0) << "a played on from another place than the one sought";
        ASSERT_TRUE(handed_to_its_end(b_stream + 1, level_b, b_ms)) << "b did not play after a";
        EXPECT_EQ(handed_of(fake_portaudio_device::streams(), b_stream + 1, level_b).from.value_or(-1), 0.0)
            << "b did not play again from its start";
        break;
    }
    case control_across::back: {
        EXPECT_EQ(player.current_song().file_name, file("c"));
        ASSERT_TRUE(handed_to_its_end(b_stream + 1, level_b, b_ms)) << "b did not play after c and a";
        const std::vector<stream_record> streams = fake_portaudio_device::streams();
        EXPECT_EQ(handed_of(streams, b_stream + 1, level_c).from.value_or(-1), 0.0) << "c did not play from its start";
        EXPECT_EQ(handed_of(streams, b_stream + 1, level_b).from.value_or(-1), 0.0)
            << "b did not play again from its start";
        const std::vector<playertest::listen> of_a = listens_of("a");
        EXPECT_TRUE(std::any_of(of_a.begin(), of_a.end(), [](const playertest::listen& l) { return l.action == "back"; }))
            << "a was not left by the Back";
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Controls, PlayerControlGivenBeforeTheNextSongIsHeard,
                         ::testing::Values(across_case{"Next", control_across::next},
                                           across_case{"Seek", control_across::seek},
                                           across_case{"Back", control_across::back}),
                         case_name);

} // namespace
