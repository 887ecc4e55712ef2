/*
 * Checks the graph's rules with stub filters and no sound device: format matching, pin connection,
 * duration, volume, walking the chain, seek offsets and ownership. Filters are added by raw
 * pointer and belong to the graph from then on, while the tests keep those pointers to script and
 * inspect them. The public chain is filled separately and sets the order in which play, stop and
 * seek reach the filters.
 */
#include "graph_test_support.h"

#include "media/filters/audio_volume_filter.h"
#include "media/graph/media_graph.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Fills each field directly, so a case can pair any major type with any bit depth or subtype.
MediaFormat fmt(std::int32_t major, std::int32_t rate, std::int32_t channels, std::int32_t bits,
                std::int32_t sub = 0)
{
    MediaFormat f;
    f.majorType = major;
    f.sampleRate = rate;
    f.channels = channels;
    f.bitsPerSample = bits;
    f.subtype = sub;
    return f;
}

TEST(MediaFormat, Compatibility)
{
    // With major type 2, rate, channels and bits must agree, and -1 matches anything. With major
    // type 1 only the subtype counts, and 0 matches any. Types 0 and 3 do not match even an
    // identical format.
    struct Case
    {
        MediaFormat a, b;
        bool compatible;
    } cases[] = {
        {MediaFormat::audio(44100, 2), MediaFormat::audio(44100, 2), true},
        {MediaFormat::audio(44100, 2), MediaFormat::audio(48000, 2), false},
        {MediaFormat::audio(44100, 2), MediaFormat::audio(-1, 2), true},
        {MediaFormat::audio(-1, -1), MediaFormat::audio(8000, 6), true},
        {MediaFormat::audio(44100, 2), MediaFormat::audio(44100, 1), false},
        {fmt(2, 44100, 2, 16), fmt(2, 44100, 2, 8), false},
        {fmt(2, 44100, 2, 16), fmt(2, 44100, 2, -1), true},
        {fmt(1, 0, 0, 0, 7), fmt(1, 5, 5, 5, 7), true},
        {fmt(1, 0, 0, 0, 7), fmt(1, 0, 0, 0, 8), false},
        {fmt(1, 0, 0, 0, 0), fmt(1, 0, 0, 0, 8), true},
        {fmt(0, 1, 1, 16), fmt(0, 1, 1, 16), false},
        {fmt(3, 1, 1, 16), fmt(3, 1, 1, 16), false},
        {fmt(1, 0, 0, 0, 1), fmt(2, 0, 0, 0, 1), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MediaFormat::isCompatible(c.a, c.b), c.compatible)
            << c.a.majorType << "/" << c.a.sampleRate << " vs " << c.b.majorType << "/" << c.b.sampleRate;
        // The same pair swapped: the answer must not depend on which side is the output.
        EXPECT_EQ(MediaFormat::isCompatible(c.b, c.a), c.compatible);
    }
}

TEST(MediaGraph, AddFindAndConnect)
{
    MediaGraph graph;
    auto* a = new StubFilter(2);
    auto* b = new StubFilter(3);
    auto* c = new StubFilter(3);
    EXPECT_EQ(graph.addFilter(a), 0);
    EXPECT_EQ(graph.addFilter(b), 1);
    EXPECT_EQ(graph.addFilter(c), 2);
    EXPECT_EQ(graph.filterAt(1), b);
    EXPECT_EQ(graph.filterAt(3), nullptr);
    EXPECT_EQ(graph.filterAt(-1), nullptr);
    // Both b and c have type 3; the search returns the first one added, with its index.
    EXPECT_EQ(graph.findFilter(3), std::make_pair(static_cast<BaseFilter*>(b), 1));
    EXPECT_EQ(graph.findFilter(9), std::make_pair(static_cast<BaseFilter*>(nullptr), -1));

    // Pins are given after the filters joined the graph, since connect looks them up only when
    // called. The rates are chosen so that a's 44100 clashes with b's 48000 but fits c's open -1.
    a->addPins(MediaFormat::audio(44100, 2), MediaFormat::audio(44100, 2));
    b->addPins(MediaFormat::audio(48000, 2), MediaFormat::audio(-1, 2));
    c->addPins(MediaFormat::audio(-1, 2), MediaFormat::audio(44100, 2));

    EXPECT_FALSE(graph.connect(0, 0, 3, 0)); // index equal to the count
    EXPECT_EQ(a->outputPin(0)->peer(), nullptr);
    EXPECT_FALSE(graph.connect(0, 0, 1, 0)); // 44100 against 48000
    // A refused connection must leave the pin without a peer; the same output is joined to c
    // further down.
    EXPECT_EQ(a->outputPin(0)->peer(), nullptr);
    EXPECT_FALSE(graph.connect(0, 1, 2, 0)); // no such output pin
    EXPECT_FALSE(graph.connect(0, 0, 2, 1)); // no such input pin
    EXPECT_TRUE(graph.connect(0, 0, 2, 0));  // -1 matches any rate
    EXPECT_EQ(a->outputPin(0)->peer(), c->inputPin(0));
    EXPECT_EQ(c->inputPin(0)->peer(), a->outputPin(0));
    // c's input already has a as its peer, and a second connection to it is still accepted.
    EXPECT_TRUE(graph.connect(1, 0, 2, 0));
}

