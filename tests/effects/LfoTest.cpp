/*
 * Checks the LFO shape function lfoShape, FlangerLfo::shapeValue, and a FlangerLfo driven block by
 * block. Rig does what an owner does: prepare and reset once, then for each block one beginBlock
 * with the transport context, settings, speed and phase offset, and one next per sample writing a
 * left and a right value. After each block Rig moves the beat position on by the samples played.
 * The tests cover beat lock, free running with a smoothed speed, retrigger, jumps that are hidden
 * and then decay over 30 ms, the first sample under output smoothing, and outputs held within 0
 * and 1.
 */
#include "effects/dsp/Lfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vnt::test
{
namespace
{
    constexpr double rate = 48000.0;

    TEST (Lfo, ShapeEdges)
    {
        struct Case
        {
            const char* what;
            double phase;
            LfoShapeParams params;
            float expected;
        };
        // From the case labels, the four parameters are kind, pulse width, skew and fold. For
        // example, phase -0.25 wraps to 0.75 and gives 0.5, and pulse width 0 acts as 0.05, so
        // phase 0.04 is high and 0.06 is low.
        const Case cases[] = {
            { "negative phase wraps", -0.25, { 1, 0.5f, 0.0f, 0.0f }, 0.5f },
            { "phase 1 is phase 0", 1.0, { 0, 0.5f, 0.0f, 0.0f }, 0.0f },
            { "raised cosine peak", 0.5, { 0, 0.5f, 0.0f, 0.0f }, 1.0f },
            { "skew 1 rises all cycle", 0.5, { 0, 0.5f, 1.0f, 0.0f }, 0.5f },
            { "skew 1 peaks at the wrap", 0.999999, { 0, 0.5f, 1.0f, 0.0f }, 1.0f },
            { "skew -1 falls all cycle", 0.0, { 0, 0.5f, -1.0f, 0.0f }, 1.0f },
            { "skew -1 half way", 0.5, { 0, 0.5f, -1.0f, 0.0f }, 0.5f },
            { "skew beyond 1 is 1", 0.5, { 0, 0.5f, 9.0f, 0.0f }, 0.5f },
            { "fold 1 mirrors the top", 0.5, { 1, 0.5f, 0.0f, 1.0f }, 0.0f },
            { "fold 1 quarter", 0.25, { 1, 0.5f, 0.0f, 1.0f }, 0.5f },
            { "fold beyond 1 is 1", 0.375, { 1, 0.5f, 0.0f, 5.0f }, 0.25f },
            { "ramp up", 0.3, { 2, 0.5f, 0.0f, 0.0f }, 0.3f },
            { "ramp down", 0.3, { 3, 0.5f, 0.0f, 0.0f }, 0.7f },
            { "pulse width 0 is 0.05 (inside)", 0.04, { 4, 0.0f, 0.0f, 0.0f }, 1.0f },
            { "pulse width 0 is 0.05 (outside)", 0.06, { 4, 0.0f, 0.0f, 0.0f }, 0.0f },
            { "pulse width 1 is 0.95 (inside)", 0.94, { 4, 1.0f, 0.0f, 0.0f }, 1.0f },
            { "pulse width 1 is 0.95 (outside)", 0.96, { 4, 1.0f, 0.0f, 0.0f }, 0.0f },
            { "kind 5 gives 0", 0.5, { 5, 0.5f, 0.0f, 0.0f }, 0.0f },
            { "negative kind gives 0", 0.5, { -1, 0.5f, 0.0f, 0.0f }, 0.0f },
        };
        for (const auto& c : cases)
            EXPECT_NEAR (lfoShape (c.phase, c.params), c.expected, 2e-6f) << c.what;

        struct ShapeCase
        {
            const char* what;
            FlangerLfoShape shape;
            bool invert;
            double phase;
            float expected;
        };
        // The exp triangle reaches 1/3 at a quarter cycle, and invert maps v to 1 - v, so ramp up
        // at 0.25 gives 0.75 and an unknown shape gives 0, or 1 when inverted.
        const ShapeCase shapes[] = {
            { "exp triangle peak", FlangerLfoShape::expTriangle, false, 0.5, 1.0f },
            { "exp triangle foot", FlangerLfoShape::expTriangle, false, 0.0, 0.0f },
            { "exp triangle quarter", FlangerLfoShape::expTriangle, false, 0.25, (2.0f - 1.0f) / 3.0f },
            { "inverted ramp up", FlangerLfoShape::rampUp, true, 0.25, 0.75f },
            { "unknown shape", static_cast<FlangerLfoShape> (7), false, 0.5, 0.0f },
            { "unknown shape inverted", static_cast<FlangerLfoShape> (7), true, 0.5, 1.0f },
        };
        for (const auto& c : shapes)
            EXPECT_NEAR (FlangerLfo::shapeValue (c.shape, c.invert, c.phase), c.expected, 2e-6f) << c.what;
    }

    // The LFO as an owner drives it: one beginBlock per block, one next per sample.
    struct Rig
    {
        FlangerLfo lfo;
        FlangerLfoSettings settings;
        float speedHz = 1.0f;
        float phaseOffset = 0.0f;
        ProcessContext context;
        std::vector<float> left, right;

        // The smoothing time goes to prepare, and reset starts the speed at the default 1 Hz.
        explicit Rig (double smoothingMs = 0.0)
        {
            lfo.prepare (rate, smoothingMs);
            lfo.reset (speedHz);
            context.tempoBpm = 120.0;
            context.isPlaying = true;
        }

        // Runs n samples in blocks, the playing transport following the samples.
        void run (int n, int block = 256)
        {
            for (int done = 0; done < n; done += block)
            {
                // The last block may be shorter than block.
                const int len = std::min (block, n - done);
                lfo.beginBlock (context, settings, speedHz, phaseOffset);
                for (int i = 0; i < len; ++i)
                {
                    float out[2];
                    lfo.next (phaseOffset, out);
                    left.push_back (out[0]);
                    right.push_back (out[1]);
                }
                // At 120 BPM and 48 kHz one beat lasts 24000 samples, so a 256-sample block adds
                // 256 × 120 / 2880000 ≈ 0.0107 beats.
                if (context.isPlaying)
                    context.beatPosition += len * context.tempoBpm / (60.0 * rate);
            }
        }
    };

    TEST (Lfo, BeatLockPutsPhaseZeroOnEveryBeat)
    {
        Rig rig;
        rig.context.beatPosition = 3.0;
        // The run starts on beat 3, so every multiple of 24000 samples is a beat. The test expects
        // 0 on each beat and 1 half a beat later, which is one raised-cosine cycle per beat with
        // default settings.
        rig.run (4 * 24000 + 1, 100);
        for (int beat = 0; beat < 4; ++beat)
        {
            EXPECT_NEAR (rig.left[static_cast<std::size_t> (beat * 24000)], 0.0f, 1e-6f) << beat;
            EXPECT_NEAR (rig.left[static_cast<std::size_t> (beat * 24000 + 12000)], 1.0f, 1e-6f) << beat;
        }

        // Stopped: the phase holds within a block, at the reported position.
        Rig stopped;
        stopped.context.isPlaying = false;
        // Beat 10.25 is a quarter of the cycle, where the raised cosine is 0.5, and the value must
        // not move while stopped.
        stopped.context.beatPosition = 10.25;
        stopped.run (512, 512);
        for (float v : stopped.left)
            ASSERT_NEAR (v, 0.5f, 1e-6f);
    }

    TEST (Lfo, FreeRunningFollowsTheSmoothedSpeed)
    {
        Rig rig;
        rig.settings.cycleBeats = 0.0;
        rig.settings.shape = FlangerLfoShape::rampUp;
        rig.speedHz = 2.0f;
        rig.lfo.reset (2.0f);
        rig.run (4800);
        // Ramp up at 2 Hz rises 2000/48000 over 1000 samples.
        EXPECT_NEAR (rig.left[4000] - rig.left[3000], 1000.0f * 2.0f / 48000.0f, 1e-5f);

        // To 8 Hz (two octaves): 63 % of the way in log2 after 50 ms, there after 0.5 s.
        rig.speedHz = 8.0f;
        rig.left.clear();
        rig.run (24000);
        // The wrap is undone by adding 1 to a negative step, and the step is multiplied by the
        // rate to give the speed in Hz.
        const auto speedAt = [&] (std::size_t i)
        {
            const float d = rig.left[i + 1] - rig.left[i];
            return (d < 0.0f ? d + 1.0f : d) * 48000.0f;
        };
        // A 50 ms log2 time constant from 2 Hz (1) toward 8 Hz (3) gives 1 + 2(1 - e^-1) ≈ 2.26
        // after 2400 samples.
        EXPECT_NEAR (std::log2 (speedAt (2400)), 1.0f + 2.0f * (1.0f - std::exp (-1.0f)), 0.02f);
        EXPECT_NEAR (speedAt (23000), 8.0f, 0.01f);

        // A tempo or position that is not finite, or a missing tempo, runs free too.
        for (double tempo : { 0.0, -120.0, std::nan (""), static_cast<double> (INFINITY) })
        {
            Rig free;
            free.settings.shape = FlangerLfoShape::rampUp;
            free.context.tempoBpm = tempo;
            free.run (480);
            // Free running at the default 1 Hz, ramp up rises 100/48000 over 100 samples.
            EXPECT_NEAR (free.left[400] - free.left[300], 100.0f / 48000.0f, 1e-6f) << tempo;
        }
        Rig lostPosition;
        lostPosition.settings.shape = FlangerLfoShape::rampUp;
        lostPosition.context.beatPosition = INFINITY;
        lostPosition.run (480);
        EXPECT_NEAR (lostPosition.left[400] - lostPosition.left[300], 100.0f / 48000.0f, 1e-6f);
    }

    TEST (Lfo, RetriggerCountsFromTheBeatItWasSwitchedOn)
    {
        Rig rig;
        rig.settings.shape = FlangerLfoShape::rampUp;
        rig.settings.cycleBeats = 4.0;
        // The run starts at beat 17, and 12000 samples (half a beat) reach 17.5 before retrigger
        // is turned on.
        rig.context.beatPosition = 17.5 - 0.5;
        rig.run (12000, 12000); // to beat 17.5
        rig.settings.retrigger = true;
        rig.run (48000);
        // The jump is hidden; once it has decayed, phase 0 sits at beat 17.5: a beat later is a quarter.
        EXPECT_LT (std::fabs (rig.left[12000] - rig.left[11999]), 1e-4f);
        // Sample 12000 + 24000 lies one beat after 17.5; with a 4-beat cycle that is phase 0.25.
        EXPECT_NEAR (rig.left[12000 + 24000], 0.25f, 1e-5f);

        // Switched off: the phase counts from beat 0 of the song again (beat 20.5 of 4: 0.125).
        rig.settings.retrigger = false;
        rig.run (48000);
        // Sample 60000 is beat 19.5; one beat later, 20.5 mod 4 = 0.5, and 0.5 / 4 = 0.125.
        EXPECT_LT (std::fabs (rig.left[60000] - rig.left[59999]), 1e-4f);
        EXPECT_NEAR (rig.left[60000 + 24000], 0.125f, 1e-5f);
    }

    TEST (Lfo, JumpsAreHiddenAndDecayWithThirtyMilliseconds)
    {
        struct Case
        {
            const char* what;
            void (*change) (Rig&);
        };
        const Case cases[] = {
            { "shape", [] (Rig& r) { r.settings.shape = FlangerLfoShape::triangle; } },
            { "start phase", [] (Rig& r) { r.settings.startPhase = 0.3; } },
            { "invert", [] (Rig& r) { r.settings.invert = true; } },
            { "cycle", [] (Rig& r) { r.settings.cycleBeats = 3.0; } },
            { "position jump", [] (Rig& r) { r.context.beatPosition += 0.4; } },
        };
        for (const auto& c : cases)
        {
            Rig rig;
            rig.settings.shape = FlangerLfoShape::rampUp;
            rig.settings.cycleBeats = 2.0;
            rig.context.beatPosition = 0.2;
            rig.run (4800);
            c.change (rig);

            // The same LFO started fresh on the new settings is the wave without the offset.
            Rig wave;
            wave.settings = rig.settings;
            wave.context = rig.context;
            wave.run (2880);
            rig.run (2880);

            const float slope = rig.left[4799] - rig.left[4798];
            // Across the change, the step may be no bigger than the previous slope, so the jump
            // does not appear at once.
            EXPECT_LT (std::fabs (rig.left[4800] - rig.left[4799]), std::fabs (slope) + 1e-4f) << c.what;
            const float hidden = rig.left[4800] - wave.left[0];
            // The hidden offset must be large enough for the decay ratio below to mean anything.
            ASSERT_GT (std::fabs (hidden), 0.05f) << c.what;
            // 1440 samples is 30 ms at 48 kHz, after which the offset should have decayed to e^-1
            // of its start.
            EXPECT_NEAR ((rig.left[4800 + 1440] - wave.left[1440]) / hidden, std::exp (-1.0f), 0.01f) << c.what;
        }
    }

    TEST (Lfo, FirstBlockStartsOnTheWaveEvenWithOutputSmoothing)
    {
        Rig rig (2.0);
        rig.context.beatPosition = 0.5; // raised cosine at its peak
        rig.phaseOffset = 0.25;
        rig.run (1);
        // Even with 2 ms smoothing, the first sample is the exact wave value. The right output
        // uses the 0.25 offset, which at beat 0.75 puts the raised cosine at 0.5.
        EXPECT_FLOAT_EQ (rig.left[0], 1.0f);
        EXPECT_FLOAT_EQ (rig.right[0], 0.5f);
    }

    TEST (Lfo, OutputsStayWithinZeroAndOneWhileAnOffsetPushesOutside)
    {
        // Ramp down near its foot switched to ramp up near its top: the offset pulls the wave
        // far below 0 right after it wraps.
        Rig rig;
        rig.settings.cycleBeats = 0.0;
        rig.speedHz = 8.0f;
        rig.lfo.reset (8.0f);
        rig.settings.shape = FlangerLfoShape::rampDown;
        rig.settings.startPhase = 0.97;
        rig.run (1);
        rig.settings.shape = FlangerLfoShape::rampUp;
        // The switch from a value near 0.03 to one near 0.97 is hidden as an offset near -0.94,
        // which would push the output well below 0 after ramp up wraps.
        rig.run (7200);
        float lowest = 1.0f, highest = 0.0f;
        for (float v : rig.left)
        {
            lowest = std::min (lowest, v);
            highest = std::max (highest, v);
        }
        // The lowest output is exactly 0, so values are clamped rather than left negative.
        EXPECT_EQ (lowest, 0.0f);
        EXPECT_LE (highest, 1.0f);
        EXPECT_GE (highest, 0.9f);
    }
} // namespace
} // namespace vnt::test
