#include "effects/Drive.h"
#include "effects/dsp/MakeupTable.h"
#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/support/Measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <random>

namespace vnt::test
{
namespace
{
#include "tests/effects/DriveMakeupGolden.inc"

    using R = Drive::Row;
    constexpr double rate = 48000.0;

    const HarnessRow harnessRow ({
        .typeId = "vnt.drive",
        .heavy = { { R::mode, 3.0f }, { R::drive, 30.0f }, { R::quality, 2.0f }, { R::asym, 0.6f }, { R::punch, 1.0f },
                   { R::tone, 6000.0f }, { R::preLowCut, 120.0f }, { R::mix, 80.0f } },
        .states = [] (const Module& m, StateList& s)
        {
            const auto& d = dynamic_cast<const Drive&> (m);
            for (const auto& ch : d.channels)
            {
                s.addAll (std::initializer_list<float> { ch.lowCutState.ic1, ch.lowCutState.ic2, ch.toneState, ch.dc.x1,
                                                         ch.dc.y1, ch.wetDown.odd, ch.dryDown.odd, ch.previousOddDry });
                for (const auto* chain : { &ch.drivenUp.a, &ch.drivenUp.b, &ch.rawUp.a, &ch.rawUp.b, &ch.wetDown.a,
                                           &ch.wetDown.b, &ch.dryDown.a, &ch.dryDown.b })
                {
                    s.addAll (chain->x1);
                    s.addAll (chain->y1);
                }
                s.add (ch.previousDriven);
                s.add (ch.previousOddWet);
            }
            s.add (d.dryEnvelope);
            s.add (d.wetEnvelope);
        },
    });


    Audio stereoOf (const std::vector<float>& signal)
    {
        Audio audio (2, static_cast<int> (signal.size()));
        audio.samples (0) = signal;
        audio.samples (1) = signal;
        return audio;
    }


    void run (Module& m, Audio& audio, int blockSize = 256) { runInBlocks (m, audio, blockSize); }

    //==============================================================================
    // The shaper on its own.

    TEST (DriveShaper, AntiAliasedStepsAtTheirEdges)
    {
        using namespace drive;
        struct Case
        {
            const char* what;
            int curve;
            double x, xPrevious, n, expected, tolerance;
        };
        const Case cases[] = {
            { "hard, both linear: the midpoint", hard, 0.3, -0.2, 1.0, 0.05, 1e-15 },
            { "hard, both saturated high", hard, 3.0, 2.0, 1.0, 1.0, 0.0 },
            { "hard, both saturated low", hard, -3.0, -1.0, 1.0, -1.0, 0.0 },
            { "hard, one inside one beyond", hard, 1.5, 0.5, 1.0, 0.875, 1e-15 },
            { "hard, tiny step beyond the knee", hard, 1.0 + 4e-6, 1.0 - 4e-6, 1.0, 1.0, 0.0 },
            { "fold, tiny step: the curve at the midpoint", fold, 2.0, 2.0 - 5e-6, 1.0, 2.5e-6, 1e-12 },
            { "fold, mean of the falling fold", fold, 3.0, 1.0, 1.0, 0.0, 1e-15 },
            { "fold, one full period", fold, 4.5, 0.5, 1.0, 0.0, 1e-15 },
            { "fold, inside: the midpoint", fold, 0.5, -0.9, 1.0, -0.2, 1e-15 },
            { "crunch n 0.5, deep negative saturates at -n", crunch, -1000.0, -1000.0, 0.5, -0.5, 1e-6 },
            { "crunch n 0.5, deep positive still saturates at 1", crunch, 1000.0, 1000.0, 0.5, 1.0, 1e-6 },
            { "crunch n 1 is the soft curve", crunch, -0.7, 0.4, 1.0, adaa (soft, -0.7, 0.4, 1.0), 1e-12 },
            { "crunch, tiny mixed step: the curve at the midpoint", crunch, 4.95e-6, -4.95e-6, 0.5, 0.0, 0.0 },
            { "unknown curve: the midpoint", 7, 0.8, 0.2, 1.0, 0.5, 1e-15 },
        };
        for (const auto& c : cases)
            EXPECT_NEAR (adaa (c.curve, c.x, c.xPrevious, c.n), c.expected, c.tolerance) << c.what;

        // A step of exactly 1e-5 is no longer tiny: the difference quotient, which here is a
        // small positive number where the midpoint would give exactly 0.
        const double exact = adaa (crunch, 5e-6, -5e-6, 0.5);
        EXPECT_GT (exact, 1e-17);
        EXPECT_LT (exact, 5e-17);

        for (double x : { -40.0, -1.0, -1e-9, 0.0, 0.3, 2.0, 1e6 })
            EXPECT_EQ (adaa (soft, x, x, 0.7), x / std::sqrt (1.0 + x * x)) << x;
    }

