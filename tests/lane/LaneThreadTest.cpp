// A lane thread in this process over a real memfd region, a real socketpair and a real chain of
// our VST3 test plugins: the ring's drains, changes held while the gate is closed, enable words,
// chain resets, the processing word, the latency in the result and the playhead history.
// The engine's side is written from the engine's own layout constants.

#include "chain/ChainSupport.h"
#include "engine/EngineRegion.h"
#include "engine/EngineSession.h"

#include "host/HelperLane.h"
#include "platform/ThreadPolicy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <thread>
#include <unistd.h>

using namespace testengine;
using namespace chaintest;
using namespace slottest;
using namespace std::chrono_literals;
using vantrel::LogLevel;

namespace
{
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t laneEpoch = 1;

struct Change
{
    std::uint32_t generation;
    std::uint32_t index;
    float value;
};

struct HostedPlugin
{
    Plugin* slot = nullptr;
    int entry = -1;
    std::uint32_t generation = 0;

    /** The layout index of the parameter with this name. */
    std::uint32_t index (const juce::String& name) const
    {
        const auto& parameters = slot->parameterLayout->parameters;
        for (std::size_t i = 0; i < parameters.size(); ++i)
            if (parameters[i]->name == name)
                return static_cast<std::uint32_t> (i);
        ADD_FAILURE() << "no parameter " << name;
        return 0;
    }

