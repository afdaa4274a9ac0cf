/*
 * Tests for the Filter module. Most tests build a prepared filter with makeFilter, push audio
 * through it with run, and then measure the output. The measurements are an impulse-response DFT
 * (response, responseDb), a settled sine level (sineGainDb), the largest sample-to-sample step, or
 * exact comparison with the input. Other tests read the filter's voices, crossfade and ramp
 * members directly to check timing. The harness row at the top feeds the shared module harness
 * with a heavy setting, extreme value combinations, and a way to gather every voice's filter
 * state.
 */
#include "effects/Filter.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

namespace vnt::test
{
namespace
{
    using R = Filter::Row;
    // The helpers that compute a DFT assume the filter runs at this rate, so makeFilter and the
    // measuring helpers must be left at their defaults together.
    constexpr double rate = 48000.0;
    constexpr double twoPi = 6.283185307179586;

    // The states lambda visits every voice and both channels. It flattens the integrator pair of
    // each low-pass, high-pass and all-pass stage, the nonlinear and DC-blocker state, and the
    // alignment ring into one float list.
    const HarnessRow harnessRow ({
        .typeId = "vnt.filter",
        .heavy = { { R::mode, 1.0f }, { R::slopeLp, 36.0f }, { R::q, 6.0f }, { R::freq, 900.0f }, { R::character, 2.0f },
                   { R::driveDb, 18.0f }, { R::asym, 0.6f }, { R::resoComp, 50.0f }, { R::modOct, 0.5f } },
        .silenceSeconds = 1.0,
        // A bell far up with full drive; a DJ curve whose exponent turns 0 x infinity into NaN.
        .combinations = { { { R::mode, 4.0f }, { R::gainDb, 1e9f }, { R::character, 2.0f }, { R::driveDb, 1e9f }, { R::q, 12.0f } },
                          { { R::mode, 0.0f }, { R::sweep, -0.5f }, { R::curve, -1e9f }, { R::lpFloor, 500.0f }, { R::lpTop, 500.0f } },
                          { { R::mode, 2.0f }, { R::modOct, 1e9f }, { R::modQFollow, -1e9f }, { R::resoComp, -1e9f } } },
        .states = [] (const Module& m, StateList& s)
        {
            // A dynamic_cast on a reference throws if the harness hands over anything other than a
            // Filter.
            const auto& f = dynamic_cast<const Filter&> (m);
            for (const auto& v : f.voices)
            {
                for (int c = 0; c < 2; ++c)
                {
                    for (const auto* bank : { &v.lowpassState[static_cast<std::size_t> (c)], &v.highpassState[static_cast<std::size_t> (c)] })
                        for (const auto& st : *bank)
                            s.addAll (std::initializer_list<float> { st.ic1, st.ic2 });
                    for (const auto& st : v.allpassState[static_cast<std::size_t> (c)])
                        s.addAll (std::initializer_list<float> { st.ic1, st.ic2 });
                    const auto& nl = v.nonlinearState[static_cast<std::size_t> (c)];
                    const auto& dc = v.dcState[static_cast<std::size_t> (c)];
                    s.addAll (std::initializer_list<float> { nl.ic1, nl.ic2, nl.lastBand, nl.lastSaturated, dc.x1, dc.y1 });
                    s.addAll (v.alignRing[static_cast<std::size_t> (c)]);
                }
            }
        },
    });

    struct Setting
    {
        int row;
        float value;
    };

    // Values are set before prepare, so the first processed sample already uses the requested
    // structure rather than crossfading from the default one.
    std::unique_ptr<Filter> makeFilter (std::initializer_list<Setting> settings, double sampleRate = rate, int block = 512)
    {
        auto f = std::make_unique<Filter>();
        for (const auto& s : settings)
            f->setValue (s.row, s.value);
        f->prepare (sampleRate, block);
        return f;
    }