    // The mean over a step converges to the curve itself as the step shrinks, on every curve and
    // in every region: the antiderivatives match their curves.
    TEST (DriveShaper, StepMeansConvergeToTheCurves)
    {
        using namespace drive;
        for (int curve : { soft, crunch, hard, fold })
            for (double x = -6.0; x <= 6.0; x += 0.37)
            {
                const double h = 1e-3;
                EXPECT_NEAR (adaa (curve, x + h, x - h, 0.6), curveValue (curve, x, 0.6), 1e-6) << curve << " at " << x;
            }
    }

    TEST (DriveShaper, HalfBandPairHasUnitGainAtDcAndItsGroupDelay)
    {
        drive::HalfBandUpsampler up;
        drive::HalfBandDownsampler down;
        auto pair = [&] (float u)
        {
            const auto [even, odd] = up.process (u);
            return down.process (even, odd);
        };

        float out = 0.0f;
        for (int i = 0; i < 400; ++i)
            out = pair (1.0f);
        EXPECT_NEAR (out, 1.0f, 1e-6f);

        // Group delay at DC from the impulse response's centroid: half a sample for the
        // polyphase interleave plus both branches' allpass delays, (1 - c) / (1 + c) a section.
        up.clear();
        down.clear();
        double sum = 0.0, moment = 0.0;
        for (int i = 0; i < 4000; ++i)
        {
            const double h = pair (i == 0 ? 1.0f : 0.0f);
            sum += h;
            moment += h * i;
        }
        double expectedDelay = 0.5;
        for (const auto& branch : { drive::halfBandA, drive::halfBandB })
            for (float c : branch)
                expectedDelay += (1.0 - c) / (1.0 + c);
        EXPECT_NEAR (sum, 1.0, 1e-5);
        EXPECT_NEAR (moment / sum, expectedDelay, 1e-4);
        EXPECT_NEAR (moment / sum, 2.729, 1e-3);

        // Images above a quarter of the 2x rate are rejected: a 20 kHz tone at 48 kHz comes back
        // at full level, a 23.5 kHz one much lower.
        auto gainAt = [&] (double hz)
        {
            up.clear();
            down.clear();
            const auto x = sine (4800, hz, 1.0f);
            std::vector<float> y;
            for (float v : x)
                y.push_back (pair (v));
            return rmsDb (y.data(), 2400, 4800) - rmsDb (x.data(), 2400, 4800);
        };
        EXPECT_NEAR (gainAt (1000.0), 0.0, 0.01);
        EXPECT_NEAR (gainAt (18000.0), 0.0, 0.2);
    }

    TEST (DriveShaper, MakeupTableIsReproducibleAndMatchesTheGoldenValues)
    {
        const auto& shared = drive::makeupTable();
        const drive::MakeupTable again;
        for (int c = 0; c < drive::numCurves; ++c)
            for (int d = 0; d < drive::makeupSteps; ++d)
            {
                const auto ci = static_cast<std::size_t> (c), di = static_cast<std::size_t> (d);
                ASSERT_EQ (again.db[ci][di], shared.db[ci][di]) << c << ", " << d << " dB";
                ASSERT_EQ (shared.db[ci][di], goldenMakeupDb[c][d]) << c << ", " << d << " dB";
            }

        // Measured with n = 1, where the crunch is the soft curve: equal up to rounding.
        for (int d = 0; d < drive::makeupSteps; ++d)
            EXPECT_NEAR (shared.db[1][static_cast<std::size_t> (d)], shared.db[0][static_cast<std::size_t> (d)], 1e-4) << d;
    }

