#include "graph_test_support.h"

#include "media/filters/audio_mux_filter.h"
#include "media/filters/audio_render_filter.h"
#include "media/filters/audio_volume_filter.h"
#include "media/filters/buffering_filter.h"
#include "media/filters/pcm16_source_filter.h"
#include "support/audio_memory_source.h"
#include "support/audio_signals.h"
#include "support/audio_virtual_output.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Samples = std::vector<std::int16_t>;

// Pulls samples out of a filter's output pin; nothing without a pin.
Samples pull(BaseFilter& filter, std::size_t samples)
{
    OutputPin* pin = filter.outputPin(0);
    if (pin == nullptr)
        return {};
    Samples out(samples);
    std::size_t got = pin->read(out.data(), samples * 2);
    out.resize(got / 2);
    return out;
}

// Connects a memory source holding `samples` to a filter's input pin 0.
void feed(MemorySourceFilter& source, BaseFilter& filter)
{
    ASSERT_TRUE(source.outputPin(0)->connect(filter.inputPin(0)));
    ASSERT_TRUE(filter.inputPin(0)->connect(source.outputPin(0)));
}

TEST(AudioVolumeFilter, ScalesWithRounding)
{
    struct Case
    {
        int gain;
        Samples in, out;
    } cases[] = {
        {128, {1000, -1001, 1, -1, 32767, -32768}, {500, -500, 1, 0, 16384, -16384}},
        {0, {1000, -1001, 32767}, {0, 0, 0}},
        {256, {1000, -1001, 32767, -32768}, {1000, -1001, 32767, -32768}},
        {255, {32767, -32768}, {32639, -32640}},
    };
    for (const auto& c : cases) {
        MemorySourceFilter source(44100, 1, c.in);
        AudioVolumeFilter volume;
        ASSERT_TRUE(volume.init(1, 44100));
        EXPECT_EQ(volume.typeId(), 3);
        feed(source, volume);
        volume.setGain(c.gain);
        EXPECT_EQ(pull(volume, c.in.size()), c.out) << "gain " << c.gain;
    }
}