    // The audio is split into block-sized calls with an empty context, and the last call takes
    // only what is left. For example, 2049 samples at 512 run as four calls of 512 and one call of
    // 1.
    void run (Filter& f, Audio& audio, int block = 512)
    {
        for (int offset = 0; offset < audio.numSamples(); offset += block)
            f.process (audio.at (offset), audio.numChannels(), std::min (block, audio.numSamples() - offset), {});
    }

    // The response at hz from the impulse response, read from sample 1 on: a clean low-pass
    // primes itself on its first sample, which is 0 here.
    std::complex<double> response (Filter& f, double hz, int length = 16384)
    {
        Audio audio (1, length + 1);
        audio.channel (0)[1] = 1.0f;
        run (f, audio);
        // This is a single-bin DFT over samples 1 to length, with phase counted from the impulse.
        // For a unity pass-through the sum is exactly 1+0i.
        std::complex<double> sum;
        for (int n = 0; n < length; ++n)
            sum += static_cast<double> (audio.channel (0)[n + 1]) * std::polar (1.0, -twoPi * hz * n / rate);
        return sum;
    }

    double responseDb (Filter& f, double hz) { return 20.0 * std::log10 (std::abs (response (f, hz))); }

    // Level of a sine after the filter has settled, measured over whole periods at the end.
    double sineGainDb (Filter& f, double hz, float amplitude = 0.1f, int length = 9600)
    {
        // Both channels carry the same sine, but only channel 0 is measured.
        Audio audio (2, length);
        for (int i = 0; i < length; ++i)
            audio.channel (0)[i] = audio.channel (1)[i] = amplitude * static_cast<float> (std::sin (twoPi * hz * i / rate));
        run (f, audio);
        // The window covers a whole number of periods from the second half of the signal, so
        // leakage cancels. At 500 Hz with 9600 samples, periods is floor(50) = 50 and window is
        // 4800 samples.
        const int periods = static_cast<int> (std::floor (0.5 * length * hz / rate));
        const int window = static_cast<int> (std::lround (periods * rate / hz));
        std::complex<double> sum;
        for (int i = length - window; i < length; ++i)
            sum += static_cast<double> (audio.channel (0)[i]) * std::polar (1.0, -twoPi * hz * i / rate);
        // A sine of amplitude a summed against its own phasor gives a·window/2. Doubling the sum
        // and dividing by window and amplitude therefore leaves the filter's linear gain.
        return 20.0 * std::log10 (2.0 * std::abs (sum) / window / amplitude);
    }

    // Returns the largest absolute difference between neighbouring samples in [from, to), or 0
    // when fewer than two samples are in range.
    float largestStep (const float* x, int from, int to)
    {
        float step = 0.0f;
        for (int i = from + 1; i < to; ++i)
            step = std::max (step, std::fabs (x[i] - x[i - 1]));
        return step;
    }

    TEST (Filter, NeutralSettingsPassTheSignal)
    {
        struct Case
        {
            const char* name;
            std::initializer_list<Setting> settings;
            double probeHz, toleranceDb;
            bool exact;
        };
        // The exact cases must return the input bit for bit. The others only need to be within the
        // tolerance of 0 dB at the probe frequency.
        const Case cases[] = {
            { "dj centre", { { R::mode, 0.0f } }, 1000.0, 0.0, true },
            { "bell 0 dB", { { R::mode, 4.0f }, { R::gainDb, 0.0f } }, 1000.0, 0.0, true },
            { "low-pass at the top", { { R::mode, 1.0f }, { R::freq, 20000.0f } }, 1000.0, 0.01, false },
            { "high-pass at the bottom", { { R::mode, 2.0f }, { R::freq, 16.0f } }, 1000.0, 0.01, false },
            { "band-pass at its centre", { { R::mode, 3.0f }, { R::freq, 1000.0f } }, 1000.0, 0.01, false },
            { "notch far away", { { R::mode, 6.0f }, { R::freq, 60.0f }, { R::q, 2.0f } }, 5000.0, 0.01, false },
            { "all-pass, 16 stages", { { R::mode, 5.0f }, { R::stages, 16.0f } }, 3000.0, 0.01, false },
        };
        for (const auto& c : cases)
        {
            auto f = makeFilter (c.settings);
            if (c.exact)
            {
                const auto input = testSignal (2, 2048, rate);
                auto audio = input;
                run (*f, audio);
                // Audio equality here is exact, so any rounding in a supposedly neutral path fails
                // this check.
                EXPECT_EQ (audio, input) << c.name;
            }
            else
            {
                EXPECT_NEAR (responseDb (*f, c.probeHz), 0.0, c.toleranceDb) << c.name;
            }
        }
    }

