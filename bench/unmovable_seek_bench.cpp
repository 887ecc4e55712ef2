// A place far into a song whose file FFmpeg can move neither by time nor by byte: the player reaches
// it by decoding from the song's start, off its own thread. Each figure against its baseline in the
// same run, the two alternating round by round:
//  1. Play at 9:00 into a 10-minute song (a song paused there, then played): the time from Play
//     to the first sound reaching a real-time virtual device, for the files that cannot be moved
//     (a Shorten file named .wav) against the same song as a WAV file, which is
//     moved by time; and the time Play itself takes (the caller waits for it).
//  2. A Pause given 20 ms after that Play, while the place is still being reached: the time the
//     Pause takes (until the player answers, paused), and until the device's stream has stopped.
//  3. A Next given 20 ms after that Play: the time the Next takes, and until the first sound of
//     the next song.
//
// Run: unmovable_seek_bench [rounds, default 5]

#include "core/player/action_log.h"
#include "core/player/audio_renderer.h"
#include "core/player/music_player.h"
#include "core/player/player_test_support.h"
#include "support/audio_files.h"
#include "support/audio_virtual_output.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int rate = 48000;
constexpr std::int64_t song_ms = 10 * 60 * 1000;
constexpr std::int64_t place_ms = 9 * 60 * 1000;
// The right sample of every frame of the long song; the next song's is another.
constexpr std::int16_t long_level = audio_test::unmovableLevel;
constexpr std::int16_t next_level = 2048;

// The long song's frame f (audio_test::writeUnmovableSong), or the next song's.
std::int16_t left_of(std::uint32_t f, std::int16_t right, bool ramp)
{
    return ramp ? std::int16_t(std::min<std::uint32_t>(f / 8 + 1, 32767)) : right;
}

// The long song as a Shorten file.
bool writeShorten(const std::string& path, std::int64_t ms)
{
    const auto frames = std::uint32_t(std::int64_t(rate) * ms / 1000);
    std::vector<std::int16_t> samples;
    samples.reserve(std::size_t(frames) * 2);
    for (std::uint32_t f = 0; f < frames; ++f) {
        samples.push_back(left_of(f, long_level, true));
        samples.push_back(long_level);
    }
    return audio_test::writeShorten(path, samples, 2, rate);
}

// The long song (audio_test::writeUnmovableSong) as 16-bit PCM in a WAV file; the next song is
// one too, a second long.
void writeWav(const std::string& path, std::int64_t ms, std::int16_t right, bool ramp)
{
    const auto frames = std::uint32_t(std::int64_t(rate) * ms / 1000);
    const std::uint32_t bytes = frames * 4;
    std::ofstream out(path, std::ios::binary);
    const auto le = [&out](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.put(char((v >> (8 * i)) & 0xff));
    };
    out << "RIFF";
    le(36 + bytes, 4);
    out << "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(2, 2);
    le(rate, 4);
    le(rate * 4, 4);
    le(4, 2);
    le(16, 2);
    out << "data";
    le(bytes, 4);
    std::vector<std::int16_t> chunk;
    for (std::uint32_t f = 0; f < frames;) {
        chunk.clear();
        for (std::uint32_t i = 0; i < 65536 && f < frames; ++i, ++f) {
            chunk.push_back(left_of(f, right, ramp));
            chunk.push_back(right);
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 2));
    }
}

double msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Until the device has been handed a frame whose right sample is `level` (60 s at most): when.
Clock::time_point firstSound(VirtualAudioDevice& device, std::int16_t level)
{
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(60);
    std::size_t looked = 0;
    while (Clock::now() < bound) {
        const std::vector<std::int16_t> played = device.played();
        for (std::size_t i = looked - looked % 2; i + 1 < played.size(); i += 2)
            if (played[i + 1] == level)
                return Clock::now();
        looked = played.size();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return Clock::time_point{};
}

struct figures
{
    std::vector<double> play_call, first_sound, pause_call, pause_stopped, next_call, next_sound;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double most(const std::vector<double>& v)
{
    return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end());
}

// The song paused at the place: a new list, sought there while paused.
void pausedAtThePlace(core2::music_player& player, VirtualAudioDevice& device, const std::string& song,
                      const std::string& next)
{
    player.pause();
    device.waitUntilInactive(std::chrono::seconds(5));
    player.jump(new playertest::memory_source({playertest::song(song), playertest::song(next)}));
    player.seek(place_ms);
    device.clearPlayed();
}

void round(core2::music_player& player, VirtualAudioDevice& device, const std::string& song,
           const std::string& next, figures& f)
{
    // 1. Play at the place, to the first sound.
    pausedAtThePlace(player, device, song, next);
    Clock::time_point begin = Clock::now();
    player.play();
    f.play_call.push_back(msSince(begin, Clock::now()));
    const Clock::time_point sound = firstSound(device, long_level);
    f.first_sound.push_back(sound == Clock::time_point{} ? -1.0 : msSince(begin, sound));

    // 2. A Pause 20 ms after Play.
    pausedAtThePlace(player, device, song, next);
    player.play();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    begin = Clock::now();
    player.pause();
    f.pause_call.push_back(msSince(begin, Clock::now()));
    device.waitUntilInactive(std::chrono::seconds(10));
    f.pause_stopped.push_back(msSince(begin, Clock::now()));

    // 3. A Next 20 ms after Play.
    pausedAtThePlace(player, device, song, next);
    player.play();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    begin = Clock::now();
    player.skip();
    f.next_call.push_back(msSince(begin, Clock::now()));
    const Clock::time_point next_sound = firstSound(device, next_level);
    f.next_sound.push_back(next_sound == Clock::time_point{} ? -1.0 : msSince(begin, next_sound));
}

void report(const char* what, const figures& f)
{
    std::printf("%s (median / max, ms):\n", what);
    std::printf("  Play at 9:00: the call %.1f / %.1f, to the first sound %.1f / %.1f\n", median(f.play_call),
                most(f.play_call), median(f.first_sound), most(f.first_sound));
    std::printf("  Pause 20 ms after: the call %.1f / %.1f, to the stream stopped %.1f / %.1f\n",
                median(f.pause_call), most(f.pause_call), median(f.pause_stopped), most(f.pause_stopped));
    std::printf("  Next 20 ms after: the call %.1f / %.1f, to the next song's first sound %.1f / %.1f\n",
                median(f.next_call), most(f.next_call), median(f.next_sound), most(f.next_sound));
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    tavrolinde_test::temp_dir dir;
    const std::string wav = dir.file("long.wav"), next = dir.file("next.wav");
    const std::string shorten = dir.file("shorten.wav");
    writeWav(wav, song_ms, long_level, true);
    if (!writeShorten(shorten, song_ms)) {
        std::printf("could not write the Shorten file\n");
        return 1;
    }
    writeWav(next, 1000, next_level, false);

    auto device = VirtualAudioDevice::create({.rate = rate, .framesPerBuffer = 256, .speed = 1.0, .latency = 0.05});
    device->install();
    core2::action_log::instance().set_poster([](std::unique_ptr<core2::sequential_command>) {});
    figures movable, unmovable_shorten;
    {
        core2::music_player player;
        player.create_renderer(core2::ffmpeg_renderer_kind);
        player.set_volume(1.0);
        for (int i = 0; i < rounds; ++i) {
            round(player, *device, wav, next, movable);
            round(player, *device, shorten, next, unmovable_shorten);
        }
        player.shutdown();
    }
    std::printf("%d rounds, a 10-minute song played at 9:00 on a real-time 48 kHz virtual device\n", rounds);
    report("baseline: the song as WAV, moved by time", movable);
    report("the song as Shorten named .wav, which cannot be moved: reached by decoding", unmovable_shorten);
    return 0;
}