    float value (const juce::String& name) const { return slot->parameterLayout->parameters[index (name)]->pluginParameter->getValue(); }
};

class LaneThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureMessageThread();
        // A granted deadline policy would throttle this test process's lane thread.
        vantrel::platform::setTimeConstraintRefused (true);
        newWakeSockets();
    }

    void TearDown() override
    {
        stopLane();
        vantrel::platform::setTimeConstraintRefused (false);
    }

    /** Loads a test plugin into the next free slot; with `hosted` it gets an entry of the table. */
    HostedPlugin load (const std::string& name, bool hosted = true)
    {
        const auto id = loadOk (chain.group, name);
        HostedPlugin plugin;
        plugin.slot = chain.group.findSlot (id);
        if (hosted)
            if (const auto assigned = hostedPlugins.add (plugin.slot, id))
            {
                plugin.entry = assigned->slot;
                plugin.generation = assigned->generation;
            }
        return plugin;
    }

    /** The next lane's wake-up sockets; bytes written before the lane starts wait for it. */
    void newWakeSockets()
    {
        auto [hostEnd, engineEnd] = socketPair();
        const int flags = ::fcntl (hostEnd.get(), F_GETFL);
        ASSERT_EQ (::fcntl (hostEnd.get(), F_SETFL, flags | O_NONBLOCK), 0);
        hostWake = std::move (hostEnd);
        engineWake = std::move (engineEnd);
    }

    void startLane (bool restoring = false, std::chrono::milliseconds waitBudget = 100ms)
    {
        vantrel::WakeSignal signal;
        signal.socket = vantrel::OwnedHandle (hostWake.release());
        auto* header = reinterpret_cast<remote::RegionHeader*> (region.base());
        auto* slot = remote::Region { header, 1 }.slot (0);
        lane = std::make_unique<HelperLane> (std::move (signal), *header, *slot, laneEpoch, restoring, chain.group, chain.gate,
                                             hostedPlugins, waitBudget);
    }

    void stopLane()
    {
        if (lane == nullptr)
            return;
        // Without its peer the lane waits on its stop pipe, so it stops at once rather than
        // after its wait budget (30 s in some tests).
        engineWake.reset();
        const auto start = Clock::now();
        lane.reset();
        EXPECT_LT (Clock::now() - start, 2s) << "the lane waited out its budget to stop";
        newWakeSockets();
    }

    // The engine's side ----------------------------------------------------------------------

    std::uint32_t word (std::size_t offset) const { return region.load32 (offset); }
    std::uint32_t slotWord (std::size_t offset) const { return word (layout::slotOffset (0) + offset); }
    std::uint32_t ringWord (std::size_t offset) const { return word (layout::ringOffset (0) + offset); }

    void enableWord (int entry, std::uint32_t value)
    {
        region.store32 (layout::slotOffset (0) + layout::slot::pluginEnabled + static_cast<std::size_t> (entry) * 4, value);
    }

    void enable (const HostedPlugin& plugin) { enableWord (plugin.entry, plugin.generation * 2 + 1); }

    /** Fills both channels of the block with one value. */
    void fill (std::size_t block, float value)
    {
        for (int channel = 0; channel < 2; ++channel)
            std::fill_n (region.samples (0, block, channel), layout::blockFrames, value);
    }

    float sample (std::size_t block, int channel, std::size_t i) const { return region.samples (0, block, channel)[i]; }

    void submit (std::size_t block, const BlockSpec& spec) { writeBlock (region, 0, block, spec, 0xFFFFFFFFFFFFFFFFull); }

    void wakeLane()
    {
        const std::uint8_t byte = 1;
        ASSERT_EQ (::write (engineWake.get(), &byte, 1), 1);
    }

    template <typename Condition>
    bool waitFor (Condition condition, Clock::duration bound = 10s)
    {
        const auto deadline = Clock::now() + bound;
        while (! condition())
        {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (100us);
        }
        return true;
    }

    std::uint64_t result (std::size_t block) const { return region.load64 (layout::blockOffset (0, block) + layout::block::result); }
    bool done (std::size_t block) const { return word (layout::blockOffset (0, block) + layout::block::state) == 2; }

    /** Submits one block, wakes the lane and waits for it; its result. */
    std::uint64_t roundTrip (std::size_t block, BlockSpec spec)
    {
        submit (block, spec);
        wakeLane();
        EXPECT_TRUE (waitFor ([&] { return done (block); }));
        return result (block);
    }

    /** Wakes the lane and waits until a pass has ended after everything seen so far. */
    bool passEnds()
    {
        const auto before = slotWord (layout::slot::progress);
        wakeLane();
        return waitFor ([&] { return slotWord (layout::slot::progress) - before >= 2; });
    }

    /** Writes changes to the ring without publishing them. */
    void writeChanges (std::uint32_t from, const std::vector<Change>& changes)
    {
        const auto ring = layout::ringOffset (0);
        for (std::size_t k = 0; k < changes.size(); ++k)
        {
            const auto at = ring + layout::ring::entries + ((from + k) % layout::ring::entryCount) * layout::ring::entryBytes;
            std::uint32_t bits = 0;
            std::memcpy (&bits, &changes[k].value, sizeof (bits));
            region.store32 (at + layout::ring::entryGeneration, changes[k].generation);
            region.store32 (at + layout::ring::entryIndex, changes[k].index);
            region.store32 (at + layout::ring::entryValue, bits);
        }
    }

    /** Hands the changes over as an engine that keeps at most one ring ahead of the host does:
        a ring at a time, waiting for the lane to take each. */
    void pushChanges (const std::vector<Change>& changes)
    {
        const auto ring = layout::ringOffset (0);
        for (std::size_t start = 0; start < changes.size(); start += layout::ring::entryCount)
        {
            const auto end = std::min (changes.size(), start + layout::ring::entryCount);
            const auto written = ringWord (layout::ring::writeIndex);
            writeChanges (written, { changes.begin() + static_cast<std::ptrdiff_t> (start), changes.begin() + static_cast<std::ptrdiff_t> (end) });
            const auto published = written + static_cast<std::uint32_t> (end - start);
            region.store32 (ring + layout::ring::writeIndex, published);
            wakeLane();
            ASSERT_TRUE (waitFor ([&] { return ringWord (layout::ring::readIndex) == published; }));
        }
    }

    static BlockSpec block (std::uint32_t sequence, std::uint32_t resetCounter = 0)
    {
        BlockSpec spec;
        spec.epoch = laneEpoch;
        spec.sequence = sequence;
        spec.frames = 512;
        spec.resetCounter = resetCounter;
        return spec;
    }

    SlotLog log;
    EngineRegion region;
    Fd hostWake, engineWake;
    Lane chain;
    HostedPlugins hostedPlugins;
    std::unique_ptr<HelperLane> lane;
};
} // namespace

// 300 changes published at once: entries 0 to 43 already hold changes 256 to 299, so the first
// drain (the block's) ends with change 255 and the second (the pass's end) with change 299.
TEST_F (LaneThreadTest, OneDrainTakesAtMost256Changes)
{
    const auto effect = load ("VantrelTestEffect");
    enable (effect);
    const auto gain = effect.index ("Gain");
    std::vector<Change> changes;
    for (std::uint32_t n = 0; n < 300; ++n)
        changes.push_back ({ effect.generation, gain, 0.1f + static_cast<float> (n) / 1000.0f });
    writeChanges (0, changes);
    region.store32 (layout::ringOffset (0) + layout::ring::writeIndex, 300);
    fill (0, 1.0f);
    submit (0, block (1));
    wakeLane();

    startLane();
    ASSERT_TRUE (waitFor ([&] { return done (0); }));
    EXPECT_EQ (result (0), 0u);
    EXPECT_NEAR (sample (0, 0, 0), 2.0f * changes[255].value, 1e-5f) << "the block ran with the first 256 changes";
    EXPECT_NEAR (sample (0, 1, 511), 2.0f * changes[255].value, 1e-5f);

    ASSERT_TRUE (passEnds());
    EXPECT_EQ (ringWord (layout::ring::readIndex), 300u);
    EXPECT_EQ (ringWord (layout::ring::appliedIndex), 300u);
    EXPECT_NEAR (effect.value ("Gain"), changes[299].value, 1e-6f) << "the rest at the next drain";
}

