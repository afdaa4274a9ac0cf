/*
 * Tests for the Brake module, driven by hand block by block through a small `run` helper, each
 * with a transport context where timing matters. Most tests follow the same order: set rows,
 * `prepare`, then raise `engage`, then process in place. They check the public state (`state`,
 * `speed`), the output samples, the delay line sizes and `tailSeconds` against worked sample
 * counts at 48 kHz. The harness row also registers the module with the shared module harness, with
 * a heavy setting and its running state.
 */
#include "effects/Brake.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vnt::test
{
namespace
{
    using R = Brake::Row;

    // The states lambda lists for the harness every piece of running state it should inspect: the
    // darken filter state, the double speed, lag and progress, and the float gain and mix.
    const HarnessRow harnessRow ({
        .typeId = "vnt.brake",
        // A back spin at full speed reads the averaged swept interval on every sample.
        .heavy = { { R::engage, 1.0f },
                   { R::direction, 1.0f },
                   { R::spinSpeed, 10.0f },
                   { R::brakeTime, 300.0f },
                   { R::darken, 100.0f },
                   { R::fade, 1.5f },
                   { R::restartTime, 400.0f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            const auto& b = dynamic_cast<const Brake&> (m);
            s.addAll (b.darkenState);
            s.addAll (std::initializer_list<double> { b.speed, b.lag, b.progress });
            s.addAll (std::initializer_list<float> { b.gain, b.mix });
        },
    });

    // The sine helper always uses this rate for its phase, even when a brake is prepared at
    // another rate.
    constexpr double rate = 48000.0;

    // Writes the same sine into every channel, with the phase taken from the absolute sample
    // index. Blocks cut from one buffer therefore join without a seam.
    Audio sine (int numChannels, int numSamples, double hz = 440.0, float amplitude = 0.5f)
    {
        Audio audio (numChannels, numSamples);
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                audio.channel (c)[i] = amplitude * static_cast<float> (std::sin (2.0 * pi * hz * i / rate));
        return audio;
    }

    // Processes `numSamples` frames in place, starting at `offset`, across all of the buffer's
    // channels; the default context is value-initialised.
    void run (Brake& brake, Audio& audio, int offset, int numSamples, ProcessContext context = {})
    {
        brake.process (audio.at (offset), audio.numChannels(), numSamples, context);
    }

    // Index of the last sample at or above the level; -1 when none is.
    int lastAbove (const Audio& audio, float level)
    {
        // Scans backwards so that the first hit is the last loud sample; only channel 0 is
        // examined.
        for (int i = audio.numSamples() - 1; i >= 0; --i)
            if (std::fabs (audio.channel (0)[i]) >= level)
                return i;
        return -1;
    }

    TEST (Brake, QuantisedStartLandsOnTheNextBeat)
    {
        struct Case
        {
            float grid;
            double beat;
            std::int64_t wait;
        };
        // 120 bpm at 48 kHz: 24000 samples a beat.
        const Case cases[] = { { 3.0f, 3.25, 18000 }, { 2.0f, 3.3, 4800 }, { 1.0f, 0.0, 0 }, { 0.0f, 3.25, 0 } };
        // Worked case: from beat 3.25, 18000 samples are 0.75 beat, which lands on beat 4. From
        // 3.3, 4800 samples are 0.2 beat, which lands on 3.5. Grids 1 and 0 start at once, so
        // their first run covers zero samples.
        for (const auto& c : cases)
        {
            Brake brake;
            brake.setValue (R::quantizeStart, c.grid);
            brake.prepare (rate, 512);
            brake.setValue (R::engage, 1.0f);
            // One sample beyond the wait: the first run must end still idle, and the very next
            // sample must start the brake.
            auto audio = sine (2, static_cast<int> (c.wait) + 1);
            const ProcessContext playing { 0, 120.0, c.beat, true };
            run (brake, audio, 0, static_cast<int> (c.wait), playing);
            EXPECT_EQ (brake.state, Brake::idle) << c.grid << " at " << c.beat;
            run (brake, audio, static_cast<int> (c.wait), 1, playing);
            EXPECT_EQ (brake.state, Brake::braking) << c.grid << " at " << c.beat;
        }
    }

    // The 1000 samples held are far short of the 18000 needed to reach beat 4, so releasing must
    // drop the pending start and leave every sample untouched.
    TEST (Brake, ReleasingBeforeTheQuantisedStartCancelsIt)
    {
        Brake brake;
        brake.setValue (R::quantizeStart, 3.0f);
        brake.prepare (rate, 512);
        brake.setValue (R::engage, 1.0f);
        const ProcessContext playing { 0, 120.0, 3.25, true };
        auto audio = sine (2, 30000);
        const auto input = audio;
        run (brake, audio, 0, 1000, playing);
        brake.setValue (R::engage, 0.0f);
        run (brake, audio, 1000, 29000, playing);
        EXPECT_EQ (brake.state, Brake::idle);
        EXPECT_TRUE (audio == input);
    }

    TEST (Brake, EngageHysteresisAroundTheTriggerPoint)
    {
        struct Case
        {
            float engage;
            bool brakes;
        };
        // The trigger point lies between 0.54 and 0.56. A value of 0.3 stays idle as well.
        for (const auto& c : { Case { 0.54f, false }, Case { 0.56f, true }, Case { 0.3f, false } })
        {
            Brake brake;
            brake.prepare (rate, 256);
            brake.setValue (R::engage, c.engage);
            auto audio = sine (2, 256);
            run (brake, audio, 0, 256);
            EXPECT_EQ (brake.state != Brake::idle, c.brakes) << c.engage;
        }
    }

    // The playback slows to a stop over the brake length, fades out in 5 ms and stays silent.
    TEST (Brake, BrakeAndBackSpinLengths)
    {
        struct Case
        {
            float timeMs, direction, spin;
            int silentFrom; // samples
        };
        // A 400 ms brake at 48 kHz is 19200 samples.
        const Case cases[] = {
            { 400.0f, 0.0f, 3.0f, 19200 },
            // A back spin of 10x lasts 8 s / (10 / 2 + 1) = 64000 samples whatever the brake length.
            { 8000.0f, 1.0f, 10.0f, 64000 },
        };
        for (const auto& c : cases)
        {
            Brake brake;
            brake.setValue (R::brakeTime, c.timeMs);
            brake.setValue (R::direction, c.direction);
            brake.setValue (R::spinSpeed, c.spin);
            brake.prepare (rate, 4096);
            // Enough recorded before the brake for a back spin of 10x to play.
            auto before = sine (2, 8 * 48000);
            run (brake, before, 0, before.numSamples());
            brake.setValue (R::engage, 1.0f);
            auto audio = sine (2, c.silentFrom + 4800);
            // Processes blocks of 4096 samples, and the last block takes whatever remains.
            for (int offset = 0; offset < audio.numSamples(); offset += 4096)
                run (brake, audio, offset, std::min (4096, audio.numSamples() - offset));
            const int last = lastAbove (audio, 1e-6f);
            // Allows a window from 400 samples early to 300 samples late around the expected
            // silence, for the 5 ms fade and the ramp's ends.
            EXPECT_GT (last, c.silentFrom - 400) << c.timeMs;
            EXPECT_LT (last, c.silentFrom + 300) << c.timeMs;
            EXPECT_EQ (brake.state, Brake::stopped);
        }
    }

    TEST (Brake, BackSpinPlaysTheRecordingBackwards)
    {
        Brake brake;
        brake.setValue (R::direction, 1.0f);
        brake.setValue (R::spinSpeed, 4.0f);
        brake.prepare (rate, 512);
        // A rising ramp: read backwards it falls.
        Audio ramp (1, 48000);
        for (int i = 0; i < 48000; ++i)
            ramp.channel (0)[i] = 0.5f * static_cast<float> (i) / 48000.0f;
        run (brake, ramp, 0, 48000);
        brake.setValue (R::engage, 1.0f);
        Audio audio (1, 2000);
        run (brake, audio, 0, 2000);
        // Past the 12 ms fade-in the output is the ramp running down.
        for (int i = 1000; i < 2000; ++i)
            ASSERT_LT (audio.channel (0)[i], audio.channel (0)[i - 1]) << i;
        // Bound: 0.5 minus 4 × 0.9 × 1000 samples × the ramp's 0.5/48000 rise per sample gives
        // 0.4625.
        EXPECT_LT (audio.channel (0)[1999], 0.5f - 4.0f * 0.9f * 1000.0f * 0.5f / 48000.0f);
    }

    TEST (Brake, ReleaseWithoutRestartCrossfadesToTheInputIn12Ms)
    {
        Brake brake;
        brake.prepare (rate, 512);
        brake.setValue (R::engage, 1.0f);
        auto audio = sine (2, 30000);
        const auto input = audio;
        // 24000 samples is half a second, still inside the default brake, so the release comes
        // mid-brake.
        run (brake, audio, 0, 24000);
        ASSERT_EQ (brake.state, Brake::braking);
        brake.setValue (R::engage, 0.0f);
        run (brake, audio, 24000, 6000);
        EXPECT_EQ (brake.state, Brake::idle);
        // 576 samples of crossfade, then the input bit for bit.
        int firstExact = -1;
        for (int i = 24000; i < 30000 && firstExact < 0; ++i)
            if (audio.channel (0)[i] == input.channel (0)[i] && audio.channel (1)[i] == input.channel (1)[i])
                firstExact = i;
        // 12 ms at 48 kHz is 576 samples, so the first sample equal to the input must fall within
        // a few samples of 24576.
        EXPECT_GE (firstExact, 24000 + 570);
        EXPECT_LE (firstExact, 24000 + 580);
        for (int i = 24600; i < 30000; ++i)
            ASSERT_EQ (audio.channel (0)[i], input.channel (0)[i]) << i;
    }

    TEST (Brake, RestartSpinsUpThenReturnsToTheInput)
    {
        Brake brake;
        brake.setValue (R::brakeTime, 100.0f);
        brake.setValue (R::restartTime, 200.0f);
        brake.prepare (rate, 512);
        brake.setValue (R::engage, 1.0f);
        auto audio = sine (2, 48000);
        const auto input = audio;
        // The 100 ms brake (4800 samples) has long finished by 12000 samples, so the state is
        // stopped.
        run (brake, audio, 0, 12000);
        ASSERT_EQ (brake.state, Brake::stopped);
        brake.setValue (R::engage, 0.0f);
        run (brake, audio, 12000, 9000);
        EXPECT_EQ (brake.state, Brake::restarting);
        // The 200 ms restart is 9600 samples. After 9000 of them the speed has risen linearly to
        // 9000/9600.
        EXPECT_NEAR (brake.speed, 9000.0 / 9600.0, 1e-3);
        // The extra 1600 samples take the restart past its 9600 samples, so the state moves on to
        // returning.
        run (brake, audio, 21000, 1600);
        EXPECT_EQ (brake.state, Brake::returning);
        run (brake, audio, 22600, 25400);
        EXPECT_EQ (brake.state, Brake::idle);
        for (int i = 30000; i < 48000; ++i)
            ASSERT_EQ (audio.channel (1)[i], input.channel (1)[i]) << i;
    }

    TEST (Brake, FullDepthSlowsToAStopOverTheBrakeLengthThenSilence)
    {
        Brake brake;
        // Trigger mode 2 gives the depth state. With `engage` at 1 that is full depth, so the
        // speed falls all the way to zero.
        brake.setValue (R::triggerMode, 2.0f);
        brake.prepare (rate, 960);
        brake.setValue (R::engage, 1.0f);
        auto audio = sine (2, 57600, 1000.0);
        std::vector<double> speeds;
        for (int offset = 0; offset < audio.numSamples(); offset += 960)
        {
            run (brake, audio, offset, 960);
            speeds.push_back (brake.speed);
        }
        // 800 ms = 40 blocks of 20 ms: half speed at 400 ms, stopped at 800 ms.
        EXPECT_NEAR (speeds[19], 0.5, 0.001);
        EXPECT_GT (speeds[38], 0.0);
        EXPECT_EQ (speeds[40], 0.0);
        EXPECT_EQ (brake.state, Brake::depth);
        // Playing at half speed halves the pitch: zero crossings of the 1 kHz sine halve too.
        int crossings = 0;
        // At full speed, 960 samples of a 1 kHz sine hold 20 periods and 40 crossings. At half
        // speed around sample 19200 (400 ms) the crossings halve to 20.
        for (int i = 19200 - 480; i < 19200 + 480; ++i)
            crossings += (audio.channel (0)[i - 1] < 0.0f) != (audio.channel (0)[i] < 0.0f);
        EXPECT_NEAR (crossings, 20, 2);
        // 38400 samples is 800 ms; allowing 400 more covers the fade to silence.
        EXPECT_LT (lastAbove (audio, 1e-9f), 38400 + 400);
        EXPECT_GT (lastAbove (audio, 1e-3f), 36000);
    }

    // Without a restart time the way back is a 12 ms crossfade, not a slow return of the speed.
    TEST (Brake, LeavingDepthForHoldReturnsToTheInput)
    {
        Brake brake;
        brake.setValue (R::triggerMode, 2.0f);
        brake.prepare (rate, 512);
        // In depth mode the 0.4 value still engages the brake, although it lies below the hold
        // trigger point.
        brake.setValue (R::engage, 0.4f);
        auto audio = sine (2, 9600);
        const auto input = audio;
        run (brake, audio, 0, 4800);
        ASSERT_EQ (brake.state, Brake::depth);
        brake.setValue (R::triggerMode, 0.0f);
        // 600 samples covers the 576-sample crossfade, after which the output must match the input
        // exactly.
        run (brake, audio, 4800, 600);
        EXPECT_EQ (brake.state, Brake::idle);
        for (int i = 5400; i < 9600; ++i)
            ASSERT_EQ (audio.channel (0)[i], input.channel (0)[i]) << i;
    }

    TEST (Brake, LinesHoldTenAndAHalfSeconds)
    {
        for (double r : { 44100.0, 48000.0 })
        {
            Brake brake;
            brake.prepare (r, 512);
            // 524288 is 2^19. It is the same at both rates and covers 10.45 s plus 4 samples,
            // which is 501604 samples at 48 kHz.
            EXPECT_EQ (brake.lines[0].buffer.size(), 524288u) << r;
            EXPECT_EQ (brake.lines[1].buffer.size(), 524288u) << r;
            EXPECT_GE (brake.lines[0].maxDelay, static_cast<int> (10.45 * r) + 4) << r;
        }
    }

    TEST (Brake, TailSeconds)
    {
        struct Case
        {
            float engage, timeMs, beats, clock, restart;
            double tail;
        };
        // A NaN makes a row fall back to its default, which the last case relies on.
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        const Case cases[] = {
            { 0.0f, 800.0f, 2.0f, 0.0f, 0.0f, 0.0 },
            { 1.0f, 800.0f, 2.0f, 0.0f, 0.0f, 0.8 },
            { 0.5f, 800.0f, 2.0f, 1.0f, 250.0f, 2.25 },
            // Outside their rows the terms stay at the rows' bounds, never negative or NaN.
            { 1.0f, -1e9f, 2.0f, 0.0f, -1e9f, 0.05 },
            // NaN reads as the row's default: two beats, no restart.
            { 1.0f, 800.0f, nan, 1.0f, nan, 2.0 },
        };
        for (const auto& c : cases)
        {
            Brake brake;
            brake.setValue (R::engage, c.engage);
            brake.setValue (R::brakeTime, c.timeMs);
            brake.setValue (R::brakeBeats, c.beats);
            brake.setValue (R::brakeClock, c.clock);
            brake.setValue (R::restartTime, c.restart);
            EXPECT_NEAR (brake.tailSeconds(), c.tail, 1e-9) << c.timeMs << " " << c.restart;
        }
    }
} // namespace
} // namespace vnt::test