TEST(AudioVolumeFilter, PiecesEndingInsideASampleAreScaledWhole)
{
    Samples in;
    for (int i = 0; i < 300; ++i)
        in.push_back(static_cast<std::int16_t>(i * 97 - 14000));
    Samples expected;
    for (std::int16_t s : in)
        expected.push_back(static_cast<std::int16_t>((s * 128 + 128) >> 8));
    for (std::size_t piece : {1u, 3u, 7u}) {
        MemorySourceFilter source(44100, 1, in);
        source.setMaxReadBytes(piece);
        AudioVolumeFilter volume;
        ASSERT_TRUE(volume.init(1, 44100));
        feed(source, volume);
        volume.setGain(128);
        // The reader asks for odd byte counts too.
        std::vector<unsigned char> bytes;
        for (std::size_t ask = 5;; ask = ask == 5 ? 8 : 5) {
            unsigned char buffer[8];
            std::size_t got = volume.outputPin(0)->read(buffer, ask);
            if (got == 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        ASSERT_EQ(bytes.size(), in.size() * 2) << piece;
        Samples out(in.size());
        std::memcpy(out.data(), bytes.data(), bytes.size());
        EXPECT_EQ(out, expected) << "pieces of " << piece;
    }
}

TEST(AudioVolumeFilter, SingleByteReadsGetScaledBytes)
{
    const Samples in{1000, -1001, 3000, -3001, 5000, -5001, 7000};
    Samples expected;
    for (std::int16_t s : in)
        expected.push_back(static_cast<std::int16_t>((s * 128 + 128) >> 8));
    // A reader that asks for one byte, alone or after a read that ended inside a sample.
    for (const std::vector<std::size_t>& asks : {std::vector<std::size_t>{1}, {3, 1}, {1, 2}}) {
        MemorySourceFilter source(44100, 1, in);
        AudioVolumeFilter volume;
        ASSERT_TRUE(volume.init(1, 44100));
        feed(source, volume);
        volume.setGain(128);
        std::vector<unsigned char> bytes;
        for (std::size_t i = 0;; ++i) {
            unsigned char buffer[4];
            std::size_t got = volume.outputPin(0)->read(buffer, asks[i % asks.size()]);
            if (got == 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        ASSERT_EQ(bytes.size(), in.size() * 2);
        Samples out(in.size());
        std::memcpy(out.data(), bytes.data(), bytes.size());
        EXPECT_EQ(out, expected) << "asks of " << asks.front() << " then " << asks.back();
    }
}

TEST(AudioMuxFilter, SupportedPairs)
{
    AudioMuxFilter mux;
    EXPECT_TRUE(mux.init(44100, 2, 1));
    EXPECT_TRUE(mux.init(44100, 6, 2));
    EXPECT_TRUE(mux.init(44100, 6, 1));
    for (auto [in, out] : {std::pair{1, 2}, {2, 2}, {4, 2}, {6, 6}, {2, 6}, {6, 4}}) {
        EXPECT_FALSE(mux.init(44100, in, out)) << in << " to " << out;
        EXPECT_EQ(mux.inputPinCount(), 0u);
    }
}

TEST(AudioMuxFilter, ConvertsKnownSamples)
{
    AVChannelLayout centreSecond{};
    const AVChannel order[] = {AV_CHAN_FRONT_LEFT,    AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_RIGHT,
                               AV_CHAN_LOW_FREQUENCY, AV_CHAN_BACK_LEFT,    AV_CHAN_BACK_RIGHT};
    centreSecond.order = AV_CHANNEL_ORDER_CUSTOM;
    centreSecond.nb_channels = 6;
    centreSecond.u.map = static_cast<AVChannelCustom*>(av_calloc(6, sizeof(AVChannelCustom)));
    for (int i = 0; i < 6; ++i)
        centreSecond.u.map[i].id = order[i];
    AVChannelLayout fiveOne = AV_CHANNEL_LAYOUT_5POINT1_BACK;

    struct Case
    {
        const char* name;
        int in, out;
        const AVChannelLayout* layout;
        Samples input, expected;
    } cases[] = {
        {"2 to 1",
         2,
         1,
         nullptr,
         {1000, 3000, -1, 0, 32767, 32767, -32768, -32768},
         {2000, -1, 32767, -32768}},
        // FFmpeg's order: front left, front right, centre, low frequency, back left, back right.
        {"5.1 to 2", 6, 2, nullptr, {1000, 2000, 3000, 7, 8, 9}, {2500, 3500}},
        {"5.1 to 2 saturates",
         6,
         2,
         &fiveOne,
         {32000, 0, 2000, 0, 0, 0, -32000, 0, -2000, 0, 0, 0},
         {32767, 1000, -32768, -1000}},
        {"centre second", 6, 2, &centreSecond, {1000, 2000, 3000, 7, 8, 9}, {2000, 4000}},
        {"centre second saturates", 6, 2, &centreSecond, {32000, 2000, 0, 1, 2, 3}, {32767, 1000}},
        {"5.1 to 1", 6, 1, nullptr, {1000, 2000, 3000, 7, 8, 9}, {3000}},
        {"5.1 to 1 saturates", 6, 1, nullptr, {32767, 32767, 32767, 0, 0, 0}, {32767}},
        {"centre second to 1", 6, 1, &centreSecond, {1000, 2000, 3000, 7, 8, 9}, {3000}},
    };
    for (const auto& c : cases) {
        MemorySourceFilter source(48000, c.in, c.input);
        AudioMuxFilter mux;
        ASSERT_TRUE(mux.init(48000, c.in, c.out, c.layout)) << c.name;
        feed(source, mux);
        EXPECT_EQ(pull(mux, c.expected.size() + 4), c.expected) << c.name;
    }
    av_channel_layout_uninit(&centreSecond);
}

TEST(AudioMuxFilter, LongReadsLoopOverChunks)
{
    // 20000 frames of 5.1 need several chunk reads of the input for one read of the output.
    Samples input(20000 * 6);
    for (std::size_t f = 0; f < 20000; ++f) {
        input[f * 6 + 0] = static_cast<std::int16_t>(f % 1000);    // left
        input[f * 6 + 1] = static_cast<std::int16_t>(-(f % 1000)); // right
        input[f * 6 + 2] = 0;                                      // centre
    }
    MemorySourceFilter source(44100, 6, input);
    source.setMaxReadBytes(1000 * 12);
    AudioMuxFilter mux;
    ASSERT_TRUE(mux.init(44100, 6, 2));
    feed(source, mux);
    Samples out = pull(mux, 40000);
    ASSERT_EQ(out.size(), 40000u);
    for (std::size_t f = 0; f < 20000; ++f) {
        ASSERT_EQ(out[2 * f], static_cast<std::int16_t>(f % 1000)) << f;
        ASSERT_EQ(out[2 * f + 1], -out[2 * f]) << f;
    }
}

TEST(AudioRenderFilter, ShortPullPadsAndEmptyPullEnds)
{
    auto device = VirtualAudioDevice::create({.framesPerBuffer = 100, .threaded = false});
    RecordingSink sink;
    MediaGraph graph(&sink);
    auto* source = new MemorySourceFilter(1000, 2, audio_test::ramp(2, 150));
    auto* render = new AudioRenderFilter(device->makeOutput());
    graph.addFilter(source);
    graph.addFilter(render);
    ASSERT_TRUE(render->init(1000, 2));
    EXPECT_EQ(render->typeId(), 1);
    ASSERT_TRUE(graph.connect(0, 0, 1, 0));
    graph.chain = {source, render};
    graph.prepare();
    EXPECT_EQ(graph.duration(), 150);
    ASSERT_TRUE(graph.play());
    EXPECT_TRUE(render->isRunning());

    EXPECT_EQ(device->pump(), AudioOutput::Continue);
    EXPECT_EQ(device->pump(), AudioOutput::Continue); // half a buffer
    EXPECT_EQ(sink.positionsSeen(), (std::vector<std::int64_t>{100, 150}));
    Samples played = device->played();
    ASSERT_EQ(played.size(), 400u);
    Samples expected = audio_test::ramp(2, 150);
    expected.resize(400, 0); // padded with silence
    EXPECT_EQ(played, expected);
    EXPECT_EQ(sink.ends(), 0);

    EXPECT_EQ(device->pump(), AudioOutput::Complete);
    EXPECT_EQ(sink.ends(), 1);
    EXPECT_EQ(graph.position(), 150);
    EXPECT_FALSE(render->isRunning());
    EXPECT_EQ(device->pump(), -1); // the device calls no more

    EXPECT_TRUE(graph.stop());
    EXPECT_TRUE(graph.stop()); // stopping twice is harmless
}

// A memory source playing through a render filter on a device the test pumps, which holds
// `latency` seconds ahead of the listener.
struct RenderRig
{
    RenderRig(Samples samples, std::size_t maxReadBytes, double latency = 0)
        : device(VirtualAudioDevice::create({.framesPerBuffer = 100, .threaded = false, .latency = latency}))
    {
        auto* source = new MemorySourceFilter(1000, 2, std::move(samples));
        source->setMaxReadBytes(maxReadBytes);
        auto* render = new AudioRenderFilter(device->makeOutput());
        graph.addFilter(source);
        graph.addFilter(render);
        ok = render->init(1000, 2) && graph.connect(0, 0, 1, 0);
        graph.chain = {source, render};
        graph.prepare();
        ok = ok && graph.play();
    }

    std::shared_ptr<VirtualAudioDevice> device;
    RecordingSink sink;
    MediaGraph graph{&sink};
    bool ok = false;
};

TEST(AudioRenderFilter, ReportsWhatIsHeardNotWhatWasHandedOver)
{
    // The device holds 50 ms ahead of the listener: a buffer handed over is heard 50 ms later.
    RenderRig rig(audio_test::ramp(2, 230), 0, 0.05);
    ASSERT_TRUE(rig.ok);
    auto& device = rig.device;
    RecordingSink& sink = rig.sink;
    MediaGraph& graph = rig.graph;
    EXPECT_EQ(device->pump(), AudioOutput::Continue);
    EXPECT_EQ(graph.position(), 50);
    EXPECT_EQ(device->pump(), AudioOutput::Continue);
    EXPECT_EQ(device->pump(), AudioOutput::Continue); // 30 frames
    // At the end the device plays out what it holds: the end tells where the stream ends, and
    // the position heard does not leap there.
    EXPECT_EQ(device->pump(), AudioOutput::Complete);
    EXPECT_EQ(sink.positionsSeen(), (std::vector<std::int64_t>{50, 150, 180}));
    EXPECT_EQ(sink.ends(), 1);
    EXPECT_EQ(sink.endAt(), 230);

    // After a seek nothing of the new place is heard before the device has played what it holds.
    ASSERT_TRUE(graph.stop());
    ASSERT_TRUE(graph.seek(100));
    ASSERT_TRUE(graph.play());
    EXPECT_EQ(graph.position(), 100);
    EXPECT_EQ(device->pump(), AudioOutput::Continue);
    EXPECT_EQ(graph.position(), 150);
}

TEST(AudioRenderFilter, PiecesOfFramesStayAlignedAndAPartialLastFrameEnds)
{
    // Pieces of one and a half frames: every pull still starts on a frame.
    {
        RenderRig rig(audio_test::ramp(2, 150), 6);
        ASSERT_TRUE(rig.ok);
        while (rig.device->pump() == AudioOutput::Continue) {
        }
        Samples played = rig.device->played();
        Samples heard;
        for (std::size_t at = 0; at < played.size(); at += 200) {
            // each buffer: what the pull got, then silence
            std::size_t frames = 0;
            while (frames < 100 && (played[at + 2 * frames] != 0 || played[at + 2 * frames + 1] != 0))
                ++frames;
            heard.insert(heard.end(), played.begin() + long(at), played.begin() + long(at + 2 * frames));
        }
        EXPECT_EQ(heard, audio_test::ramp(2, 150));
        EXPECT_EQ(rig.sink.ends(), 1);
        EXPECT_EQ(rig.graph.position(), 150);
    }
    // A stream ending in part of a frame: the part is dropped and the end is reported.
    {
        Samples samples = audio_test::ramp(2, 150);
        samples.push_back(1234); // one sample of a last frame
        RenderRig rig(samples, 0);
        ASSERT_TRUE(rig.ok);
        EXPECT_EQ(rig.device->pump(), AudioOutput::Continue);
        EXPECT_EQ(rig.device->pump(), AudioOutput::Continue);
        EXPECT_EQ(rig.device->pump(), AudioOutput::Complete);
        EXPECT_EQ(rig.sink.ends(), 1);
        EXPECT_EQ(rig.sink.positionsSeen(), (std::vector<std::int64_t>{100, 150}));
    }
}

TEST(AudioRenderFilter, SettlesOnWhatTheDeviceOffers)
{
    auto device = VirtualAudioDevice::create({.rate = 48000, .maxChannels = 2, .threaded = false});
    AudioRenderFilter render(device->makeOutput());
    ASSERT_TRUE(render.init(44100, 6));
    EXPECT_EQ(render.inputPin(0)->format().sampleRate, 48000);
    EXPECT_EQ(render.inputPin(0)->format().channels, 2);
    EXPECT_FALSE(render.init(44100, 2)); // a stream exists already
    render.close();
    EXPECT_EQ(render.inputPinCount(), 0u);
    EXPECT_TRUE(render.init(22050, 1));

    auto failing = VirtualAudioDevice::create({.failOpen = true});
    AudioRenderFilter none(failing->makeOutput());
    EXPECT_FALSE(none.init(44100, 2));
    EXPECT_FALSE(none.start());
}

TEST(PCM16SourceFilter, ReadsSeeksAndSwaps)
{
    auto dir = std::filesystem::temp_directory_path() / ("pcm16-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Samples samples = audio_test::ramp(1, 11025 * 2); // two seconds, mono
    samples[0] = 0x1234;
    audio_test::writeRaw(dir / "clip.raw", samples);

    PCM16SourceFilter source;
    EXPECT_FALSE(source.open((dir / "missing.raw").string(), 1, 11025, false));
    ASSERT_TRUE(source.open((dir / "clip.raw").string(), 1, 11025, false));
    EXPECT_FALSE(source.open((dir / "clip.raw").string(), 1, 11025, false));
    EXPECT_EQ(source.typeId(), 2);
    EXPECT_EQ(source.duration(), 44100 / 22); // 22 bytes per millisecond
    EXPECT_EQ(source.outputPin(0)->format().sampleRate, 11025);
    Samples head = pull(source, 4);
    EXPECT_EQ(head, (Samples{0x1234, 1, 2, 3}));

    ASSERT_TRUE(source.seek(1000));
    EXPECT_EQ(pull(source, 1), Samples{static_cast<std::int16_t>(11025)});
    source.close();

    // Stereo: the seek lands on a whole frame (1 ms at 11025 Hz is 11.025 frames).
    ASSERT_TRUE(source.open((dir / "clip.raw").string(), 2, 11025, true));
    ASSERT_TRUE(source.seek(1));
    Samples swapped = pull(source, 2);
    EXPECT_EQ(swapped, (Samples{static_cast<std::int16_t>(22 << 8), static_cast<std::int16_t>(23 << 8)}));
    source.close();
    ASSERT_TRUE(source.open((dir / "clip.raw").string(), 1, 11025, true));
    EXPECT_EQ(pull(source, 1), Samples{0x3412});
    source.close();
    EXPECT_EQ(pull(source, 1), Samples{});
    std::filesystem::remove_all(dir);
}

TEST(BufferingFilter, ReadWaitsForTheFillerAndReturnsWhatThereIs)
{
    // One second of 1000 Hz mono rings at 2048 bytes; the source gives 3000 frames in small pieces.
    MemorySourceFilter source(1000, 1, audio_test::ramp(1, 3000));
    source.setMaxReadBytes(300);
    AudioBufferingFilter buffer;
    ASSERT_TRUE(buffer.init(1, 1000, 1));
    EXPECT_EQ(buffer.capacity(), 2048u);
    feed(source, buffer);
    ASSERT_TRUE(buffer.start());
    EXPECT_FALSE(buffer.init(1, 1000, 1)); // not while the thread runs

    // More than the ring holds: served by a full ring, then the rest as it comes.
    Samples all;
    while (true) {
        Samples part = pull(buffer, 1500);
        if (part.empty())
            break;
        all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(all, audio_test::ramp(1, 3000));
    EXPECT_TRUE(buffer.endOfStream());
    EXPECT_TRUE(buffer.stop());
    EXPECT_TRUE(buffer.stop());

    // Pass-through mode without a ring.
    MemorySourceFilter direct(1000, 1, audio_test::ramp(1, 10));
    AudioBufferingFilter passThrough;
    ASSERT_TRUE(passThrough.init(1, 1000, 0));
    feed(direct, passThrough);
    EXPECT_TRUE(passThrough.start());
    EXPECT_EQ(pull(passThrough, 10), audio_test::ramp(1, 10));
}

// A source whose every read blocks until the test allows one more, recording what happens in
// order. Each read delivers up to `perRead` bytes of silence.
class GatedSource : public BaseFilter
{
public:
    explicit GatedSource(std::size_t perRead) : perRead_(perRead)
    {
        addOutputPin(MediaFormat::audio(1000, 1));
    }
    ~GatedSource() override { GatedSource::close(); }

    std::size_t read(void* buffer, std::size_t bytes) override
    {
        std::unique_lock guard(lock_);
        events_.push_back("read");
        ++blocked_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return permits_ > 0; });
        --permits_;
        --blocked_;
        std::size_t n = std::min(bytes, perRead_);
        std::memset(buffer, 0, n);
        events_.push_back("read done");
        return n;
    }
    bool seek(std::int64_t) override
    {
        std::lock_guard guard(lock_);
        events_.push_back("seek");
        return true;
    }
    void close() override { clearPins(); }

    void allow(int reads)
    {
        std::lock_guard guard(lock_);
        permits_ += reads;
        changed_.notify_all();
    }
    void waitForBlockedRead()
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return blocked_ > 0; });
    }
    std::vector<std::string> events()
    {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    std::size_t perRead_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    int permits_ = 0;
    int blocked_ = 0;
};

// A graph of a gated source and a buffering filter with a ring of `seconds` (0 = pass-through).
struct GatedGraph
{
    GatedGraph(std::size_t perRead, int seconds)
    {
        source = new GatedSource(perRead);
        buffering = new AudioBufferingFilter;
        graph.addFilter(source);
        graph.addFilter(buffering);
        EXPECT_TRUE(buffering->init(1, 1000, seconds));
        EXPECT_TRUE(graph.connect(0, 0, 1, 0));
        graph.chain = {source, buffering};
    }
    ~GatedGraph()
    {
        source->allow(1 << 30);
        graph.stop();
    }

    MediaGraph graph;
    GatedSource* source;
    AudioBufferingFilter* buffering;
};

TEST(BufferingFilter, SeekWaitsForAPassThroughPull)
{
    GatedGraph g(SIZE_MAX, 0);
    // The audio callback's pull is under way when the seek comes: the seek waits for it.
    std::thread callback([&] { pull(*g.buffering, 100); });
    g.source->waitForBlockedRead();
    auto seek = std::async(std::launch::async, [&] { return g.graph.seek(500); });
    EXPECT_EQ(seek.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    g.source->allow(1);
    callback.join();
    EXPECT_TRUE(seek.get());
    EXPECT_EQ(g.source->events(), (std::vector<std::string>{"read", "read done", "seek"}));
}

TEST(BufferingFilter, FillerHandsTheLockOverBetweenFills)
{
    // A minute of 1000 Hz mono rings at 128 KiB; filling it takes some 500 reads of 200 bytes.
    GatedGraph g(200, 60);
    g.source->allow(1); // the first fill runs on the thread that starts the graph
    ASSERT_TRUE(g.graph.play());

    // Lets the source deliver one read at a time until `done` is ready; returns the reads it took.
    auto readsUntil = [&](auto& done) {
        for (int reads = 0; reads < 200; ++reads) {
            if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready)
                return reads;
            g.source->waitForBlockedRead();
            g.source->allow(1);
        }
        g.source->allow(1 << 30); // lets whatever still waits finish
        return 200;
    };

    // A seek that comes in the middle of the filler's batch waits for one read, not for the batch.
    g.source->waitForBlockedRead();
    auto seek = std::async(std::launch::async, [&] { return g.graph.seek(500); });
    ASSERT_LT(readsUntil(seek), 100);
    EXPECT_TRUE(seek.get());

    // The ring is empty now; a reader gets its data as soon as a read has delivered it.
    g.source->waitForBlockedRead();
    auto reader = std::async(std::launch::async, [&] { return pull(*g.buffering, 100).size(); });
    ASSERT_LT(readsUntil(reader), 100);
    EXPECT_EQ(reader.get(), 100u);
}

} // namespace
