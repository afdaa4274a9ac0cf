/*
 * Tests for the Flanger module. Each test renders audio through a freshly prepared flanger built
 * from a preset and a process context, then checks the output. The checks cover bit-identity at
 * zero amount, where an impulse's echo falls, the regeneration decay, the wet low-cut crossover,
 * the size of the delay rings per rate, sameness across block sizes, and fallback to free running
 * when the transport values are not finite. The harness row gives the shared harness a heavy
 * setting and a list of every filter, DC, tone, ring and LFO state.
 */
#include "effects/Flanger.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vnt::test
{
namespace
{
    using R = Flanger::Row;

    const HarnessRow harnessRow ({
        .typeId = "vnt.flanger",
        .heavy = { { R::amount, 100.0f }, { R::regen, 95.0f }, { R::sweep_oct, 4.0f }, { R::width, 60.0f },
                   { R::position_ms, 2.0f }, { R::low_cut_hz, 300.0f }, { R::polarity, 1.0f } },
        .splitTolerance = 1e-4f,
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            const auto& f = dynamic_cast<const Flanger&> (m);
            for (int c = 0; c < 2; ++c)
            {
                // Per channel, the list takes the DC blocker, tone and three dry and wet
                // filter-stage integrator pairs, plus the whole delay ring. The LFO's offsets and
                // smoothed values follow once after the loop.
                s.add (f.dcState[c].x1);
                s.add (f.dcState[c].y1);
                s.add (f.toneState[c]);
                for (int k = 0; k < 3; ++k)
                    s.addAll (std::initializer_list<float> { f.dryState[c][k].ic1, f.dryState[c][k].ic2, f.wetState[c][k].ic1,
                                                             f.wetState[c][k].ic2 });
                s.addAll (f.rings[c].buffer);
            }
            s.addAll (std::initializer_list<float> { f.lfo.shapeOffset[0], f.lfo.shapeOffset[1], f.lfo.smoothed[0], f.lfo.smoothed[1] });
        },
    });

    constexpr double rate = 48000.0;

    // Puts the given height at sample 0 of every channel and leaves the rest at zero.
    Audio impulse (int numChannels, int numSamples, float height = 1.0f)
    {
        Audio audio (numChannels, numSamples);
        for (int c = 0; c < numChannels; ++c)
            audio.channel (c)[0] = height;
        return audio;
    }

    Audio sine (int numSamples, double hz, float amplitude = 0.5f)
    {
        Audio audio (2, numSamples);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < numSamples; ++i)
                audio.channel (c)[i] = amplitude * static_cast<float> (std::sin (2.0 * pi * hz * i / rate));
        return audio;
    }

    // Amplitude of the component at hz over the samples from start on.
    float magnitudeAt (const float* x, int start, int end, double hz)
    {
        // This is a single-bin DFT over [start, end). Doubling and dividing by the sample count
        // turns it into the sine's amplitude when the range holds whole periods.
        double re = 0.0, im = 0.0;
        for (int i = start; i < end; ++i)
        {
            re += x[i] * std::cos (2.0 * pi * hz * i / rate);
            im += x[i] * std::sin (2.0 * pi * hz * i / rate);
        }
        return static_cast<float> (2.0 * std::hypot (re, im) / (end - start));
    }

    struct FlangerRun
    {
        Preset preset;
        ProcessContext context {};
    };

    // The audio is taken by value and a new flanger is built on each call, so every render starts
    // from the same prepared state.
    Audio render (const FlangerRun& setup, Audio audio, int block = 256)
    {
        Flanger flanger;
        applyPreset (flanger, setup.preset);
        flanger.prepare (rate, block);
        for (int offset = 0; offset < audio.numSamples(); offset += block)
            flanger.process (audio.at (offset), audio.numChannels(), std::min (block, audio.numSamples() - offset), setup.context);
        return audio;
    }

    TEST (Flanger, AmountZeroLeavesTheInputBitIdentical)
    {
        auto input = testSignal (2, 4096, rate);
        // A negative zero is planted, and memcmp compares bit patterns where EXPECT_EQ would treat
        // −0 and +0 as equal. A zero amount must therefore preserve the sign of zero too.
        input.channel (1)[7] = -0.0f;
        const auto out = render ({ { { R::regen, 90.0f }, { R::sweep_oct, 5.0f }, { R::low_cut_hz, 400.0f }, { R::width, 100.0f } } }, input);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (out.channel (c), input.channel (c), 4096 * sizeof (float)), 0);
    }

    TEST (Flanger, ImpulseGivesHalfNowAndHalfAfterTheDelay)
    {
        struct Case
        {
            const char* what;
            Preset preset;
            int delay;
            float echo;
        };
        // In every case, half the impulse comes through at once and half arrives after the delay.
        // 48 samples is 1 ms at 48 kHz. 0.02 ms is under one sample, and it must come out at 2
        // samples. 1920 samples is 40 ms.
        const Case cases[] = {
            { "1 ms", { { R::amount, 100.0f } }, 48, 0.5f },
            { "below 2 samples is held at 2", { { R::amount, 100.0f }, { R::position_ms, 0.02f } }, 2, 0.5f },
            { "negative polarity", { { R::amount, 100.0f }, { R::polarity, 1.0f } }, 48, -0.5f },
            // 15 ms swept up 7 octaves at the top of the wave: held at the 40 ms ceiling.
            { "40 ms ceiling",
              { { R::amount, 100.0f }, { R::position_ms, 15.0f }, { R::sweep_oct, 7.0f }, { R::cycle, 0.0f }, { R::speed_hz, 0.01f }, { R::start_deg, 180.0f } },
              1920,
              0.5f },
        };
        for (const auto& c : cases)
        {
            const auto out = render ({ c.preset }, impulse (2, 4096));
            for (int ch = 0; ch < 2; ++ch)
            {
                const float* y = out.channel (ch);
                EXPECT_FLOAT_EQ (y[0], 0.5f) << c.what;
                // The search starts at 1 so that the dry half at sample 0 is not counted as the
                // echo.
                int loudest = 1;
                for (int i = 1; i < 4096; ++i)
                    if (std::fabs (y[i]) > std::fabs (y[loudest]))
                        loudest = i;
                EXPECT_EQ (loudest, c.delay) << c.what;
                EXPECT_NEAR (y[loudest], c.echo, 1e-6f) << c.what;
            }
        }
    }

    TEST (Flanger, RegenerationTailMatchesItsFigure)
    {
        Flanger flanger;
        flanger.setValue (R::regen, -95.0f);
        EXPECT_NEAR (flanger.tailSeconds(), 0.2030075536615968, 1e-9);
        flanger.setValue (R::position_ms, 3.0f);
        flanger.setValue (R::regen, 0.0f);
        // With no regeneration, the tail is simply the 3 ms delay.
        EXPECT_NEAR (flanger.tailSeconds(), 0.003, 1e-9);
        // At full regeneration or beyond (outside the row) the limited loop never dies away.
        for (float regen : { 100.0f, -150.0f })
        {
            flanger.setValue (R::regen, regen);
            EXPECT_EQ (flanger.tailSeconds(), std::numeric_limits<double>::infinity()) << regen;
        }

        // Measured: inverted feedback puts the echo train's fundamental at 500 Hz; its decay rate
        // gives the time to fall 90 dB.
        const auto out = render ({ { { R::amount, 100.0f }, { R::regen, -95.0f } } }, impulse (1, 8000));
        // Each level is taken over 960 samples, which is ten periods of 500 Hz, centred 4800
        // samples (0.1 s) apart. Dividing the 90 dB target by the dB lost per 0.1 s gives the
        // decay time.
        const auto levelAround = [&] (int centre) { return 20.0f * std::log10 (magnitudeAt (out.channel (0), centre - 480, centre + 480, 500.0)); };
        const float seconds = 90.0f * (4800.0f / 48000.0f) / (levelAround (2400) - levelAround (7200));
        EXPECT_NEAR (seconds, 0.2030f, 0.006f);
        // Inverted feedback flips the sign of each pass round the loop, so the first echo at 48
        // and the second at 96 have opposite signs.
        EXPECT_LT (out.channel (0)[96] * out.channel (0)[48], 0.0f);
    }

    TEST (Flanger, WetLowCutSwitchesOnAboveTwentyHertz)
    {
        // Negative polarity and 1 ms: the plain mix all but cancels 50 Hz; the crossover keeps it dry.
        const Preset base = { { R::amount, 100.0f }, { R::polarity, 1.0f } };
        const auto input = sine (24000, 50.0);
        auto withCut = [&] (float hz)
        {
            auto preset = base;
            preset.push_back ({ R::low_cut_hz, hz });
            return render ({ preset }, input);
        };
        const auto off = withCut (20.0f);
        const auto stillOff = withCut (19.0f);
        // A cutoff of 20 Hz or below leaves the crossover off, so 19 and 20 render identically.
        EXPECT_TRUE (off == stillOff);
        // The check reads the second half, from sample 12000 on, after the start-up has settled.
        // The 50 Hz level must be under a fifth of the 0.5 input.
        EXPECT_LT (magnitudeAt (off.channel (0), 12000, 24000, 50.0), 0.5f * 0.2f);

        const auto on = withCut (20.1f);
        EXPECT_FALSE (on == off);
        const auto high = withCut (600.0f);
        // With a 600 Hz crossover the 50 Hz sine stays on the dry path, so it must come out within
        // 0.3 dB of its input level.
        EXPECT_NEAR (20.0f * std::log10 (magnitudeAt (high.channel (0), 12000, 24000, 50.0) / 0.5f), 0.0f, 0.3f);
    }

    TEST (Flanger, RingSizes)
    {
        struct Case
        {
            double rate;
            std::size_t size;
        };
        // Each expected size is a power of two at least as long as 40 ms at that rate: 1920
        // samples at 48 kHz and 7680 at 192 kHz.
        for (const auto& c : { Case { 48000.0, 2048 }, Case { 192000.0, 8192 }, Case { 44100.0, 2048 } })
        {
            Flanger flanger;
            flanger.prepare (c.rate, 64);
            EXPECT_EQ (flanger.rings[0].buffer.size(), c.size) << c.rate;
            EXPECT_EQ (flanger.rings[1].buffer.size(), c.size) << c.rate;
        }
    }

    TEST (Flanger, FreeRunningIsTheSameInAnyBlocks)
    {
        const FlangerRun setup { { { R::amount, 100.0f }, { R::regen, 70.0f }, { R::sweep_oct, 3.0f }, { R::cycle, 0.0f }, { R::speed_hz, 3.0f },
                              { R::width, 40.0f }, { R::low_cut_hz, 200.0f } } };
        const auto input = testSignal (2, 6000, rate);
        const auto whole = render (setup, input, 6000);
        // Blocks of 1, 37 and 512 must all render exactly what a single 6000-sample call does,
        // including the swept LFO.
        for (int block : { 1, 37, 512 })
            EXPECT_TRUE (render (setup, input, block) == whole) << block;
    }

    TEST (Flanger, TransportThatIsNotFiniteRunsFree)
    {
        const Preset preset = { { R::amount, 100.0f }, { R::sweep_oct, 3.0f }, { R::regen, 50.0f } };
        // A zero tempo while playing gives the free-running reference.
        ProcessContext free;
        free.tempoBpm = 0.0;
        free.isPlaying = true;
        const auto input = testSignal (2, 4800, rate);
        const auto reference = render ({ preset, free }, input);
        ASSERT_TRUE (reference.allFinite());

        struct Case
        {
            double tempo, position;
        };
        // An infinite tempo, a NaN beat position or a negative-infinite position must each render
        // the same as the free-running reference.
        for (const auto& c : { Case { INFINITY, 0.0 }, Case { 120.0, std::nan ("") }, Case { 120.0, -INFINITY } })
        {
            ProcessContext context;
            context.tempoBpm = c.tempo;
            context.beatPosition = c.position;
            context.isPlaying = true;
            EXPECT_TRUE (render ({ preset, context }, input) == reference) << c.tempo << " bpm at " << c.position;
        }
    }
} // namespace
} // namespace vnt::test