    TEST (Filter, ButterworthCascadesAreThreeDecibelsDownAtTheCutoff)
    {
        for (int mode : { 1, 2 })
            for (float slope : { 12.0f, 24.0f, 36.0f })
            {
                const int slopeRow = mode == 1 ? R::slopeLp : R::slopeHp;
                auto f = makeFilter ({ { R::mode, static_cast<float> (mode) }, { slopeRow, slope }, { R::freq, 2000.0f } });
                // The target is 20·log10(1/√2), which is the Butterworth corner level.
                EXPECT_NEAR (responseDb (*f, 2000.0), -3.0103, 0.02) << "mode " << mode << ", " << slope << " dB/oct";
                // One octave into the stop band: the slope's worth, less the corner's 3 dB bend.
                auto g = makeFilter ({ { R::mode, static_cast<float> (mode) }, { slopeRow, slope }, { R::freq, 2000.0f } });
                // The stop band is probed one octave away: up at 4 kHz for the low-pass and down
                // at 1 kHz for the high-pass.
                const double stop = responseDb (*g, mode == 1 ? 4000.0 : 1000.0);
                EXPECT_LT (stop, -slope + 5.0) << "mode " << mode << ", " << slope << " dB/oct";
                EXPECT_GT (stop, -slope - 5.0) << "mode " << mode << ", " << slope << " dB/oct";
            }
    }

    TEST (Filter, ResonanceRaisesTheCornerAndCompensationTakesItBack)
    {
        struct Case
        {
            float q, comp;
        };
        for (const auto& c : { Case { 4.0f, 0.0f }, Case { 8.0f, 0.0f }, Case { 8.0f, 100.0f }, Case { 12.0f, 50.0f } })
        {
            auto f = makeFilter ({ { R::mode, 1.0f }, { R::slopeLp, 12.0f }, { R::freq, 1000.0f }, { R::q, c.q }, { R::resoComp, c.comp } });
            // The expected level is the resonant peak 20·log10(Q), minus comp percent of
            // 10·log10(Q·√2). For Q 8 at 100 % that gives 18.06 − 10.53 = 7.53 dB, and for Q 4
            // with no compensation it gives 12.04 dB.
            const double expected = 20.0 * std::log10 (c.q) - c.comp * 0.01 * 10.0 * std::log10 (c.q * std::sqrt (2.0));
            EXPECT_NEAR (responseDb (*f, 1000.0), expected, 0.05) << "Q " << c.q << ", comp " << c.comp;
        }
        // Compensation never lifts a low Q above unity.
        auto low = makeFilter ({ { R::mode, 1.0f }, { R::freq, 1000.0f }, { R::q, 0.3f }, { R::resoComp, 100.0f } });
        auto plain = makeFilter ({ { R::mode, 1.0f }, { R::freq, 1000.0f }, { R::q, 0.3f } });
        // With Q 0.3 there is no peak to remove, so compensation at 100 % must leave a 100 Hz
        // probe exactly where the uncompensated filter has it.
        EXPECT_NEAR (responseDb (*low, 100.0), responseDb (*plain, 100.0), 1e-6);
    }