TEST(MediaGraph, PrepareKeepsTheSmallestKnownDuration)
{
    // Order matters around zero: {0, -1} ends as -1, but {-1, 0} ends as 0. Among positive values
    // the smallest wins and a later -1 is ignored, so {300000, 215000, -1} gives 215000. No
    // filters at all gives -1.
    struct Case
    {
        std::vector<std::int64_t> durations;
        std::int64_t expected;
    } cases[] = {
        {{215000, -1, -1, -1}, 215000}, {{0, -1}, -1}, {{-1, 0}, 0}, {{-1, -1}, -1},
        {{300000, 215000, -1}, 215000}, {{}, -1},
    };
    for (const auto& c : cases) {
        MediaGraph graph;
        for (auto d : c.durations)
            graph.addFilter(new StubFilter(0, d));
        graph.prepare();
        EXPECT_EQ(graph.duration(), c.expected);
    }
}

TEST(MediaGraph, VolumeIsClampedAndScaled)
{
    // Without a volume filter there is nothing to apply the setting to, so the volume still reads
    // 1.0.
    MediaGraph withoutVolume;
    withoutVolume.addFilter(new StubFilter(2));
    withoutVolume.setVolume(0.3);
    EXPECT_EQ(withoutVolume.volume(), 1.0);

    MediaGraph graph;
    auto* volume = new AudioVolumeFilter;
    volume->init(2, 44100);
    graph.addFilter(volume);
    // The gain is the kept volume times 256 with the fraction dropped: 0.999 * 256 = 255.744 gives
    // 255. Values outside 0 to 1 are clamped first, so 1.5 gives 256.
    struct Case
    {
        double asked, kept;
        int gain;
    } cases[] = {{1.5, 1.0, 256}, {-0.2, 0.0, 0}, {0.999, 0.999, 255}, {0.5, 0.5, 128}, {1.0, 1.0, 256}};
    for (const auto& c : cases) {
        graph.setVolume(c.asked);
        EXPECT_EQ(graph.volume(), c.kept);
        EXPECT_EQ(volume->gain(), c.gain);
    }
    // NaN is neither below 0 nor above 1, so range comparisons alone do not catch it; full volume
    // is expected.
    graph.setVolume(std::nan(""));
    EXPECT_EQ(graph.volume(), 1.0);
    EXPECT_EQ(volume->gain(), 256);
}

