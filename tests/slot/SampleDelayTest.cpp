// The bypass delay line on its own: exact delays for every block length, continuity across
// blocks and ring wraps, shrinking and regrowing, and refusals that leave the ring untouched.

#include "SlotSupport.h"
#include "plugins/SampleDelay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using slottest::rampBlock;
using slottest::SlotLog;
using vantrel::LogLevel;

namespace
{
/** Feeds a ramp through the delay line in blocks whose lengths cycle through `lengths` and
    checks every output sample: input t - delay, zero before the ring's start. */
void expectExactDelay (SampleDelay& delayLine, const std::vector<int>& lengths, int totalSamples, int startAt = 1)
{
    // Example: with delay 100 and startAt 1, output sample 150 must be 51, and samples 0 to 99
    // must be silent. startAt keeps every input nonzero, so silence from the ring's start cannot
    // pass for input. Channel 1 must carry the same value negated.
    const auto delay = delayLine.getDelay();
    int t = 0;
    for (size_t k = 0; t < totalSamples; ++k)
    {
        // Block lengths repeat in order; the last block may run past totalSamples.
        const auto frames = lengths[k % lengths.size()];
        auto block = rampBlock (frames, startAt + t);
        delayLine.process (block);
        for (int i = 0; i < frames; ++i)
        {
            const auto source = t + i - delay;
            const auto expected = source < 0 ? 0.0f : static_cast<float> (startAt + source);
            ASSERT_EQ (block.getSample (0, i), expected) << "sample " << t + i << ", block length " << frames;
            ASSERT_EQ (block.getSample (1, i), -expected) << "sample " << t + i << ", block length " << frames;
        }
        t += frames;
    }
}

struct DelayCase
{
    int delay;
    std::vector<int> lengths;
};

/** "Delay100Blocks2048And1": the delay, then the block lengths in their order. */
std::string delayCaseName (const DelayCase& c)
{
    // For example, {0, {1, 64, 511}} gives "Delay0Blocks1And64And511".
    std::string name = "Delay" + std::to_string (c.delay) + "Blocks";
    for (std::size_t i = 0; i < c.lengths.size(); ++i)
        name += (i == 0 ? "" : "And") + std::to_string (c.lengths[i]);
    return name;
}

void PrintTo (const DelayCase& c, std::ostream* os) { *os << delayCaseName (c); }

class SampleDelayLengths : public ::testing::TestWithParam<DelayCase>
{
};
} // namespace

TEST_P (SampleDelayLengths, DelaysEveryBlockLengthByExactlyTheDelay)
{
    const auto& c = GetParam();
    SampleDelay delayLine;
    // The maximum is set first because setDelay refuses anything above it. The ring's size is the
    // maximum plus maxBlockFrames, 2048: for delay 100 the run below is 3 × 2148 + 777 = 7221
    // samples.
    delayLine.setMaxDelay (c.delay);
    delayLine.setDelay (c.delay);
    ASSERT_EQ (delayLine.getDelay(), c.delay);
    // Several passes around the ring, so every wrap position is met.
    expectExactDelay (delayLine, c.lengths, 3 * (c.delay + SampleDelay::maxBlockFrames) + 777);
}

// The lengths cover a single frame, odd lengths and the full 2048 in mixed orders. Delays 3000 and
// 4000 lie above the starting maximum of 2048, so the ring must grow first.
INSTANTIATE_TEST_SUITE_P (Delays, SampleDelayLengths,
                          ::testing::Values (DelayCase { 0, { 2048 } }, DelayCase { 0, { 1, 64, 511 } },
                                             DelayCase { 100, { 1 } }, DelayCase { 100, { 64 } },
                                             DelayCase { 100, { 511 } }, DelayCase { 100, { 2048 } },
                                             DelayCase { 100, { 2048, 1, 511, 64, 2048, 2047 } },
                                             DelayCase { 480, { 511, 2048, 64, 1 } },
                                             DelayCase { 3000, { 2048, 64, 1, 511 } },
                                             DelayCase { 4000, { 2048 } }),
                          [] (const auto& c) { return delayCaseName (c.param); });

TEST (SampleDelay, StartsAsARingForDelaysUpTo2048WithDelayZero)
{
    SampleDelay delayLine;
    // 4096 is the default maximum delay of 2048 plus one 2048-frame block.
    EXPECT_EQ (delayLine.getSize(), 4096);
    EXPECT_EQ (delayLine.getCapacity(), 4096);
    EXPECT_EQ (delayLine.getDelay(), 0);
    expectExactDelay (delayLine, { 64 }, 300);
}

// push records input without writing output, as while the plugin runs. A later process must
// continue from those samples: its first output is 1 + 700 - 100 = 601.
TEST (SampleDelay, PushedBlocksFeedALaterBypassWithoutAGap)
{
    SampleDelay delayLine;
    delayLine.setMaxDelay (100);
    delayLine.setDelay (100);

    // Processed (switched on) for 700 samples: only pushed.
    int t = 0;
    for (const auto frames : { 300, 400 })
    {
        delayLine.push (rampBlock (frames, 1 + t));
        t += frames;
    }
    // Switched off: the output picks up the dry input exactly 100 samples back.
    auto block = rampBlock (256, 1 + t);
    delayLine.process (block);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (block.getSample (0, i), static_cast<float> (1 + t + i - 100)) << i;
}

