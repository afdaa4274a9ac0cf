#include "effects/Gate.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vnt::test
{
namespace
{
    using R = Gate::Row;
    constexpr double rate = 48000.0;

    const HarnessRow harnessRow ({
        .typeId = "vnt.gate",
        .heavy = { { R::openDb, -30.0f }, { R::hystDb, 6.0f }, { R::attackMs, 12.0f }, { R::holdMs, 5.0f },
                   { R::releaseMs, 40.0f }, { R::floorDb, -30.0f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            const auto& g = dynamic_cast<const Gate&> (m);
            s.addAll (std::initializer_list<float> { g.envelope, g.phase, g.floorGain.current, g.floorGain.difference,
                                                     g.openLevel.difference, g.hysteresis.difference,
                                                     g.closeTime.difference });
            for (const auto& line : g.lines)
                s.addAll (line.buffer);
        },
    });

    struct Segment
    {
        float level; // linear, constant on both channels
        int samples;
    };

    // Gain of the gate on each sample of a run of constant-level segments: the output at i over
    // the input it delays by the look-ahead (1 until the look-ahead has filled).
    std::vector<float> gainOver (Gate& gate, const std::vector<Segment>& segments)
    {
        int total = 0;
        for (const auto& s : segments)
            total += s.samples;
        Audio audio (2, total);
        int at = 0;
        for (const auto& s : segments)
            for (int i = 0; i < s.samples; ++i, ++at)
                audio.channel (0)[at] = audio.channel (1)[at] = s.level;
        const auto input = audio;
        Driver (gate, rate).processInBlocks (audio, 256);
        const int latency = gate.latencySamples();
        std::vector<float> gain (static_cast<std::size_t> (total), 1.0f);
        for (int i = latency; i < total; ++i)
            gain[static_cast<std::size_t> (i)] = audio.channel (0)[i] / input.channel (0)[i - latency];
        return gain;
    }

    float dbToLevel (float db) { return std::pow (10.0f, db / 20.0f); }

    constexpr float quiet = 1e-4f; // -80 dBFS, below every close level used here
    constexpr float loud = 0.5f;

    void prepareWithoutLookAhead (Gate& gate)
    {
        gate.setValue (R::lookahead, 0.0f);
        gate.prepare (rate, 256);
    }

    TEST (Gate, LookAheadIsTheLatencyAndTheWarmUpOpensAtOnce)
    {
        struct Case
        {
            float attackMs, lookahead;
            int latency, warmup;
        };
        const Case cases[] = {
            { 2.0f, 1.0f, 96, 240 },   // defaults: 2 ms look-ahead, 5 ms warm-up
            { 50.0f, 1.0f, 480, 480 }, // look-ahead stops at 10 ms
            { 0.1f, 1.0f, 5, 240 },
            { 2.0f, 0.0f, 0, 240 },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << "attack " << c.attackMs << " look-ahead " << c.lookahead);
            // A transparent gate delays an impulse by exactly its latency.
            Gate gate;
            gate.setValue (R::attackMs, c.attackMs);
            gate.setValue (R::lookahead, c.lookahead);
            gate.setValue (R::floorDb, 0.0f);
            gate.prepare (rate, 1024);
            EXPECT_EQ (gate.latencySamples(), c.latency);
            Audio audio (2, 1024);
            audio.channel (1)[300] = 1.0f;
            Driver (gate, rate).process (audio, 0, 1024);
            int at = -1;
            for (int i = 0; i < 1024; ++i)
                if (audio.channel (1)[i] != 0.0f)
                    at = at < 0 ? i : -2;
            EXPECT_EQ (at, 300 + c.latency);

            // A later change of the open time leaves the latency alone until the next prepare.
            gate.setValue (R::attackMs, 0.1f);
            gate.reset();
            EXPECT_EQ (gate.latencySamples(), c.latency);

            // A step inside the warm-up opens at once; one after it opens over the open time.
            for (int onset : { c.warmup - 1, c.warmup })
            {
                Gate g;
                g.setValue (R::attackMs, c.attackMs);
                g.setValue (R::lookahead, c.lookahead);
                g.prepare (rate, 256);
                const auto gain = gainOver (g, { { quiet, onset }, { loud, 8 } });
                EXPECT_EQ (gain[static_cast<std::size_t> (onset)] == 1.0f, onset < c.warmup) << "onset " << onset;
            }
        }
    }

    TEST (Gate, BurstOpensWithARaisedCosineHoldsAndClosesToTheFloor)
    {
        struct Case
        {
            float floorDb, floorGain;
        };
        for (const auto& c : { Case { -90.0f, 0.0f }, Case { -20.0f, 0.1f }, Case { -6.0f, 0.5011872f } })
        {
            SCOPED_TRACE (c.floorDb);
            Gate gate;
            gate.setValue (R::floorDb, c.floorDb);
            prepareWithoutLookAhead (gate);
            const int onset = 1000, end = 3000;
            const auto gain = gainOver (gate, { { quiet, onset }, { loud, end - onset }, { quiet, 22000 } });
            auto at = [&] (int i) { return gain[static_cast<std::size_t> (i)]; };

            EXPECT_FLOAT_EQ (at (onset - 1), c.floorGain); // exactly 0 at -90 dB
            // 2 ms open time: 96 samples along 0.5 - 0.5 cos, then fully open.
            for (int k = 0; k < 96; ++k)
            {
                const float shape = 0.5f - 0.5f * std::cos (3.1415927f * static_cast<float> (k + 1) / 96.0f);
                ASSERT_NEAR (at (onset + k), 1.0f - (1.0f - shape) * (1.0f - c.floorGain), 1e-4f) << k;
            }
            EXPECT_LT (at (onset + 94), 1.0f);
            EXPECT_EQ (at (onset + 95), 1.0f);

            // 30 ms hold (1440 samples) below the close level, then a 100 ms exponential close.
            int lastOpen = end;
            while (at (lastOpen + 1) == 1.0f)
                ++lastOpen;
            EXPECT_EQ (lastOpen - end + 1, 1440);
            auto closing = [&] (int i) { return (at (lastOpen + i) - c.floorGain) / (1.0f - c.floorGain); };
            EXPECT_NEAR (closing (4800), std::exp (-1.0f), 2e-3f);
            EXPECT_NEAR (closing (4 * 4800), std::exp (-4.0f), 1e-3f);
        }
    }

    TEST (Gate, HysteresisKeepsEitherStateBetweenTheLevels)
    {
        struct Case
        {
            float hystDb;
            bool startOpen;
            float levelDb;
            bool endsOpen;
        };
        const Case cases[] = {
            { 6.0f, false, -43.0f, false }, // between the levels: a closed gate stays closed
            { 6.0f, true, -43.0f, true },   // ... and an open one stays open
            { 6.0f, true, -47.0f, false },  // below the close level
            { 6.0f, false, -39.0f, true },  // above the open level
            { 0.0f, true, -40.5f, false },  // no hysteresis: the close level is the open level
            { 0.0f, false, -39.9f, true },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << c.hystDb << " dB, from open " << c.startOpen << ", at " << c.levelDb);
            Gate gate;
            gate.setValue (R::openDb, -40.0f);
            gate.setValue (R::hystDb, c.hystDb);
            gate.setValue (R::releaseMs, 2.0f);
            prepareWithoutLookAhead (gate);
            const auto gain = gainOver (gate, { { quiet, 500 }, { c.startOpen ? loud : quiet, 500 },
                                                { dbToLevel (c.levelDb), 12000 } });
            EXPECT_EQ (gain.back(), c.endsOpen ? 1.0f : 0.0f);
        }
    }

    TEST (Gate, LouderChannelOpensBoth)
    {
        Gate gate;
        prepareWithoutLookAhead (gate);
        Audio audio (2, 2000);
        for (int i = 0; i < 2000; ++i)
        {
            audio.channel (0)[i] = quiet;
            audio.channel (1)[i] = i >= 1000 ? loud : quiet;
        }
        Driver (gate, rate).process (audio, 0, 2000);
        EXPECT_EQ (audio.channel (0)[999], 0.0f);
        EXPECT_EQ (audio.channel (0)[1999], quiet);
    }

    // Reopening while the envelope falls continues the cosine from where the gain stands.
    TEST (Gate, ReopenResumesFromThePresentEnvelope)
    {
        Gate gate;
        prepareWithoutLookAhead (gate);
        // The close starts 1440 samples after the burst; 3300 samples later the gain is near 0.5.
        const int reopen = 1000 + 1000 + 1440 + 3300;
        const auto gain = gainOver (gate, { { quiet, 1000 }, { loud, 1000 }, { quiet, reopen - 2000 }, { loud, 200 } });
        auto at = [&] (int i) { return gain[static_cast<std::size_t> (i)]; };
        ASSERT_GT (at (reopen - 1), 0.4f);
        ASSERT_LT (at (reopen - 1), 0.6f);
        EXPECT_GT (at (reopen), at (reopen - 1));
        EXPECT_LT (at (reopen) - at (reopen - 1), 0.05f);
        int full = reopen;
        while (at (full) < 1.0f)
            ++full;
        EXPECT_GE (full - reopen, 40); // half of the 96-sample opening is left
        EXPECT_LE (full - reopen, 56);
    }

    // The hold counts samples below the close level; a hold of 0 or 1 sample, or a negative one,
    // closes on the first such sample.
    TEST (Gate, ShortAndNegativeHoldsCloseOnTheFirstQuietSample)
    {
        struct Case
        {
            float holdMs;
            int openSamplesAfterBurst;
        };
        for (const auto& c : { Case { 0.0f, 1 }, Case { 1.0f / 48.0f, 1 }, Case { 2.0f / 48.0f, 2 }, Case { -5.0f, 1 },
                               Case { -1e9f, 1 } })
        {
            SCOPED_TRACE (c.holdMs);
            Gate gate;
            gate.setValue (R::holdMs, c.holdMs);
            gate.setValue (R::releaseMs, 2.0f);
            prepareWithoutLookAhead (gate);
            const auto gain = gainOver (gate, { { quiet, 1000 }, { loud, 500 }, { quiet, 6000 } });
            int open = 0;
            while (gain[static_cast<std::size_t> (1500 + open)] == 1.0f)
                ++open;
            EXPECT_EQ (open, c.openSamplesAfterBurst);
            EXPECT_LT (gain.back(), 1e-3f);
        }
    }
} // namespace
} // namespace vnt::test
