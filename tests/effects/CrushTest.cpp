/*
 * Tests the Crush module: a sample-and-hold capped at half the sample rate, a quantiser with steps
 * of 2^(1 - bits) that rounds ties to even, dither that scales with the input level, and an idle
 * bypass at zero mix. The harness row feeds the shared module tests a heavy setting plus every
 * piece of internal state that must settle to silence. The helpers `plain` and `constant` build a
 * bare crusher and a flat two-channel signal for the direct cases below.
 */
#include "effects/Crush.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

namespace vnt::test
{
namespace
{
    using R = Crush::Row;
    // Sample rate for the cases that do not vary it.
    constexpr double rate = 48000.0;

    // States are flushed only at block ends, so a partition may flush a tiny state a little
    // earlier or later; where that tips a value across a rounding edge the output moves by up to
    // one step of the quantiser (6 bits: 1/32).
    const HarnessRow harnessRow ({
        .typeId = "vnt.crush",
        .heavy = { { R::rateHz, 5500.0f }, { R::bits, 6.0f }, { R::dither, 60.0f }, { R::preFilter, 80.0f },
                   { R::postSmooth, 60.0f }, { R::thinHz, 400.0f }, { R::mix, 85.0f } },
        .splitTolerance = 0.04f,
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            // A reference dynamic_cast throws std::bad_cast if the harness passes any other module
            // type.
            const auto& c = dynamic_cast<const Crush&> (m);
            for (const auto& ch : c.channelState)
                s.addAll (std::initializer_list<float> { ch.pre.ic1, ch.pre.ic2, ch.post.ic1, ch.post.ic2, ch.thin.ic1,
                                                         ch.thin.ic2, ch.previous, ch.held });
            // The envelope and phase are shared across channels, so each is listed once after the
            // per-channel loop.
            s.add (c.envelope);
            s.add (c.phase);
        },
    });

    // Only the hold and the quantiser: no filters, no dither, full amount.
    std::unique_ptr<Crush> plain (double sampleRate, float rateHz, float bitDepth, float ditherPercent = 0.0f)
    {
        // Values are set before prepare, so the crusher starts from these settings rather than
        // gliding toward them.
        auto crush = std::make_unique<Crush>();
        crush->setValue (R::rateHz, rateHz);
        crush->setValue (R::bits, bitDepth);
        crush->setValue (R::dither, ditherPercent);
        crush->setValue (R::preFilter, 0.0f);
        crush->prepare (sampleRate, 512);
        return crush;
    }

    // Fills both channels so that a test can read either one.
    Audio constant (float level, int frames)
    {
        Audio audio (2, frames);
        for (int c = 0; c < 2; ++c)
            std::fill (audio.samples (c).begin(), audio.samples (c).end(), level);
        return audio;
    }