    TEST (Filter, CutoffAndQAreHeldAtTheVoiceLimits)
    {
        // Far beyond a limit sounds like just beyond it, and just inside it sounds different.
        struct Case
        {
            int mode, row;
            float beyond, justBeyond, justInside;
        };
        // Each case checks that a value far past a limit renders identically to one just past it,
        // while one just inside renders differently. That pins the limit between justInside and
        // justBeyond.
        const Case cases[] = {
            { 1, R::freq, 30000.0f, 21610.0f, 21500.0f }, // 0.45 x 48 kHz
            { 2, R::freq, 5.0f, 15.98f, 16.1f },
            { 3, R::q, 40.0f, 16.05f, 15.9f },
            { 6, R::q, 0.05f, 0.199f, 0.21f },
        };
        const auto input = testSignal (2, 4096, rate);
        auto render = [&] (const Case& c, float v)
        {
            auto audio = input;
            // Every render builds a new filter, so the three renders of a case differ only in the
            // tested value.
            run (*makeFilter ({ { R::mode, static_cast<float> (c.mode) }, { R::freq, 1000.0f }, { c.row, v } }), audio);
            return audio;
        };
        for (const auto& c : cases)
        {
            const auto beyond = render (c, c.beyond);
            // Exact equality shows that both values are clamped to the same limit before any
            // processing.
            EXPECT_EQ (beyond, render (c, c.justBeyond)) << "mode " << c.mode;
            EXPECT_GT (maxDifference (beyond, render (c, c.justInside)), 1e-6f) << "mode " << c.mode;
        }
    }

    TEST (Filter, DjSweepDeadZoneAndSides)
    {
        // Inside the dead zone the signal is untouched.
        for (float sweep : { -0.02f, 0.0f, 0.02f })
        {
            auto f = makeFilter ({ { R::sweep, sweep } });
            const auto input = testSignal (2, 1024, rate);
            auto audio = input;
            run (*f, audio);
            EXPECT_EQ (audio, input) << sweep;
        }

        // The cutoff moves on a log scale from the top of each side at the dead zone's edge to its
        // other end: 24 dB/oct Butterworth sides are 3 dB down there.
        struct Case
        {
            float sweep;
            double cutoff;
        };
        // Maps |sweep| from the dead zone's edge at 0.02 to 1 onto a geometric path from `from` to
        // `to`. At −0.51 the fraction is 0.49/0.98 = 0.5, so the cutoff is √(20000·40) ≈ 894 Hz;
        // at 0.51 it is √(20·8000) = 400 Hz.
        const auto between = [] (double from, double to, float sweep)
        { return from * std::pow (to / from, (std::fabs (sweep) - 0.02) / 0.98); };
        const Case cases[] = {
            { -1.0f, 40.0 },
            { -0.51f, between (20000.0, 40.0, -0.51f) },
            { 0.51f, between (20.0, 8000.0, 0.51f) },
            { 1.0f, 8000.0 },
        };
        for (const auto& c : cases)
        {
            auto f = makeFilter ({ { R::sweep, c.sweep } });
            EXPECT_NEAR (responseDb (*f, c.cutoff), -3.0103, 0.05) << "sweep " << c.sweep;
        }
    }

    // A sweep swung from -3e38 (at a reset) to +3e38 glides back from far out instead of sticking
    // at infinity: once it has, the centre passes the signal untouched again.
    TEST (Filter, SweepSwungAcrossTheFloatRangeComesBack)
    {
        // The huge negative sweep is set before prepare and reset, so the filter starts from it
        // rather than gliding towards it.
        auto f = makeFilter ({ { R::sweep, -3e38f } });
        f->reset();
        auto audio = testSignal (1, 2 * 48000, rate);
        const auto input = audio;
        f->process (audio.at (0), 1, 512, {});
        f->setValue (R::sweep, 3e38f);
        f->process (audio.at (512), 1, 512, {});
        f->setValue (R::sweep, 0.0f);
        // The rest of the 96000 samples run with the sweep at centre, in 512-sample blocks.
        for (int at = 1024; at < audio.numSamples(); at += 512)
            f->process (audio.at (at), 1, std::min (512, audio.numSamples() - at), {});
        ASSERT_TRUE (audio.allFinite());
        // From sample 84000, 1.75 s in, the output must match the input exactly, which the
        // dead-zone test shows only the unfiltered centre does.
        for (int i = 84000; i < audio.numSamples(); ++i)
            ASSERT_EQ (audio.channel (0)[i], input.channel (0)[i]) << i;
    }

