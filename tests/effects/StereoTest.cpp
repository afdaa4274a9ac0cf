/*
 * Tests the Stereo module's side spread, its balance under two pan laws, the mono-below crossover
 * and the offset delay in channel and side mode. Each test builds a module with snapped, which
 * applies a preset before prepare, and runs it through a Driver at 48 kHz in one or several
 * blocks. The result is compared with the input or with expected mid and side values. Frequency
 * checks use single-bin DFTs over the second half of the signal, after the filters have settled.
 */
#include "effects/Stereo.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

namespace vnt::test
{
namespace
{
    using R = Stereo::Row;
    constexpr double rate = 48000.0;

    // The states callback hands the harness the integrator states of the three filters in each of
    // the five splitters, every delay line's buffer, and the balance and mono-frequency smoothers'
    // difference.
    const HarnessRow harnessRow ({
        .typeId = "vnt.stereo",
        .heavy = { { R::spread, 150.0f }, { R::balance, -30.0f }, { R::panLaw, 1.0f }, { R::monoBelow, 120.0f },
                   { R::offsetSide, 2.0f }, { R::offsetMs, 12.0f }, { R::offsetMode, 0.0f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            const auto& st = dynamic_cast<const Stereo&> (m);
            for (const auto* split : { &st.splitL, &st.splitR, &st.splitTapL, &st.splitTapR, &st.splitSide })
                for (const auto* state : { &split->first, &split->low, &split->high })
                    s.addAll (std::initializer_list<float> { state->ic1, state->ic2 });
            for (const auto& line : st.lines)
                s.addAll (line.buffer);
            s.addAll (std::initializer_list<float> { st.balance.difference, st.monoHz.difference });
        },
    });

    // Correlates x[from..to) with a complex exponential at hz and scales by 2/N, which gives a
    // sine's amplitude: a 0.4 sine over whole periods reads back 0.4. Indices are absolute, so
    // phase is measured from sample 0.
    double magnitudeAt (const std::vector<float>& x, int from, int to, double hz)
    {
        std::complex<double> sum;
        for (int i = from; i < to; ++i)
            sum += static_cast<double> (x[static_cast<std::size_t> (i)]) * std::polar (1.0, -2.0 * pi * hz * i / rate);
        return 2.0 * std::abs (sum) / (to - from);
    }

    // A module set to preset and snapped to it, so nothing glides.
    std::unique_ptr<Stereo> snapped (const Preset& preset)
    {
        auto stereo = std::make_unique<Stereo>();
        applyPreset (*stereo, preset);
        stereo->prepare (rate, 512);
        return stereo;
    }

    TEST (Stereo, NeutralSettingsLeaveTheAudioBitForBit)
    {
        auto stereo = snapped ({});
        auto input = testSignal (2, 1024, rate);
        // Plants a signalling NaN, a negative zero and a subnormal. memcmp compares bits, so each
        // must come out with its exact bit pattern, which float equality could not check.
        input.channel (0)[3] = std::numeric_limits<float>::signaling_NaN();
        input.channel (1)[5] = -0.0f;
        input.channel (1)[6] = 1e-42f;
        auto audio = input;
        Driver (*stereo, rate).processInBlocks (audio, 256);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (audio.channel (c), input.channel (c), 1024 * sizeof (float)), 0);
    }