    TEST (DriveShaper, MakeupLookupInterpolatesAndHoldsItsEnds)
    {
        const auto& t = drive::makeupTable().db;
        struct Case
        {
            float drive;
            float expected;
        };
        const Case cases[] = {
            { 0.0f, t[2][0] },
            { -5.0f, t[2][0] },
            { std::nanf (""), t[2][0] },
            { 12.0f, t[2][12] },
            { 12.25f, t[2][12] + (t[2][13] - t[2][12]) * 0.25f },
            { 35.5f, t[2][35] + (t[2][36] - t[2][35]) * 0.5f },
            { 36.0f, t[2][36] },
            { 1e9f, t[2][36] },
            { std::numeric_limits<float>::infinity(), t[2][36] },
        };
        for (const auto& c : cases)
            EXPECT_EQ (drive::makeupDb (drive::makeupTable(), drive::hard, c.drive), c.expected) << c.drive;
    }

    //==============================================================================
    // The module.

    TEST (Drive, LatencyFollowsTheQualityAtReset)
    {
        struct Case
        {
            float quality;
            int latency;
        };
        for (const auto& c : { Case { 0.0f, 3 }, Case { 1.0f, 0 }, Case { 2.0f, 3 }, Case { 1.4f, 0 }, Case { 1.6f, 3 } })
        {
            Drive d;
            d.setValue (R::quality, c.quality);
            d.prepare (rate, 256);
            EXPECT_EQ (d.latencySamples(), c.latency) << c.quality;
        }

        // Eco to high without a reset runs the oversampler but keeps latency 0 until the next reset.
        Drive d;
        d.setValue (R::quality, 1.0f);
        d.prepare (rate, 256);
        d.setValue (R::quality, 2.0f);
        auto audio = stereoOf (sine (2048, 300.0, 0.3f));
        run (d, audio);
        EXPECT_TRUE (d.oversampledActive);
        EXPECT_EQ (d.latencySamples(), 0);
        d.reset();
        EXPECT_EQ (d.latencySamples(), 3);
    }

    // In the linear region the processed output lags the input by the reported latency, on
    // either path; the dry signal is aligned to it.
    TEST (Drive, OutputIsDelayedByTheReportedLatency)
    {
        struct Case
        {
            float quality;
            double delay;
        };
        for (const auto& c : { Case { 2.0f, 3.0 }, Case { 0.0f, 2.5 }, Case { 1.0f, 0.5 } })
        {
            for (float mixPercent : { 100.0f, 0.001f })
            {
                Drive d;
                d.setValue (R::quality, c.quality);
                d.setValue (R::drive, 0.0f);
                d.setValue (R::autoGain, 0.0f);
                d.setValue (R::mix, mixPercent);
                d.prepare (rate, 256);
                // A quiet tone: the soft curve is linear there; its phase gives the delay. High
                // enough that the DC blocker's phase lead stays below 0.03 samples.
                const double hz = 1500.0;
                auto audio = stereoOf (sine (9600, hz, 0.001f));
                run (d, audio);
                double re = 0.0, im = 0.0;
                for (int i = 4800; i < 9600; ++i)
                {
                    re += audio.channel (0)[i] * std::sin (2.0 * pi * hz * i / rate);
                    im += audio.channel (0)[i] * std::cos (2.0 * pi * hz * i / rate);
                }
                const double delay = -std::atan2 (im, re) / (2.0 * pi * hz / rate);
                EXPECT_NEAR (delay, c.delay, 0.06) << "quality " << c.quality << ", amount " << mixPercent;
            }
        }
    }

