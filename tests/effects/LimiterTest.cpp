/*
 * Tests the limiter module. Its harness row is registered at static initialization, with a heavy
 * preset, a one-second silence and a probe that reads the limiter's decaying fields. Each test
 * builds limiters through makeLimiter, which writes a preset and then prepares, and runs them
 * through a Driver in fixed blocks. The tests cover: reported latency against the delay of an
 * impulse, byte-identical pass-through below the ceiling, gain from drive and trim, sample and
 * true-peak ceilings on hostile signals, the true-peak taps, hold and release timing, splitting
 * into sub-blocks, use before prepare, and recovery from non-finite input.
 */
#include "effects/Limiter.h"
#include "tests/effects/DynamicsSignals.h"
#include "tests/effects/ModuleTestKit.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vnt::test
{
namespace
{
    using namespace dynamics;
    using R = Limiter::Row;
    // The default sample rate for every helper and test. Several expected figures below assume it,
    // for example 48 samples for the 1 ms default look-ahead and 240 for 5 ms.
    constexpr double rate = 48000.0;

    // Registered while the binary starts, through the HarnessRow constructor. In the heavy preset,
    // drive is 8 dB with soft clip on; going by LatencyFigures, a drive above 6 dB with soft clip
    // selects the 4x oversampler. The preset also uses the longest look-ahead and true peak. The
    // one-second silence is half the ModuleCase default.
    const HarnessRow harnessRow ({
        .typeId = "vnt.limiter",
        .heavy = { { R::drive, 8.0f }, { R::ceiling, -3.0f }, { R::trim, -1.0f }, { R::release, 100.0f }, { R::hold, 10.0f },
                   { R::lookAhead, 5.0f }, { R::truePeak, 1.0f }, { R::softClip, 1.0f }, { R::softness, 6.0f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            // A reference dynamic_cast throws std::bad_cast if the harness passes a module of
            // another type. The probe reads the limiter's fields by name, so renaming one of them
            // breaks this lambda.
            const auto& l = dynamic_cast<const Limiter&> (m);
            // LongSilenceLeavesNoSubnormals checks each value gathered here after the row's
            // silence. A float state that this list leaves out is never checked.
            s.addAll (std::initializer_list<float> { l.releaseDb, l.attackStage1, l.attackStage2, l.previousPeak,
                                                     l.driveSmoother.difference, l.ceilingSmoother.difference,
                                                     l.releaseSmoother.difference, l.lastClip[0], l.lastClip[1] });
            // Doubles go in a separate list, because the element type of the initializer_list
            // picks StateList's double overload and the doubles vector.
            s.addAll (std::initializer_list<double> { l.attackBox1.sum, l.attackBox2.sum });
        },
    });

    // The preset is written before prepare, so latencySamples() already reflects it when this
    // returns, as LatencyFigures relies on. The prepared block size of 512 matches run's default.
    std::unique_ptr<Limiter> makeLimiter (const Preset& preset, double sampleRate = rate)
    {
        auto l = std::make_unique<Limiter>();
        applyPreset (*l, preset);
        l->prepare (sampleRate, 512);
        return l;
    }

    // The sample rate must match the one given to prepare, or rate-dependent figures such as the
    // release time come out wrong.
    void run (Module& m, Audio& audio, double sampleRate = rate, int blockSize = 512)
    {
        Driver (m, sampleRate).processInBlocks (audio, blockSize);
    }

    /** Peak of the signal read 4x oversampled (windowed-sinc interpolation, as a true-peak meter
        does), in dBFS, from sample `from` on. */
    double truePeakDb (const Audio& audio, int from)
    {
        // Sixteen taps on each side give a 32-tap kernel per phase. The measuring loop therefore
        // stays 16 samples away from each end of the buffer.
        constexpr int half = 16;
        double table[4][2 * half];
        for (int k = 0; k < 4; ++k)
            for (int m = -half + 1; m <= half; ++m)
            {
                // For example, k = 2 and m = 1 give u = 0.5: the tap half a sample past the point
                // being interpolated.
                const double u = m - k * 0.25; // sample n + m weighted for the point n + k/4
                // The sinc's 0/0 at u = 0 is handled separately. For k = 0 every other u is an
                // integer, so sin(pi*u) is near zero and phase 0 returns x[n] up to rounding.
                const double sinc = u == 0.0 ? 1.0 : std::sin (pi * u) / (pi * u);
                // A Blackman window stretched over plus or minus half. At u = ±16 it gives 0.42 -
                // 0.5 + 0.08 = 0, so the outermost taps fade to nothing.
                const double w = 0.42 + 0.5 * std::cos (pi * u / half) + 0.08 * std::cos (2.0 * pi * u / half);
                // The offset m + half - 1 maps m from -15..16 onto indexes 0..31.
                table[k][m + half - 1] = sinc * w;
            }
        double peak = 0.0;
        for (int c = 0; c < audio.numChannels(); ++c)
        {
            const float* x = audio.channel (c);
            // The earliest tap read is x[n - 15], which is from + 1 at the first n. The last n
            // keeps n + 16 inside the buffer. The final 16 samples are never measured.
            for (int n = from + half; n < audio.numSamples() - half; ++n)
                for (int k = 0; k < 4; ++k)
                {
                    double s = 0.0;
                    for (int m = -half + 1; m <= half; ++m)
                        s += table[k][m + half - 1] * x[n + m];
                    // The peak is the largest magnitude over every channel and all four phases.
                    // Phase 0 is the sample itself, so the result is never below the sample peak
                    // in that range.
                    peak = std::max (peak, std::fabs (s));
                }
        }
        return amplitudeToDb (peak);
    }

    // Builds a stereo JUCE oversampler with the given number of 2x stages, half-band polyphase IIR
    // filters, maximum quality and integer latency. It returns that oversampler's latency rounded
    // to whole samples. The limiter's expected latency adds exactly this figure.
    int juceLatency (int stages)
    {
        juce::dsp::Oversampling<float> os (2, static_cast<std::size_t> (stages),
                                           juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
        os.initProcessing (64);
        return static_cast<int> (std::lround (os.getLatencyInSamples()));
    }

    TEST (Limiter, LatencyFigures)
    {
        struct Case
        {
            const char* what;
            double sampleRate;
            Preset preset;
            int delay, oversamplingStages;
        };
        // The delay column is look-ahead samples plus 8 when true peak is on. For example, 1 ms at
        // 44.1 kHz gives 44 + 8 = 52, and 0.25 ms at 48 kHz gives 12 + 8 = 20. The soft clip rows
        // add the oversampler's latency on top of 56.
        const Case cases[] = {
            { "defaults at 48 kHz: 1 ms plus 8 for the true peak", 48000.0, {}, 48 + 8, 0 },
            { "defaults at 44.1 kHz", 44100.0, {}, 44 + 8, 0 },
            { "defaults at 96 kHz", 96000.0, {}, 96 + 8, 0 },
            { "true peak off", 48000.0, { { R::truePeak, 0.0f } }, 48, 0 },
            { "look-ahead below 0.125 ms: none, and no true peak", 48000.0, { { R::lookAhead, 0.1f } }, 0, 0 },
            { "look-ahead 0.125 ms reads as 0.25 ms", 48000.0, { { R::lookAhead, 0.125f } }, 12 + 8, 0 },
            { "look-ahead above 5 ms reads as 5 ms", 48000.0, { { R::lookAhead, 9.0f } }, 240 + 8, 0 },
            { "5 ms at 96 kHz", 96000.0, { { R::lookAhead, 5.0f }, { R::truePeak, 0.0f } }, 480, 0 },
            { "soft clip: 2x", 48000.0, { { R::softClip, 1.0f } }, 56, 1 },
            { "soft clip with drive above 6 dB: 4x", 48000.0, { { R::softClip, 1.0f }, { R::drive, 6.5f } }, 56, 2 },
            { "soft clip 4x at 44.1 kHz", 44100.0, { { R::softClip, 1.0f }, { R::drive, 12.0f } }, 52, 2 },
        };
        for (const auto& c : cases)
        {
            auto l = makeLimiter (c.preset, c.sampleRate);
            // For example, soft clip at 2x is 56 plus juceLatency(1), which the check below pins
            // at 4, so 60 in total.
            const int expected = c.delay + (c.oversamplingStages > 0 ? juceLatency (c.oversamplingStages) : 0);
            EXPECT_EQ (l->latencySamples(), expected) << c.what;
            // The impulse check needs exact sample values, so it runs only for the cases without
            // oversampling.
            if (c.oversamplingStages > 0)
                continue;

            // An impulse below the ceiling comes out unchanged, latencySamples() later.
            Audio audio (2, 1024);
            // Opposite signs on the two channels, both below the default ceiling of -0.3 dB (about
            // 0.966), so no reduction may start.
            audio.channel (0)[10] = 0.5f;
            audio.channel (1)[10] = -0.25f;
            run (*l, audio, c.sampleRate);
            for (int i = 0; i < 1024; ++i)
            {
                // Float equality is exact, so any gain applied to the impulse fails. In the "below
                // 0.125 ms" case the delay is 0 and the impulse must stay at sample 10. ASSERT
                // stops at the first wrong sample.
                ASSERT_EQ (audio.channel (0)[i], i == 10 + expected ? 0.5f : 0.0f) << c.what << " at " << i;
                ASSERT_EQ (audio.channel (1)[i], i == 10 + expected ? -0.25f : 0.0f) << c.what << " at " << i;
            }
        }
        // The figures JUCE 7.0.5 gives these oversamplers.
        EXPECT_EQ (juceLatency (1), 4);
        // These values fix the oversampler latencies that the expected totals above depend on.
        EXPECT_EQ (juceLatency (2), 6);

        // Before prepare: 48 samples, as constructed.
        EXPECT_EQ (Limiter().latencySamples(), 48);
    }

    TEST (Limiter, BelowTheCeilingTheOutputIsTheInputDelayed)
    {
        struct Case
        {
            double sampleRate;
            Preset preset;
        };
        const Case cases[] = {
            { 44100.0, {} },
            { 48000.0, {} },
            { 96000.0, {} },
            { 48000.0, { { R::truePeak, 0.0f }, { R::hold, 0.0f } } },
            { 48000.0, { { R::lookAhead, 0.0f } } },
        };
        for (const auto& c : cases)
        {
            auto l = makeLimiter (c.preset, c.sampleRate);
            const int latency = l->latencySamples();
            // The level is low enough that no reduction starts at any of the case rates.
            const auto input = testSignal (2, 4800, c.sampleRate, 6, 0.45f);
            auto out = input;
            // Blocks of 333 put block edges at positions unrelated to any look-ahead length.
            run (*l, out, c.sampleRate, 333);
            for (int ch = 0; ch < 2; ++ch)
            {
                // memcmp compares bytes, so a one-ulp change or a flipped sign of zero fails. The
                // last latency samples of the input never reach the output.
                EXPECT_EQ (std::memcmp (out.channel (ch) + latency, input.channel (ch), sizeof (float) * static_cast<std::size_t> (4800 - latency)), 0)
                    << c.sampleRate << " Hz, latency " << latency;
                // The first latency output samples come from the empty delay line and must be
                // exactly zero.
                for (int i = 0; i < latency; ++i)
                    ASSERT_EQ (out.channel (ch)[i], 0.0f);
            }
        }
    }

    // Builds a stereo test signal. which 0, 1 and 2 select the cases below, and any larger value
    // selects the noise.
    Audio hostileSignal (int which, int numSamples)
    {
        Audio audio (2, numSamples);
        // A fixed seed makes every call return the same noise. Because the generator advances once
        // per sample per channel, the two channels differ.
        std::uint32_t noise = 12345u;
        for (int i = 0; i < numSamples; ++i)
            for (int c = 0; c < 2; ++c)
            {
                float v = 0.0f;
                switch (which)
                {
                    case 0: // full-scale square
                        // A ±1 square with 50 samples per half period.
                        v = (i / 50) % 2 == 0 ? 1.0f : -1.0f;
                        break;
                    case 1: // sine sweep, 20 Hz to 20 kHz, at +6 dBFS
                    {
                        // k = ln(1000) because 20 kHz / 20 Hz = 1000. The phase is the integral of
                        // 20 * exp(k t / length) Hz, so the frequency reaches 20 Hz * 1000 at the
                        // end. An amplitude of 2 is +6 dBFS, and channel 1 starts one radian
                        // ahead.
                        const double t = i / rate, length = numSamples / rate, k = std::log (1000.0);
                        const double phase = 2.0 * pi * 20.0 * length / k * (std::exp (k * t / length) - 1.0);
                        v = 2.0f * static_cast<float> (std::sin (phase + c));
                        break;
                    }
                    case 2: // a quarter of the rate at 45 degrees: samples at 0 dBFS, peaks between at +3 dB
                        // sqrt(2) * sin(pi/4) = 1, so every sample is ±1 while the waveform
                        // between samples reaches sqrt(2).
                        v = static_cast<float> (std::sqrt (2.0) * std::sin (pi / 2.0 * i + pi / 4.0));
                        break;
                    default: // white noise at +12 dBFS
                        // A linear congruential step. Unsigned arithmetic wraps it modulo 2^32.
                        noise = noise * 1664525u + 1013904223u;
                        // The top 24 bits times 2^-24 fall in [0, 1). That range is mapped to [-1,
                        // 1) and scaled by 4, which is about +12 dBFS.
                        v = 4.0f * (static_cast<float> (noise >> 8) * 0x1.0p-24f * 2.0f - 1.0f);
                        break;
                }
                audio.channel (c)[i] = v;
            }
        return audio;
    }

    // Above their rows the drive and the output trim still add their gain: on a quiet square that
    // stays below the ceiling, the level after the latency moves by the drive plus the trim.
    // A gain far beyond anything usable holds where it would overflow, and stays finite.
    TEST (Limiter, DriveAndTrimBeyondTheirRowsGainAsTheyAre)
    {
        struct Case
        {
            float drive, trim;
            double gainDb;
        };
        const Case cases[] = {
            { 30.0f, 0.0f, 30.0 },
            { 0.0f, 18.0f, 18.0 },
            { 20.0f, 15.0f, 35.0 },
        };
        // At -80 dB, even the largest gain of +35 dB leaves the square at -45 dB, far below the 0
        // dB ceiling. The output level therefore shows only the gain.
        const auto input = square (2, 9600, -80.0);
        for (const auto& c : cases)
        {
            auto l = makeLimiter ({ { R::drive, c.drive }, { R::trim, c.trim }, { R::ceiling, 0.0f } });
            auto out = input;
            run (*l, out);
            const int latency = l->latencySamples();
            // The output window is shifted by the latency so both windows cover the same input
            // samples. The first 4800 samples are left out of both windows. The tolerance is 0.01
            // dB.
            EXPECT_NEAR (levelDb (out, 0, 4800 + latency, 9600) - levelDb (input, 0, 4800, 9600 - latency), c.gainDb, 0.01)
                << c.drive << " " << c.trim;
        }
        // 3e38 is near the largest float. Converting such dB values to gain would overflow, so
        // only finite output is required here, not a level.
        for (float far : { 1e9f, 3e38f })
        {
            auto l = makeLimiter ({ { R::drive, far }, { R::trim, far } });
            auto out = hostileSignal (3, 4800);
            run (*l, out);
            EXPECT_TRUE (out.allFinite()) << far;
        }
    }

    // Whatever goes in, no sample comes out above ceiling plus trim; with the true-peak detector,
    // the output's true peak stays within 0.5 dB of it.
    TEST (Limiter, HostileSignalsStayUnderTheCeiling)
    {
        // ceilingDb and trimDb repeat the preset's values, so the expected limit can be computed
        // without reading the module.
        struct Setting
        {
            const char* what;
            Preset preset;
            float ceilingDb, trimDb;
            bool truePeak;
        };
        // The defaults row expects the default ceiling of -0.3 dB, no trim and the true-peak
        // detector on.
        const Setting settings[] = {
            { "defaults", {}, -0.3f, 0.0f, true },
            { "low ceiling, trim, long hold", { { R::ceiling, -12.0f }, { R::trim, -3.0f }, { R::hold, 20.0f } }, -12.0f, -3.0f, true },
            { "plain detector, no look-ahead", { { R::truePeak, 0.0f }, { R::lookAhead, 0.0f }, { R::release, 1.0f }, { R::ceiling, -1.0f } }, -1.0f, 0.0f, false },
            { "soft clip 4x, boosted",
              { { R::softClip, 1.0f }, { R::drive, 9.0f }, { R::ceiling, -1.0f }, { R::trim, 2.0f }, { R::softness, 6.0f } },
              -1.0f, 2.0f, true },
        };
        constexpr int length = 9600;
        for (int which = 0; which < 4; ++which)
        {
            const auto input = hostileSignal (which, length);
            for (const auto& s : settings)
            {
                auto l = makeLimiter (s.preset);
                auto out = input;
                run (*l, out);
                // Converts dB to amplitude. For example, -12 + -3 = -15 dB gives about 0.178.
                const float level = ::exp10f ((s.ceilingDb + s.trimDb) * 0.05f);
                EXPECT_LE (out.peak(), level) << s.what << ", signal " << which;
                // 0.6 times the limit is about 4.4 dB under it. A limiter that mutes instead of
                // limiting fails here.
                EXPECT_GT (out.peak(), level * 0.6f) << s.what << ", signal " << which; // limited, not silenced
                if (s.truePeak)
                {
                    // Measuring starts after the latency, so the delayed zeros are skipped. The
                    // 0.5 dB slack absorbs the difference between the limiter's detector and this
                    // 4x windowed-sinc reading.
                    EXPECT_LE (truePeakDb (out, l->latencySamples()), s.ceilingDb + s.trimDb + 0.5) << s.what << ", signal " << which;
                }
            }
        }
    }

    // A tone whose peaks fall between samples: only the true-peak detector sees them. At 96 kHz
    // the half-sample point alone is interpolated, at 192 kHz none.
    TEST (Limiter, TruePeakDetectorSeesPeaksBetweenSamples)
    {
        struct Case
        {
            double sampleRate;
            float truePeak;
            bool reduced;
        };
        // At 48 and 96 kHz with true peak on, reduction is expected. With it off at 48 kHz, or at
        // 192 kHz, the output must equal the delayed input.
        for (const auto& c : { Case { 48000.0, 1.0f, true }, Case { 96000.0, 1.0f, true }, Case { 48000.0, 0.0f, false },
                               Case { 192000.0, 1.0f, false } })
        {
            // The ceiling of -3 dB (about 0.708) lies between the sample level and the peak level
            // of the tone below. Only a detector that reads between samples reduces it.
            auto l = makeLimiter ({ { R::ceiling, -3.0f }, { R::truePeak, c.truePeak } }, c.sampleRate);
            Audio in (1, 4800);
            for (int i = 0; i < 4800; ++i)
                in.channel (0)[i] = 0.9f * static_cast<float> (std::sin (pi / 2.0 * i + pi / 4.0)); // -3.9 dBFS samples, -0.9 dB peaks
            auto out = in;
            run (*l, out, c.sampleRate);
            const int latency = l->latencySamples();
            // Skipping 200 samples after the latency keeps the initial attack out of the
            // measurement.
            const double tp = truePeakDb (out, latency + 200);
            if (c.reduced)
            {
                // The true peak may overshoot -3 dB by at most 0.05 dB and undershoot it by at
                // most 0.5 dB.
                EXPECT_LE (tp, -3.0 + 0.05) << c.sampleRate;
                EXPECT_GE (tp, -3.0 - 0.5) << c.sampleRate;
            }
            else
            {
                // Byte-identical to the delayed input: the plain detector or an uninterpolated
                // phase never reduced the gain.
                EXPECT_EQ (std::memcmp (out.channel (0) + latency, in.channel (0), sizeof (float) * static_cast<std::size_t> (4800 - latency)), 0)
                    << c.sampleRate;
            }
        }
    }

    TEST (Limiter, TruePeakPhasesHaveUnitGainAndInterpolate)
    {
        // Three phases of 16 taps each, one for each of the quarter, half and three-quarter points
        // between samples.
        const auto taps = Limiter::makeTruePeakTaps();
        for (int p = 0; p < 3; ++p)
        {
            double sum = 0.0;
            for (float t : taps[static_cast<std::size_t> (p)])
                sum += t;
            // A sum of 1 means a constant signal passes each phase at unit gain.
            EXPECT_NEAR (sum, 1.0, 1e-6) << "phase " << p;

            // A 1 kHz sine read at n - 8 + (p + 1)/4 from the 16 samples before.
            const double f = (p + 1) * 0.25, w = 2.0 * pi * 1000.0 / rate;
            for (int n = 15; n < 63; n += 7)
            {
                double s = 0.0;
                // Tap j reads sample n - 15 + j, so each phase interpolates 8 samples behind its
                // newest input, at n - 8 + f.
                for (int j = 0; j < 16; ++j)
                    s += taps[static_cast<std::size_t> (p)][static_cast<std::size_t> (j)] * std::sin (w * (n - 15 + j));
                // A 2e-3 error on a unit sine is about -54 dB.
                EXPECT_NEAR (s, std::sin (w * (n - 8 + f)), 2e-3) << "phase " << p << " at " << n;
            }
        }
    }

    // An isolated peak over a quiet level: the reduction is complete exactly when the peak leaves
    // the delay line, lasts hold + 1 samples, then releases with the release time.
    TEST (Limiter, HoldAndReleaseTiming)
    {
        struct Case
        {
            float holdMs;
            int holdSamples;
            float releaseMs;
        };
        // holdSamples is holdMs at 48 samples per millisecond, for example 2 ms → 96.
        for (const auto& c : { Case { 0.0f, 0, 50.0f }, Case { 2.0f, 96, 50.0f }, Case { 10.0f, 480, 20.0f } })
        {
            // True peak off makes the latency the bare 1 ms look-ahead of 48 samples. A -6 dB
            // ceiling needs about 6 dB of reduction for a peak of 1.0.
            auto l = makeLimiter ({ { R::truePeak, 0.0f }, { R::ceiling, -6.0f }, { R::hold, c.holdMs }, { R::release, c.releaseMs } });
            constexpr int peakAt = 1000, lookAhead = 48, total = 12000;
            Audio in (1, total);
            // A bed of 0.1 (-20 dB) lies far below the ceiling, so any change in its level is gain
            // from the single peak.
            std::fill (in.samples (0).begin(), in.samples (0).end(), 0.1f);
            in.channel (0)[peakAt] = 1.0f;
            auto out = in;
            run (*l, out);

            // 10^-0.3 is about 0.501, which is the -6 dB ceiling as an amplitude, not the -0.3 dB
            // default.
            const float ceiling = ::exp10f (-0.3f);
            // The sample at which the delayed peak reaches the output.
            const int exit = peakAt + lookAhead;
            EXPECT_EQ (out.channel (0)[peakAt - 1], 0.1f) << "nothing before the attack";
            // The output at the input index of the peak is already lower, so reduction starts as
            // soon as the peak enters the look-ahead.
            EXPECT_LT (out.channel (0)[peakAt], 0.1f) << "the attack starts a look-ahead early";
            // 1.0 times the full reduction gives exactly the ceiling.
            EXPECT_NEAR (out.channel (0)[exit], ceiling, 1e-6f);

            // Fully reduced, the gain is exactly the ceiling's.
            const float reduced = 0.1f * ceiling;
            // The exit sample counts as the first fully reduced sample, so hold 0 gives full = 1.
            int full = 1;
            while (out.channel (0)[exit + full] == reduced)
                ++full;
            EXPECT_EQ (full, c.holdSamples + 1) << "hold " << c.holdMs;

            // Back to 1/e of the 6 dB reduction after the release time (the box filters add half
            // a look-ahead).
            int i = exit + full;
            // Scans until the gain is back above -6/e dB, about -2.21 dB, where the reduction has
            // fallen to 1/e.
            while (i < total && gainDbAt (in, out, 0, i) < -6.0 / std::exp (1.0))
                ++i;
            // For example, release 50 expects 50.5 ms ± 1.5 ms, since the tolerance is 3% of the
            // release time.
            EXPECT_NEAR ((i - (exit + full)) / rate * 1000.0, c.releaseMs + 0.5, c.releaseMs * 0.03) << "hold " << c.holdMs;
        }
    }

    // A block of 100 runs as sub-blocks of 64 and 36.
    TEST (Limiter, SubBlocksOf64)
    {
        // Soft clip with drive above 6 dB runs the 4x oversampler, so the split path is tested
        // through it.
        const Preset preset = { { R::softClip, 1.0f }, { R::drive, 9.0f }, { R::ceiling, -2.0f } };
        const auto input = testSignal (2, 4000, rate, 8, 1.0f);
        auto whole = input, split = input;
        auto a = makeLimiter (preset), b = makeLimiter (preset);
        run (*a, whole, rate, 100);
        Driver (*b, rate).processPartition (split, { 64, 36 });
        // Exact equality between blocks of 100 and the same samples fed as 64 + 36.
        EXPECT_TRUE (whole == split) << maxDifference (whole, split);
        // 10^-0.1 is about 0.794, the -2 dB ceiling.
        EXPECT_LE (whole.peak(), ::exp10f (-0.1f));
    }

    // The rings are sized in the constructor too: a limiter reset to its longest look-ahead and
    // hold before prepare stays inside them.
    TEST (Limiter, LongestSettingsBeforePrepare)
    {
        Limiter l;
        applyPreset (l, { { R::lookAhead, 5.0f }, { R::hold, 50.0f }, { R::truePeak, 1.0f } });
        // reset() without prepare must apply the preset's look-ahead, since latency already reads
        // 240 + 8 here.
        l.reset();
        EXPECT_EQ (l.latencySamples(), 240 + 8);
        auto audio = hostileSignal (3, 6000);
        // One 6000-sample block, longer than any block size the limiter was told about.
        run (l, audio, rate, 6000);
        EXPECT_TRUE (audio.allFinite());
        // -0.3 dB, the default ceiling, as an amplitude.
        EXPECT_LE (audio.peak(), ::exp10f (-0.3f * 0.05f));
    }

    // One non-finite input sample must not hold the gain, the release or the soft clip's filters.
    TEST (Limiter, RecoversFromNonFiniteInput)
    {
        struct Case
        {
            Preset preset;
            float bad;
        };
        const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
        const Case cases[] = {
            { {}, inf },
            { {}, nan },
            { { { R::lookAhead, 0.0f } }, inf },
            { { { R::softClip, 1.0f } }, inf },
            { { { R::softClip, 1.0f }, { R::drive, 8.0f } }, nan },
        };
        for (const auto& c : cases)
        {
            // Loud enough to keep the limiter reducing, so its box sums never return to 0 alone.
            const auto clean = testSignal (2, 9600, rate, 3, 1.5f);
            auto reference = clean, audio = clean;
            // Only channel 0 gets the bad sample, at sample 1000, leaving 3800 samples before the
            // compared tail.
            audio.channel (0)[1000] = c.bad;
            // Each run uses its own fresh limiter, so the reference is the same preset and signal
            // without the bad sample.
            run (*makeLimiter (c.preset), reference);
            run (*makeLimiter (c.preset), audio);

            // The last 100 ms: finite, and limited as without the bad sample.
            Audio tail (2, 4800), referenceTail (2, 4800);
            for (int ch = 0; ch < 2; ++ch)
            {
                // The tail is the last 4800 samples, 100 ms at 48 kHz.
                std::copy (audio.channel (ch) + 4800, audio.channel (ch) + 9600, tail.channel (ch));
                std::copy (reference.channel (ch) + 4800, reference.channel (ch) + 9600, referenceTail.channel (ch));
            }
            EXPECT_TRUE (tail.allFinite());
            // Within 1e-3 of the clean run, so the non-finite sample left no lasting trace in the
            // gain, release or filters.
            EXPECT_LE (maxDifference (tail, referenceTail), 1e-3f);
        }
    }
} // namespace
} // namespace vnt::test