    TEST (Filter, DjSidesCrossOverInTenMillisecondsWithoutAStep)
    {
        // The 150 Hz sine sits below the 300 Hz low-pass floor, so the fully low-passed starting
        // side lets most of it through.
        auto f = makeFilter ({ { R::sweep, -1.0f }, { R::lpFloor, 300.0f } });
        constexpr int length = 2048;
        Audio audio (1, length);
        for (int i = 0; i < length; ++i)
            audio.channel (0)[i] = 0.5f * static_cast<float> (std::sin (twoPi * 150.0 * i / rate));
        // The first pass settles the low-pass side in 512-sample blocks. The switch to the
        // high-pass side then runs in 64-sample blocks so the crossover spans many calls.
        run (*f, audio, 512);
        f->setValue (R::sweep, 1.0f);
        Audio next (1, length);
        for (int i = 0; i < length; ++i)
            next.channel (0)[i] = 0.5f * static_cast<float> (std::sin (twoPi * 150.0 * (i + length) / rate));
        run (*f, next, 64);

        const auto& voice = f->voices[static_cast<std::size_t> (f->activeVoice)];
        // After the crossover, the low-pass side gain is exactly 0 and the side is flagged
        // inactive, while the high-pass side sits at unity.
        EXPECT_EQ (voice.lowpassSideGain, 0.0f);
        EXPECT_EQ (voice.highpassSideGain, 1.0f);
        EXPECT_FALSE (voice.lowpassSideActive);
        // A 150 Hz sine at 0.5 moves at most 0.0099 per sample; the crossover adds little to that.
        EXPECT_LT (largestStep (next.channel (0), 0, length), 0.02f);
        // The first sample of the second buffer must follow on from the last of the first, so the
        // block boundary where the sweep changed adds no jump either.
        EXPECT_LT (std::fabs (next.channel (0)[0] - audio.channel (0)[length - 1]), 0.02f);
        // After the 10 ms ramp and the sweep smoothing the high-pass side at 8 kHz has removed it.
        float tail = 0.0f;
        // Only the last 256 samples are checked, well after the ramp and smoothing, for the 8 kHz
        // high-pass having removed the 150 Hz sine.
        for (int i = length - 256; i < length; ++i)
            tail = std::max (tail, std::fabs (next.channel (0)[i]));
        EXPECT_LT (tail, 0.001f);
    }