    // Asleep (amount 0 at reset) the module is a pure delay of its latency, in any block sizes.
    TEST (Drive, SleepPassesTheInputDelayedByTheLatency)
    {
        for (float quality : { 0.0f, 1.0f, 2.0f })
        {
            Drive d;
            d.setValue (R::mix, 0.0f);
            d.setValue (R::quality, quality);
            d.prepare (rate, 512);
            const auto input = testSignal (2, 1500, rate);
            auto audio = input;
            int pos = 0;
            for (int size : { 1, 2, 3, 5, 64, 500, 925 })
            {
                d.process (audio.at (pos), 2, size, {});
                pos += size;
            }
            const int latency = d.latencySamples();
            ASSERT_FALSE (d.wetActive);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 1500; ++i)
                    ASSERT_EQ (audio.channel (ch)[i], i < latency ? 0.0f : input.channel (ch)[i - latency])
                        << "quality " << quality << ", channel " << ch << ", sample " << i;
        }
    }

    // Amount down to 0 fades the wet signal out over 10 ms and sleeps; back up, it wakes with a
    // 10 ms fade-in; the delayed dry signal carries on throughout.
    TEST (Drive, FallsAsleepAndWakesWithoutAStep)
    {
        Drive d;
        d.setValue (R::drive, 24.0f);
        d.prepare (rate, 256);
        auto audio = stereoOf (sine (4 * 4800, 220.0, 0.25f));
        const auto input = audio;

        d.process (audio.at (0), 2, 4800, {}); // awake
        d.setValue (R::mix, 0.0f);
        d.process (audio.at (4800), 2, 4800, {});
        EXPECT_FALSE (d.wetActive);
        for (int i = 4800 + 2000; i < 9600; ++i)
            ASSERT_EQ (audio.channel (0)[i], input.channel (0)[i - 3]) << i;

        d.setValue (R::mix, 100.0f);
        d.process (audio.at (9600), 2, 4800, {});
        EXPECT_TRUE (d.wetActive);

        float largestStep = 0.0f;
        for (int i = 1; i < 14400; ++i)
            largestStep = std::max (largestStep, std::fabs (audio.channel (0)[i] - audio.channel (0)[i - 1]));
        EXPECT_LT (largestStep, 0.05f);
    }

    TEST (Drive, AutomaticQualitySwitchesWithHysteresis)
    {
        struct Step
        {
            float mode, drive;
            bool oversampled;
        };
        const Step steps[] = {
            { 0.0f, 6.0f, false },  { 0.0f, 17.0f, false }, { 0.0f, 18.0f, false }, { 0.0f, 18.5f, true },
            { 0.0f, 17.0f, true },  { 0.0f, 16.1f, true },   { 0.0f, 16.0f, false }, { 1.0f, 30.0f, true },
            { 1.0f, 16.0f, false }, { 2.0f, 0.0f, true },    { 3.0f, 0.0f, true },   { 0.0f, 0.0f, false },
        };
        Drive d;
        d.prepare (rate, 2048);
        auto audio = stereoOf (sine (2048, 100.0, 0.1f));
        for (const auto& s : steps)
        {
            d.setValue (R::mode, s.mode);
            d.setValue (R::drive, s.drive);
            run (d, audio, 2048); // longer than both crossfades
            EXPECT_EQ (d.oversampledActive, s.oversampled) << s.mode << ", " << s.drive << " dB";
            EXPECT_EQ (d.nativeActive, ! s.oversampled) << s.mode << ", " << s.drive << " dB";
        }

        // At reset the snapped drive decides alone.
        for (const auto& [drive, oversampled] : { std::pair { 18.0f, false }, std::pair { 18.5f, true } })
        {
            Drive r;
            r.setValue (R::drive, drive);
            r.prepare (rate, 64);
            EXPECT_EQ (r.oversampledActive, oversampled) << drive;
        }
    }

