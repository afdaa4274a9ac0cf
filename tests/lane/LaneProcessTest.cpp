// The lane's real-time thread in the real host process, seen from the engine's side of the
// region: blocks come back done in sequence order with their outcome, wake bytes exactly as
// asked, other epochs untouched, restoring lanes pass audio through and hold parameter changes,
// an idle lane keeps beating and lets go quickly on detach, and a lane whose wake socket the
// engine has closed idles as such a lane does.

#include "engine/EngineSession.h"
#include "platform/ThreadName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace testengine;
using namespace std::chrono_literals;

namespace
{
constexpr std::uint32_t laneNumber = 1;
constexpr std::uint32_t slotIndex = 0;
using Clock = std::chrono::steady_clock;

std::size_t slotWord (std::size_t offset) { return layout::slotOffset (slotIndex) + offset; }
std::size_t ringWord (std::size_t offset) { return layout::ringOffset (slotIndex) + offset; }
std::size_t blockWord (std::size_t block, std::size_t offset) { return layout::blockOffset (slotIndex, block) + offset; }

/** The process's thread with this name; empty when there is none. */
std::string threadNamed (pid_t pid, const std::string& name)
{
    const auto tasks = "/proc/" + std::to_string (pid) + "/task";
    DIR* folder = ::opendir (tasks.c_str());
    if (folder == nullptr)
        return {};
    std::string found;
    while (const auto* entry = ::readdir (folder))
    {
        std::string comm;
        std::getline (std::ifstream (tasks + "/" + entry->d_name + "/comm"), comm);
        if (comm == name)
            found = entry->d_name;
    }
    ::closedir (folder);
    return found;
}

/** The CPU time the thread has used so far, user and system, from its own statistics. */
std::chrono::milliseconds cpuTimeOf (pid_t pid, const std::string& thread)
{
    std::ifstream file ("/proc/" + std::to_string (pid) + "/task/" + thread + "/stat");
    std::string line;
    std::getline (file, line);
    // After the name in parentheses: state is field 3, utime and stime fields 14 and 15.
    std::istringstream fields (line.substr (line.rfind (')') + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field)
        fields >> skipped;
    long long user = 0, system = 0;
    fields >> user >> system;
    EXPECT_FALSE (fields.fail()) << "no statistics for thread " << thread;
    return std::chrono::milliseconds ((user + system) * 1000 / ::sysconf (_SC_CLK_TCK));
}

class LaneProcessTest : public ::testing::Test
{
protected:
    explicit LaneProcessTest (EngineSession::Options options = {}) : engine (std::move (options)) {}

    void SetUp() override { ASSERT_TRUE (engine.initLane (laneNumber, "Deck A")); }

    void attach (std::uint32_t epoch = 1, bool restoring = false)
    {
        auto attached = engine.attach (laneNumber, static_cast<int> (slotIndex), epoch, restoring);
        ASSERT_EQ (attached.reply["errorMessage"].toString(), "");
        wake = std::move (attached.wake);
    }

    void detach() { ASSERT_TRUE (engine.request (laneNumber, makeMessage ("detachSharedMemory")).has_value()); }

    std::uint32_t word (std::size_t offset) { return engine.region().load32 (offset); }

    void wakeLane()
    {
        const std::uint8_t byte = 1;
        ASSERT_EQ (::write (wake.get(), &byte, 1), 1);
    }

    /** Wakes the lane and waits until a pass has ended after every block seen done so far:
        a block's wake byte goes out before the end of its pass, and progress counts the block
        and then the pass, so two steps always include a pass end after the block. */
    bool passEnds()
    {
        const auto before = word (slotWord (layout::slot::progress));
        wakeLane();
        return waitForWord (slotWord (layout::slot::progress), [before] (std::uint32_t now) { return now - before >= 2; });
    }

    template <typename Condition>
    bool waitForWord (std::size_t offset, Condition condition)
    {
        const auto deadline = Clock::now() + 5s;
        while (! condition (word (offset)))
        {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (100us);
        }
        return true;
    }

    /** Fills the block's audio with a pattern of its own and returns it. */
    std::vector<float> fillAudio (std::size_t block, float seed)
    {
        std::vector<float> written;
        for (int channel = 0; channel < 2; ++channel)
            for (std::size_t i = 0; i < layout::blockFrames; ++i)
            {
                const auto value = seed + static_cast<float> (i) * (channel == 0 ? 0.001f : -0.001f);
                engine.region().samples (slotIndex, block, channel)[i] = value;
                written.push_back (value);
            }
        return written;
    }

    std::vector<float> audio (std::size_t block)
    {
        std::vector<float> now;
        for (int channel = 0; channel < 2; ++channel)
            for (std::size_t i = 0; i < layout::blockFrames; ++i)
                now.push_back (engine.region().samples (slotIndex, block, channel)[i]);
        return now;
    }

    /** Submits, wakes and waits for the block; its result, or nothing when it never came back. */
    std::optional<std::uint64_t> roundTrip (std::size_t block, const BlockSpec& spec)
    {
        engine.submitBlock (slotIndex, block, spec);
        wakeLane();
        if (! engine.waitForBlockDone (slotIndex, block))
            return std::nullopt;
        return engine.blockResult (slotIndex, block);
    }

    EngineSession engine;
    Fd wake;
};

BlockSpec blockOf (std::uint32_t sequence, std::uint32_t frames = 512, bool signal = true, std::uint32_t epoch = 1)
{
    BlockSpec spec;
    spec.epoch = epoch;
    spec.sequence = sequence;
    spec.frames = frames;
    spec.signalWhenDone = signal;
    return spec;
}
} // namespace

TEST_F (LaneProcessTest, BlockComesBackUnchangedWithAWakeByteExactlyWhenAsked)
{
    attach();
    struct Case
    {
        bool blockAsks;
        std::uint32_t signalEveryBlock;
        std::size_t wakeBytes;
    };
    const Case cases[] = { { true, 0, 1 }, { false, 0, 0 }, { false, 1, 1 }, { true, 1, 1 } };

    std::uint32_t sequence = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "flag " << c.blockAsks << ", signalEveryBlock " << c.signalEveryBlock);
        engine.region().store32 (slotWord (layout::slot::signalEveryBlock), c.signalEveryBlock);
        const auto written = fillAudio (0, 0.25f * static_cast<float> (sequence));