    TEST (Filter, StructureChangesCrossfadeWithoutAClick)
    {
        struct Case
        {
            const char* name;
            Setting change;
            int expectedLength; // 0: no crossfade
        };
        const Case cases[] = {
            { "mode, same character", { R::mode, 2.0f }, 480 },
            { "character clean to warm", { R::character, 1.0f }, 960 },
            { "slope of the other side", { R::slopeHp, 12.0f }, 0 },
            { "stages outside all-pass", { R::stages, 9.0f }, 0 },
            { "asymmetry is no structure", { R::asym, 0.9f }, 0 },
        };
        for (const auto& c : cases)
        {
            auto f = makeFilter ({ { R::mode, 1.0f }, { R::freq, 2000.0f } });
            constexpr int length = 4096;
            Audio audio (1, length);
            for (int i = 0; i < length; ++i)
                audio.channel (0)[i] = 0.5f * static_cast<float> (std::sin (twoPi * 100.0 * i / rate));
            // The first call settles the low-pass before the change. The next call of 64 samples
            // covers samples 1024 to 1087 and must already show whether a crossfade began.
            f->process (audio.at (0), 1, 1024, {});
            f->setValue (c.change.row, c.change.value);
            f->process (audio.at (1024), 1, 64, {});
            EXPECT_EQ (f->crossfading, c.expectedLength > 0) << c.name;
            if (c.expectedLength > 0)
            {
                EXPECT_EQ (f->crossfadeLength, c.expectedLength) << c.name;
                // This call ends at sample 1023 + length, one sample short of the crossfade, so it
                // must still be running. The single sample after it completes exactly
                // expectedLength samples and ends it.
                f->process (audio.at (1088), 1, c.expectedLength - 65, {});
                EXPECT_TRUE (f->crossfading) << c.name;
                f->process (audio.at (1023 + c.expectedLength), 1, 1, {});
                EXPECT_FALSE (f->crossfading) << c.name;
                // The remainder of the 4096 samples is processed so the step check covers the
                // whole post-crossfade signal.
                f->process (audio.at (1024 + c.expectedLength), 1, length - 1024 - c.expectedLength, {});
            }
            else
            {
                f->process (audio.at (1088), 1, length - 1088, {});
            }
            // 0.0066 per sample is the sine's own largest step at 100 Hz.
            EXPECT_LT (largestStep (audio.channel (0), 1, length), 0.01f) << c.name;
        }

        // A change during a crossfade waits for it to end.
        auto f = makeFilter ({ { R::mode, 1.0f } });
        Audio audio (2, 2048);
        f->setValue (R::mode, 2.0f);
        f->process (audio.at (0), 2, 100, {});
        // This change lands 100 samples into that crossfade. After the next 380 samples it has
        // ended, but the active voice still holds mode 2.
        f->setValue (R::mode, 3.0f);
        f->process (audio.at (100), 2, 380, {});
        EXPECT_FALSE (f->crossfading);
        EXPECT_EQ (f->voices[static_cast<std::size_t> (f->activeVoice)].config.mode, 2);
        // Only the next processed sample picks up the pending mode 3 and starts a new crossfade.
        f->process (audio.at (480), 2, 1, {});
        EXPECT_TRUE (f->crossfading);
    }

    // Returns the first index holding the largest magnitude, or 0 for an all-zero buffer.
    int peakIndex (const float* x, int length)
    {
        int best = 0;
        for (int i = 1; i < length; ++i)
            if (std::fabs (x[i]) > std::fabs (x[best]))
                best = i;
        return best;
    }

    TEST (Filter, ReportedLatencyIsTheDelayOfThePath)
    {
        // A bell at 0 dB is an exact identity, so only the alignment and the oversampler delay it.
        for (float character : { 0.0f, 1.0f, 2.0f })
        {
            auto f = makeFilter ({ { R::mode, 4.0f }, { R::character, character } });
            Audio audio (2, 256);
            // The impulse sits at sample 20 so that a delayed peak stays inside the 256-sample
            // buffer.
            audio.channel (0)[20] = audio.channel (1)[20] = 0.5f;
            run (*f, audio);
            const int latency = f->latencySamples();
            // A clean character reports no latency. Warm and edge report the voice's oversampling
            // latency, which must be positive.
            EXPECT_EQ (latency, character == 0.0f ? 0 : f->voices[0].oversamplingLatency);
            EXPECT_GT (f->voices[0].oversamplingLatency, 0);
            // Each channel's peak must land exactly the reported latency after the impulse at 20.
            EXPECT_EQ (peakIndex (audio.channel (0), 256), 20 + latency) << "character " << character;
            EXPECT_EQ (peakIndex (audio.channel (1), 256), 20 + latency) << "character " << character;
        }

        // Prepared with a character, then switched to clean: the clean voice is held back to the
        // reported latency, so the path keeps its delay.
        auto f = makeFilter ({ { R::mode, 4.0f }, { R::character, 1.0f } });
        const int latency = f->latencySamples();
        f->setValue (R::character, 0.0f);
        Audio warmUp (2, 2048);
        // The warm-up lets the crossfade to the clean voice finish before the impulse is measured.
        run (*f, warmUp);
        EXPECT_EQ (f->latencySamples(), latency);
        Audio audio (2, 256);
        audio.channel (0)[20] = 0.5f;
        run (*f, audio);
        EXPECT_EQ (peakIndex (audio.channel (0), 256), 20 + latency);
        // The held-back clean path delays the impulse without changing its height.
        EXPECT_EQ (audio.channel (0)[20 + latency], 0.5f);

        // DJ mode reports none whatever the character says.
        EXPECT_EQ (makeFilter ({ { R::mode, 0.0f }, { R::character, 2.0f } })->latencySamples(), 0);
    }