    // Far beyond its row (on a hot input, where the side times the value would overflow) the
    // spread acts as its row's bound.
    TEST (Stereo, SpreadScalesTheSide)
    {
        struct Case
        {
            float spread, factor, level;
        };
        // The side l - r is expected to scale by spread / 100 (50 gives 0.5) while the mid l + r
        // stays unchanged. The two huge cases expect the row's bounds, 2 and 0.
        const Case cases[] = { { 0.0f, 0.0f, 1.0f },   { 50.0f, 0.5f, 1.0f },     { 200.0f, 2.0f, 1.0f },
                               { 3e38f, 2.0f, 100.0f }, { -3e38f, 0.0f, 100.0f } };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.spread);
            auto stereo = snapped ({ { R::spread, c.spread } });
            auto input = testSignal (2, 1024, rate);
            for (int ch = 0; ch < 2; ++ch)
                for (auto& v : input.samples (ch))
                    v *= c.level;
            auto out = input;
            Driver (*stereo, rate).processInBlocks (out, 256);
            float worstSide = 0.0f, worstMid = 0.0f;
            for (int i = 0; i < 1024; ++i)
            {
                const float l = input.channel (0)[i], r = input.channel (1)[i];
                const float lo = out.channel (0)[i], ro = out.channel (1)[i];
                worstSide = std::max (worstSide, std::fabs ((lo - ro) - c.factor * (l - r)));
                worstMid = std::max (worstMid, std::fabs ((lo + ro) - (l + r)));
            }
            // Tolerances scale with the input level, so the level-100 cases are judged relative to
            // their size.
            EXPECT_LT (worstSide, 1e-6f * c.level);
            EXPECT_LT (worstMid, 1e-6f * c.level);
        }
    }

    TEST (Stereo, BalanceLawsAtTheEndsAndTheMiddle)
    {
        struct Case
        {
            float balance, law;
            float ll, lr, rr, rl; // left from left, left from right, right from right, right from left
        };
        // cos of a quarter pi, ≈ 0.70710677.
        const float half = std::cos (0.7853982f);
        // Under law 0 balance only attenuates the opposite channel, silencing it at ±100. Under
        // law 1 that channel folds into the other at 0.7071 each, so at +100 the right output
        // takes both inputs.
        const Case cases[] = {
            { -100.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f },        { 100.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f },
            { 50.0f, 0.0f, half, 0.0f, 1.0f, 0.0f },          { -50.0f, 0.0f, 1.0f, 0.0f, half, 0.0f },
            { 100.0f, 1.0f, 0.0f, 0.0f, 0.70710677f, 0.70710677f },
            { -100.0f, 1.0f, 0.70710677f, 0.70710677f, 0.0f, 0.0f },
            { 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << c.balance << " % law " << c.law);
            auto stereo = snapped ({ { R::balance, c.balance }, { R::panLaw, c.law } });
            // A step on the left, then one on the right, gives the matrix column by column.
            Audio audio (2, 128);
            // Left holds 1 for samples 0..63 and right for 64..127, so sample 10 reads the left
            // input's column and sample 100 the right's.
            for (int i = 0; i < 64; ++i)
            {
                audio.channel (0)[i] = 1.0f;
                audio.channel (1)[64 + i] = 1.0f;
            }
            Driver (*stereo, rate).process (audio, 0, 128);
            EXPECT_NEAR (audio.channel (0)[10], c.ll, 1e-6f);
            EXPECT_NEAR (audio.channel (1)[10], c.rl, 1e-6f);
            EXPECT_NEAR (audio.channel (0)[100], c.lr, 1e-6f);
            EXPECT_NEAR (audio.channel (1)[100], c.rr, 1e-6f);
        }

        // The fold law keeps the power of identical channels anywhere in the range.
        for (float b : { -80.0f, -35.0f, 20.0f, 65.0f, 100.0f })
        {
            auto stereo = snapped ({ { R::balance, b }, { R::panLaw, 1.0f } });
            Audio audio (2, 16);
            std::fill (audio.samples (0).begin(), audio.samples (0).end(), 0.5f);
            std::fill (audio.samples (1).begin(), audio.samples (1).end(), 0.5f);
            Driver (*stereo, rate).process (audio, 0, 16);
            const float l = audio.channel (0)[15], r = audio.channel (1)[15];
            // Two equal 0.5 channels carry 0.25 + 0.25 = 0.5 of power, and this sum must hold at
            // any balance. Sample 15 is the block's last.
            EXPECT_NEAR (l * l + r * r, 0.5f, 1e-6f) << b;
        }
    }

    TEST (Stereo, MonoBelowRemovesTheSideBelowTheFrequency)
    {
        struct Case
        {
            double hz;
            double sideGain;
            double tolerance;
        };
        // With mono below 200 Hz, a 40 Hz side should be removed and a 2 kHz side kept; the 1 kHz
        // mid must pass both times.
        for (const auto& c : { Case { 40.0, 0.0, 0.03 }, Case { 2000.0, 1.0, 0.01 } })
        {
            SCOPED_TRACE (c.hz);
            auto stereo = snapped ({ { R::monoBelow, 200.0f } });
            // Pure side, with a mid tone that must pass unchanged.
            const int frames = 24000;
            Audio audio (2, frames);
            for (int i = 0; i < frames; ++i)
            {
                const auto side = static_cast<float> (0.4 * std::sin (2.0 * pi * c.hz * i / rate));
                const auto mid = static_cast<float> (0.2 * std::sin (2.0 * pi * 1000.0 * i / rate));
                audio.channel (0)[i] = mid + side;
                audio.channel (1)[i] = mid - side;
            }
            Driver (*stereo, rate).processInBlocks (audio, 512);
            std::vector<float> side (frames), mid (frames);
            for (int i = 0; i < frames; ++i)
            {
                side[static_cast<std::size_t> (i)] = (audio.channel (0)[i] - audio.channel (1)[i]) / 2.0f;
                mid[static_cast<std::size_t> (i)] = (audio.channel (0)[i] + audio.channel (1)[i]) / 2.0f;
            }
            // 12000..24000 is 0.25 s, whole periods of 40, 1000 and 2000 Hz, so each bin reads its
            // tone without leakage. Dividing by the input amplitude gives the gain.
            EXPECT_NEAR (magnitudeAt (side, 12000, frames, c.hz) / 0.4, c.sideGain, c.tolerance);
            EXPECT_NEAR (magnitudeAt (mid, 12000, frames, 1000.0) / 0.2, 1.0, 1e-3);
        }
    }

    TEST (Stereo, OffsetsInChannelAndSideMode)
    {
        struct Case
        {
            float side, mode, ms;
            int delay;
            float left0, right0, leftDelayed, rightDelayed;
        };
        // Impulses sit at sample 100 in both channels. offsetSide 1 delays the left; 2 and above
        // delay the right. In side mode both channels keep their impulse, and 24 samples (0.5 ms)
        // later they show ±0.35355339 with the sign set by offsetSide.
        const Case cases[] = {
            // Channel mode, right by 10 ms: the right impulse moves by 480 samples.
            { 2.0f, 0.0f, 10.0f, 480, 1.0f, 0.0f, 0.0f, 1.0f },
            { 1.0f, 0.0f, 10.0f, 480, 0.0f, 1.0f, 1.0f, 0.0f },
            { 7.0f, 0.0f, 10.0f, 480, 1.0f, 0.0f, 0.0f, 1.0f }, // above 2 reads as right
            // Side mode, 0.5 ms: the side gains 0.35355339 times the delayed mid.
            { 1.0f, 1.0f, 0.5f, 24, 1.0f, 1.0f, 0.35355339f, -0.35355339f },
            { 2.0f, 1.0f, 0.5f, 24, 1.0f, 1.0f, -0.35355339f, 0.35355339f },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << "side " << c.side << " mode " << c.mode << " " << c.ms << " ms");
            auto stereo = snapped ({ { R::offsetSide, c.side }, { R::offsetMode, c.mode }, { R::offsetMs, c.ms } });
            // While an offset side is set, the tail is the offset time.
            EXPECT_DOUBLE_EQ (stereo->tailSeconds(), static_cast<double> (c.ms) / 1000.0);
            Audio audio (2, 1024);
            audio.channel (0)[100] = audio.channel (1)[100] = 1.0f;
            Driver (*stereo, rate).process (audio, 0, 1024);
            for (int i = 0; i < 1024; ++i)
            {
                const float l = i == 100 ? c.left0 : (i == 100 + c.delay ? c.leftDelayed : 0.0f);
                const float r = i == 100 ? c.right0 : (i == 100 + c.delay ? c.rightDelayed : 0.0f);
                ASSERT_NEAR (audio.channel (0)[i], l, 1e-6f) << i;
                ASSERT_NEAR (audio.channel (1)[i], r, 1e-6f) << i;
            }
        }
        // With offsetSide at its default, a 10 ms time adds no tail.
        EXPECT_EQ (snapped ({ { R::offsetMs, 10.0f } })->tailSeconds(), 0.0);
    }

    // With mono below 100 Hz a right-channel offset delays only the right's highs: against the
    // same setting without delay, 3 kHz moves by the 10 ms and 30 Hz stays in place.
    TEST (Stereo, ChannelOffsetKeepsTheLowsUndelayedWithMonoBelow)
    {
        const int frames = 24000;
        // Processes the same right-channel signal, 30 Hz plus 3.1 kHz, with mono below 100 Hz at a
        // given offset time.
        auto run = [&] (float ms)
        {
            auto stereo = snapped ({ { R::offsetSide, 2.0f }, { R::offsetMs, ms }, { R::monoBelow, 100.0f } });
            Audio audio (2, frames);
            for (int i = 0; i < frames; ++i)
                audio.channel (1)[i] = static_cast<float> (0.5 * std::sin (2.0 * pi * 30.0 * i / rate)
                                                           + 0.5 * std::sin (2.0 * pi * 3100.0 * i / rate));
            Driver (*stereo, rate).processInBlocks (audio, 512);
            return audio;
        };
        const auto delayed = run (10.0f);
        const auto undelayed = run (0.0f);
        // Single-bin DFT over 12000..24000 of x read shift samples earlier, with phase taken at
        // the shifted indices.
        auto phasor = [&] (const float* x, double hz, int shift)
        {
            std::complex<double> sum;
            for (int i = 12000; i < frames; ++i)
                sum += static_cast<double> (x[i - shift]) * std::polar (1.0, -2.0 * pi * hz * (i - shift) / rate);
            return sum;
        };
        const auto high = phasor (delayed.channel (1), 3100.0, 0);
        // A 480-sample delay equals the undelayed output read 480 samples earlier, rotated by 2π ×
        // 3100 × 0.01. The delayed high must match that within 1 %.
        const auto highExpected = phasor (undelayed.channel (1), 3100.0, 480) * std::polar (1.0, -2.0 * pi * 3100.0 * 0.01);
        EXPECT_LT (std::abs (high - highExpected) / std::abs (highExpected), 0.01);
        // The phase ratio at 30 Hz must stay under 0.05 rad.
        const double lowShift = std::arg (phasor (delayed.channel (1), 30.0, 0) / phasor (undelayed.channel (1), 30.0, 0));
        EXPECT_LT (std::fabs (lowShift), 0.05); // 10 ms would be 1.88 rad at 30 Hz
    }

    TEST (Stereo, DelayChangeCrossesOverWithoutAClick)
    {
        auto stereo = snapped ({ { R::offsetSide, 2.0f }, { R::offsetMs, 10.0f } });
        const int frames = 9600;
        Audio audio (2, frames);
        for (int i = 0; i < frames; ++i)
            audio.channel (1)[i] = static_cast<float> (0.5 * std::sin (2.0 * pi * 230.0 * i / rate));
        const auto input = audio;
        Driver driver (*stereo, rate);
        driver.process (audio, 0, 4800);
        stereo->setValue (R::offsetMs, 15.0f);
        driver.process (audio, 4800, 4800);

        // A 0.5 sine at 230 Hz changes by at most 0.5 × 2π × 230 / 48000 ≈ 0.015 per sample. The
        // crossover may exceed that by only 5 %.
        const float slope = static_cast<float> (0.5 * 2.0 * pi * 230.0 / rate);
        float steepest = 0.0f;
        for (int i = 1; i < frames; ++i)
            steepest = std::max (steepest, std::fabs (audio.channel (1)[i] - audio.channel (1)[i - 1]));
        EXPECT_LT (steepest, slope * 1.05f);
        // Mid-way the two reads are blended, after 20 ms only the new one is left.
        EXPECT_GT (std::fabs (audio.channel (1)[4800 + 480] - input.channel (1)[4800 + 480 - 720]), 0.01f);
        // 720 samples is the new 15 ms delay. At 4800 + 480, 10 ms into the change, the output
        // still differs from it; from 4800 + 960, 20 ms in, it matches.
        for (int i = 4800 + 960; i < frames; ++i)
            ASSERT_NEAR (audio.channel (1)[i], input.channel (1)[i - 720], 1e-6f) << i;
    }

    TEST (Stereo, OneChannelIsLeftAlone)
    {
        // A single channel must pass unchanged. The delay line's write index staying 0 shows the
        // line was never written.
        auto stereo = snapped ({ { R::spread, 0.0f }, { R::offsetSide, 1.0f }, { R::offsetMs, 5.0f } });
        const auto input = testSignal (1, 256, rate);
        auto audio = input;
        Driver (*stereo, rate).process (audio, 0, 256);
        EXPECT_EQ (audio, input);
        EXPECT_EQ (stereo->lines[0].writeIndex, 0u);
    }
} // namespace
} // namespace vnt::test