    TEST (Crush, HoldsAtTheRateUpToHalfTheSampleRate)
    {
        struct Case
        {
            double sampleRate;
            float rateHz;
            int holdsPerSecond;
        };
        // Each request above half the sample rate is expected to clamp to it: 1e6 Hz at 48 kHz
        // gives 24000, and 24000 Hz at 22.05 kHz gives 11025.
        const Case cases[] = {
            { 48000.0, 24000.0f, 24000 }, { 48000.0, 7000.0f, 7000 }, { 48000.0, 1e6f, 24000 },
            { 96000.0, 24000.0f, 24000 }, { 22050.0, 24000.0f, 11025 }, { 48000.0, 100.0f, 100 },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << c.rateHz << " Hz at " << c.sampleRate);
            auto crush = plain (c.sampleRate, c.rateHz, 16.0f);
            // A rising ramp: every hold takes a new value.
            const int frames = static_cast<int> (c.sampleRate / 10);
            Audio audio (1, frames);
            for (int i = 0; i < frames; ++i)
                audio.channel (0)[i] = -0.9f + 1.8f * static_cast<float> (i) / static_cast<float> (frames);
            Driver (*crush, c.sampleRate).processInBlocks (audio, 512);
            // The count starts at 1 for the value held at frame 0, and the first gap is measured
            // from frame 0.
            int holds = 1, shortest = frames;
            for (int i = 1, last = 0; i < frames; ++i)
                if (audio.channel (0)[i] != audio.channel (0)[i - 1])
                {
                    ++holds;
                    shortest = std::min (shortest, i - last);
                    last = i;
                }
            // The ramp is 0.1 s long, so a tenth of the rate is expected; the tolerance of one
            // covers a hold cut off at either end of the buffer.
            EXPECT_NEAR (holds, c.holdsPerSecond / 10, 1);
            // Integer division floors the period: 7000 Hz at 48 kHz needs gaps of at least 6
            // frames, and 24000 Hz needs at least 2.
            EXPECT_GE (shortest, static_cast<int> (c.sampleRate / c.holdsPerSecond));
        }
    }

    TEST (Crush, QuantisesToStepsOfTwoToOneMinusBitsTiesToEven)
    {
        struct Case
        {
            float bitDepth, input, output;
        };
        // Worked examples: 8 bits gives a step of 1/128, and 0.3 * 128 = 38.4 rounds to 38. 16
        // bits gives 1/32768, and 0.3 * 32768 = 9830.4 rounds to 9830. 1 bit gives a step of 1, so
        // 0.5 and 2.5 round to the even values 0 and 2.
        const Case cases[] = {
            { 1.0f, 0.5f, 0.0f },  { 1.0f, 1.5f, 2.0f },   { 1.0f, 2.5f, 2.0f },     { 1.0f, -0.5f, 0.0f },
            { 2.0f, 0.25f, 0.0f }, { 2.0f, 0.75f, 1.0f },  { 8.0f, 0.3f, 38.0f / 128.0f },
            { 16.0f, 0.3f, 9830.0f / 32768.0f },
            // Far beyond the row: the row's ends, not a step of 0 or infinity.
            { 1e9f, 0.3f, 9830.0f / 32768.0f }, { -1e9f, 0.3f, 0.0f },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << c.bitDepth << " bits, " << c.input);
            auto crush = plain (rate, 24000.0f, c.bitDepth);
            auto audio = constant (c.input, 64);
            Driver (*crush, rate).process (audio, 0, 64);
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ (audio.channel (1)[i], c.output) << i;
        }

        // A full-scale ramp uses every level of the step and nothing between.
        for (float bitDepth : { 4.0f, 8.0f })
        {
            auto crush = plain (rate, 24000.0f, bitDepth);
            Audio audio (1, 8192);
            for (int i = 0; i < 8192; ++i)
                audio.channel (0)[i] = -1.0f + 2.0f * static_cast<float> (i) / 8192.0f;
            Driver (*crush, rate).process (audio, 0, 8192);
            const float step = std::exp2 (1.0f - bitDepth);
            std::set<float> levels;
            for (float v : audio.samples (0))
            {
                // Under the default rounding mode rint also rounds ties to even, so this passes
                // only for exact multiples of the step.
                ASSERT_EQ (std::rint (v / step) * step, v) << bitDepth;
                levels.insert (v);
            }
            // The ramp spans -1 up to just below 1, which rounds up to 1, so every level from -1
            // to 1 appears: at 4 bits that is 2 / (1/8) + 1 = 17.
            EXPECT_EQ (levels.size(), static_cast<std::size_t> (2.0f / step) + 1) << bitDepth;
        }
    }

    // Depths at the ends of the float range, one after the other, leave no trace once the depth
    // is back in its row: the bits glide holds no infinity.
    TEST (Crush, DepthBackFromTheFloatLimitsQuantisesAsBefore)
    {
        auto crush = plain (rate, 24000.0f, 8.0f);
        Driver driver (*crush, rate);
        auto audio = constant (0.3f, 9600);
        crush->setValue (R::bits, -3e38f);
        driver.process (audio, 0, 1600);
        crush->setValue (R::bits, 3e38f);
        driver.process (audio, 1600, 1600);
        crush->setValue (R::bits, 8.0f);
        driver.process (audio, 3200, 6400);
        // Only the last 800 frames are checked, leaving 5600 frames for the glide back to 8 bits
        // to settle.
        for (int i = 8800; i < 9600; ++i)
            ASSERT_EQ (audio.channel (0)[i], 38.0f / 128.0f) << i;
    }

    // Dither scales with the level: silence stays silent, a steady level spreads over steps.
    TEST (Crush, DitherFollowsTheLevel)
    {
        struct Case
        {
            float level, ditherPercent;
            std::size_t minLevels, maxLevels;
        };
        for (const auto& c : { Case { 0.0f, 100.0f, 1, 1 }, Case { 0.3f, 0.0f, 1, 1 }, Case { 0.3f, 100.0f, 2, 3 } })
        {
            SCOPED_TRACE (testing::Message() << c.level << " with " << c.ditherPercent << " %");
            // A rate of 12000 Hz at 48 kHz holds each value for four frames.
            auto crush = plain (rate, 12000.0f, 8.0f, c.ditherPercent);
            auto audio = constant (c.level, 4800);
            Driver (*crush, rate).processInBlocks (audio, 512);
            // The first 480 frames (10 ms) are skipped while the dither amount settles.
            const std::set<float> levels (audio.samples (0).begin() + 480, audio.samples (0).end());
            EXPECT_GE (levels.size(), c.minLevels);
            EXPECT_LE (levels.size(), c.maxLevels);
            if (c.level == 0.0f)
            {
                EXPECT_EQ (*levels.begin(), 0.0f);
            }
        }
    }

    TEST (Crush, IdleAtZeroAmountAndWakesTheSameWayEachTime)
    {
        Crush crush;
        crush.setValue (R::mix, 0.0f);
        crush.setValue (R::dither, 100.0f);
        crush.prepare (rate, 2048);
        Driver driver (crush, rate);

        const auto input = testSignal (2, 2048, rate, 6);
        auto idle = input;
        // A signalling NaN must pass through idle untouched; memcmp compares the raw bytes,
        // because NaN never compares equal with ==.
        idle.channel (0)[5] = std::numeric_limits<float>::signaling_NaN();
        const auto idleIn = idle;
        driver.process (idle, 0, 2048);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (idle.channel (c), idleIn.channel (c), 2048 * sizeof (float)), 0);
        EXPECT_FALSE (crush.active);

        std::vector<Audio> wakes;
        for (int w = 0; w < 2; ++w)
        {
            crush.setValue (R::mix, 100.0f);
            auto out = input;
            driver.process (out, 0, 2048);
            // Each wake starts from the same idle input, so any state or dither sequence carried
            // over from an earlier wake would make the two outputs differ.
            wakes.push_back (out);
            crush.setValue (R::mix, 0.0f);
            auto fade = input;
            driver.process (fade, 0, 2048); // the amount ramps out over 10 ms, then idles
            EXPECT_FALSE (crush.active);
        }
        EXPECT_TRUE (wakes[0] == wakes[1]) << maxDifference (wakes[0], wakes[1]);
        // This proves that the wake actually crushed the signal, so the equality check above is
        // not trivially true.
        EXPECT_GT (maxDifference (wakes[0], input), 0.01f);
    }
} // namespace
} // namespace vnt::test