        const auto result = roundTrip (0, blockOf (sequence++, 512, c.blockAsks));
        ASSERT_TRUE (result.has_value());
        EXPECT_EQ (*result, 0u) << "processed, chain latency 0";
        EXPECT_EQ (audio (0), written) << "an empty chain leaves the audio as it was";

        ASSERT_TRUE (passEnds());
        EXPECT_EQ (drainSocket (wake.get()), c.wakeBytes);
    }
}

TEST_F (LaneProcessTest, FramesOutsideOneTo2048AreRejectedUntouched)
{
    attach();
    struct Case
    {
        std::uint32_t frames;
        std::uint64_t outcome;
    };
    const Case cases[] = { { 0, 2 }, { 2049, 2 }, { 0xFFFFFFFFu, 2 }, { 1, 0 }, { 2048, 0 } };

    std::uint32_t sequence = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "frames " << c.frames);
        const auto written = fillAudio (2, -1.0f);
        const auto result = roundTrip (2, blockOf (sequence++, c.frames));
        ASSERT_TRUE (result.has_value());
        EXPECT_EQ (*result, c.outcome);
        EXPECT_EQ (audio (2), written);
        ASSERT_TRUE (passEnds());
        EXPECT_EQ (drainSocket (wake.get()), 1u);
    }
}

TEST_F (LaneProcessTest, BlockOfAnotherEpochStaysUntouchedPassAfterPass)
{
    attach (7);
    const auto written = fillAudio (1, 0.5f);
    engine.submitBlock (slotIndex, 1, blockOf (3, 512, true, 8));
    const std::uint64_t marker = 0x0123456789ABCDEFull;
    engine.region().store64 (blockWord (1, layout::block::result), marker);

    // A block of the lane's own epoch beside it is served.
    ASSERT_TRUE (roundTrip (0, blockOf (4, 512, true, 7)).has_value());
    for (int pass = 0; pass < 3; ++pass)
        ASSERT_TRUE (passEnds());

    EXPECT_EQ (word (blockWord (1, layout::block::state)), 1u);
    EXPECT_EQ (engine.region().load64 (blockWord (1, layout::block::result)), marker);
    EXPECT_EQ (audio (1), written);
    EXPECT_EQ (drainSocket (wake.get()), 1u) << "only the lane's own block is answered";
}

