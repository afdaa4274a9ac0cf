/*
 * Tests a playhead that answers with a held position, and a delay that keeps recent playhead
 * snapshots and returns the position a given latency behind the newest. Snapshots are pushed
 * oldest first. Each push resets the accumulated latency to zero, and accumulateLatency adds to
 * it. getDelayed steps back whole 2048-sample blocks, then interpolates the remainder toward the
 * next older snapshot. Out-of-range latencies are logged as errors but kept, and an empty history
 * warns on every read; LogCapture lets each test count those lines exactly.
 */
#include "LogCapture.h"

#include "plugins/AudioPlayhead.h"

#include <gtest/gtest.h>

#include <limits>

using vantrel::LogLevel;
using PositionInfo = juce::AudioPlayHead::PositionInfo;

namespace
{
// Largest latency accepted without an error; the error text quotes it, and the tests find a
// history of 217 snapshots for it.
constexpr int laneMaxDelay = 441000;

/** A snapshot the way the lane records one: time in samples and seconds, quarter notes, tempo. */
AudioPlayhead snapshot (std::int64_t samples, std::optional<double> ppq = std::nullopt, std::optional<double> barStart = std::nullopt)
{
    PositionInfo info;
    info.setTimeInSamples (samples);
    info.setTimeInSeconds (static_cast<double> (samples) / 44100.0);
    if (ppq)
        info.setPpqPosition (*ppq);
    if (barStart)
        info.setPpqPositionOfLastBarStart (*barStart);
    // Bpm and play state vary with the sample count, so a field taken from the wrong snapshot
    // shows up: 4096 gives bpm 121, 6144 gives 125 and 8192 gives 122. Every multiple of 2048 is
    // even, so all of those snapshots are playing.
    info.setBpm (120.0 + static_cast<double> (samples % 7));
    info.setIsPlaying (samples % 2 == 0);
    return AudioPlayhead (info);
}

/** Pushes oldest first, so the last argument is the newest snapshot. */
void record (AudioPlayheadDelay& delay, std::initializer_list<AudioPlayhead> snapshots)
{
    for (const auto& s : snapshots)
        delay.push (s);
}

TEST (AudioPlayhead, AnswersWithTheHeldPosition)
{
    AudioPlayhead playhead = snapshot (512, 1.0);
    const auto answer = playhead.getPosition();
    ASSERT_TRUE (answer.hasValue());
    EXPECT_EQ (*answer, playhead.position);
    EXPECT_TRUE (AudioPlayhead {}.getPosition().hasValue()) << "never an empty answer";
}

TEST (AudioPlayheadDelay, EmptyHistoryGivesTheDefaultPositionAndWarnsEachTime)
{
    // The capture has to exist before the first read, so that the warnings land in its file.
    const LogCapture log;
    AudioPlayheadDelay delay (laneMaxDelay);
    // The ring test below relies on this same figure of 217.
    EXPECT_EQ (delay.capacity(), 217u);

    for (int call = 0; call < 2; ++call)
    {
        const auto position = delay.getDelayed().position;
        EXPECT_EQ (position, PositionInfo {});
        EXPECT_FALSE (position.getTimeInSamples().hasValue());
        EXPECT_FALSE (position.getBpm().hasValue());
        EXPECT_FALSE (position.getIsPlaying());
    }
    EXPECT_EQ (log.count (LogLevel::Warn, "getDelayed", "AudioPlayheadDelay::getDelayed called with empty buffer"), 2);

    record (delay, { snapshot (100) });
    // clear empties the history, so the next read warns again and the count reaches three.
    delay.clear();
    EXPECT_EQ (delay.size(), 0u);
    EXPECT_EQ (delay.getDelayed().position, PositionInfo {});
    EXPECT_EQ (log.count (LogLevel::Warn, "getDelayed", "AudioPlayheadDelay::getDelayed called with empty buffer"), 3);
}

struct DelayCase
{
    const char* name;
    std::vector<AudioPlayhead> oldestFirst;
    int latency;
    AudioPlayhead expected;
};

void PrintTo (const DelayCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class DelayedPositionTest : public ::testing::TestWithParam<DelayCase>
{
};

TEST_P (DelayedPositionTest, ReadsThePositionThatManySamplesBack)
{
    const LogCapture log;
    AudioPlayheadDelay delay (laneMaxDelay);
    for (const auto& s : GetParam().oldestFirst)
        delay.push (s);
    // The latency is added after the pushes, because each push resets it to zero.
    delay.accumulateLatency (GetParam().latency);

    const auto result = delay.getDelayed().position;
    const auto& expected = GetParam().expected.position;
    EXPECT_EQ (result, expected);
    EXPECT_EQ (result.getTimeInSamples(), expected.getTimeInSamples());
    EXPECT_EQ (result.getPpqPosition(), expected.getPpqPosition());
    EXPECT_EQ (result.getPpqPositionOfLastBarStart(), expected.getPpqPositionOfLastBarStart());
    EXPECT_EQ (log.problems(), 0);
}

// Starts from the snapshot whose other fields a delayed read keeps, bpm and play state included.
// Only the fields the read interpolates are overwritten.
AudioPlayhead interpolated (AudioPlayhead base, std::optional<std::int64_t> samples, std::optional<double> seconds,
                            std::optional<double> ppq = std::nullopt, std::optional<double> barStart = std::nullopt)
{
    if (samples)
        base.position.setTimeInSamples (*samples);
    if (seconds)
        base.position.setTimeInSeconds (*seconds);
    if (ppq)
        base.position.setPpqPosition (*ppq);
    if (barStart)
        base.position.setPpqPositionOfLastBarStart (*barStart);
    return base;
}

// The interpolation of a double value, step for step: cur + (old - cur) x (f x 1/2048 in float).
double lerp (double current, double older, int remainder)
{
    // The factor is computed in float because the results are compared for exact equality, so the
    // expected seconds must round the same way. For remainder 952 the factor is 952/2048 =
    // 0.46484375, which is exact in float.
    return current + (older - current) * static_cast<double> (static_cast<float> (remainder) * (1.0f / 2048.0f));
}

double seconds (std::int64_t samples)
{
    return static_cast<double> (samples) / 44100.0;
}

// Ten snapshots 2048 samples apart with quarter notes 0.25 apart. Only the first has a bar start
// (-4), so the oldest can be recognised.
std::vector<AudioPlayhead> tenBlocks()
{
    std::vector<AudioPlayhead> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back (snapshot (i * 2048, i * 0.25, i == 0 ? std::optional<double> (-4.0) : std::nullopt));
    return blocks;
}

AudioPlayhead withoutPpq (std::int64_t samples)
{
    return snapshot (samples);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, DelayedPositionTest,
    ::testing::Values (
        DelayCase { "NoLatencyGivesTheNewest", { snapshot (0), snapshot (2048) }, 0, snapshot (2048) },
        DelayCase { "OneSnapshotHasNothingOlderToMoveTo", { snapshot (4096) }, 100, snapshot (4096) },
        DelayCase { "FractionalDistanceInterpolates",
                    { snapshot (4096), snapshot (6144), snapshot (8192) },
                    3000,
                    interpolated (snapshot (6144), 5192, lerp (seconds (6144), seconds (4096), 952)) },
        DelayCase { "WholeBlocksGiveThatSnapshotWithItsBarStart",
                    { snapshot (0, 0.0, 0.0), snapshot (2048, 1.0, 7.0), snapshot (4096, 2.0, 0.0) },
                    2048,
                    snapshot (2048, 1.0, 7.0) },
        DelayCase { "QuarterNotesAndBarStartInterpolate",
                    { snapshot (2048, 16.0), snapshot (4096, 17.0) },
                    1024,
                    interpolated (snapshot (4096, 17.0), 3072, lerp (seconds (4096), seconds (2048), 1024), 16.5, 16.0) },
        DelayCase { "QuarterNotesOnlyInOneSnapshotStayAsTheyAre",
                    { withoutPpq (2048), snapshot (4096, 17.0) },
                    1024,
                    interpolated (snapshot (4096, 17.0), 3072, lerp (seconds (4096), seconds (2048), 1024)) },
        DelayCase { "SampleStepsTruncateTowardZero", { snapshot (0), snapshot (1000) }, 1, interpolated (snapshot (1000), 1000, lerp (seconds (1000), seconds (0), 1)) },
        DelayCase { "BeyondTheHistoryGivesTheOldestUnchanged", tenBlocks(), laneMaxDelay, tenBlocks().front() }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST (AudioPlayheadDelay, InvalidAccumulatedLatencyIsLoggedButKept)
{
    const LogCapture log;
    AudioPlayheadDelay delay (laneMaxDelay);
    record (delay, { snapshot (0), snapshot (2048) });

    // -5 is logged but still stored, and a delay of less than one block back keeps the newest
    // snapshot.
    delay.accumulateLatency (-5);
    EXPECT_EQ (delay.getLatency(), -5);
    EXPECT_EQ (log.count (LogLevel::Error, "AudioPlayheadDelay::accumulateLatency", "Accumulated latency is invalid: -5 with max delay: 441000"), 1);
    EXPECT_EQ (delay.getDelayed().position, snapshot (2048).position) << "a small negative latency gives the newest snapshot";

    delay.accumulateLatency (0);
    EXPECT_EQ (log.problems(), 1) << "adding nothing is never checked";
    // The error reports the running total, -5 - 3000 = -3005, not the amount just added.
    delay.accumulateLatency (-3000);
    EXPECT_EQ (log.count (LogLevel::Error, "AudioPlayheadDelay::accumulateLatency", "Accumulated latency is invalid: -3005 with max delay: 441000"), 1);
    EXPECT_EQ (delay.getDelayed().position, snapshot (0).position) << "a latency below one block back counts as beyond the history";

    delay.push (snapshot (4096));
    EXPECT_EQ (delay.getLatency(), 0) << "a new snapshot restarts the latency";
    // 441000 itself passes the check; one more makes 441001, which is logged.
    delay.accumulateLatency (laneMaxDelay);
    delay.accumulateLatency (1);
    EXPECT_EQ (log.count (LogLevel::Error, "AudioPlayheadDelay::accumulateLatency", "Accumulated latency is invalid: 441001 with max delay: 441000"), 1);

    // 441001 plus INT_MAX would overflow, so the total stops at INT_MAX, which reads as the oldest
    // snapshot.
    delay.accumulateLatency (std::numeric_limits<int>::max());
    EXPECT_EQ (delay.getLatency(), std::numeric_limits<int>::max()) << "saturates rather than overflowing";
    EXPECT_EQ (delay.getDelayed().position, snapshot (0).position);
}

TEST (AudioPlayheadDelay, HistoryKeepsTheNewestSnapshotsUpToItsCapacity)
{
    AudioPlayheadDelay delay (laneMaxDelay);
    // 218 pushes into 217 places drop the first one, at 0 samples.
    for (int block = 0; block < 218; ++block)
        delay.push (snapshot (block * 2048));
    EXPECT_EQ (delay.size(), 217u);

    // 216 blocks back from the newest, at 217 x 2048, lands exactly on 1 x 2048.
    delay.accumulateLatency (216 * 2048);
    EXPECT_EQ (delay.getDelayed().position.getTimeInSamples(), juce::Optional<std::int64_t> (1 * 2048)) << "the oldest kept is the second pushed";
    delay.accumulateLatency (2048 * 3);
    EXPECT_EQ (delay.getDelayed().position.getTimeInSamples(), juce::Optional<std::int64_t> (1 * 2048));

    delay.push (snapshot (218 * 2048));
    // After the push resets the latency, 2048 + 1024 steps one block back to 217 x 2048 and then
    // halfway toward 216 x 2048.
    delay.accumulateLatency (2048 + 1024);
    EXPECT_EQ (delay.getDelayed().position.getTimeInSamples(), juce::Optional<std::int64_t> (217 * 2048 - 1024)) << "interpolates across the ring's wrap";
}
} // namespace
