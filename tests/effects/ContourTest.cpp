/*
 * Checks the Contour dynamics module by driving signals through it and comparing the results with
 * expected numbers: settled output levels, settings read back, and release curves. A harness row
 * registers the module with a heavy preset and a state lister for the shared harness. Each level
 * case is built by plain and run through settledOutputDb, which returns the level once the output
 * has settled.
 */
#include "effects/Contour.h"
#include "tests/effects/DynamicsSignals.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vnt::test
{
namespace
{
    using namespace dynamics;
    using R = Contour::Row;
    constexpr double rate = 48000.0;

    // The states lambda gathers the core's mean-square values, each follower's gain and stage,
    // three smoother differences and the blend ramp into the StateList handed to the harness.
    const HarnessRow harnessRow ({
        .typeId = "vnt.contour",
        .heavy = { { R::drive, 6.0f }, { R::upperLevel, -24.0f }, { R::upperRatio, 6.0f }, { R::lowerLevel, -50.0f },
                   { R::lowerMode, 1.0f }, { R::lowerRatio, 3.0f }, { R::knee, 12.0f }, { R::attack, 3.0f },
                   { R::release, 90.0f }, { R::output, -3.0f }, { R::blend, 80.0f }, { R::amount, 70.0f },
                   { R::time, 1.5f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            // A dynamic_cast to a reference throws std::bad_cast when the module is not a Contour,
            // so the lambda fails loudly instead of reading a wrong object.
            const auto& core = dynamic_cast<const Contour&> (m).core;
            s.addAll (core.meanSquare);
            for (const auto& f : core.followers)
                s.addAll (std::initializer_list<float> { f.gainDb, f.stageDb });
            s.addAll (std::initializer_list<float> { core.drive.difference, core.lowerRatio.difference,
                                                     core.release.difference, core.blendRamp.current });
        },
    });

    // Input level in, settled output level out, with a square wave (every |sample| at the level).
    double settledOutputDb (const Preset& preset, double inDb)
    {
        Contour contour;
        applyPreset (contour, preset);
        contour.prepare (rate, 512);
        // 14400 samples is 0.3 s at 48 kHz; the level read below covers samples 12000 to 14400,
        // the last 50 ms, after the detector has settled.
        auto audio = square (2, 14400, inDb);
        Driver (contour, rate).processInBlocks (audio, 512);
        return levelDb (audio, 1, 12000, 14400);
    }

    // Knee 0 and the peak detector make every case read straight off the curve.
    Preset plain (std::initializer_list<std::pair<int, float>> extra)
    {
        // The extra rows follow these defaults in the preset, so each case lists only what it
        // changes.
        Preset p = { { R::knee, 0.0f }, { R::detector, 1.0f }, { R::attack, 1.0f }, { R::release, 20.0f } };
        p.insert (p.end(), extra);
        return p;
    }

    TEST (Contour, AmountScalesTheSlopeAndTheLowerFactor)
    {
        struct Case
        {
            const char* what;
            Preset preset;
            double inDb, outDb;
        };
        // Worked from the first cases: -6 dB in is 12 dB over, and at 3:1 the 12 dB becomes 4,
        // giving -14. Ratio 100 at amount 50 gives slope 0.5, so 12 becomes 6, giving -12. At 4:1,
        // 12 becomes 3, giving -15.
        const Case cases[] = {
            { "3:1 squash, 12 dB over", plain ({}), -6.0, -14.0 },
            { "ratio 100 at half amount: slope 0.5", plain ({ { R::upperRatio, 100.0f }, { R::amount, 50.0f } }), -6.0, -12.0 },
            { "4:1 at amount 100", plain ({ { R::upperRatio, 4.0f } }), -6.0, -15.0 },
            { "expand 4:1 at half amount: factor 2",
              plain ({ { R::lowerMode, 2.0f }, { R::lowerRatio, 4.0f }, { R::amount, 50.0f } }), -50.0, -60.0 },
            { "lift 4:1 at half amount: factor 0.5",
              plain ({ { R::lowerMode, 1.0f }, { R::lowerRatio, 4.0f }, { R::amount, 50.0f } }), -50.0, -45.0 },
            { "lift capped at its maximum",
              plain ({ { R::lowerMode, 1.0f }, { R::lowerRatio, 30.0f }, { R::liftMax, 6.0f } }), -55.0, -49.0 },
            { "lift fades out below its floor",
              plain ({ { R::lowerMode, 1.0f }, { R::lowerRatio, 30.0f }, { R::liftMax, 6.0f }, { R::liftFloor, -60.0f } }), -63.0, -60.0 },
            { "expansion capped at its range",
              plain ({ { R::lowerMode, 2.0f }, { R::lowerRatio, 30.0f }, { R::expandRange, 12.0f } }), -50.0, -62.0 },
            { "mode off ignores the lower settings",
              plain ({ { R::lowerMode, 0.0f }, { R::lowerRatio, 30.0f } }), -50.0, -50.0 },
            { "lower level above the upper uses the upper",
              plain ({ { R::lowerMode, 1.0f }, { R::lowerLevel, -10.0f } }), -30.0, -24.0 },
            { "drive adds to level and gain",
              plain ({ { R::drive, 6.0f }, { R::upperRatio, 100.0f } }), -6.0, -18.0 },
        };
        // Each failing case is tagged with its description, so one run reports every curve point
        // that is off.
        for (const auto& c : cases)
            EXPECT_NEAR (settledOutputDb (c.preset, c.inDb), c.outDb, 0.02) << c.what;
    }

    // Amount 0: whatever the ratios, the output is the input times drive and output gain, mixed
    // by the blend.
    TEST (Contour, AmountZeroLeavesDriveOutputAndBlend)
    {
        struct Case
        {
            float drive, output, blend;
        };
        for (const auto& c : { Case { 6.0f, -3.0f, 100.0f }, Case { -12.0f, 0.0f, 100.0f }, Case { 6.0f, 4.0f, 50.0f } })
        {
            Contour contour;
            // The extreme ratios, the -60 dB upper level and the expander would all act hard on
            // this signal, so an exact match shows that amount 0 disables them.
            applyPreset (contour, { { R::amount, 0.0f }, { R::drive, c.drive }, { R::output, c.output }, { R::blend, c.blend },
                                    { R::upperRatio, 100.0f }, { R::upperLevel, -60.0f }, { R::lowerMode, 2.0f },
                                    { R::lowerRatio, 30.0f } });
            contour.prepare (rate, 512);
            const auto input = testSignal (2, 4800, rate, 4, 0.9f);
            auto out = input;
            Driver (contour, rate).processInBlocks (out, 512);

            // Example: drive 6, output 4 and blend 50 give wet = 10^(10/20) ≈ 3.162 and b = 0.5,
            // so each sample is scaled by 0.5 × 3.162 + 0.5 ≈ 2.081.
            const double wet = std::pow (10.0, (c.drive + c.output) / 20.0), b = c.blend * 0.01;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 4800; i += 7)
                    ASSERT_NEAR (out.channel (ch)[i], input.channel (ch)[i] * (b * wet + 1.0 - b), 2e-5) << i;
        }
    }

    TEST (Contour, ChoicesAndTimes)
    {
        struct Case
        {
            Preset preset;
            int detector, releaseShape;
            float attackMs, releaseMs;
        };
        // The time row scales both times: time 2 turns 10 and 150 ms into 20 and 300. In the last
        // case the attack row of 0.1 times time 0.1 gives 0.01 ms, and 150 × 0.1 gives 15 ms.
        const Case cases[] = {
            { {}, 1, 1, 10.0f, 150.0f },
            { { { R::detector, 1.0f }, { R::releaseShape, 0.0f } }, 0, 0, 10.0f, 150.0f },
            { { { R::detector, 0.6f }, { R::releaseShape, 0.4f }, { R::time, 2.0f } }, 0, 0, 20.0f, 300.0f },
            { { { R::detector, 1.4f }, { R::releaseShape, 0.6f }, { R::time, 0.1f }, { R::attack, 0.1f } }, 0, 1, 0.01f, 15.0f },
        };
        for (const auto& c : cases)
        {
            Contour contour;
            applyPreset (contour, c.preset);
            // The settings are read straight from the parameters, before prepare, so the mapping
            // is checked apart from the processing core.
            const auto s = contour.settingsFromParams();
            EXPECT_EQ (s.detector, c.detector);
            EXPECT_EQ (s.releaseShape, c.releaseShape);
            EXPECT_FLOAT_EQ (s.attackMs, c.attackMs);
            EXPECT_FLOAT_EQ (s.releaseMs, c.releaseMs);
            EXPECT_EQ (s.rmsMs, 10.0f);

            // The core takes 0.01 ms (its floor is 0.001 ms).
            contour.prepare (rate, 64);
            EXPECT_FLOAT_EQ (contour.core.attack.value, c.attackMs);
        }
    }

    // The smooth release (two poles) starts slower; both end at 0 dB.
    TEST (Contour, SmoothReleaseStartsSlower)
    {
        auto releaseCurve = [] (float shape)
        {
            Contour contour;
            applyPreset (contour, plain ({ { R::releaseShape, shape }, { R::release, 50.0f } }));
            contour.prepare (rate, 512);
            Audio in (1, 24000);
            for (int i = 0; i < 24000; ++i)
                in.channel (0)[i] = (i % 2 == 0 ? 1.0f : -1.0f) * dbToAmplitude (i < 4800 ? -6.0 : -24.0);
            auto out = in;
            Driver (contour, rate).processInBlocks (out, 512);
            // The gain is read 960 samples (20 ms) after the drop, early in the release, and again
            // 18000 samples (375 ms) after it, when the release has finished.
            return std::pair { gainDbAt (in, out, 0, 4800 + 960), gainDbAt (in, out, 0, 4800 + 18000) };
        };
        const auto fast = releaseCurve (0.0f);
        const auto smooth = releaseCurve (1.0f);
        EXPECT_LT (smooth.first, fast.first - 0.5); // still further down after 20 ms
        EXPECT_NEAR (smooth.second, 0.0, 0.01);
        EXPECT_NEAR (fast.second, 0.0, 0.01);
    }
} // namespace
} // namespace vnt::test