// With an empty chain the order shows only in time: a spinning observer notes when each block
// turns done. The blocks are all in place before the lane starts, so its first pass takes all
// four; an attempt where two blocks turned done too close together to tell proves nothing and
// is retried.
TEST_F (LaneProcessTest, BlocksAreTakenInSequenceOrder)
{
    struct Case
    {
        const char* name;
        std::array<std::uint32_t, 4> sequences; // of blocks 0 to 3
        std::array<std::size_t, 4> order;       // blocks in the order they must be done
    };
    const Case cases[] = {
        { "7 5 6 8", { 7, 5, 6, 8 }, { 1, 2, 0, 3 } },
        { "wrapped", { 0, 1, 0xFFFFFFFEu, 0xFFFFFFFFu }, { 2, 3, 0, 1 } },
        { "equal", { 9, 9, 9, 9 }, { 0, 1, 2, 3 } },
    };

    std::uint32_t epoch = 100;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bool concluded = false;
        for (int attempt = 0; attempt < 50 && ! concluded; ++attempt)
        {
            ++epoch;
            for (std::size_t block = 0; block < 4; ++block)
                engine.submitBlock (slotIndex, block, blockOf (c.sequences[block], 64, true, epoch));

            std::atomic<bool> watching { true };
            std::array<std::int64_t, 4> seenAt { -1, -1, -1, -1 };
            std::thread observer ([&] {
                std::int64_t look = 0;
                const auto deadline = Clock::now() + 5s;
                while (watching.load (std::memory_order_relaxed) && Clock::now() < deadline)
                {
                    bool all = true;
                    for (std::size_t block = 0; block < 4; ++block)
                    {
                        if (seenAt[block] < 0 && word (blockWord (block, layout::block::state)) == 2)
                            seenAt[block] = look;
                        all = all && seenAt[block] >= 0;
                    }
                    if (all)
                        return;
                    ++look;
                }
            });

            attach (epoch);
            wakeLane();
            for (std::size_t block = 0; block < 4; ++block)
                EXPECT_TRUE (engine.waitForBlockDone (slotIndex, block));
            watching = false;
            observer.join();
            // Without its peer the lane stops waiting, so the detach need not wait out a poll.
            wake.reset();
            detach();

            std::array<std::size_t, 4> byTime { 0, 1, 2, 3 };
            std::sort (byTime.begin(), byTime.end(), [&] (auto a, auto b) { return seenAt[a] < seenAt[b]; });
            // A look reads the blocks one after another, so only blocks seen two looks apart
            // are known to have turned done in that order.
            bool apart = true;
            for (std::size_t i = 1; i < 4; ++i)
                apart = apart && seenAt[byTime[i - 1]] >= 0 && seenAt[byTime[i]] >= seenAt[byTime[i - 1]] + 2;
            if (! apart)
                continue;
            concluded = true;
            EXPECT_EQ (byTime, c.order);
        }
        EXPECT_TRUE (concluded) << "no attempt told the blocks apart";
    }
}

TEST_F (LaneProcessTest, RestoringLanePassesThroughAndHoldsChangesUntilRestored)
{
    attach (1, true);
    engine.pushParameterChange (slotIndex, 1, 0, 0.5f);
    ASSERT_TRUE (passEnds());
    EXPECT_EQ (word (ringWord (layout::ring::readIndex)), 1u) << "taken out of the ring";
    EXPECT_EQ (word (ringWord (layout::ring::appliedIndex)), 0u) << "but held back";

    const auto written = fillAudio (0, 0.75f);
    const auto passed = roundTrip (0, blockOf (1));
    ASSERT_TRUE (passed.has_value());
    EXPECT_EQ (*passed, 1u) << "passed through";
    EXPECT_EQ (audio (0), written);
    ASSERT_TRUE (passEnds());
    EXPECT_EQ (word (ringWord (layout::ring::appliedIndex)), 0u);

    ASSERT_TRUE (engine.request (laneNumber, makeMessage ("laneRestored")).has_value());
    wakeLane();
    EXPECT_TRUE (waitForWord (ringWord (layout::ring::appliedIndex), [] (std::uint32_t now) { return now == 1; }))
        << "the held change is applied once restored";

    const auto processed = roundTrip (1, blockOf (2));
    ASSERT_TRUE (processed.has_value());
    EXPECT_EQ (*processed, 0u);
}