// The held list keeps one value per plugin parameter: a newer value replaces the held one, and
// once 1024 pairs are held a new pair is dropped.
TEST_F (LaneThreadTest, ChangesWaitWhileTheGateIsClosedAndTheNewestValueArrives)
{
    const auto effect = load ("VantrelTestEffect");
    enable (effect);
    startLane();
    fill (0, 1.0f);
    ASSERT_EQ (roundTrip (0, block (1)), 0u);
    ASSERT_TRUE (passEnds());
    const auto appliedBefore = ringWord (layout::ring::appliedIndex);

    ASSERT_TRUE (chain.gate.closeAndWait());
    std::vector<Change> changes { { effect.generation, effect.index ("Gain"), 0.1f } };
    for (std::uint32_t k = 0; k < 1023; ++k)
        changes.push_back ({ effect.generation + 100, k, 0.5f }); // nobody's: held, later dropped
    changes.push_back ({ effect.generation, effect.index ("Gain"), 0.35f });
    changes.push_back ({ effect.generation, effect.index ("Invert"), 1.0f });
    pushChanges (changes);
    ASSERT_TRUE (passEnds());

    EXPECT_EQ (ringWord (layout::ring::readIndex), appliedBefore + 1026u);
    EXPECT_EQ (ringWord (layout::ring::appliedIndex), appliedBefore) << "nothing applied while changes are held";
    EXPECT_FLOAT_EQ (effect.value ("Gain"), 0.5f);

    fill (1, 1.0f);
    EXPECT_EQ (roundTrip (1, block (2)), 1u) << "passed through";
    EXPECT_EQ (sample (1, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ (effect.value ("Gain"), 0.5f);

    chain.gate.reopen();
    fill (2, 1.0f);
    EXPECT_EQ (roundTrip (2, block (3)), 0u);
    EXPECT_NEAR (sample (2, 0, 0), 0.7f, 1e-5f) << "the newer value of the held pair";
    EXPECT_FLOAT_EQ (effect.value ("Invert"), 0.0f) << "a new pair beyond 1024 held ones is dropped";
    ASSERT_TRUE (passEnds());
    EXPECT_EQ (ringWord (layout::ring::appliedIndex), ringWord (layout::ring::readIndex));
}

TEST_F (LaneThreadTest, EnableWordsActOnlyOnTheirGenerationAndOnlyOnAChange)
{
    const auto effect = load ("VantrelTestEffect");
    const auto g = effect.generation;
    startLane();

    struct Step
    {
        std::uint32_t word;
        int enabledLines;
        int disabledLines;
    };
    const Step steps[] = {
        { (g + 1) * 2 + 1, 0, 0 }, // another generation
        { g * 2, 0, 0 },           // the bit already applied
        { g * 2 + 1, 1, 0 },
        { g * 2 + 1, 1, 0 },       // the same word again
        { g * 2, 1, 1 },
        { (g + 7) * 2 + 1, 1, 1 },
    };
    std::uint32_t sequence = 1;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (testing::Message() << "word " << step.word);
        enableWord (effect.entry, step.word);
        ASSERT_EQ (roundTrip (sequence % 4, block (sequence)), 0u);
        ++sequence;
        EXPECT_EQ (log.countContaining (LogLevel::Info, "Plugin::enableProcessing", "Enabled plugin processing"), step.enabledLines);
        EXPECT_EQ (log.countContaining (LogLevel::Info, "Plugin::enableProcessing", "Disabled plugin processing"), step.disabledLines);
        EXPECT_EQ (effect.slot->processingEnabled.load(), step.enabledLines > step.disabledLines);
    }
}

// The latency plugin delays by 100 samples: a block's first 100 samples are the tail of the
// block the plugin processed before it, or silence when the chain was reset in between.
TEST_F (LaneThreadTest, ChainIsResetWhenTheResetCounterChanges)
{
    const auto delay = load ("VantrelTestLatency");
    struct Step
    {
        bool gateClosed;
        std::uint32_t resetCounter;
        bool reset;
        std::uint32_t frames = 512;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        { "first block with counter 0", { { false, 0, false } } },
        { "first block with another counter", { { false, 7, true } } },
        { "new counter, then the same", { { false, 0, false }, { false, 3, true }, { false, 3, false } } },
        { "changed while closed", { { false, 0, false }, { true, 4, false }, { false, 4, true }, { false, 4, false } } },
        { "a rejected block counts for nothing", { { false, 0, false }, { false, 6, false, 0 }, { false, 0, false } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        stopLane();
        // The plugin on, with a tail of 1.0 from a block before this lane started.
        enable (delay);
        hostedPlugins.entry (delay.entry).enabled = true;
        delay.slot->enableProcessing (true);
        AudioPlayheadDelay positions (441000);
        positions.push ({});
        juce::AudioBuffer<float> warmUp (2, 512);
        warmUp.clear();
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (warmUp.getWritePointer (channel), 1.0f, 512);
        chain.group.process (warmUp, positions);
        startLane();

        float tail = 1.0f;
        std::uint32_t sequence = 1;
        for (const auto& step : c.steps)
        {
            SCOPED_TRACE (testing::Message() << "step " << sequence);
            const auto blockIndex = sequence % 4;
            const auto value = static_cast<float> (sequence + 1);
            fill (blockIndex, value);
            if (step.gateClosed)
            {
                ASSERT_TRUE (chain.gate.closeAndWait());
            }
            auto spec = block (sequence++, step.resetCounter);
            spec.frames = step.frames;
            const auto outcome = roundTrip (blockIndex, spec);
            if (step.frames == 0)
            {
                EXPECT_EQ (outcome, 2u);
                EXPECT_EQ (sample (blockIndex, 0, 0), value);
                continue;
            }
            if (step.gateClosed)
            {
                chain.gate.reopen();
                EXPECT_EQ (outcome, 1u);
                EXPECT_EQ (sample (blockIndex, 0, 0), value);
                continue;
            }
            EXPECT_EQ (outcome, 100ull << 32);
            EXPECT_EQ (sample (blockIndex, 0, 0), step.reset ? 0.0f : tail);
            EXPECT_EQ (sample (blockIndex, 1, 99), step.reset ? 0.0f : tail);
            EXPECT_EQ (sample (blockIndex, 0, 100), value);
            tail = value;
        }
    }
}

TEST_F (LaneThreadTest, ProcessingWordNamesTheHostedPluginAtWork)
{
    const auto delay = load ("VantrelTestLatency");
    const auto effect = load ("VantrelTestEffect");
    const auto busy = load ("VantrelTestBusy");
    load ("VantrelTestParams", false); // in the chain, not in the table
    for (const auto& plugin : { delay, effect, busy })
        enable (plugin);
    region.store32 (layout::slotOffset (0) + layout::slot::currentPlugin, 0xAAAAu);
    startLane();
    pushChanges ({ { busy.generation, busy.index ("Busy Time"), 150.0f / 5000.0f } });

    fill (0, 1.0f);
    submit (0, block (1));
    wakeLane();
    EXPECT_TRUE (waitFor ([&] { return slotWord (layout::slot::currentPlugin) == busy.generation * 2 + 1 || done (0); }));
    EXPECT_FALSE (done (0)) << "the block is still in the busy plugin";
    EXPECT_EQ (slotWord (layout::slot::currentPlugin), busy.generation * 2 + 1);

    ASSERT_TRUE (waitFor ([&] { return done (0); }));
    EXPECT_EQ (slotWord (layout::slot::currentPlugin), busy.generation * 2) << "the plugin after it has no entry";
    EXPECT_EQ (result (0), 100ull << 32) << "every loaded plugin's latency";
}

// Which position the first slot sees tells what the history holds: the slot is shown the
// position upstreamLatency samples before the newest block.
TEST_F (LaneThreadTest, PlayheadFillsInMissingBlocks)
{
    constexpr std::int64_t previousPosition = 100000;
    constexpr std::int64_t position = 1000000;
    struct Case
    {
        const char* name;
        std::uint32_t previousSequence;
        std::uint32_t sequence;
        bool playing;
        bool hasTransport;
        std::int32_t upstreamLatency;
        std::optional<std::int64_t> seen;
    };
    const Case cases[] = {
        { "gap 3, one block back", 10, 13, true, true, 2048, position - 2048 },
        { "gap 3, between filled blocks", 10, 13, true, true, 3072, position - 3072 },
        { "gap 3, two blocks back", 10, 13, true, true, 4096, position - 4096 },
        { "gap 3, the block recorded before", 10, 13, true, true, 6144, previousPosition },
        { "gap 3, stopped", 10, 13, false, true, 4096, position },
        { "gap 3, no transport", 10, 13, true, false, 2048, std::nullopt },
        { "no gap", 10, 11, true, true, 2048, previousPosition },
        { "gap 1000", 10, 1010, true, true, 441000, position - 441000 },
        { "gap 1000, latency beyond the history", 10, 1010, true, true, 500000, position - 441000 },
        { "wrapped", 0xFFFFFFFFu, 1, true, true, 2048, position - 2048 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        stopLane();
        auto earlier = block (c.previousSequence);
        earlier.samplePosition = previousPosition;
        earlier.ppqPosition = static_cast<double> (previousPosition) / 22050.0;
        auto later = block (c.sequence);
        later.samplePosition = position;
        later.ppqPosition = static_cast<double> (position) / 22050.0; // 120 bpm
        later.playing = c.playing;
        later.hasTransport = c.hasTransport;
        later.upstreamLatency = c.upstreamLatency;
        submit (1, later); // slot order is not sequence order
        submit (0, earlier);
        wakeLane();
        startLane();
        ASSERT_TRUE (waitFor ([&] { return done (0) && done (1); }));

        const auto& seen = chain.group.slots[0]->playhead.position;
        ASSERT_EQ (seen.getTimeInSamples().hasValue(), c.seen.has_value());
        EXPECT_EQ (seen.getIsPlaying(), c.playing);
        if (! c.seen)
            continue;
        EXPECT_EQ (*seen.getTimeInSamples(), *c.seen);
        ASSERT_TRUE (seen.getPpqPosition().hasValue());
        EXPECT_NEAR (*seen.getPpqPosition(), static_cast<double> (*c.seen) / 22050.0, 1e-9);
    }
}

// The lane reads its wake bytes only after a pass has replied. A block submitted with its byte at
// any point of a pass, or just after it, must still be answered at once: the lane here sleeps 30 s
// without a byte, so a lost wake-up cannot pass the 2 s bound.
TEST_F (LaneThreadTest, NoWakeUpIsLostDuringOrJustAfterAPass)
{
    const auto busy = load ("VantrelTestBusy");
    enable (busy);
    startLane (false, 30s);

    struct Case
    {
        const char* name;
        float busyMs;
        std::chrono::microseconds step; // between the first block's wake byte and the second's
        int submissions;
    };
    const Case cases[] = {
        { "a 10 ms pass", 10.0f, 250us, 60 },
        { "an empty pass", 0.0f, 1us, 400 },
    };
    constexpr auto bound = 2s;

    std::uint32_t sequence = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        pushChanges ({ { busy.generation, busy.index ("Busy Time"), c.busyMs / 5000.0f } });
        Clock::duration slowest {};
        for (int k = 0; k < c.submissions; ++k)
        {
            const auto offset = c.step * k;
            submit (0, block (sequence++));
            wakeLane();
            const auto first = Clock::now();
            while (Clock::now() - first < offset)
            {
            }
            submit (1, block (sequence++));
            wakeLane();
            const auto sent = Clock::now();
            const bool answered = waitFor ([&] { return done (1); }, bound);
            const auto answer = Clock::now() - sent;
            ASSERT_TRUE (answered) << "the block woken " << offset.count() << " us after the pass's block waited for the poll";
            ASSERT_TRUE (waitFor ([&] { return done (0); }, bound));
            slowest = std::max (slowest, answer);
        }
        std::cout << c.name << ": slowest answer "
                  << std::chrono::duration_cast<std::chrono::microseconds> (slowest).count() << " us\n";
    }
}

// The engine's position is not to be trusted: one near the end of the range wraps when blocks
// are filled in before it, instead of overflowing.
TEST (HelperPlayheadTest, PositionAtTheEndOfTheRangeWraps)
{
    HelperPlayhead playhead;
    HelperPlayhead::Transport transport;
    transport.samplePosition = std::numeric_limits<std::int64_t>::min() + 5;
    transport.bpm = 120.0;
    transport.playing = true;
    transport.hasTransport = true;
    playhead.record (10, transport);
    playhead.record (13, transport);
    playhead.accumulateLatency (2048);
    const auto filledIn = playhead.getDelayed().position.getTimeInSamples();
    ASSERT_TRUE (filledIn.hasValue());
    EXPECT_EQ (*filledIn, std::numeric_limits<std::int64_t>::max() - 2042);
}
