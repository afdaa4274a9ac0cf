/*
 * Tests the echo module through its rows: the delay it computes from beats, tempo or milliseconds,
 * impulse timing, feedback caps, tail length, how delay changes slew or crossfade, freeze, mono
 * folding, ducking and recovery from huge row values. Each test sets rows with setValue before
 * prepare, then feeds audio in place through run or runAll, which pass the tempo in the transport
 * argument. Most tests start from wetOnly, so the output is the delay heads alone. Some read
 * internal members such as currentDelay, fading and the delay lines directly. The harness row
 * registers heavy settings and lists the module's filter, DC, ducking and delay-line state for the
 * shared harness.
 */
#include "effects/Echo.h"
#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/support/Measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vnt::test
{
namespace
{
    using R = Echo::Row;
    // At 48 kHz one millisecond is 48 samples and one beat at 120 BPM is 24000 samples; the
    // expected numbers below rest on this.
    constexpr double rate = 48000.0;
    // Used as a tempo to check that an unusable tempo falls back to the millisecond time.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    // The states lambda hands the harness every filter, DC-blocker and ducking value plus both
    // delay-line buffers, so all of them can be inspected after the heavy setting has run.
    const HarnessRow harnessRow ({
        .typeId = "vnt.echo",
        // Spiral: spring glide, drive, darkening, colour, wobble and skew, ducked, rotated.
        .heavy = { { R::voicing, 4.0f },
                   { R::timeSelect, 0.2f },
                   { R::repeats, 0.7f },
                   { R::wobble, 60.0f },
                   { R::drive, 12.0f },
                   { R::color, 0.5f },
                   { R::skew, 3.0f },
                   { R::crossFeed, 50.0f },
                   { R::ducking, -12.0f },
                   { R::rotateDeg, 30.0f },
                   { R::width, 30.0f },
                   { R::wetPan, 0.3f },
                   { R::balance, 70.0f },
                   { R::balanceLaw, 1.0f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            // A reference dynamic_cast throws std::bad_cast if the harness passes a module that is
            // not an Echo.
            const auto& e = dynamic_cast<const Echo&> (m);
            s.addAll (e.colourLowState);
            s.addAll (e.colourHighState);
            s.addAll (e.darkenState);
            s.addAll (e.dcState);
            s.add (e.duckGainDb);
            s.addAll (e.lineA.buffer);
            s.addAll (e.lineB.buffer);
        },
    });

    // Processes numSamples in place starting at offset, so successive calls continue the same
    // buffer.
    void run (Echo& echo, Audio& audio, int offset, int numSamples, double tempo = 120.0)
    {
        echo.process (audio.at (offset), audio.numChannels(), numSamples, { 0, tempo, 0.0, true });
    }

    // The last block is whatever remains: 1500 samples at 512 run as 512, 512 and 476.
    void runAll (Echo& echo, Audio& audio, int blockSize = 512, double tempo = 120.0)
    {
        for (int offset = 0; offset < audio.numSamples(); offset += blockSize)
            run (echo, audio, offset, std::min (blockSize, audio.numSamples() - offset), tempo);
    }

    // Wet only, straight through: each line's head is heard on its own channel.
    Echo wetOnly (std::initializer_list<std::pair<int, float>> values = {})
    {
        // Full balance and width with voicing 0 leave only the heads, each on its own channel, so
        // peaks and ratios read straight off the output.
        Echo echo;
        echo.setValue (R::balance, 100.0f);
        echo.setValue (R::width, 100.0f);
        echo.setValue (R::voicing, 0.0f);
        // Caller values are applied after the defaults above, so they can override them, and
        // before prepare.
        for (const auto& [row, v] : values)
            echo.setValue (row, v);
        echo.prepare (rate, 512);
        return echo;
    }

    // Strict comparison keeps the earliest of equal peaks; an empty range returns from.
    int peakIndex (const Audio& audio, int from, int to, int channel = 0)
    {
        int best = from;
        for (int i = from; i < to; ++i)
            if (std::fabs (audio.channel (channel)[i]) > std::fabs (audio.channel (channel)[best]))
                best = i;
        return best;
    }

    TEST (Echo, DelayFromBeatsTempoAndMilliseconds)
    {
        struct Case
        {
            float table, select, beats, clock, ms;
            double bpm, samples;
        };
        // At 120 BPM: table 0 with one beat gives 24000; 16 beats would be 8 s but are held at 4.2
        // s, 201600 samples; clock 1 with 1 ms is held at 2 ms, 96 samples. Tempos of 0, 1,
        // negative, infinite or NaN all fall back to 375 ms, 18000 samples.
        const Case cases[] = {
            { 0.0f, 0.5f, 1.0f, 0.0f, 375.0f, 120.0, 24000.0 },
            { 1.0f, 0.5f, 1.0f, 0.0f, 375.0f, 120.0, 18000.0 },   // dj6: 0.75 beat
            { 0.5f, 0.0f, 1.0f, 0.0f, 375.0f, 120.0, 3000.0 },    // rounds to dj6: 0.125 beat
            { 2.0f, 0.0f, 1.0f, 0.0f, 375.0f, 120.0, 1500.0 },    // wide8: 1/16
            { 2.0f, 0.99f, 1.0f, 0.0f, 375.0f, 120.0, 96000.0 },  // wide8: 4 beats
            { 1.0f, 1.0f, 1.0f, 0.0f, 375.0f, 120.0, 48000.0 },   // dj6: 2 beats
            { 0.0f, 0.5f, 16.0f, 0.0f, 375.0f, 120.0, 201600.0 }, // 8 s, held at 4.2 s
            { 0.0f, 0.5f, 1.0f, 1.0f, 1.0f, 120.0, 96.0 },        // 1 ms, held at 2 ms
            { 0.0f, 0.5f, 1.0f, 0.0f, 375.0f, 0.0, 18000.0 },
            { 0.0f, 0.5f, 1.0f, 0.0f, 375.0f, 1.0, 18000.0 },
            { 0.0f, 0.5f, 1.0f, 0.0f, 375.0f, -120.0, 18000.0 },
            { 0.0f, 0.5f, 1.0f, 0.0f, 375.0f, std::numeric_limits<double>::infinity(), 18000.0 },
            { 0.0f, 0.5f, 1.0f, 0.0f, 375.0f, nan, 18000.0 },
        };
        for (const auto& c : cases)
        {
            Echo echo;
            echo.setValue (R::beatTable, c.table);
            echo.setValue (R::timeSelect, c.select);
            echo.setValue (R::beats, c.beats);
            echo.setValue (R::clock, c.clock);
            echo.setValue (R::timeMs, c.ms);
            echo.prepare (rate, 64);
            EXPECT_NEAR (echo.computeTargetDelay (c.bpm), c.samples, 1e-6) << c.table << " " << c.select << " at " << c.bpm;
        }
    }

    TEST (Echo, ImpulseComesBackAfterTheDelay)
    {
        struct Case
        {
            float clock, ms;
            double bpm;
            int delay;
        };
        // Cases: 375 ms at 18000 samples, 1 ms held at 96, and 250 ms reached through a NaN tempo
        // even with clock 0.
        for (const auto& c : { Case { 0.0f, 375.0f, 120.0, 18000 }, Case { 1.0f, 1.0f, 120.0, 96 }, Case { 0.0f, 250.0f, nan, 12000 } })
        {
            // Repeats 0 leaves a single echo, so the peak is that echo and not a later repeat.
            auto echo = wetOnly ({ { R::clock, c.clock }, { R::timeMs, c.ms }, { R::repeats, 0.0f } });
            Audio audio (2, c.delay + 200);
            // Opposite signs on the two channels show each head keeps its own channel and its
            // sign.
            audio.channel (0)[0] = 0.4f;
            audio.channel (1)[0] = -0.4f;
            runAll (echo, audio, 512, c.bpm);
            EXPECT_EQ (peakIndex (audio, 0, audio.numSamples(), 0), c.delay) << c.delay;
            EXPECT_EQ (peakIndex (audio, 0, audio.numSamples(), 1), c.delay) << c.delay;
            EXPECT_NEAR (audio.channel (0)[c.delay], 0.4f, 1e-3);
            EXPECT_NEAR (audio.channel (1)[c.delay], -0.4f, 1e-3);
        }
    }

    TEST (Echo, BeatSelectionHasHysteresisAcrossABoundary)
    {
        // dj6: the boundary between 0.5 and 0.75 beat lies at 0.5.
        struct Step
        {
            float select;
            double beats;
        };
        // Rising, 0.505 and 0.514 still give 0.5 beat and 0.516 switches to 0.75; falling, 0.49
        // and 0.486 keep 0.75 and 0.484 switches back, so the held band reaches about 0.015 past
        // the boundary either way.
        const Step sweep[] = { { 0.3f, 0.25 }, { 0.49f, 0.5 },  { 0.505f, 0.5 }, { 0.514f, 0.5 }, { 0.516f, 0.75 },
                               { 0.49f, 0.75 }, { 0.486f, 0.75 }, { 0.484f, 0.5 } };
        Echo echo;
        echo.prepare (rate, 64);
        for (const auto& s : sweep)
        {
            echo.setValue (R::timeSelect, s.select);
            EXPECT_DOUBLE_EQ (echo.computeTargetDelay (120.0), s.beats * 24000.0) << s.select;
        }
        // A new set chooses afresh, without hysteresis.
        echo.setValue (R::beatTable, 2.0f);
        // At select 0.484 the new table picks 0.5 beat, 12000 samples, with no memory of the last
        // choice.
        EXPECT_DOUBLE_EQ (echo.computeTargetDelay (120.0), 0.5 * 24000.0);
    }

    TEST (Echo, BalanceZeroIsTheInputBitForBit)
    {
        // Each balance law must pass the input unchanged bit for bit at balance 0, even with heavy
        // repeats and drive.
        for (float law : { 0.0f, 1.0f, 2.0f })
        {
            Echo echo;
            echo.setValue (R::balance, 0.0f);
            echo.setValue (R::balanceLaw, law);
            echo.setValue (R::repeats, 0.9f);
            echo.setValue (R::drive, 6.0f);
            echo.prepare (rate, 512);
            auto audio = testSignal (2, 4096, rate);
            const auto input = audio;
            runAll (echo, audio);
            EXPECT_TRUE (audio == input) << "law " << law;
        }
    }

    // The ratio of successive echoes of an impulse is the feedback; tape alone goes beyond 1.
    TEST (Echo, FeedbackCapsPerVoicing)
    {
        struct Case
        {
            float voicing, repeats;
            double ratio;
        };
        // Repeats 1.1 is held at 0.98 for voicings 0 and 2 but kept at 1.1 for voicing 3; negative
        // repeats give no second echo.
        const Case cases[] = { { 0.0f, 0.5f, 0.5 },  { 0.0f, 1.1f, 0.98 }, { 2.0f, 1.1f, 0.98 },
                               { 3.0f, 1.1f, 1.1 },  { 3.0f, -1.0f, 0.0 } };
        for (const auto& c : cases)
        {
            // A 10 ms delay puts the first echo at sample 480 and the second at 960.
            auto echo = wetOnly ({ { R::voicing, c.voicing }, { R::repeats, c.repeats }, { R::clock, 1.0f }, { R::timeMs, 10.0f } });
            Audio audio (2, 1500);
            audio.channel (0)[0] = audio.channel (1)[0] = 0.2f;
            runAll (echo, audio);
            const float first = audio.channel (0)[480];
            const float second = audio.channel (0)[960];
            EXPECT_NEAR (first, 0.2f, 2e-3) << c.voicing;
            EXPECT_NEAR (second / first, c.ratio, 0.01) << c.voicing << " " << c.repeats;
            // The tail is infinite exactly when the measured ratio exceeds 1.
            EXPECT_EQ (std::isinf (echo.tailSeconds()), c.ratio > 1.0) << c.voicing;
        }
    }

    TEST (Echo, TailSeconds)
    {
        struct Case
        {
            float voicing, repeats, freeze;
            double seconds;
        };
        constexpr double inf = std::numeric_limits<double>::infinity();
        // Tail is the delay times one plus the repeats needed to fall 90 dB; 0.98 loses about
        // 0.175 dB per repeat, so 0.375 × (1 + 512.9) ≈ 192.7 s.
        const double capped = 0.375 * (1.0 + 90.0 / (-20.0 * std::log10 (static_cast<double> (0.98f))));
        // Repeats 0.5 loses 6.02 dB per repeat: 0.375 × (1 + 14.95) ≈ 5.98 s; repeats 0 leaves
        // just the 0.375 s delay.
        const Case cases[] = {
            { 2.0f, 0.5f, 0.0f, 0.375 * (1.0 + 90.0 / (20.0 * std::log10 (2.0))) },
            { 2.0f, 0.0f, 0.0f, 0.375 },
            { 2.0f, 1.1f, 0.0f, capped },
            { 4.0f, 1.1f, 0.0f, capped },
            { 3.0f, 1.1f, 0.0f, inf },
            { 3.0f, 1.0f, 0.0f, inf },
            { 2.0f, 0.5f, 0.5f, inf },
            // Outside the row: never negative or NaN.
            { 2.0f, -5.0f, 0.0f, 0.375 },
            { 2.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.375 * (1.0 + 90.0 / (20.0 * std::log10 (2.0))) }, // the default 0.5
            { 2.0f, 1e9f, 0.0f, capped },
        };
        for (const auto& c : cases)
        {
            Echo echo;
            echo.setValue (R::voicing, c.voicing);
            echo.setValue (R::repeats, c.repeats);
            echo.setValue (R::freeze, c.freeze);
            echo.setValue (R::clock, 1.0f);
            echo.prepare (rate, 64);
            // Infinite expectations need exact equality, since EXPECT_NEAR cannot compare
            // infinities.
            if (std::isinf (c.seconds))
                EXPECT_EQ (echo.tailSeconds(), c.seconds) << c.voicing << " " << c.repeats;
            else
                EXPECT_NEAR (echo.tailSeconds(), c.seconds, 1e-6) << c.voicing << " " << c.repeats;
        }
    }

    // Beyond their rows the skew and the wobble carry the heads far past the delay: the tail
    // covers the last sound of an impulse.
    TEST (Echo, TailCoversHeadsStretchedBeyondTheirRows)
    {
        // Skew and wobble set far past their rows, with a 100 ms delay and no repeats.
        for (const auto& [row, v] : { std::pair { R::skew, 50.0f }, { R::skew, 1e9f }, { R::wobble, 1e5f } })
        {
            auto echo = wetOnly ({ { R::clock, 1.0f }, { R::timeMs, 100.0f }, { R::repeats, 0.0f }, { row, v } });
            Audio audio (2, 240000);
            audio.channel (0)[0] = audio.channel (1)[0] = 1.0f;
            runAll (echo, audio);
            int last = 0;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < audio.numSamples(); ++i)
                    if (std::fabs (audio.channel (c)[i]) > 1e-3f) // above the DC blocker's own decay
                        last = std::max (last, i);
            // The last audible sample must lie at least 150 ms in, so the heads really were
            // carried past the delay.
            EXPECT_GE (last, 7200) << row << " = " << v;
            // tailSeconds converted to samples must reach that last audible sample.
            EXPECT_GE (echo.tailSeconds() * rate, last) << row << " = " << v;
        }
    }

    TEST (Echo, SmallChangesSlewLargeOnesCrossfade)
    {
        struct Case
        {
            float toMs, fadeMs;
            bool jumps;
        };
        for (const auto& c : { Case { 102.0f, 40.0f, false }, Case { 150.0f, 40.0f, true }, Case { 150.0f, 5.0f, true } })
        {
            auto echo = wetOnly ({ { R::clock, 1.0f }, { R::timeMs, 100.0f }, { R::jumpFadeMs, c.fadeMs } });
            // 100 ms is 4800 samples; the first run fills exactly that much so currentDelay has
            // settled.
            auto audio = testSignal (2, 9600, rate, 1, 0.3f);
            run (echo, audio, 0, 4800);
            ASSERT_DOUBLE_EQ (echo.currentDelay, 4800.0);
            echo.setValue (R::timeMs, c.toMs);
            // 40 ms is 1920 samples and 5 ms is 240; running one sample short of that stops just
            // before the fade ends.
            const int fadeSamples = static_cast<int> (c.fadeMs * 48.0f);
            run (echo, audio, 4800, fadeSamples - 1);
            if (c.jumps)
            {
                // A jump sets the delay to the target at once (150 ms, 7200 samples) and
                // crossfades instead of gliding.
                EXPECT_DOUBLE_EQ (echo.currentDelay, c.toMs * 48.0);
                EXPECT_TRUE (echo.fading);
                run (echo, audio, 4800 + fadeSamples - 1, 3);
                EXPECT_FALSE (echo.fading);
            }
            else
            {
                // A 2 ms change slews at 0.003 samples per sample: after 1919 samples the delay is
                // about 4805.76 and no fade runs.
                EXPECT_NEAR (echo.currentDelay, 4800.0 + 0.003 * (fadeSamples - 1), 1e-6);
                EXPECT_FALSE (echo.fading);
            }
        }
    }

    // A spring of zero glide time would be infinitely stiff: it glides at the shortest time.
    TEST (Echo, TapeGlidesEvenWithAZeroGlideTime)
    {
        for (float glide : { 300.0f, 0.0f, -10.0f })
        {
            // Voicing 3 with glide times of 300, 0 and -10 ms; the target of 50 ms is 2400
            // samples.
            auto echo = wetOnly ({ { R::voicing, 3.0f }, { R::clock, 1.0f }, { R::timeMs, 100.0f }, { R::glideMs, glide } });
            auto audio = testSignal (2, 48000, rate, 1, 0.3f);
            run (echo, audio, 0, 4800);
            echo.setValue (R::timeMs, 50.0f);
            run (echo, audio, 4800, 100);
            EXPECT_TRUE (std::isfinite (echo.currentDelay)) << glide;
            EXPECT_LT (echo.currentDelay, 4800.0) << glide;
            EXPECT_GT (echo.currentDelay, 2400.0) << glide;
            run (echo, audio, 4900, 43100);
            // About 0.9 s after the change every glide time must have landed within 0.1 sample of
            // the target.
            EXPECT_NEAR (echo.currentDelay, 2400.0, 0.1) << glide;
            EXPECT_TRUE (audio.allFinite()) << glide;
        }
    }

    TEST (Echo, FreezeTakesNoNewInputAfterThirtyMilliseconds)
    {
        // Silence first, so the line holds nothing when freeze engages.
        auto echo = wetOnly ({ { R::clock, 1.0f }, { R::timeMs, 20.0f } });
        Audio silence (2, 4800);
        runAll (echo, silence);
        echo.setValue (R::freeze, 1.0f);
        EXPECT_EQ (echo.tailSeconds(), std::numeric_limits<double>::infinity());
        Audio fading (2, 1440);
        // 1440 samples are the thirty milliseconds the freeze needs before it stops taking input.
        run (echo, fading, 0, 1440);
        auto loud = testSignal (2, 9600, rate, 2, 0.5f);
        runAll (echo, loud);
        // With an empty frozen loop and wet only, any sound here would be new input leaking in.
        EXPECT_EQ (loud.peak(), 0.0f);

        // Released, the input enters again.
        echo.setValue (R::freeze, 0.0f);
        auto again = testSignal (2, 9600, rate, 2, 0.5f);
        runAll (echo, again);
        EXPECT_GT (again.peak(), 0.1f);
    }

    TEST (Echo, FrozenLoopKeepsItsLevel)
    {
        // Input lasts 2400 samples (50 ms) so the loop holds one delay length of signal when
        // frozen.
        auto echo = wetOnly ({ { R::clock, 1.0f }, { R::timeMs, 50.0f }, { R::repeats, 0.3f } });
        auto audio = testSignal (2, 2400, rate, 1, 0.3f);
        runAll (echo, audio);
        echo.setValue (R::freeze, 1.0f);
        Audio held (2, 48000);
        runAll (echo, held);
        float early = 0.0f, late = 0.0f;
        // Peak from 100 to 200 ms after freezing is compared with the peak from 900 to 1000 ms;
        // the loop may drift by at most ten percent.
        for (int i = 4800; i < 9600; ++i)
            early = std::max (early, std::fabs (held.channel (0)[i]));
        for (int i = 43200; i < 48000; ++i)
            late = std::max (late, std::fabs (held.channel (0)[i]));
        EXPECT_GT (early, 0.05f);
        EXPECT_NEAR (late / early, 1.0f, 0.1f);
    }

    TEST (Echo, MonoOutputIsTheMeanOfBothHeads)
    {
        // Both modules share the same settings; skew and partial width make the two heads differ,
        // so the mean is a real check.
        auto stereo = wetOnly ({ { R::clock, 1.0f }, { R::timeMs, 10.0f }, { R::skew, 2.0f }, { R::width, 40.0f } });
        auto mono = wetOnly ({ { R::clock, 1.0f }, { R::timeMs, 10.0f }, { R::skew, 2.0f }, { R::width, 40.0f } });
        const auto signal = testSignal (1, 4096, rate, 3, 0.4f);
        Audio pair (2, 4096);
        pair.samples (0) = signal.samples (0);
        pair.samples (1) = signal.samples (0);
        auto single = signal;
        runAll (stereo, pair);
        runAll (mono, single);
        for (int i = 0; i < 4096; ++i)
            ASSERT_NEAR (single.channel (0)[i], 0.5f * (pair.channel (0)[i] + pair.channel (1)[i]), 1e-6f) << i;
        EXPECT_GT (single.peak(), 0.1f);
    }

    // A silent key lies below the knee: once the input stops, the repeats are not ducked at all,
    // whatever the depth. A loud key still ducks them.
    TEST (Echo, SilentKeyDucksNothing)
    {
        // Wet only. A 100 ms burst at -9 dBFS RMS, then silence; the repeat comes back after 1 s,
        // long after the ducker's 50 ms release has let go of the burst.
        auto level = [] (float ducking, bool keyPlays)
        {
            // Repeats 0 leaves one echo of the burst, arriving after 1 s at sample 48000.
            auto echo = wetOnly ({ { R::clock, 1.0f }, { R::timeMs, 1000.0f }, { R::repeats, 0.0f }, { R::ducking, ducking },
                                   { R::duckReleaseMs, 50.0f } });
            Audio audio (2, 57600);
            // A 0.5 amplitude sine has RMS 0.3536, about -9.03 dB.
            const auto burst = sine (4800, 1000.0, 0.5f);
            for (int c = 0; c < 2; ++c)
            {
                std::copy (burst.begin(), burst.end(), audio.channel (c));
                if (keyPlays)
                    std::copy (burst.begin(), burst.end(), audio.channel (c) + 48000);
            }
            runAll (echo, audio);
            // The window skips the first and last 10 ms of the echo, which spans samples 48000 to
            // 52800.
            return rmsDb (audio.channel (0), 48480, 52320);
        };
        const double undisturbed = level (0.0f, false);
        // Undisturbed, the echo is the burst itself at about -9.03 dB RMS.
        EXPECT_NEAR (undisturbed, 20.0 * std::log10 (0.5 / std::sqrt (2.0)), 0.1);
        EXPECT_NEAR (level (-24.0f, false), undisturbed, 0.05);
        EXPECT_NEAR (level (-12.0f, false), undisturbed, 0.05);
        // The key at -9 dBFS RMS (peaks at -6 dBFS) ducks the repeat it plays over.
        EXPECT_LT (level (-24.0f, true), undisturbed - 6.0);
    }

    // A ramp or smoother that took the difference of two values near the float range would hold
    // infinity: drive, colour, wobble and skew would stay stuck (every repeat silenced, for the
    // drive) until the next reset, and the pan would turn the output to NaN. Values this far
    // out read as their row's bounds: once the value is back, the echo sounds as if they never
    // came.
    TEST (Echo, HugeValuesLeaveNoTrace)
    {
        // Close to the float maximum: the difference of two such values overflows to infinity.
        constexpr float huge = 3.0e38f;
        const std::initializer_list<std::pair<int, float>> setting = { { R::voicing, 4.0f }, { R::clock, 1.0f }, { R::timeMs, 10.0f },
                                                                       { R::repeats, 0.5f },  { R::balance, 50.0f }, { R::wobble, 20.0f } };
        for (int row : { R::balance, R::send, R::crossFeed, R::width, R::wetPan, R::color, R::drive, R::wobble, R::skew })
        {
            auto echo = wetOnly (setting);
            auto fresh = wetOnly (setting);
            // The row's normal value, restored in the last of the five blocks.
            const float normal = echo.values[static_cast<std::size_t> (row)];
            auto audio = testSignal (2, 72000, rate, 4, 0.5f);
            auto reference = audio;
            // Setting the huge value before reset makes the reset start from it.
            echo.values[static_cast<std::size_t> (row)] = huge;
            echo.reset();
            int offset = 0;
            // Five 128-sample blocks swing the row between both far ends before it returns.
            for (float v : { huge, -huge, -huge, huge, normal })
            {
                echo.values[static_cast<std::size_t> (row)] = v;
                run (echo, audio, offset, 128);
                offset += 128;
            }
            // Same block size as the swung run, so the two runs line up block for block.
            runAll (fresh, reference, 128);
            for (; offset < audio.numSamples(); offset += 128)
                run (echo, audio, offset, std::min (128, audio.numSamples() - offset));
            EXPECT_TRUE (audio.allFinite()) << row;
            float late = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = 67200; i < 72000; ++i)
                    late = std::max (late, std::fabs (audio.channel (c)[i] - reference.channel (c)[i]));
            EXPECT_LT (late, 1e-4f) << row;
        }
    }

    TEST (Echo, LinesHoldTheLongestDelay)
    {
        for (double r : { 44100.0, 48000.0 })
        {
            Echo echo;
            echo.prepare (r, 64);
            // 262144 is 2 to the 18th; 2 to the 17th, 131072, would be shorter than the 211684
            // samples needed at 48 kHz.
            EXPECT_EQ (echo.lineA.buffer.size(), 262144u) << r;
            EXPECT_EQ (echo.lineB.buffer.size(), 262144u) << r;
            // The longest delay of 4.2 s plus five percent plus four samples: 211684 samples at 48
            // kHz, 194485 at 44.1 kHz.
            EXPECT_GE (echo.lineA.maxDelay, static_cast<int> (4.2 * r * 1.05) + 4) << r;
        }
    }
} // namespace
} // namespace vnt::test