    // Switching the path or the curve crossfades over 20 ms. On a 0.25 sine at 220 Hz driven by
    // 24 dB the steady curves step by up to about 0.1 between samples; across a switch no step
    // exceeds 0.15, where switching at once at the same sample would jump by more than 0.3.
    TEST (Drive, PathAndCurveSwitchesCrossfade)
    {
        struct Case
        {
            const char* what;
            float modeBefore, modeAfter, qualityBefore, qualityAfter;
            bool checkJump;
        };
        const Case cases[] = {
            { "soft to fold", 0.0f, 3.0f, 2.0f, 2.0f, true },
            { "fold to crunch", 3.0f, 1.0f, 2.0f, 2.0f, true },
            { "hard to fold", 2.0f, 3.0f, 2.0f, 2.0f, true },
            { "base rate to oversampled", 0.0f, 0.0f, 1.0f, 2.0f, false },
            { "oversampled to base rate", 0.0f, 0.0f, 2.0f, 1.0f, false },
            { "curve and path at once", 0.0f, 3.0f, 1.0f, 0.0f, true },
        };
        const auto input = stereoOf (sine (9600, 220.0, 0.25f));
        auto render = [&] (float mode, float quality, float modeAfter, float qualityAfter, int switchAt)
        {
            Drive d;
            d.setValue (R::drive, 24.0f);
            d.setValue (R::mode, mode);
            d.setValue (R::quality, quality);
            d.prepare (rate, 256);
            auto audio = input;
            d.process (audio.at (0), 2, switchAt, {});
            d.setValue (R::mode, modeAfter);
            d.setValue (R::quality, qualityAfter);
            d.process (audio.at (switchAt), 2, 9600 - switchAt, {});
            EXPECT_FALSE (d.curveFading);
            return audio;
        };
        auto largestStep = [] (const Audio& a, int from, int to)
        {
            float step = 0.0f;
            for (int i = std::max (from, 1); i < to; ++i)
                step = std::max (step, std::fabs (a.channel (1)[i] - a.channel (1)[i - 1]));
            return step;
        };

        for (const auto& c : cases)
        {
            const auto before = render (c.modeBefore, c.qualityBefore, c.modeBefore, c.qualityBefore, 9600);
            const auto after = render (c.modeAfter, c.qualityAfter, c.modeAfter, c.qualityAfter, 9600);
            EXPECT_LT (std::max (largestStep (before, 4000, 9600), largestStep (after, 4000, 9600)), 0.12f) << c.what;

            // Switch where the two settings differ the most.
            int switchAt = 4000;
            for (int i = 4000; i < 5000; ++i)
                if (std::fabs (before.channel (1)[i] - after.channel (1)[i])
                    > std::fabs (before.channel (1)[switchAt] - after.channel (1)[switchAt]))
                    switchAt = i;
            if (c.checkJump)
            {
                EXPECT_GT (std::fabs (before.channel (1)[switchAt] - after.channel (1)[switchAt]), 0.3f) << c.what;
            }

            const auto switched = render (c.modeBefore, c.qualityBefore, c.modeAfter, c.qualityAfter, switchAt);
            EXPECT_LT (largestStep (switched, 4000, 9600), 0.15f) << c.what;
        }
    }

    TEST (Drive, AutomaticLevelHoldsPinkNoiseAtMinus18Dbfs)
    {
        // Pink-ish noise as the table measures it (octave-spaced one-poles weighted by
        // 1/sqrt(f)), but from another generator, scaled to -18 dBFS RMS.
        std::mt19937 random (5);
        std::uniform_real_distribution<double> uniform (-1.0, 1.0);
        std::vector<float> noise (12000);
        std::array<double, 11> bands {};
        for (int i = -4800; i < 12000; ++i)
        {
            const double w = uniform (random);
            double sum = 0.0;
            for (std::size_t k = 0; k < bands.size(); ++k)
            {
                const double hz = 20.0 * std::pow (2.0, static_cast<double> (k));
                const double a = std::exp (-2.0 * pi * hz / rate);
                bands[k] = bands[k] * a + w * (1.0 - a);
                sum += bands[k] / std::sqrt (hz);
            }
            if (i >= 0)
                noise[static_cast<std::size_t> (i)] = static_cast<float> (sum);
        }
        const double scale = std::pow (10.0, (-18.0 - rmsDb (noise.data(), 0, 12000)) / 20.0);
        for (auto& v : noise)
            v *= static_cast<float> (scale);

        for (float mode : { 0.0f, 1.0f, 2.0f, 3.0f })
            for (float drive = 0.0f; drive <= 36.0f; drive += 6.0f)
            {
                Drive d;
                d.setValue (R::mode, mode);
                d.setValue (R::drive, drive);
                d.prepare (rate, 512);
                auto audio = stereoOf (noise);
                run (d, audio, 512);
                EXPECT_NEAR (rmsDb (audio.channel (0), 2400, 12000), -18.0, 1.0) << "curve " << mode << ", " << drive << " dB";
            }
    }