TEST(MediaGraph, PlayStopAndSeekWalkTheChain)
{
    MediaGraph graph;
    auto* source = new StubFilter(2);
    auto* middle = new StubFilter(0);
    auto* output = new StubFilter(1);
    for (auto* f : {source, middle, output}) {
        graph.addFilter(f);
        graph.chain.push_back(f);
    }

    middle->startResult = false;
    EXPECT_FALSE(graph.play());
    EXPECT_EQ(source->starts + middle->starts + output->starts, 3); // all called despite the failure

    // Stop starts from the output and ends at the first failure, so middle and source are not
    // reached. Play differs: it calls every filter even after one fails.
    output->stopResult = false;
    EXPECT_FALSE(graph.stop());
    EXPECT_EQ(output->stops, 1);
    EXPECT_EQ(middle->stops, 0);
    EXPECT_EQ(source->stops, 0);
    output->stopResult = true;

    // Seek runs the other way, from the source, and also ends at the first failure, so output
    // records nothing.
    middle->seekResult = false;
    EXPECT_FALSE(graph.seek(5000));
    EXPECT_EQ(source->seeks, std::vector<std::int64_t>{5000});
    EXPECT_TRUE(output->seeks.empty());

    EXPECT_FALSE(graph.isRunning());
    // One running filter in the chain is enough for the graph to count as running.
    middle->running = true;
    EXPECT_TRUE(graph.isRunning());
}

TEST(MediaGraph, PositionsCarryTheSeekOffset)
{
    // Declared before the graph so that it is destroyed after it, as the graph holds its address.
    RecordingSink sink;
    MediaGraph graph(&sink);
    auto* output = new StubFilter(1, -1, 1000);
    auto* other = new StubFilter(0, -1, 3000);
    graph.addFilter(output);
    graph.addFilter(other);
    graph.addFilter(new StubFilter(0)); // reports no position
    graph.chain = {output};
    graph.prepare();

    // The graph must choose 1000 from filters that report 1000, 3000 and -1.
    EXPECT_EQ(graph.position(), 1000);
    ASSERT_TRUE(graph.seek(60000));
    // The filter still reports 1000, counted from the seek target: 60000 + 1000 = 61000.
    EXPECT_EQ(graph.position(), 61000);

    std::int64_t position = 1000;
    output->emit(NotificationSink::Position, &position);
    EXPECT_EQ(sink.positionsSeen(), std::vector<std::int64_t>{61000});
    EXPECT_EQ(position, 1000); // the filter's own value is left alone
    EXPECT_EQ(sink.lastGraph, &graph);

    // A failed seek keeps the previous offset.
    output->seekResult = false;
    EXPECT_FALSE(graph.seek(90000));
    EXPECT_EQ(graph.position(), 61000);

    // An end may come with null data, so the graph must pass it on without trying to add the
    // offset.
    output->emit(NotificationSink::EndOfStream, nullptr);
    EXPECT_EQ(sink.ends(), 1);

    graph.setSink(nullptr);
    output->emit(NotificationSink::Position, &position); // dropped without error
    EXPECT_EQ(sink.positionsSeen().size(), 1u);
}

TEST(MediaGraph, DestructionStopsTheChainAndDeletesEveryFilter)
{
    // Reports its own deletion through pointers to the test's locals, which outlive the graph
    // because it sits in an inner scope.
    struct Counted : StubFilter
    {
        Counted(int* deleted, std::vector<int>* order, int id) : deleted(deleted), order(order), id(id) {}
        ~Counted() override
        {
            ++*deleted;
            order->push_back(id);
        }
        int* deleted;
        std::vector<int>* order;
        int id;
    };
    int deleted = 0;
    std::vector<int> order;
    {
        MediaGraph graph;
        for (int i = 0; i < 3; ++i)
            graph.addFilter(new Counted(&deleted, &order, i));
        // The last filter is left out of the chain on purpose: deletion must follow the list of
        // added filters, in the order added.
        graph.chain = {graph.filterAt(0), graph.filterAt(1)};
    }
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(MediaGraph, TakeFiltersHandsOwnershipBack)
{
    MediaGraph graph;
    graph.addFilter(new StubFilter(2));
    graph.addFilter(new StubFilter(3));
    graph.chain = {graph.filterAt(0)};
    auto filters = graph.takeFilters();
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(graph.filterCount(), 0);
    // The chain holds plain pointers, so it must be emptied once the graph no longer owns the
    // filters.
    EXPECT_TRUE(graph.chain.empty());
    // Releasing the smart pointer gives the filter a single owner again, and numbering restarts at
    // 0 in the emptied graph. The other filter is freed with the returned list.
    EXPECT_EQ(graph.addFilter(filters[1].release()), 0);
}

} // namespace