TEST (SampleDelay, ShrinkingKeepsTheStorageAndRegrowingStartsSilent)
{
    SampleDelay delayLine;
    delayLine.setMaxDelay (3000);
    delayLine.setDelay (3000);
    // 5048 = 3000 + 2048.
    EXPECT_EQ (delayLine.getCapacity(), 5048);
    expectExactDelay (delayLine, { 2048 }, 12000);

    delayLine.setMaxDelay (100);
    delayLine.setDelay (100);
    // 2148 = 100 + 2048. The ring shrinks within the 5048-sample storage.
    EXPECT_EQ (delayLine.getSize(), 2148);
    EXPECT_EQ (delayLine.getCapacity(), 5048) << "the buffer never shrinks";
    expectExactDelay (delayLine, { 511 }, 5000);

    // Back to 3000 within the old storage: what the larger ring held before is gone.
    delayLine.setMaxDelay (3000);
    delayLine.setDelay (3000);
    EXPECT_EQ (delayLine.getCapacity(), 5048);
    // Starting the ramp at 50000 and expecting silence for the first 3000 samples shows that
    // nothing from the earlier larger ring is played again.
    expectExactDelay (delayLine, { 2048 }, 8000, 50000);
}

TEST (SampleDelay, ClearSilencesTheRingAndKeepsTheDelay)
{
    SampleDelay delayLine;
    delayLine.setDelay (100);
    expectExactDelay (delayLine, { 2048 }, 4096);
    delayLine.clear();
    EXPECT_EQ (delayLine.getDelay(), 100);
    // The first 100 outputs after clear must be silent, and the delay stays 100.
    expectExactDelay (delayLine, { 64 }, 1000, 9000);
}

TEST (SampleDelay, ReserveGrowsTheStorageAndKeepsTheRing)
{
    SampleDelay delayLine;
    delayLine.setDelay (100);
    auto first = rampBlock (1000, 1);
    delayLine.process (first);

    delayLine.reserve (441000);
    // 443048 = 441000 + 2048. The ring's size stays 4096.
    EXPECT_EQ (delayLine.getCapacity(), 443048);
    EXPECT_EQ (delayLine.getSize(), 4096);

    auto next = rampBlock (64, 1001);
    delayLine.process (next);
    // Sample 1000 delayed by 100 is input 900, whose ramp value is 901.
    EXPECT_EQ (next.getSample (0, 0), 901.0f) << "the ring continues across a reserve";
}

TEST (SampleDelay, RefusesDelaysOutsideTheRingAndKeepsTheOldOne)
{
    SlotLog log;
    SampleDelay delayLine;
    delayLine.setDelay (100);
    delayLine.setDelay (-1);
    delayLine.setDelay (2049);
    EXPECT_EQ (delayLine.getDelay(), 100);
    // The texts name the rejected delay and the current maximum.
    EXPECT_EQ (log.count (LogLevel::Error, "SampleDelay::setDelay", "Delay size is invalid : -1 with max delay : 2048"), 1);
    EXPECT_EQ (log.count (LogLevel::Error, "SampleDelay::setDelay", "Delay size is invalid : 2049 with max delay : 2048"), 1);

    delayLine.setMaxDelay (50);
    // Lowering the maximum below the delay cuts the delay to the new maximum instead of refusing.
    EXPECT_EQ (delayLine.getDelay(), 50) << "a smaller ring cuts the delay down to its largest";
}

// A block with three channels, one with 2049 frames and one with no frames are each refused with a
// logged "channels:frames", left unchanged, and kept out of the ring.
TEST (SampleDelay, RefusesBlocksItCannotTakeAndLeavesThemAndTheRingAlone)
{
    SlotLog log;
    SampleDelay delayLine;
    delayLine.setDelay (10);
    auto before = rampBlock (64, 1);
    delayLine.process (before);

    juce::AudioBuffer<float> threeChannels (3, 64);
    threeChannels.clear();
    threeChannels.setSample (2, 5, 7.0f);
    auto tooLong = rampBlock (2049, 5000);
    juce::AudioBuffer<float> empty (2, 0);

    delayLine.process (threeChannels);
    delayLine.process (tooLong);
    delayLine.push (empty);
    delayLine.push (tooLong);

    EXPECT_EQ (threeChannels.getSample (2, 5), 7.0f);
    // 7048 is the untouched ramp value 5000 + 2048, so the refused block was not delayed.
    EXPECT_EQ (tooLong.getSample (0, 2048), 7048.0f);
    EXPECT_EQ (log.count (LogLevel::Error, "SampleDelay::process", "Incorrect buffer size detected 3:64"), 1);
    EXPECT_EQ (log.count (LogLevel::Error, "SampleDelay::process", "Incorrect buffer size detected 2:2049"), 1);
    EXPECT_EQ (log.count (LogLevel::Error, "SampleDelay::push", "Incorrect buffer size detected 2:0"), 1);
    EXPECT_EQ (log.count (LogLevel::Error, "SampleDelay::push", "Incorrect buffer size detected 2:2049"), 1);

    // Nothing was written: the next block continues from the first.
    auto after = rampBlock (64, 65);
    delayLine.process (after);
    // With delay 10, sample 64 must give input 54, whose ramp value is 55. That holds only if the
    // refused blocks wrote nothing into the ring.
    EXPECT_EQ (after.getSample (0, 0), 55.0f);
}
