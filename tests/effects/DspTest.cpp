/*
 * Tests the DSP building blocks: a power-of-two ring delay line with clamped and interpolated
 * reads, one-pole, log-domain and linear smoothers, state-variable filter coefficients, a DC
 * blocker, polynomial interpolators, two integer generators, denormal flushing and parameter
 * mappings. Each test builds a fresh object, drives it through its own call order (prepare, reset,
 * setTarget, then next or advance; or prepare, push, then tap or read) and checks public fields
 * exactly or within a tolerance. Exact float comparisons are intended: they pin the arithmetic
 * order, so reordering operations inside the classes will break them even when the maths is
 * unchanged.
 */
#include "effects/Dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vnt
{
namespace
{
    //==============================================================================
    TEST (DelayLine, DefaultLineIsSmallButValid)
    {
        // A default line works without prepare. With nothing pushed, tap (100) is clamped to
        // maxDelay 4 and reads zero.
        const DelayLine line;
        EXPECT_EQ (line.buffer.size(), 8u);
        EXPECT_EQ (line.mask, 7u);
        EXPECT_EQ (line.writeIndex, 0u);
        EXPECT_EQ (line.maxDelay, 4);
        EXPECT_EQ (line.tap (100), 0.0f);
    }

    TEST (DelayLine, CapacityIsThePowerOfTwoAboveTheBoundPlusFour)
    {
        struct Case
        {
            int bound, maxDelay;
            std::size_t capacity;
        };
        // Capacity is the smallest power of two at or above maxDelay + 4, and maxDelay is the
        // bound raised to at least 1. For example, bound 5 gives 5 + 4 = 9, so capacity 16. Bound
        // 12 gives exactly 16, so capacity 16. Bound 0 and bound -7 both become maxDelay 1, and 1
        // + 4 = 5 rounds up to 8.
        for (const auto& c : { Case { 0, 1, 8 }, Case { -7, 1, 8 }, Case { 4, 4, 8 }, Case { 5, 5, 16 },
                               Case { 12, 12, 16 }, Case { 13, 13, 32 }, Case { 2400, 2400, 4096 } })
        {
            DelayLine line;
            // The sample is pushed before prepare so the last check can show that prepare empties
            // the ring and rewinds writeIndex.
            line.push (3.0f);
            line.prepare (c.bound);
            EXPECT_EQ (line.maxDelay, c.maxDelay) << c.bound;
            EXPECT_EQ (line.buffer.size(), c.capacity) << c.bound;
            EXPECT_EQ (line.mask, c.capacity - 1) << c.bound;
            EXPECT_EQ (line.writeIndex, 0u) << c.bound;
            EXPECT_EQ (line.tap (1), 0.0f) << "prepare clears the ring";
        }
    }

    TEST (DelayLine, TapsAreClampedToTheUsableRange)
    {
        DelayLine line;
        // Forty pushes wrap the 16-slot ring more than twice, so the reads also exercise the
        // masking. tap (0) is the newest sample. Negative delays clamp to 0 and anything above 5
        // clamps to 5.
        line.prepare (5); // capacity 16
        for (int i = 1; i <= 40; ++i)
            line.push (static_cast<float> (i));

        EXPECT_EQ (line.tap (0), 40.0f);
        EXPECT_EQ (line.tap (3), 37.0f);
        EXPECT_EQ (line.tap (5), 35.0f);
        EXPECT_EQ (line.tap (-3), 40.0f);
        EXPECT_EQ (line.tap (6), 35.0f);
        EXPECT_EQ (line.tap (1000), 35.0f);
        // Raw reads are only masked, so the cubic readers can reach past maxDelay.
        EXPECT_EQ (line.at (7), 33.0f);
        // The index is only masked, so 16 wraps to the same slot as 0, the newest value.
        EXPECT_EQ (line.at (16), 40.0f);

        // reset zeroes the contents and rewinds writeIndex but keeps the capacity.
        line.reset();
        EXPECT_EQ (line.writeIndex, 0u);
        EXPECT_EQ (line.at (3), 0.0f);
    }

    TEST (DelayLine, FractionalReadsUseConsecutiveTaps)
    {
        DelayLine line;
        line.prepare (5);
        for (int i = 1; i <= 40; ++i)
            line.push (static_cast<float> (i));

        // A straight line is read back exactly by every interpolator.
        EXPECT_EQ (line.readCubic (2, 0.0f), 38.0f);
        EXPECT_FLOAT_EQ (line.readCubic (2, 0.25f), 37.75f);
        EXPECT_FLOAT_EQ (line.readLagrange4 (3, 0.5f), 36.5f);
        EXPECT_FLOAT_EQ (line.readLagrange6 (2, 0.75), 37.25f);
        // Near maxDelay the six-point reader holds its far taps at maxDelay.
        EXPECT_FLOAT_EQ (line.readLagrange6 (5, 0.0), 35.0f);
        // At delay 4.5 the six-point reader's far taps hit maxDelay 5 and are held there, which
        // bends the line, so the result is not 35.5.
        EXPECT_NE (line.readLagrange6 (4, 0.5), 35.5f);
    }

    //==============================================================================
    TEST (OnePoleSmoother, PrepareSetsTheCoefficientOnly)
    {
        // 10 ms at 48 kHz is a time constant of 480 samples. prepare stores the rounded
        // coefficient, threshold and rate and leaves current and target as reset set them.
        OnePoleSmoother s;
        s.reset (0.3f);
        s.prepare (48000.0, 10.0, 1e-4f);
        EXPECT_EQ (s.coefficient, 0.9979188442230225f); // exp(-1 / 480)
        EXPECT_EQ (s.snapThreshold, 1e-4f);
        EXPECT_EQ (s.sampleRate, 48000.0);
        EXPECT_EQ (s.current, 0.3f);
        EXPECT_EQ (s.target, 0.3f);
    }

    TEST (OnePoleSmoother, DecaysTheDifferenceAndSnaps)
    {
        OnePoleSmoother s;
        // 1 ms at 48 kHz is a time constant of 48 samples. Each next scales difference, which is
        // current minus target, by the coefficient, so a float replica of that product matches
        // exactly.
        s.prepare (48000.0, 1.0, 1e-5f);
        s.reset (0.0f);
        s.setTarget (1.0f);
        EXPECT_TRUE (s.active);
        EXPECT_EQ (s.current, 0.0f);

        float difference = -1.0f;
        int steps = 0;
        while (s.active && steps < 10000)
        {
            s.next();
            difference *= s.coefficient;
            ++steps;
            if (s.active)
            {
                ASSERT_EQ (s.difference, difference);
                ASSERT_EQ (s.current, 1.0f + difference);
            }
        }
        // 1e-5 is reached after ln(1e5) time constants of 48 samples.
        EXPECT_EQ (steps, static_cast<int> (std::ceil (std::log (1e5) * 48.0)));
        EXPECT_EQ (s.current, 1.0f);
        EXPECT_EQ (s.difference, 0.0f);
    }

    TEST (OnePoleSmoother, RetargetingRules)
    {
        OnePoleSmoother s;
        s.prepare (48000.0, 5.0, 1e-5f);
        s.reset (0.0f);
        s.setTarget (1.0f);
        for (int i = 0; i < 10; ++i)
            s.next();

        // The same target again does not restart the move.
        auto twin = s;
        s.setTarget (1.0f);
        s.next();
        twin.next();
        EXPECT_EQ (s.current, twin.current);
        EXPECT_EQ (s.difference, twin.difference);

        // A target within the threshold is taken at once.
        s.reset (1.0f);
        s.setTarget (1.000005f);
        EXPECT_FALSE (s.active);
        EXPECT_EQ (s.current, 1.000005f);

        // NaN is always a change; a finite target afterwards recovers at once.
        s.setTarget (std::numeric_limits<float>::quiet_NaN());
        EXPECT_TRUE (std::isnan (s.target));
        EXPECT_TRUE (std::isnan (s.current));
        EXPECT_FALSE (s.active);
        s.setTarget (0.5f);
        EXPECT_EQ (s.current, 0.5f);
    }

    TEST (OnePoleSmoother, WithoutPrepareATargetIsReachedOnTheNextStep)
    {
        // Without prepare, a single next lands on the target and clears active.
        OnePoleSmoother s;
        s.setTarget (0.75f);
        EXPECT_TRUE (s.active);
        s.next();
        EXPECT_FALSE (s.active);
        EXPECT_EQ (s.current, 0.75f);
    }

    TEST (OnePoleSmoother, AdvanceMatchesSingleSteps)
    {
        // advance (n) jumps n steps at once. Its result is compared to n single steps with a
        // relative tolerance, because the two paths round differently.
        for (int n : { 1, 16, 100 })
        {
            OnePoleSmoother a;
            a.prepare (44100.0, 20.0, 1e-7f);
            a.reset (-2.0f);
            a.setTarget (3.0f);
            auto b = a;
            for (int block = 0; block < 5; ++block)
            {
                a.advance (n);
                for (int i = 0; i < n; ++i)
                    b.next();
                EXPECT_NEAR (a.difference, b.difference, 1e-4f * std::fabs (b.difference)) << n;
                EXPECT_EQ (a.active, b.active);
            }
        }
        // An idle smoother's current is unchanged by advance.
        OnePoleSmoother idle;
        idle.reset (2.0f);
        idle.advance (16);
        EXPECT_EQ (idle.current, 2.0f);
    }

    //==============================================================================
    TEST (LogSmoother, MovesInOctavesAndSettlesOnTheLinearTarget)
    {
        // The smoother moves in log2 units. While it is active, value is exp2 (current). Once
        // settled, value must equal the linear target exactly. The helper returns -1 or -2 to flag
        // a broken rule, and otherwise the number of steps taken.
        auto stepsFor = [] (float from, float to)
        {
            LogSmoother s;
            s.prepare (48000.0, 2.0, 1e-4f);
            s.reset (from);
            s.setTarget (to);
            int steps = 0;
            while (s.active)
            {
                s.next();
                ++steps;
                if (s.active && s.value != std::exp2 (s.current))
                    return -1;
            }
            return s.value == to ? steps : -2;
        };
        const int low = stepsFor (100.0f, 200.0f);
        EXPECT_GT (low, 0);
        // Equal ratios take equal time: an octave up from 100, from 1000, or an octave down from
        // 3000 all settle in about the same number of steps.
        EXPECT_NEAR (stepsFor (1000.0f, 2000.0f), low, 1);
        EXPECT_NEAR (stepsFor (3000.0f, 1500.0f), low, 1);
    }

    TEST (LogSmoother, SnapsAndIdleTargetsHandOutTheLinearValue)
    {
        LogSmoother s;
        s.prepare (48000.0, 2.0, 1e-4f);
        s.reset (440.0f);
        // current holds log2 of the value, and value holds the linear number.
        EXPECT_EQ (s.current, std::log2 (440.0f));
        EXPECT_EQ (s.value, 440.0f);

        // Within the threshold in log2 units: a snap, and the exact linear value.
        s.setTarget (440.01f);
        EXPECT_FALSE (s.active);
        EXPECT_EQ (s.value, 440.01f);

        // An octave is 1.0 in log2 units, far above the threshold, so this move is smoothed. value
        // only changes on the next call to next.
        s.setTarget (880.0f);
        EXPECT_TRUE (s.active);
        EXPECT_EQ (s.value, 440.01f);
        s.next();
        EXPECT_GT (s.value, 440.01f);
        EXPECT_LT (s.value, 880.0f);
    }

    TEST (LogSmoother, ZeroAndNegativeValuesWorkOnOneThousandth)
    {
        // Zero and negative inputs are raised to 0.001 before the log, so current stays finite.
        for (float v : { 0.0f, -5.0f })
        {
            LogSmoother s;
            s.reset (v);
            EXPECT_EQ (s.current, std::log2 (0.001f));
            EXPECT_EQ (s.value, 0.001f);
            s.reset (1.0f);
            s.setTarget (v);
            s.next();
            EXPECT_EQ (s.value, 0.001f);
            EXPECT_TRUE (std::isfinite (s.current));
        }
    }

    //==============================================================================
    TEST (LinearRamp, LengthFollowsTheRate)
    {
        // Length is rate × ms / 1000, so 960 samples at 48 kHz and 882 at 44.1 kHz, held to at
        // least 1. 0.01 ms would be 0.48 samples and 0 ms would be none; both become 1.
        LinearRamp r;
        r.prepare (48000.0, 20.0);
        EXPECT_EQ (r.length, 960);
        r.prepare (44100.0, 20.0);
        EXPECT_EQ (r.length, 882);
        r.prepare (48000.0, 0.01);
        EXPECT_EQ (r.length, 1);
        r.prepare (48000.0, 0.0);
        EXPECT_EQ (r.length, 1);
    }

    TEST (LinearRamp, MovesInEqualStepsAndLandsExactly)
    {
        LinearRamp r;
        // 1 ms at 48 kHz is 48 steps of 0.3 / 48.
        r.prepare (48000.0, 1.0); // 48 samples
        r.reset (0.0f);
        r.setTarget (0.3f);
        const float step = 0.3f / 48.0f;
        EXPECT_EQ (r.step, step);
        float expected = 0.0f;
        for (int i = 0; i < 47; ++i)
        {
            r.next();
            expected += step;
            ASSERT_EQ (r.current, expected) << i;
        }
        // The 48th step lands on the target itself rather than on the accumulated sum, so rounding
        // drift never leaves the ramp short. Further calls to next hold the target.
        r.next();
        EXPECT_EQ (r.current, 0.3f);
        EXPECT_EQ (r.remaining, 0);
        r.next();
        EXPECT_EQ (r.current, 0.3f);
    }

    TEST (LinearRamp, RetargetingMidMoveStartsAFullMove)
    {
        LinearRamp r;
        r.prepare (48000.0, 1.0);
        r.reset (0.0f);
        r.setTarget (1.0f);
        for (int i = 0; i < 12; ++i)
            r.next();
        const float from = r.current;

        // After 12 of 48 steps, 36 remain. Setting the same target again keeps the current move.
        r.setTarget (1.0f); // same target: nothing restarts
        EXPECT_EQ (r.remaining, 36);

        // A new target restarts a full 48-step move from wherever the ramp is now, with a
        // recomputed step.
        r.setTarget (-1.0f);
        EXPECT_EQ (r.remaining, 48);
        EXPECT_EQ (r.step, (-1.0f - from) / 48.0f);
        for (int i = 0; i < 48; ++i)
            r.next();
        EXPECT_EQ (r.current, -1.0f);
    }

    TEST (LinearRamp, LengthOneReachesTheTargetOnTheNextSample)
    {
        LinearRamp r;
        // Unprepared, the length is 1, so the target arrives on the next sample.
        r.setTarget (0.7f);
        EXPECT_EQ (r.current, 0.0f);
        r.next();
        EXPECT_EQ (r.current, 0.7f);

        // A NaN target still counts as a change and schedules a one-sample move.
        r.setTarget (std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ (r.remaining, 1);
    }

    //==============================================================================
    TEST (Svf, DefaultRecordAndDamping)
    {
        // The default record has damping √2 and a1 1, a2 0, a3 0. cascadeDamping (n, i) matches
        // 2cos((2i + 1)π / 4n). For example, n 2 gives 2cos(π/8) ≈ 1.848 and 2cos(3π/8) ≈ 0.765,
        // and n 3, i 2 gives 2cos(5π/12).
        const SvfCoefficients c;
        EXPECT_EQ (c.k, 1.4142135f);
        EXPECT_EQ (c.a1, 1.0f);
        EXPECT_EQ (c.a2, 0.0f);
        EXPECT_EQ (c.a3, 0.0f);
        EXPECT_EQ (c.m2, 1.0f);
        EXPECT_EQ (SvfCoefficients::cascadeDamping (1, 0), 1.4142135f);
        EXPECT_NEAR (SvfCoefficients::cascadeDamping (2, 0), 1.847759f, 1e-6f);
        EXPECT_NEAR (SvfCoefficients::cascadeDamping (2, 1), 0.765367f, 1e-6f);
        EXPECT_NEAR (SvfCoefficients::cascadeDamping (3, 2), 2.0 * std::cos (5.0 * pi / 12.0), 1e-6);
    }

    TEST (Svf, CornerClamp)
    {
        // The corner is held between 0.001 Hz and 0.499 × rate, which is 23952 Hz at 48 kHz. That
        // is why 23952 itself returns the clamp.
        EXPECT_EQ (SvfCoefficients::clampCorner (30000.0, 48000.0), 0.499 * 48000.0);
        EXPECT_EQ (SvfCoefficients::clampCorner (23952.0, 48000.0), 0.499 * 48000.0);
        EXPECT_EQ (SvfCoefficients::clampCorner (0.0, 48000.0), 0.001);
        EXPECT_EQ (SvfCoefficients::clampCorner (-20.0, 48000.0), 0.001);
        EXPECT_EQ (SvfCoefficients::clampCorner (1000.0, 48000.0), 1000.0);
    }

    TEST (Svf, CoefficientsAreMadeInDouble)
    {
        // The expected floats are the double-precision design rounded once. A design computed in
        // float would miss them in the last bits.
        SvfCoefficients c;
        c.design (1000.0, 48000.0, SvfCoefficients::butterworthDamping);
        EXPECT_EQ (c.a1, 0.9115866422653198f);
        EXPECT_EQ (c.a2, 0.05974854528903961f);
        EXPECT_EQ (c.a3, 0.003916126675903797f);
    }

    // Gain of a section at frequency hz: output over input RMS once settled.
    float measuredGain (const SvfCoefficients& c, double hz, double sampleRate, bool allPass = false)
    {
        // The test runs one second of sine and measures the RMS ratio over the second half, after
        // the start transient has died away. With allPass set, it forms x - 2k·bp from the same
        // tick.
        SvfState s;
        double in = 0.0, out = 0.0;
        for (int i = 0; i < 48000; ++i)
        {
            const auto x = static_cast<float> (std::sin (2.0 * pi * hz * i / sampleRate));
            float y;
            if (allPass)
            {
                const auto t = c.tick (x, s);
                y = x - 2.0f * c.k * t.bp;
            }
            else
            {
                y = c.process (x, s);
            }
            if (i >= 24000)
            {
                in += static_cast<double> (x) * x;
                out += static_cast<double> (y) * y;
            }
        }
        return static_cast<float> (std::sqrt (out / in));
    }

    TEST (Svf, ButterworthSectionResponse)
    {
        // At the 1 kHz corner a Butterworth section passes 1/√2. About 3.3 octaves above, at 12 dB
        // per octave, it is near -40 dB, comfortably below 0.02.
        SvfCoefficients c;
        c.design (1000.0, 48000.0, SvfCoefficients::butterworthDamping);
        c.setLowPassMix();
        EXPECT_NEAR (measuredGain (c, 1000.0, 48000.0), 0.70710678f, 2e-3f);
        EXPECT_NEAR (measuredGain (c, 50.0, 48000.0), 1.0f, 2e-3f);
        EXPECT_LT (measuredGain (c, 10000.0, 48000.0), 0.02f);
        c.setHighPassMix();
        // The high-pass mix uses m1 = -k, and the all-pass built from bp keeps unit gain at 3 kHz.
        EXPECT_EQ (c.m1, -c.k);
        EXPECT_NEAR (measuredGain (c, 1000.0, 48000.0), 0.70710678f, 2e-3f);
        EXPECT_LT (measuredGain (c, 100.0, 48000.0), 0.02f);
        EXPECT_NEAR (measuredGain (c, 3000.0, 48000.0, true), 1.0f, 2e-3f);

        // The first sample of an impulse: bp = a2, lp = a3.
        SvfState s;
        const auto t = c.tick (1.0f, s);
        EXPECT_EQ (t.bp, c.a2);
        EXPECT_EQ (t.lp, c.a3);
        EXPECT_EQ (s.ic1, 2.0f * c.a2);
        EXPECT_EQ (s.ic2, 2.0f * c.a3);
    }

    //==============================================================================
    TEST (DcBlocker, RemovesDcAtItsCorner)
    {
        // Before prepare, a is 0.999 and gain is (1 + a) / 2. After prepare at 5 Hz the same
        // relation holds: (1 + 0.9993457) / 2 ≈ 0.9996728.
        DcBlocker dc;
        EXPECT_EQ (dc.a, 0.999f);
        EXPECT_EQ (dc.gain, 0.9995f);
        dc.prepare (48000.0, 5.0);
        EXPECT_EQ (dc.a, 0.9993457198143005f);
        EXPECT_EQ (dc.gain, 0.9996728301048279f);

        DcBlocker::State s;
        // The first output for a step input equals gain. After one second of constant input the
        // output is below 1e-6.
        EXPECT_EQ (dc.process (1.0f, s), dc.gain);
        float y = 0.0f;
        for (int i = 0; i < 48000; ++i)
            y = dc.process (1.0f, s);
        EXPECT_LT (std::fabs (y), 1e-6f);
    }

    //==============================================================================
    TEST (Interpolators, EndPoints)
    {
        // Fraction 0 must return the sample at n exactly, and fraction 1 the next sample.
        const float y[] = { 0.3f, -0.7f, 0.9f, 0.2f, -0.4f, 0.6f };
        // Six-point nodes -2..3 put the sample at n in y[2]; the four-point readers take y[1..4].
        EXPECT_EQ (interpolateCubic (y[1], y[2], y[3], y[4], 0.0f), y[2]);
        EXPECT_EQ (interpolateLagrange4 (y[1], y[2], y[3], y[4], 0.0f), y[2]);
        EXPECT_EQ (interpolateLagrange6 (y[0], y[1], y[2], y[3], y[4], y[5], 0.0), y[2]);
        EXPECT_FLOAT_EQ (interpolateCubic (y[1], y[2], y[3], y[4], 1.0f), y[3]);
        EXPECT_FLOAT_EQ (interpolateLagrange4 (y[1], y[2], y[3], y[4], 1.0f), y[3]);
        EXPECT_FLOAT_EQ (interpolateLagrange6 (y[0], y[1], y[2], y[3], y[4], y[5], 1.0), y[3]);
    }

    TEST (Interpolators, ReproduceTheirPolynomials)
    {
        // Lagrange through 4 nodes is exact for cubics, through 6 for quintics; Catmull-Rom for lines.
        auto cubic = [] (double x) { return static_cast<float> (0.1 * x * x * x - 0.3 * x * x + 0.2 * x + 0.5); };
        auto quintic = [] (double x) { return static_cast<float> (0.01 * std::pow (x, 5) - 0.05 * x * x * x + 0.1 * x); };
        auto line = [] (double x) { return static_cast<float> (0.4 * x - 0.2); };
        for (double t : { 0.1, 0.5, 0.9 })
        {
            const auto tf = static_cast<float> (t);
            EXPECT_NEAR (interpolateLagrange4 (cubic (-1), cubic (0), cubic (1), cubic (2), tf), cubic (t), 2e-6);
            EXPECT_NEAR (interpolateLagrange6 (quintic (-2), quintic (-1), quintic (0), quintic (1), quintic (2), quintic (3), t),
                         quintic (t), 1e-6);
            EXPECT_NEAR (interpolateCubic (line (-1), line (0), line (1), line (2), tf), line (t), 2e-6);
        }
    }

    //==============================================================================
    TEST (Generators, SplitMix64FirstOutputs)
    {
        // A default state of 0 gives a fixed sequence. Each next adds increment to the state, so
        // three calls leave it at 3 × increment.
        SplitMix64 g; // state 0
        EXPECT_EQ (g.next(), 0xE220A8397B1DCDAFull);
        EXPECT_EQ (g.next(), 0x6E789E6AA1B965F4ull);
        EXPECT_EQ (g.next(), 0x06C45D188009454Full);
        EXPECT_EQ (g.state, 3 * SplitMix64::increment);
        EXPECT_DOUBLE_EQ (SplitMix64::toUnit (0xE220A8397B1DCDAFull), 0.8833108082136426);
        // toUnit keeps 53 bits, so all ones maps just below 1.
        EXPECT_EQ (SplitMix64::toUnit (~0ull), 1.0 - 0x1.0p-53);

        // Seeding and then calling next equals mix (seed + increment): next adds the increment
        // first and then mixes.
        SplitMix64 seeded { 12345 };
        EXPECT_EQ (seeded.next(), 0x22118258A9D111A0ull);
        // As a hash: the mix of a key alone.
        EXPECT_EQ (SplitMix64::mix (12345 + SplitMix64::increment), 0x22118258A9D111A0ull);
    }

    TEST (Generators, XorShift32FirstOutputs)
    {
        // These fixed outputs pin the default seed and the shift sequence.
        XorShift32 one;
        EXPECT_EQ (one.next(), 270369u);
        EXPECT_EQ (one.next(), 67634689u);
        EXPECT_EQ (one.next(), 2647435461u);

        XorShift32 dither { 0x9E3779B9u };
        EXPECT_EQ (dither.next(), 1359758873u);
        EXPECT_EQ (XorShift32::toUnitFloat (1359758873u), 0.3165935277938843f);

        XorShift32 noise { 625341585u };
        EXPECT_EQ (noise.next(), 3777279546u);
        EXPECT_EQ (noise.next(), 2342155435u);
        EXPECT_DOUBLE_EQ (XorShift32::toBipolar (3777279546u), 0.7589328559115529);
        EXPECT_DOUBLE_EQ (XorShift32::toBipolar (2342155435u), 0.09065111493691802);

        // toUnitFloat keeps 24 bits, so its maximum is 1 - 2^-24. toBipolar maps 0 to -1 and stays
        // below 1 at the top.
        EXPECT_EQ (XorShift32::toUnitFloat (0xFFFFFFFFu), 1.0f - 0x1.0p-24f);
        EXPECT_EQ (XorShift32::toBipolar (0u), -1.0);
        EXPECT_LT (XorShift32::toBipolar (0xFFFFFFFFu), 1.0);
    }

    //==============================================================================
    TEST (Conventions, DenormalFlush)
    {
        // The float flush zeroes magnitudes up to at least 9e-16, not only true denormals, and
        // keeps 1.1e-15. For doubles the cut lies between 1e-31 and 1e-29.
        for (float v : { 9e-16f, -9e-16f, 1e-40f, 0.0f })
        {
            flushDenormal (v);
            EXPECT_EQ (v, 0.0f);
        }
        float kept = 1.1e-15f;
        flushDenormal (kept);
        EXPECT_EQ (kept, 1.1e-15f);

        double d = 1e-31, dk = 1e-29;
        flushDenormal (d);
        flushDenormal (dk);
        EXPECT_EQ (d, 0.0);
        EXPECT_EQ (dk, 1e-29);

        // step returns true on every 64th call.
        FlushCounter counter;
        std::vector<int> flushes;
        for (int i = 1; i <= 200; ++i)
            if (counter.step())
                flushes.push_back (i);
        EXPECT_EQ (flushes, (std::vector<int> { 64, 128, 192 }));
    }

    TEST (Conventions, ParameterMappings)
    {
        // decibelsToGain is 10^(dB/20), so -6 dB is exp10f (-0.3). isOn switches at 0.5 inclusive.
        EXPECT_EQ (decibelsToGain (0.0f), 1.0f);
        EXPECT_EQ (decibelsToGain (-6.0f), ::exp10f (-0.3f));
        EXPECT_FALSE (isOn (0.49f));
        EXPECT_TRUE (isOn (0.5f));

        struct Case
        {
            float value;
            int options, index;
        };
        // choiceIndex rounds to the nearest index and clamps to 0 … options - 1. NaN gives 0 and
        // infinity gives the last index.
        for (const auto& c : { Case { 0.0f, 3, 0 }, Case { 0.49f, 3, 0 }, Case { 0.5f, 3, 1 }, Case { 1.49f, 3, 1 },
                               Case { 2.6f, 3, 2 }, Case { 7.0f, 3, 2 }, Case { -3.0f, 3, 0 }, Case { 1e30f, 16, 15 },
                               Case { std::numeric_limits<float>::quiet_NaN(), 4, 0 },
                               Case { std::numeric_limits<float>::infinity(), 4, 3 } })
            EXPECT_EQ (choiceIndex (c.value, c.options), c.index) << c.value;
    }
} // namespace
} // namespace vnt