    TEST (Filter, AllPassChainTurnsTheCornerByHalfATurnPerStage)
    {
        for (float stages : { 1.0f, 2.0f, 3.0f, 16.0f })
        {
            auto f = makeFilter ({ { R::mode, 5.0f }, { R::freq, 1500.0f }, { R::q, 1.0f }, { R::stages, stages } });
            // The probe sits at the all-pass corner, where each stage contributes half a turn of
            // phase, so the complex gain is close to ±1.
            const auto h = response (*f, 1500.0);
            EXPECT_NEAR (std::abs (h), 1.0, 1e-3) << stages;
            // -180 degrees per stage: odd chains invert at the corner, even ones do not.
            EXPECT_NEAR (h.real(), std::fmod (stages, 2.0f) == 1.0f ? -1.0 : 1.0, 2e-3) << stages;
        }
    }

    TEST (Filter, OneNonFiniteInputSampleClearsAtTheNextBoundary)
    {
        for (float character : { 0.0f, 1.0f, 2.0f })
            for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
            {
                // Drive is added so that the warm and edge cases run through their saturators as
                // well as the linear filter.
                auto f = makeFilter ({ { R::mode, 1.0f }, { R::freq, 3000.0f }, { R::character, character }, { R::driveDb, 6.0f } });
                auto audio = testSignal (2, 1024, rate);
                audio.channel (0)[100] = bad;
                // The bad sample at 100 falls inside the first call of 150 samples. The second
                // call covers the remaining 874.
                f->process (audio.at (0), 2, 150, {});
                f->process (audio.at (150), 2, 874, {});
                // Cleared at the boundary at 128 (the call ending at 150 has been silenced so far).
                for (int i = 0; i < 128; ++i)
                    ASSERT_EQ (audio.channel (0)[i], 0.0f) << "character " << character << " at " << i;
                for (int i = 128; i < 1024; ++i)
                    ASSERT_TRUE (std::isfinite (audio.channel (0)[i])) << "character " << character << " at " << i;
                // The output must carry signal again after the clearing, not stay silent.
                EXPECT_GT (audio.peak(), 0.05f) << "character " << character;
            }
    }

