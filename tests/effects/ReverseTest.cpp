/*
 * Tests the Reverse module. A Player wraps one Reverse and passes it a ProcessContext whose beat
 * position advances with the samples processed, so each test can drive tempo, transport state and
 * host jumps block by block. Tests set rows through setValue before prepare and run audio. They
 * then check the output and read internal members such as sliceBeats, grains, ownBeat,
 * pendingBeats and the delay lines directly. A ramp signal, with a distinct value for each sample
 * and channel, lets the slice test tell which input sample reached each output position.
 */
#include "effects/Reverse.h"
#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/support/Measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vnt::test
{
namespace
{
    using R = Reverse::Row;

    // Registers the module with the shared harness under its type id, with far out-of-range row
    // combinations. The states callback hands the StateList the balance ramp's current value and
    // step.
    const HarnessRow harnessRow ({
        .typeId = "vnt.reverse",
        .heavy = { { R::sliceSelect, 0.1f }, { R::balance, 80.0f }, { R::soften, 60.0f }, { R::tailMode, 1.0f } },
        .splitTolerance = 0.0f,
        .silenceSeconds = 1.0,
        .combinations = { { { R::sliceSelect, -1e9f }, { R::slice1, 0.0f }, { R::balance, 100.0f } },
                          { { R::sliceSelect, 1e9f }, { R::sliceSteps, 1e9f }, { R::slice6, 1e9f }, { R::soften, -1e9f } },
                          { { R::triggerMode, 3.0f }, { R::engage, 1.0f }, { R::balance, 100.0f }, { R::slice3, 0.0625f } } },
        .states = [] (const Module& m, StateList& s)
        {
            // A reference dynamic_cast throws std::bad_cast if the callback is given a module that
            // is not a Reverse.
            const auto& r = dynamic_cast<const Reverse&> (m);
            s.add (r.balanceRamp.current);
            s.add (r.balanceRamp.step);
        },
    });

    /** Drives a reverse at a tempo with a transport whose beat follows the samples at that tempo. */
    struct Player
    {
        Reverse reverse;
        // Sample rate used both for prepare and for turning processed samples into beats.
        double rate;
        double tempo = 120.0;
        bool playing = true;
        // Host beat position sent with the next block; tests overwrite it to simulate a jump.
        double beat = 0.0;

        // Rows are applied before prepare, so prepare already sees them.
        explicit Player (std::initializer_list<std::pair<int, float>> values, double sampleRate = 48000.0) : rate (sampleRate)
        {
            for (const auto& [row, v] : values)
                reverse.setValue (row, v);
            reverse.prepare (rate, 512);
        }

        void run (Audio& audio, int offset, int numSamples)
        {
            ProcessContext context;
            context.tempoBpm = tempo;
            context.beatPosition = beat;
            context.isPlaying = playing;
            reverse.process (audio.at (offset), audio.numChannels(), numSamples, context);
            // Advances the host beat by the block's length in beats. For example, 512 samples at
            // 120 bpm and 48 kHz add 512 × 120 / 2,880,000 ≈ 0.0213 beats. The beat is updated
            // after process, so each context carries the beat at the block's start.
            beat += numSamples * tempo / (60.0 * rate);
        }

        // Covers the whole buffer in blocks of blockSize, the last one shorter when the length is
        // not a multiple: 15000 samples in blocks of 256 end with a 152-sample block.
        void runBlocks (Audio& audio, int blockSize)
        {
            for (int done = 0; done < audio.numSamples(); done += blockSize)
                run (audio, done, std::min (blockSize, audio.numSamples() - done));
        }
    };

    // Sample i of channel c is (i + 1) × 1e-5 × (c + 1). Every value is distinct and nonzero, and
    // channel 1 is exactly twice channel 0, so a reversed sample's source can be located.
    Audio ramp (int numChannels, int numSamples)
    {
        Audio audio (numChannels, numSamples);
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                audio.channel (c)[i] = static_cast<float> (i + 1) * 1e-5f * static_cast<float> (c + 1);
        return audio;
    }

    // Slice 1 (0.125 beats at 120 bpm = 3000 samples at 48 kHz): inside a slice, after the
    // fade-in, sample boundary + p is the input at boundary - p - 2.
    TEST (Reverse, PlaysThePreviousSliceBackwards)
    {
        // Runs once with the transport playing and once stopped; the same reversed positions are
        // expected both times.
        for (bool playing : { true, false })
        {
            Player player ({ { R::sliceSelect, 0.0f }, { R::balance, 100.0f }, { R::soften, 0.0f } });
            player.playing = playing;
            const auto input = ramp (2, 15000);
            auto audio = input;
            player.runBlocks (audio, 256);
            EXPECT_EQ (player.reverse.sliceBeats, 0.125);
            // At 120 bpm and 48 kHz a 0.125-beat slice is 3000 samples, so 6000, 9000 and 12000
            // are slice boundaries. p starts at 96 to skip the fade-in and stops before the next
            // boundary.
            for (int boundary : { 6000, 9000, 12000 })
                for (int p = 96; p < 3000; ++p)
                    for (int c = 0; c < 2; ++c)
                        ASSERT_NEAR (audio.channel (c)[boundary + p], input.channel (c)[boundary - p - 2], 2e-6)
                            << "playing " << playing << " boundary " << boundary << " p " << p;
            // No full slice is recorded before the first boundary at 3000: silence until then.
            EXPECT_EQ (audio.channel (0)[2999], 0.0f);
        }
    }

    TEST (Reverse, TempoGuardsAndTheFourSecondLimit)
    {
        struct Case
        {
            double tempo;
            float beats;
            double sliceBeats, grainSeconds;
        };
        const double inf = std::numeric_limits<double>::infinity();
        // The expected slice length is in beats and the grain length in seconds. NaN and infinite
        // tempos give 1 beat = 0.5 s, as at 120 bpm. 500 bpm gives 0.2 s while sliceBeats stays 1,
        // since the clamp applies only to lengths. 2 beats at 20 bpm is 6 s, over the limit, so it
        // is halved to 1 beat and 3 s.
        const Case cases[] = {
            { std::nan (""), 1.0f, 1.0, 0.5 },
            { inf, 1.0f, 1.0, 0.5 },
            { -inf, 1.0f, 1.0, 0.5 },
            { 500.0, 1.0f, 1.0, 0.2 },  // 300 for lengths
            { 5.0, 1.0f, 1.0, 3.0 },    // 20 for lengths
            { 60.0, 16.0f, 4.0, 4.0 },  // 16 s halved twice
            { 120.0, 16.0f, 8.0, 4.0 },
            { 20.0, 2.0f, 1.0, 3.0 },
        };
        for (const auto& c : cases)
        {
            // At a 2 kHz rate one 2000-sample block is one second, so the grain length in samples
            // is the expected seconds × 2000.
            Player player ({ { R::sliceSelect, 0.0f }, { R::sliceSteps, 1.0f }, { R::slice1, c.beats }, { R::balance, 100.0f } }, 2000.0);
            player.tempo = c.tempo;
            player.playing = false;
            Audio audio (1, 2000);
            double grainLength = 0.0;
            // Runs one-second blocks, at most 40, until some grain is active, and keeps that
            // grain's length.
            for (int block = 0; block < 40 && grainLength == 0.0; ++block)
            {
                player.run (audio, 0, 2000);
                for (const auto& g : player.reverse.grains)
                    if (g.active)
                        grainLength = g.length;
            }
            EXPECT_EQ (player.reverse.sliceBeats, c.sliceBeats) << c.tempo << " bpm, " << c.beats << " beats";
            EXPECT_NEAR (grainLength, c.grainSeconds * 2000.0, 1e-6) << c.tempo << " bpm, " << c.beats << " beats";
        }
    }

    // Outside 20..300 bpm the counter must still follow the host, or every block relocates and
    // chops the audio with 10 ms fades.
    TEST (Reverse, GridLockFollowsATempoBeyondTheClamp)
    {
        // 400 and 10 bpm lie outside the 20..300 clamp. Starting at beat 3.3 checks that ownBeat
        // takes the host's position from the first block on.
        for (double tempo : { 400.0, 10.0 })
        {
            Player player ({ { R::sliceSelect, 0.0f }, { R::balance, 100.0f } });
            player.tempo = tempo;
            player.beat = 3.3;
            Audio audio (2, 512);
            for (int block = 0; block < 200; ++block)
            {
                player.run (audio, 0, 512);
                // ownBeat must equal the host beat after every block. After block 0 no active
                // grain may carry a hard fade-in, which would mark a relocation.
                ASSERT_NEAR (player.reverse.ownBeat, player.beat, 1e-9) << tempo << " block " << block;
                for (const auto& g : player.reverse.grains)
                    ASSERT_FALSE (g.active && g.hardFadeIn > 0.0 && block > 0) << tempo << " block " << block;
            }
        }
    }

    // Below 20 bpm the beats and the grain lengths follow one tempo, so the reversed slices still
    // join up: on noise no 10 ms window is silent once the first grain has faded in. Playing,
    // the host's tempo moves the slices (0.75 beats halved to fit 4 s); stopped, the own
    // counter runs at 20 bpm.
    TEST (Reverse, SlowTempoLeavesNoGaps)
    {
        constexpr double slowRate = 8000.0;
        // 80 samples at 8 kHz is the 10 ms window.
        constexpr int window = 80;
        for (double tempo : { 5.0, 10.0 })
            for (bool playing : { true, false })
            {
                Player player ({ { R::balance, 100.0f } }, slowRate);
                player.tempo = tempo;
                player.playing = playing;
                // 24 seconds of signal at 8 kHz, processed in 400-sample blocks.
                auto audio = testSignal (2, static_cast<int> (24.0 * slowRate), slowRate, 7, 0.5f);
                player.runBlocks (audio, 400);
                int first = -1, silent = 0;
                for (int w = 0; (w + 1) * window <= audio.numSamples(); ++w)
                {
                    const double db = rmsDb (audio.channel (0), w * window, (w + 1) * window);
                    // first is the first window louder than -60 dB. From one second after it on,
                    // any window quieter than -40 dB counts as a gap.
                    if (first < 0 && db > -60.0)
                        first = w;
                    else if (first >= 0 && w * window >= first * window + slowRate && db < -40.0)
                        ++silent;
                }
                ASSERT_GE (first, 0) << tempo << " bpm, playing " << playing;
                // The first grain must be heard within six seconds.
                EXPECT_LT (first * window, static_cast<int> (6.0 * slowRate)) << tempo << " bpm, playing " << playing;
                EXPECT_EQ (silent, 0) << tempo << " bpm, playing " << playing;
            }
    }

    // A host jump re-grids at once with a hard start.
    TEST (Reverse, HostJumpRelocates)
    {
        // Forty blocks let the grid settle before the jump.
        Player player ({ { R::sliceSelect, 0.0f }, { R::balance, 100.0f } });
        Audio audio (1, 512);
        for (int block = 0; block < 40; ++block)
            player.run (audio, 0, 512);
        // 0.05 beats is 1200 samples at 120 bpm and 48 kHz, a move between blocks that counting
        // samples cannot explain.
        player.beat += 0.05;
        player.run (audio, 0, 512);
        int hard = 0;
        for (const auto& g : player.reverse.grains)
            hard += g.active && g.hardFadeIn > 0.0 ? 1 : 0;
        // Exactly one active grain may carry a hard fade-in: the one the relocation started.
        EXPECT_EQ (hard, 1);
    }

    TEST (Reverse, LengthChangeWaitsForACommonBoundary)
    {
        struct Case
        {
            float newBeats;
            double switchBeat;
            bool aligned;
        };
        // 0.75 and 0.7 first share a boundary with the 0.5-beat grid after beat 2.0 at 3.0 and
        // 3.5, so the switch waits for that point. For 0.33 the expected switch is the current
        // slice's end at 2.0, with switchAligned false.
        for (const auto& c : { Case { 0.75f, 3.0, true }, Case { 0.7f, 3.5, true }, Case { 0.33f, 2.0, false } })
        {
            // Slice 3 (0.5 beats); beat 1.6 lies in slice index 3 whose end is beat 2.0.
            Player player ({ { R::sliceSelect, 0.4f }, { R::balance, 100.0f } });
            Audio audio (1, 1920);
            player.run (audio, 0, 1920); // 0.08 beats
            // Setting the beat to 1.6 makes the next block a host jump; one sample is enough to
            // land in slice index 3.
            player.beat = 1.6;
            player.run (audio, 0, 1);
            ASSERT_EQ (player.reverse.sliceIndex, 3);
            player.reverse.setValue (R::slice3, c.newBeats);
            // One more sample lets the module see the new length and plan the switch.
            player.run (audio, 0, 1);
            EXPECT_EQ (player.reverse.pendingBeats, static_cast<double> (c.newBeats)) << c.newBeats;
            EXPECT_NEAR (player.reverse.switchBeat, c.switchBeat, 1e-9) << c.newBeats;
            EXPECT_EQ (player.reverse.switchAligned, c.aligned) << c.newBeats;

            // 64-sample blocks run until just past the planned switch; then the new length must be
            // in force with nothing pending.
            while (player.beat < c.switchBeat + 0.01)
                player.run (audio, 0, 64);
            EXPECT_EQ (player.reverse.sliceBeats, static_cast<double> (c.newBeats)) << c.newBeats;
            EXPECT_EQ (player.reverse.pendingBeats, 0.0) << c.newBeats;
        }
    }

    // Armed by the rising edge, active from the next boundary, over at the boundary after.
    TEST (Reverse, OneShotPlaysExactlyOneSlice)
    {
        // Slice 1 (3000 samples at 120 bpm) with triggerMode 3, the one-shot mode.
        Player player ({ { R::sliceSelect, 0.0f }, { R::balance, 100.0f }, { R::triggerMode, 3.0f } });
        const auto input = ramp (1, 24000);
        auto audio = input;
        player.run (audio, 0, 7000);
        // Engage rises at sample 7000, and the next boundary is 9000. The changed span should
        // start there and end after one slice at 12000, plus at most 480 samples (10 ms) of fade.
        player.reverse.setValue (R::engage, 1.0f);
        // The remaining 17000 samples go in one call, so both boundaries fall inside a single
        // process.
        player.run (audio, 7000, 17000);

        int first = -1, last = -1;
        // first and last are the first and last samples the module altered.
        for (int i = 0; i < 24000; ++i)
            if (audio.channel (0)[i] != input.channel (0)[i])
            {
                if (first < 0)
                    first = i;
                last = i;
            }
        EXPECT_EQ (first, 9000);
        EXPECT_GE (last, 12000);
        EXPECT_LE (last, 12000 + 480);
        EXPECT_FALSE (player.reverse.oneShotActive);
    }

    TEST (Reverse, BalanceEnds)
    {
        {
            // With every row at its default there is no tail, and all three channels pass
            // untouched.
            Player player ({});
            EXPECT_EQ (player.reverse.tailSeconds(), 0.0);
            const auto input = testSignal (3, 20000, 48000.0);
            auto audio = input;
            player.runBlocks (audio, 512);
            EXPECT_EQ (audio, input);
        }
        {
            // Full balance reports the four-second tail. Channels 0 and 1 are silent for the first
            // 2000 samples, before any slice is recorded, while channel 2 passes unchanged.
            Player player ({ { R::balance, 100.0f } });
            EXPECT_EQ (player.reverse.tailSeconds(), 4.0);
            const auto input = testSignal (3, 2000, 48000.0);
            auto audio = input;
            player.run (audio, 0, 2000);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 2000; ++i)
                    ASSERT_EQ (audio.channel (c)[i], 0.0f) << c << " " << i;
            EXPECT_EQ (audio.samples (2), input.samples (2));
        }
    }

    // A balance below the row still mixes the reversed grains in (with the opposite sign): once
    // the input stops, the module still sounds, and its tail says so.
    TEST (Reverse, NegativeBalanceKeepsItsTail)
    {
        Player player ({ { R::sliceSelect, 0.0f }, { R::balance, -50.0f } });
        Audio audio (2, 24000);
        // Noise fills the first 12000 samples; the rest stays zero.
        const auto noise = testSignal (2, 12000, 48000.0, 3, 0.5f);
        for (int c = 0; c < 2; ++c)
            std::copy (noise.samples (c).begin(), noise.samples (c).end(), audio.channel (c));
        player.runBlocks (audio, 512);
        // 12000..13500 holds no input, so any level above -40 dB there comes from the grains.
        EXPECT_GT (rmsDb (audio.channel (0), 12000, 13500), -40.0);
        EXPECT_GT (player.reverse.tailSeconds(), 0.0);
    }

    // A negative selection would read before the slice rows; a length of 0 divides by zero and an
    // infinite one halves forever.
    TEST (Reverse, UnsafeSliceValuesUseTheNearestBound)
    {
        struct Case
        {
            float select, beats;
            int selection;
            double sliceBeats;
        };
        const float inf = std::numeric_limits<float>::infinity();
        // Negative selections read slice 1, and zero or negative lengths become 0.0625 beats. An
        // infinite length gives 8 beats. 1e9 is halved 27 times (2^27 = 134217728) to about 7.45
        // beats, 3.73 s at the default 120 bpm. One halving fewer would leave 14.9 beats, 7.45 s.
        const Case cases[] = {
            { -0.5f, 0.25f, 0, 0.25 },
            { -1e9f, 0.25f, 0, 0.25 },
            { std::nanf (""), 0.25f, 3, 0.75 }, // NaN reads as the default 0.5: the fourth slice, at its default
            { 0.0f, 0.0f, 0, 0.0625 },
            { 0.0f, -3.0f, 0, 0.0625 },
            { 0.0f, std::nanf (""), 0, 0.125 }, // the first slice's default
            { 0.0f, inf, 0, 8.0 },
            { 0.0f, 1e9f, 0, 1e9 / 134217728.0 },
        };
        for (const auto& c : cases)
        {
            // Runs 4800 samples in 480-sample blocks, then checks the chosen slice, its length and
            // that the output stayed finite.
            Player player ({ { R::sliceSelect, c.select }, { R::slice1, c.beats }, { R::balance, 100.0f } }, 8000.0);
            auto audio = testSignal (2, 4800, 48000.0);
            player.runBlocks (audio, 480);
            EXPECT_EQ (player.reverse.sliceSelection, c.selection) << c.select << ", " << c.beats;
            EXPECT_EQ (player.reverse.sliceBeats, c.sliceBeats) << c.select << ", " << c.beats;
            EXPECT_TRUE (audio.allFinite()) << c.select << ", " << c.beats;
        }
    }

    TEST (Reverse, LinesHoldThirteenPointThreeSeconds)
    {
        struct Case
        {
            double rate;
            std::size_t capacity;
            int maxDelay;
        };
        // maxDelay is 13.3 seconds of samples, e.g. 48000 × 13.3 = 638400. The capacity is the
        // smallest power of two at or above it: 2^20 for 44.1 and 48 kHz, 2^21 for 96 kHz. A rate
        // of 0 yields the 48 kHz sizes.
        for (const auto& c : { Case { 44100.0, 1048576, 586530 }, Case { 48000.0, 1048576, 638400 }, Case { 96000.0, 2097152, 1276800 },
                               Case { 0.0, 1048576, 638400 } })
        {
            Reverse r;
            r.prepare (c.rate, 64);
            for (const auto& line : r.lines)
            {
                EXPECT_EQ (line.buffer.size(), c.capacity) << c.rate;
                EXPECT_EQ (line.maxDelay, c.maxDelay) << c.rate;
            }
        }
    }
} // namespace
} // namespace vnt::test
