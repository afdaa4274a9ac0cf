/*
 * Checks the punch module, which raises or cuts the onset and the sustain of hits, by feeding it
 * synthetic drum hits and noise and comparing input and output levels. It also reads fields such
 * as windowPeak, windowLength and peakValues. hit builds a silent lead-in followed by a decaying
 * 150 Hz tone on both channels, and rmsDb gives the level of channel 0 over a span, so
 * output-minus-input dB isolates the gain the module applied. Processing goes either directly
 * through process or through Driver in fixed blocks.
 */
#include "effects/Punch.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vnt::test
{
namespace
{
    using R = Punch::Row;
    constexpr double rate = 48000.0;

    // The heavy preset sets strong punch, a deep body cut, a response of 0.4 and a 300 Hz focus.
    // The states callback collects the four followers' levels, each focus filter's two
    // integrators, the gain values, both differences and the whole peak ring.
    const HarnessRow harnessRow ({
        .typeId = "vnt.punch",
        .heavy = { { R::punchDb, 14.0f }, { R::bodyDb, -18.0f }, { R::response, 0.4f }, { R::focusHz, 300.0f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            const auto& p = dynamic_cast<const Punch&> (m);
            for (const auto* f : { &p.punchFast, &p.punchSlow, &p.bodyFast, &p.bodySlow })
                s.add (f->levelDb);
            for (const auto& st : p.focusState)
                s.addAll (std::initializer_list<float> { st.ic1, st.ic2 });
            s.addAll (std::initializer_list<float> { p.gainDb, p.gain, p.punchDb.difference, p.bodyDb.difference });
            s.addAll (p.peakValues);
        },
    });

    // A drum-like hit: silence, then a 150 Hz tone that decays by 1/e every 60 ms.
    Audio hit (int numSamples, int onset)
    {
        Audio audio (2, numSamples);
        for (int i = onset; i < numSamples; ++i)
        {
            const double t = (i - onset) / rate;
            // After one 60 ms time constant the envelope has fallen from 0.5 to 0.5/e ≈ 0.18.
            const auto v = static_cast<float> (0.5 * std::exp (-t / 0.06) * std::sin (2.0 * pi * 150.0 * t));
            audio.channel (0)[i] = audio.channel (1)[i] = v;
        }
        return audio;
    }

    double rmsDb (const Audio& audio, int from, int to)
    {
        double sum = 0.0;
        for (int i = from; i < to; ++i)
            sum += static_cast<double> (audio.channel (0)[i]) * audio.channel (0)[i];
        // The result is the mean square in dB over [from, to). An all-silent span gives log10(0),
        // negative infinity, so the spans used here start at or after the onset.
        return 10.0 * std::log10 (sum / (to - from));
    }

    TEST (Punch, WindowAndSlewFollowTheRate)
    {
        struct Case
        {
            double rate;
            int window;
            std::size_t ring;
        };
        // Each window is 12 ms at its rate, with 44100·0.012 = 529.2 expected as 529. Each ring is
        // the smallest power of two not below its window: 576 gives 1024 and 2304 gives 4096.
        for (const auto& c : { Case { 48000.0, 576, 1024 }, Case { 192000.0, 2304, 4096 }, Case { 44100.0, 529, 1024 } })
        {
            SCOPED_TRACE (c.rate);
            Punch punch;
            punch.prepare (c.rate, 64);
            EXPECT_EQ (punch.peakValues.size(), c.ring);

            // An impulse stays the window's peak for exactly the window's length.
            Audio audio (1, c.window + 2);
            audio.channel (0)[0] = 0.5f;
            int held = 0;
            for (int i = 0; i < audio.numSamples(); ++i)
            {
                punch.process (audio.at (i), 1, 1, {});
                // Samples are fed one at a time so the peak can be read after each one. The 0.5
                // impulse must be reported for exactly the window's length and then drop out.
                held += punch.windowPeak() == 0.5f ? 1 : 0;
            }
            EXPECT_EQ (held, c.window);

            // An onset at full punch makes the gain jump; the slew limits it to 432 per second.
            Punch loud;
            loud.setValue (R::punchDb, 18.0f);
            loud.prepare (c.rate, 64);
            // rate/20 is 50 ms, which is 2400 frames at 48 kHz, with a step from 0 to 0.5 at frame
            // 100.
            const int frames = static_cast<int> (c.rate / 20);
            Audio step (1, frames);
            for (int i = 100; i < frames; ++i)
                step.channel (0)[i] = 0.5f;
            loud.process (step.at (0), 1, frames, {});
            float steepest = 0.0f;
            for (int i = 101; i < frames; ++i)
                steepest = std::max (steepest, std::fabs (step.channel (0)[i] - step.channel (0)[i - 1]) / 0.5f);
            EXPECT_NEAR (steepest, 432.0 / c.rate, 1e-6);
        }
    }

    TEST (Punch, ShapesTheOnsetAndTheSustainOfAHit)
    {
        struct Case
        {
            float punchDb, bodyDb;
            double minOnsetDb, maxOnsetDb, minTailDb, maxTailDb;
        };
        const Case cases[] = {
            { 12.0f, 0.0f, 3.0, 12.0, -1.0, 1.0 },    // onset raised, the tail nearly alone
            { -12.0f, 0.0f, -12.0, -3.0, -1.0, 1.0 }, // onset cut
            { 0.0f, 12.0f, -0.5, 2.0, 3.0, 12.0 },    // sustain raised
            { 0.0f, -12.0f, -2.0, 0.5, -12.0, -3.0 }, // sustain cut
        };
        // The hit starts 480 samples (10 ms) into 24000 (500 ms), and 7200 to 14400 samples after
        // it is 150 to 300 ms.
        const int onset = 480, frames = 24000;
        const auto input = hit (frames, onset);
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << "punch " << c.punchDb << " body " << c.bodyDb);
            Punch punch;
            punch.setValue (R::punchDb, c.punchDb);
            punch.setValue (R::bodyDb, c.bodyDb);
            punch.prepare (rate, 512);
            auto out = input;
            Driver (punch, rate).processInBlocks (out, 512);
            // Onset: the first 10 ms; tail: 150..300 ms after the hit.
            const double onsetDb = rmsDb (out, onset, onset + 480) - rmsDb (input, onset, onset + 480);
            const double tailDb = rmsDb (out, onset + 7200, onset + 14400) - rmsDb (input, onset + 7200, onset + 14400);
            EXPECT_GE (onsetDb, c.minOnsetDb);
            EXPECT_LE (onsetDb, c.maxOnsetDb);
            EXPECT_GE (tailDb, c.minTailDb);
            EXPECT_LE (tailDb, c.maxTailDb);
        }
    }

    TEST (Punch, GainStaysWithinItsRange)
    {
        struct Case
        {
            float punchDb, bodyDb, response;
        };
        // The cases reach both ends of the range and values far outside it, such as ±1e6 dB, and
        // all must stay within -24 to +18 dB of gain.
        for (const auto& c : { Case { 18.0f, 18.0f, 4.0f }, Case { -24.0f, -24.0f, 4.0f }, Case { 1e6f, 1e6f, 0.25f },
                               Case { -1e6f, -1e6f, 0.01f } })
        {
            SCOPED_TRACE (testing::Message() << c.punchDb << " " << c.bodyDb << " " << c.response);
            Punch punch;
            punch.setValue (R::punchDb, c.punchDb);
            punch.setValue (R::bodyDb, c.bodyDb);
            punch.setValue (R::response, c.response);
            punch.prepare (rate, 256);
            // Hits of different sizes over noise.
            auto input = testSignal (2, 24000, rate, 3);
            // Four hits of growing size, 0.4, 0.8, 1.2 and 1.6 times the hit, start every 6000
            // samples on channel 0 only.
            for (int k = 0; k < 4; ++k)
            {
                const auto h = hit (6000, 0);
                for (int i = 0; i < 6000; ++i)
                    input.channel (0)[6000 * k + i] += h.channel (0)[i] * static_cast<float> (k + 1) * 0.4f;
            }
            auto out = input;
            Driver (punch, rate).processInBlocks (out, 256);
            float low = 1.0f, high = 1.0f;
            // Samples under 1e-3 are skipped so that dividing by a near-zero input cannot inflate
            // the gain estimate. low and high start at 1, so unity is always included.
            for (int i = 0; i < 24000; ++i)
                if (std::fabs (input.channel (0)[i]) > 1e-3f)
                {
                    const float g = out.channel (0)[i] / input.channel (0)[i];
                    low = std::min (low, g);
                    high = std::max (high, g);
                }
            EXPECT_GE (20.0f * std::log10 (low), -24.001f);
            EXPECT_LE (20.0f * std::log10 (high), 18.001f);
            // Since high never falls below 1, a product low·high under 0.99 in the cutting cases
            // means low dropped below unity.
            EXPECT_LT (low * high, c.punchDb > 0.0f ? 1e9f : 0.99f); // the gain did move
        }
    }

    TEST (Punch, NeutralSettingsLeaveTheInputUnchanged)
    {
        // Punch and body stay at their defaults, and neither focus frequency nor response may
        // change a single bit of a 0.9-amplitude signal.
        for (float focus : { 20.0f, 800.0f })
        {
            Punch punch;
            punch.setValue (R::focusHz, focus);
            punch.setValue (R::response, 3.0f);
            punch.prepare (rate, 256);
            const auto input = testSignal (2, 4096, rate, 2, 0.9f);
            auto out = input;
            Driver (punch, rate).processInBlocks (out, 256);
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ (std::memcmp (out.channel (c), input.channel (c), 4096 * sizeof (float)), 0) << focus;
        }
    }

    // Before prepare the window is one sample long, in rings of their own.
    TEST (Punch, ShapesBeforePrepareWithinItsRings)
    {
        Punch punch;
        punch.setValue (R::punchDb, 12.0f);
        const auto input = hit (4800, 100);
        auto out = input;
        Driver (punch, rate).processInBlocks (out, 4800);
        EXPECT_TRUE (out.allFinite());
        // Unprepared, the window is one sample and the ring holds 4, so windowPeak equals the
        // magnitude of the last input sample, sample 4799.
        EXPECT_EQ (punch.windowLength, 1);
        EXPECT_EQ (punch.peakValues.size(), 4u);
        EXPECT_EQ (punch.windowPeak(), std::fabs (input.channel (0)[4799]));
    }
} // namespace
} // namespace vnt::test