    TEST (Filter, ConfigurationFromTheValues)
    {
        struct Case
        {
            float mode, slopeLp, slopeHp, character, stages;
            // The expected configs follow the same order as the Case fields. Across the table,
            // modes round and clamp to 0–6, and values the mode does not use are pinned. Outside
            // all-pass, stages become 1. In the all-pass and DJ cases character becomes 0, and the
            // slope of the unused side becomes 2.
            FilterVoiceConfig expected;
        };
        // Slopes map by rounding slope/12: 12 → 1, 24 → 2, 36 → 3, while 30 → 3 and 18 → 2.
        // Out-of-range values such as 1e9 and −1e9 on sides that are not in use fall back to 2.
        const Case cases[] = {
            { 2.5f, 24, 24, 0, 1, { 3, 2, 2, 0, 1 } },
            { -0.6f, 30, 18, 2, 7, { 0, 3, 2, 0, 1 } },
            { 1, 12, 36, 1, 7, { 1, 1, 2, 1, 1 } },
            { 2, 36, 36, 2, 7, { 2, 2, 3, 2, 1 } },
            { 5, 36, 36, 2, 7, { 5, 2, 2, 0, 7 } },
            { 9, 1e9f, -1e9f, 1e9f, 1e9f, { 6, 2, 2, 2, 1 } },
        };
        for (const auto& c : cases)
        {
            Filter f;
            f.setValue (R::mode, c.mode);
            f.setValue (R::slopeLp, c.slopeLp);
            f.setValue (R::slopeHp, c.slopeHp);
            f.setValue (R::character, c.character);
            f.setValue (R::stages, c.stages);
            EXPECT_EQ (f.configFromParams(), c.expected) << "mode " << c.mode;
        }

        struct CpuCase
        {
            float mode, character, stages;
            int expected;
        };
        // The table expects DJ mode (including −0.6, which rounds to it) to give class 0. A driven
        // low-pass gives 2. All-pass gives 1 at 7 stages with character 2, and 0 at 6 stages with
        // a clean character.
        for (const auto& c : { CpuCase { 1, 0.5f, 1, 2 }, CpuCase { 0, 2, 1, 0 }, CpuCase { 5, 2, 7, 1 }, CpuCase { 5, 0, 6, 0 },
                               CpuCase { -0.6f, 1, 1, 0 }, CpuCase { 6.4f, 1, 1, 2 } })
        {
            Filter f;
            f.setValue (R::mode, c.mode);
            f.setValue (R::character, c.character);
            f.setValue (R::stages, c.stages);
            EXPECT_EQ (f.cpuClass(), c.expected) << c.mode << " " << c.character << " " << c.stages;
        }
    }

    TEST (Filter, CharacterSaturatesAndKeepsItsLevel)
    {
        // Drive into the warm and edge sections: a loud sine comes out compressed (harmonics), a quiet
        // one nearly at the clean level less the makeup.
        for (float character : { 1.0f, 2.0f })
        {
            auto quiet = makeFilter ({ { R::mode, 1.0f }, { R::freq, 8000.0f }, { R::character, character }, { R::driveDb, 12.0f } });
            // The 0.01 amplitude is quiet enough that the saturator stays near linear.
            const double quietDb = sineGainDb (*quiet, 500.0, 0.01f);
            // 12 dB of drive less 0.6 dB of makeup per dB.
            EXPECT_NEAR (quietDb, 12.0 - 0.6 * 12.0, 0.3) << character;
            auto loud = makeFilter ({ { R::mode, 1.0f }, { R::freq, 8000.0f }, { R::character, character }, { R::driveDb, 12.0f } });
            // At 0.9 amplitude the saturator compresses, so the fundamental must lose at least
            // another 3 dB against the quiet case.
            EXPECT_LT (sineGainDb (*loud, 500.0, 0.9f), quietDb - 3.0) << character;
        }
    }

    TEST (Filter, ModulationRampsOverThirtyTwoSamplesAtAnyRate)
    {
        for (double sampleRate : { 44100.0, 96000.0 })
        {
            auto f = makeFilter ({}, sampleRate);
            // The ramp length is the same 32 samples at 44.1 and 96 kHz, so it is counted in
            // samples rather than scaled with the rate.
            EXPECT_EQ (f->modOctavesRamp.length, 32);
            f->setValue (R::modOct, 2.0f);
            Audio audio (1, 64);
            f->process (audio.at (0), 1, 31, {});
            EXPECT_LT (f->modOctavesRamp.current, 2.0f);
            // The 32nd sample lands the ramp exactly on its target.
            f->process (audio.at (31), 1, 1, {});
            EXPECT_EQ (f->modOctavesRamp.current, 2.0f);
        }
    }

    TEST (Filter, PassesTheAudioUntouchedBeforePrepare)
    {
        Filter f;
        f.setValue (R::mode, 1.0f);
        f.setValue (R::character, 2.0f);
        const auto input = testSignal (2, 3000, rate);
        auto audio = input;
        // No prepare is called, so even the driven low-pass configured above must leave every
        // sample bit-identical.
        f.process (audio.at (0), 2, 3000, {});
        EXPECT_EQ (audio, input);
    }
} // namespace
} // namespace vnt::test