    // With auto level off the wet signal is louder than the dry by the drive (linear region) or
    // quieter after the tone filter; punch moves the output by p times the envelopes' ratio in
    // dB, never by more than 12 dB.
    TEST (Drive, PunchRestoresTheDryLevelWithinTwelveDecibels)
    {
        struct Case
        {
            const char* what;
            float drive, tone, punch;
            double hz;
            float amplitude;
            double expectedDb, tolerance;
        };
        const Case cases[] = {
            { "6 dB louder, full punch", 6.0f, 20000.0f, 1.0f, 1000.0, 0.01f, -6.0, 0.1 },
            { "12 dB louder, half punch", 12.0f, 20000.0f, 0.5f, 1000.0, 0.01f, -6.0, 0.1 },
            { "far louder: held at -12 dB", 36.0f, 20000.0f, 1.0f, 200.0, 0.01f, -12.0, 0.05 },
            { "far quieter: held at +12 dB", 0.0f, 2000.0f, 1.0f, 15000.0, 0.01f, 12.0, 0.05 },
        };
        for (const auto& c : cases)
        {
            double levels[2] {};
            for (int withPunch : { 0, 1 })
            {
                Drive d;
                d.setValue (R::drive, c.drive);
                d.setValue (R::tone, c.tone);
                d.setValue (R::autoGain, 0.0f);
                d.setValue (R::punch, withPunch * c.punch);
                d.prepare (rate, 256);
                auto audio = stereoOf (sine (9600, c.hz, c.amplitude));
                run (d, audio);
                levels[withPunch] = rmsDb (audio.channel (0), 4800, 9600);
            }
            EXPECT_NEAR (levels[1] - levels[0], c.expectedDb, c.tolerance) << c.what;
        }
    }

    TEST (Drive, ModeRoundsToTheNearestCurve)
    {
        struct Case
        {
            float mode;
            int curve;
        };
        for (const auto& c : { Case { 1.5f, drive::hard }, Case { 2.5f, drive::fold }, Case { -0.4f, drive::soft },
                               Case { 1.49f, drive::crunch }, Case { 9.0f, drive::fold }, Case { -3.0f, drive::soft } })
        {
            Drive d;
            d.setValue (R::mode, c.mode);
            d.prepare (rate, 64);
            EXPECT_EQ (d.curve, c.curve) << c.mode;
        }
    }

    // Asymmetry 1 on the crunch halves the negative saturation without a bias; on the other
    // curves it biases by 0.5 and removes the curve's value there, so silence stays silence.
    TEST (Drive, AsymmetryShapesTheNegativeHalfOrBiases)
    {
        for (float mode : { 0.0f, 1.0f, 2.0f, 3.0f })
        {
            Drive d;
            d.setValue (R::mode, mode);
            d.setValue (R::asym, 1.0f);
            d.setValue (R::drive, 30.0f);
            d.setValue (R::autoGain, 0.0f);
            d.prepare (rate, 256);
            Audio silence (2, 4800);
            run (d, silence);
            EXPECT_EQ (silence.peak(), 0.0f) << mode;

            auto audio = stereoOf (sine (4800, 100.0, 0.5f));
            run (d, audio);
            const auto [low, high] = std::minmax_element (audio.channel (0) + 2400, audio.channel (0) + 4800);
            if (mode == 1.0f)
            {
                // Saturating at +1 and -0.5 rather than at +-1: three quarters of the swing.
                Drive symmetric;
                symmetric.setValue (R::mode, 1.0f);
                symmetric.setValue (R::drive, 30.0f);
                symmetric.setValue (R::autoGain, 0.0f);
                symmetric.prepare (rate, 256);
                auto reference = stereoOf (sine (4800, 100.0, 0.5f));
                run (symmetric, reference);
                const auto [rLow, rHigh] = std::minmax_element (reference.channel (0) + 2400, reference.channel (0) + 4800);
                EXPECT_NEAR ((*high - *low) / (*rHigh - *rLow), 0.75f, 0.02f);
            }
            else
            {
                EXPECT_GT (std::fabs (*high + *low), 0.05f) << "curve " << mode << " is biased";
            }
        }
    }