TEST_F (LaneProcessTest, IdleLaneBeatsAboutTenTimesASecondAndLetsGoOnDetach)
{
    attach();
    ASSERT_TRUE (passEnds());
    EXPECT_EQ (word (slotWord (layout::slot::workgroupStatus)), 2u) << "no workgroup on this system";

    // The beats counted all fall inside the measured window, however late either thread runs;
    // a starved lane may take longer than the half second for its two.
    const auto from = Clock::now();
    const auto heartbeat = word (layout::header::heartbeat);
    const auto progress = word (slotWord (layout::slot::progress));
    std::this_thread::sleep_for (500ms);
    EXPECT_TRUE (waitForWord (layout::header::heartbeat, [heartbeat] (std::uint32_t now) { return now - heartbeat >= 2; }))
        << "an idle lane still beats";
    const auto beats = word (layout::header::heartbeat) - heartbeat;
    const auto steps = word (slotWord (layout::slot::progress)) - progress;
    const auto window = Clock::now() - from;
    EXPECT_LE (beats, 1 + static_cast<std::uint32_t> (window / 50ms)) << "the lane waits for wake bytes rather than spinning";
    EXPECT_LE (std::max (steps, beats) - std::min (steps, beats), 1u) << "one lane: a heartbeat and a progress step per pass";

    // Waiting with nothing to do, the thread notices the stop within one wait (a tenth of a
    // second), not only when a wake byte comes; the bound leaves room for a loaded machine.
    const auto start = Clock::now();
    detach();
    EXPECT_LT (Clock::now() - start, 2s);
    EXPECT_TRUE (peerHasClosed (wake.get()));
    const auto stopped = word (layout::header::heartbeat);
    std::this_thread::sleep_for (250ms);
    EXPECT_EQ (word (layout::header::heartbeat), stopped) << "a detached lane runs no more passes";
}

// Once the engine's end of the wake socket has closed, the socket reads as ready for good: the lane
// must not spin on it (a real-time thread at full CPU) but wait between passes as an idle lane
// does, still beating and still answering what is submitted in its slot.
TEST_F (LaneProcessTest, LaneWhoseWakeSocketClosedWaitsAsAnIdleLaneAndStillAnswers)
{
    attach();
    ASSERT_TRUE (passEnds());
    const auto pid = engine.host().pid();
    const auto lane = threadNamed (pid, vantrel::platform::shortThreadName ("Plugin host lane"));
    ASSERT_FALSE (lane.empty());

    struct Second
    {
        std::chrono::milliseconds cpu;
        std::uint32_t beats;
        Clock::duration window;
    };
    const auto overASecond = [&] {
        const auto from = Clock::now();
        const auto cpu = cpuTimeOf (pid, lane);
        const auto heartbeat = word (layout::header::heartbeat);
        std::this_thread::sleep_for (1s);
        return Second { cpuTimeOf (pid, lane) - cpu, word (layout::header::heartbeat) - heartbeat, Clock::now() - from };
    };

    const auto idle = overASecond();
    wake.reset();
    const auto closed = overASecond();
    std::cout << "lane CPU time over a second: idle " << idle.cpu.count() << " ms (" << idle.beats << " beats), wake socket closed "
              << closed.cpu.count() << " ms (" << closed.beats << " beats)\n";

    // A spinning lane uses most of a core, an idle one a few milliseconds.
    EXPECT_LT (closed.cpu, idle.cpu + 150ms) << "the lane spins on its closed wake socket";
    EXPECT_LE (closed.beats, 1 + static_cast<std::uint32_t> (closed.window / 50ms)) << "passes follow one another without a wait";
    const auto heartbeat = word (layout::header::heartbeat);
    EXPECT_TRUE (waitForWord (layout::header::heartbeat, [heartbeat] (std::uint32_t now) { return now - heartbeat >= 2; }))
        << "the lane still beats";

    // No wake byte can come any more: the lane finds the block by itself.
    engine.submitBlock (slotIndex, 0, blockOf (1));
    ASSERT_TRUE (engine.waitForBlockDone (slotIndex, 0));
    EXPECT_EQ (engine.blockResult (slotIndex, 0), 0u) << "processed by the empty chain";
}

class LaneSchedulingTest : public LaneProcessTest
{
protected:
    LaneSchedulingTest() : LaneProcessTest (refusingTimeConstraint()) {}

    static EngineSession::Options refusingTimeConstraint()
    {
        EngineSession::Options options;
        options.environment.push_back ("VANTREL_TEST_REFUSE_TIME_CONSTRAINT=1");
        return options;
    }
};

TEST_F (LaneSchedulingTest, RefusedTimeConstraintIsPublishedAsTheFallback)
{
    engine.region().store32 (slotWord (layout::slot::schedulingStatus), 0xAAAAu);
    engine.region().store32 (slotWord (layout::slot::workgroupStatus), 0xAAAAu);
    attach();
    ASSERT_TRUE (passEnds());
    EXPECT_EQ (word (slotWord (layout::slot::schedulingStatus)), 2u);
    EXPECT_EQ (word (slotWord (layout::slot::workgroupStatus)), 2u);
}