    // Asymmetry of 2 or more would scale the crunch's negative half by zero or less.
    TEST (Drive, OversizedAsymmetryStaysFinite)
    {
        for (float asym : { 2.0f, 3.0f, 1e9f })
            for (float quality : { 1.0f, 2.0f })
            {
                Drive d;
                d.setValue (R::mode, 1.0f);
                d.setValue (R::asym, asym);
                d.setValue (R::quality, quality);
                d.prepare (rate, 256);
                auto audio = stereoOf (sine (2400, 300.0, 0.8f));
                run (d, audio);
                EXPECT_TRUE (audio.allFinite()) << asym << ", quality " << quality;
                EXPECT_GT (audio.peak(), 0.1f) << asym;
            }
    }

    // Asymmetry or punch moved from one end of the float range to the other between blocks, on
    // silence and on a tone: their ramps' steps and the punch gain stay finite.
    TEST (Drive, AsymmetryAndPunchAcrossTheFloatRangeStayFinite)
    {
        for (int row : { R::asym, R::punch })
            for (float amplitude : { 0.0f, 0.5f })
            {
                Drive d;
                d.setValue (R::punch, 1.0f);
                d.setValue (row, -3e38f);
                d.prepare (rate, 256);
                for (float v : { -3e38f, 3e38f })
                {
                    d.setValue (row, v);
                    auto audio = stereoOf (sine (2400, 300.0, amplitude));
                    run (d, audio);
                    EXPECT_TRUE (audio.allFinite()) << d.params()[static_cast<std::size_t> (row)].id << " = " << v
                                                    << ", amplitude " << amplitude;
                }
            }
    }

    // Tone at 20 kHz and low cut at 20 Hz leave the signal unfiltered; tone 16 kHz or lower applies
    // the low-pass in full. Gains of quiet tones (linear region) against the unfiltered setting.
    TEST (Drive, ToneAndLowCutFadeInOverAQuarterOctave)
    {
        auto gainDb = [] (float tone, float lowCut, double hz)
        {
            Drive d;
            d.setValue (R::drive, 0.0f);
            d.setValue (R::autoGain, 0.0f);
            d.setValue (R::quality, 2.0f);
            d.setValue (R::tone, tone);
            d.setValue (R::preLowCut, lowCut);
            d.prepare (rate, 512);
            const auto input = sine (24000, hz, 0.001f);
            auto audio = stereoOf (input);
            run (d, audio, 512);
            return rmsDb (audio.channel (0), 12000, 24000) - rmsDb (input.data(), 12000, 24000);
        };
        struct Case
        {
            float tone, lowCut;
            double hz;
            double minDb, maxDb;
        };
        const Case cases[] = {
            { 17800.0f, 20.0f, 12000.0, -0.9, -0.3 },  // tone half faded in
            { 16000.0f, 20.0f, 12000.0, -1.5, -1.0 },  // tone fully in
            { 2000.0f, 20.0f, 12000.0, -20.0, -15.0 }, // one pole well above its corner
            { 20000.0f, 22.4f, 40.0, -2.5, -0.5 },     // low cut half faded in
            { 20000.0f, 500.0f, 40.0, -50.0, -40.0 },  // two poles 3.6 octaves below the corner
        };
        // Unfiltered, the drive at 0 dB is transparent for quiet signals.
        EXPECT_NEAR (gainDb (20000.0f, 20.0f, 1000.0), 0.0, 0.05);
        for (const auto& c : cases)
        {
            const double gain = gainDb (c.tone, c.lowCut, c.hz) - gainDb (20000.0f, 20.0f, c.hz);
            EXPECT_GE (gain, c.minDb) << c.tone << " / " << c.lowCut << " at " << c.hz;
            EXPECT_LE (gain, c.maxDb) << c.tone << " / " << c.lowCut << " at " << c.hz;
        }
    }
} // namespace
} // namespace vnt::test
