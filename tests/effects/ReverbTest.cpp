/*
 * Tests the Reverb module and its ReverbNetwork by driving them through prepare, setValue and
 * process on generated audio. The checks cover mix gains, tail length, predelay, filter targets,
 * per-band decay, scale-change gating, freeze and going idle, plus the network's line lengths and
 * decay design. harnessRow gives the shared harness a heavy setting and a callback that lists the
 * module's state buffers. The helpers run blocks with a chosen tempo, build impulses and find the
 * first sample above a level. bandDecaySeconds turns an impulse response into a decay time for one
 * octave band.
 */
#include "effects/Reverb.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vnt::test
{
namespace
{
    using R = Reverb::Row;

    // The states callback collects the network shelf states, every line buffer, each dcState pair
    // and both cut filters' integrator states, all from one Reverb.
    const HarnessRow harnessRow ({
        .typeId = "vnt.reverb",
        // The largest room with full motion, a beat predelay, a resonant sweep and both taps.
        .heavy = { { R::mix, 0.5f },
                   { R::scale, 1.6f },
                   { R::motion, 1.0f },
                   { R::tail, 1.5f },
                   { R::filter, -0.6f },
                   { R::predelayBeats, 0.25f },
                   { R::reflections, 0.5f },
                   { R::mixLaw, 1.0f } },
        .states = [] (const Module& m, StateList& s)
        {
            // The reference form of dynamic_cast throws std::bad_cast if the harness passes any
            // other module.
            const auto& r = dynamic_cast<const Reverb&> (m);
            s.addAll (r.network.shelfLowState);
            s.addAll (r.network.shelfHighState);
            for (const auto& line : r.network.lines)
                s.addAll (line.buffer);
            for (const auto& d : r.dcState)
                s.addAll (std::initializer_list<float> { d.x1, d.y1 });
            for (const auto* f : { &r.lowCut, &r.highCut })
                for (const auto& st : f->state)
                    s.addAll (std::initializer_list<float> { st.ic1, st.ic2 });
        },
    });

    void run (Reverb& reverb, Audio& audio, int offset, int numSamples, double tempo = 120.0)
    {
        // Every block gets the same transport value, and only its tempo can change between tests.
        reverb.process (audio.at (offset), audio.numChannels(), numSamples, { 0, tempo, 0.0, true });
    }

    void runAll (Reverb& reverb, Audio& audio, int blockSize = 512)
    {
        // The last block takes what is left; for example, 50000 samples in 4096-sample blocks
        // gives twelve full blocks and one of 848.
        for (int offset = 0; offset < audio.numSamples(); offset += blockSize)
            run (reverb, audio, offset, std::min (blockSize, audio.numSamples() - offset));
    }

    Audio impulse (int numChannels, int numSamples)
    {
        Audio audio (numChannels, numSamples);
        for (int c = 0; c < numChannels; ++c)
            audio.channel (c)[0] = 1.0f;
        return audio;
    }

    int firstAbove (const Audio& audio, float level)
    {
        // Returns the first index where either of the first two channels reaches the level, or -1
        // if none does.
        for (int i = 0; i < audio.numSamples(); ++i)
            if (std::fabs (audio.channel (0)[i]) >= level || std::fabs (audio.channel (1)[i]) >= level)
                return i;
        return -1;
    }

    TEST (Reverb, DefaultsPassTheInputBitForBit)
    {
        Reverb reverb;
        reverb.prepare (48000.0, 512);
        auto audio = testSignal (2, 4096, 48000.0);
        const auto input = audio;
        runAll (reverb, audio);
        // With the mix at its default the output equals the input exactly.
        EXPECT_TRUE (audio == input);
        // With defaults the module never leaves its awaiting-input state, and sampleCounter counts
        // all 4096 processed samples.
        EXPECT_TRUE (reverb.awaitingInput);
        EXPECT_EQ (reverb.sampleCounter, 4096);
    }

    TEST (Reverb, MixLaws)
    {
        struct Case
        {
            float law, mix, dry, send;
        };
        // The values fit these rules. Law 1 follows cos and sin of mix·π/2: at 0.25 that is 0.9239
        // and 0.3827. Law 0 keeps the dry path whole up to mix 0.5 and the send whole from there
        // on. Law 0.5 matches law 0 here, and mix values of -3 and 7 act as 0 and 1.
        const Case cases[] = {
            { 0.0f, 0.5f, 1.0f, 1.0f },       { 0.0f, 1.0f, 0.0f, 1.0f },      { 1.0f, 1.0f, 0.0f, 1.0f },
            { 1.0f, 0.25f, 0.9239f, 0.3827f }, { 0.0f, 0.25f, 1.0f, 0.7071f },  { 0.0f, 0.75f, 0.7071f, 1.0f },
            { 0.5f, 0.25f, 1.0f, 0.7071f },   { 1.0f, -3.0f, 1.0f, 0.0f },     { 1.0f, 7.0f, 0.0f, 1.0f },
        };
        for (const auto& c : cases)
        {
            Reverb reverb;
            reverb.setValue (R::mixLaw, c.law);
            reverb.setValue (R::mix, c.mix);
            reverb.prepare (48000.0, 64);
            EXPECT_NEAR (reverb.dryGain, c.dry, 1e-4) << c.law << " " << c.mix;
            EXPECT_NEAR (reverb.sendGain, c.send, 1e-4) << c.law << " " << c.mix;

            // The dry share is what a silent network leaves of the input.
            auto audio = testSignal (2, 64, 48000.0, 1, 1e-6f);
            const auto input = audio;
            run (reverb, audio, 0, 64);
            // At sample 10 the output is checked against the dry share of the input alone, within
            // 1e-10.
            EXPECT_NEAR (audio.channel (0)[10], c.dry * input.channel (0)[10], 1e-10) << c.law << " " << c.mix;
        }
    }

    TEST (Reverb, TailSeconds)
    {
        struct Case
        {
            float freeze, tail, air, body, predelay, beats;
            double seconds;
        };
        // The finite cases fit 1.5 × tail × the larger of air and body, plus the predelay. For
        // example, 1.5·1.5·1.0 = 2.25, and adding 40 ms gives 2.29. A predelay of 5000 ms is held
        // at one second, which gives 3.25.
        const Case cases[] = {
            { 0.0f, 1.5f, 0.6f, 1.0f, 0.0f, 0.0f, 2.25 },
            { 0.0f, 1.5f, 0.6f, 1.0f, 0.0f, 0.5f, 2.75 },
            { 0.0f, 1.5f, 0.6f, 1.0f, 40.0f, 0.0f, 2.29 },
            { 0.0f, 2.0f, 1.2f, 1.5f, 0.0f, 0.0f, 4.5 },
            { 0.5f, 1.5f, 0.6f, 1.0f, 0.0f, 0.0f, std::numeric_limits<double>::infinity() },
            // Outside the rows: held at their bounds, never negative.
            { 0.0f, -1e9f, 0.6f, 1.0f, -1e9f, 0.0f, 0.3 },
            // A predelay beyond its row is used as it is, up to one second.
            { 0.0f, 1.5f, 0.6f, 1.0f, 500.0f, 0.0f, 2.75 },
            { 0.0f, 1.5f, 0.6f, 1.0f, 5000.0f, 0.0f, 3.25 },
        };
        for (const auto& c : cases)
        {
            Reverb reverb;
            reverb.setValue (R::freeze, c.freeze);
            reverb.setValue (R::tail, c.tail);
            reverb.setValue (R::air, c.air);
            reverb.setValue (R::body, c.body);
            reverb.setValue (R::predelay, c.predelay);
            reverb.setValue (R::predelayBeats, c.beats);
            // Infinity is compared for equality because infinity minus infinity is NaN and would
            // fail EXPECT_NEAR.
            if (std::isinf (c.seconds))
                EXPECT_EQ (reverb.tailSeconds(), c.seconds);
            else
                EXPECT_NEAR (reverb.tailSeconds(), c.seconds, 1e-6) << c.tail << " " << c.predelay;
        }
    }

    // The onset of the wet sound after an impulse moves by the predelay.
    TEST (Reverb, PredelayInMillisecondsOrBeats)
    {
        struct Case
        {
            float ms, beats;
            double tempo;
            int shift;
        };
        // Shifts at 48 kHz: half a beat at 120 BPM is 0.25 s, or 12000 samples; 40 ms is 1920.
        // When milliseconds are nonzero the cases expect them to win over beats, whatever the
        // tempo, including NaN.
        const Case cases[] = {
            { 0.0f, 0.5f, 120.0, 12000 },
            { 0.0f, 1.0f, 30.0, 48000 }, // 2 s, held at one second
            { 40.0f, 0.5f, std::numeric_limits<double>::quiet_NaN(), 1920 },
            { 40.0f, 0.5f, 1.0, 1920 },
            { 80.0f, 0.0f, 120.0, 3840 },
            { 500.0f, 0.0f, 120.0, 24000 }, // beyond the row, as it is
        };
        auto onset = [] (float ms, float beats, double tempo)
        {
            Reverb reverb;
            reverb.setValue (R::mix, 1.0f);
            reverb.setValue (R::predelay, ms);
            reverb.setValue (R::predelayBeats, beats);
            reverb.prepare (48000.0, 4096);
            auto audio = impulse (2, 50000);
            for (int offset = 0; offset < audio.numSamples(); offset += 4096)
                run (reverb, audio, offset, std::min (4096, audio.numSamples() - offset), tempo);
            // Clears the impulse at sample 0 so only the wet sound can cross the threshold.
            audio.channel (0)[0] = audio.channel (1)[0] = 0.0f;
            return firstAbove (audio, 1e-4f);
        };
        // The run with no predelay gives the network's own onset; each case is measured as its
        // shift from this.
        const int reference = onset (0.0f, 0.0f, 120.0);
        ASSERT_GT (reference, 0);
        for (const auto& c : cases)
            EXPECT_EQ (onset (c.ms, c.beats, c.tempo) - reference, c.shift) << c.ms << " ms, " << c.beats << " beats at " << c.tempo;
    }

    TEST (Reverb, FilterSweepLimits)
    {
        struct Case
        {
            float filter, lowcut, highcut;
            double rate;
            float low, lowQ, high, highQ;
        };
        // A filter value of ±0.02 leaves both cutoffs as set. At -1 the high cut falls to 200 Hz,
        // or stays at a lower setting such as 150, and its Q rises by 0.8. At +1 the low cut rises
        // to 5000 Hz unless it is already higher. A high cut of 20000 at 44.1 kHz is held at 0.45
        // × 44100 = 19845.
        const Case cases[] = {
            { 0.02f, 20.0f, 18000.0f, 48000.0, 20.0f, 0.7071f, 18000.0f, 0.7071f },
            { -0.02f, 20.0f, 18000.0f, 48000.0, 20.0f, 0.7071f, 18000.0f, 0.7071f },
            { -1.0f, 20.0f, 18000.0f, 48000.0, 20.0f, 0.7071f, 200.0f, 1.5071f },
            { -1.0f, 20.0f, 150.0f, 48000.0, 20.0f, 0.7071f, 150.0f, 1.5071f },
            { 1.0f, 20.0f, 18000.0f, 48000.0, 5000.0f, 1.5071f, 18000.0f, 0.7071f },
            { 1.0f, 8000.0f, 18000.0f, 48000.0, 8000.0f, 1.5071f, 18000.0f, 0.7071f },
            { 0.0f, 20.0f, 20000.0f, 44100.0, 20.0f, 0.7071f, 19845.0f, 0.7071f },
        };
        for (const auto& c : cases)
        {
            Reverb reverb;
            reverb.prepare (c.rate, 64);
            reverb.setValue (R::filter, c.filter);
            reverb.setValue (R::lowcut, c.lowcut);
            reverb.setValue (R::highcut, c.highcut);
            Audio audio (2, 64);
            run (reverb, audio, 0, 64);
            // The targets are read after one processed block, since these setValue calls come
            // after prepare.
            EXPECT_NEAR (reverb.lowCutSmoother.targetValue, c.low, c.low * 1e-5) << c.filter;
            EXPECT_NEAR (reverb.lowCutResonance.target, c.lowQ, 1e-5) << c.filter;
            EXPECT_NEAR (reverb.highCutSmoother.targetValue, c.high, c.high * 1e-5) << c.filter;
            EXPECT_NEAR (reverb.highCutResonance.target, c.highQ, 1e-5) << c.filter;
        }
    }

    // Octave-band decay of the late sound: Schroeder integration of the impulse response, the
    // time from -5 to -25 dB tripled.
    double bandDecaySeconds (const std::vector<float>& response, double rate, double centreHz)
    {
        SvfCoefficients band;
        // Only the band output is kept (m1 = 1), and the response is run through the same design
        // twice in series for a narrower band.
        band.design (centreHz, rate, 0.7071f);
        band.m0 = 0.0f;
        band.m1 = 1.0f;
        band.m2 = 0.0f;
        SvfState first, second;
        std::vector<double> energy (response.size());
        for (std::size_t i = 0; i < response.size(); ++i)
        {
            const double y = band.process (band.process (response[i], first), second);
            energy[i] = y * y;
        }
        // A backward running sum turns energy[i] into the energy left from i to the end, which is
        // the Schroeder integral; the last element stays as it is.
        for (std::size_t i = energy.size() - 1; i-- > 0;)
            energy[i] += energy[i + 1];
        auto timeAt = [&] (double dB)
        {
            // The first sample whose remaining energy has fallen by dB from the total gives the
            // time.
            const double level = energy[0] * std::pow (10.0, dB / 10.0);
            for (std::size_t i = 0; i < energy.size(); ++i)
                if (energy[i] <= level)
                    return static_cast<double> (i) / rate;
            return -1.0;
        };
        // The 20 dB span scaled to 60 dB; for example, -5 dB at 0.10 s and -25 dB at 0.43 s give
        // 0.99 s.
        return 3.0 * (timeAt (-25.0) - timeAt (-5.0));
    }

    TEST (Reverb, DecayPerOctaveBandFollowsTailBodyAndAir)
    {
        for (double rate : { 44100.0, 48000.0 })
        {
            Reverb reverb;
            reverb.setValue (R::mix, 1.0f);
            reverb.setValue (R::mixLaw, 1.0f);
            reverb.setValue (R::tail, 1.0f);
            reverb.setValue (R::body, 1.5f);
            reverb.setValue (R::air, 0.5f);
            reverb.setValue (R::reflections, 0.0f);
            reverb.setValue (R::motion, 0.0f);
            reverb.prepare (rate, 4096);
            const int length = static_cast<int> (1.6 * rate);
            auto audio = impulse (2, length);
            for (int offset = 0; offset < length; offset += 4096)
                run (reverb, audio, offset, std::min (4096, length - offset));
            const std::vector<float> response (audio.channel (0), audio.channel (0) + length);

            // Tail sets the 1 kHz decay, body scales it at 150 Hz and air at 8 kHz, each checked
            // within 15 percent.
            EXPECT_NEAR (bandDecaySeconds (response, rate, 1000.0), 1.0, 0.15) << rate;
            EXPECT_NEAR (bandDecaySeconds (response, rate, 150.0), 1.5, 0.225) << rate;
            EXPECT_NEAR (bandDecaySeconds (response, rate, 8000.0), 0.5, 0.075) << rate;
        }
    }

    // A tail beyond its row decays as long as it says, and the reported tail follows it: the
    // decay slope of an impulse response, measured over its first second and extrapolated to
    // -60 dB, ends within tailSeconds().
    TEST (Reverb, ReportedTailCoversALongDecayBeyondTheRow)
    {
        const double rate = 24000.0;
        Reverb reverb;
        reverb.setValue (R::mix, 1.0f);
        reverb.setValue (R::tail, 60.0f);
        reverb.setValue (R::air, 1.0f); // every band decays alike
        reverb.setValue (R::reflections, 0.0f);
        reverb.setValue (R::motion, 0.0f);
        reverb.prepare (rate, 512);
        auto audio = impulse (2, static_cast<int> (1.1 * rate));
        runAll (reverb, audio);

        auto energy = [&] (double from, double to)
        {
            double sum = 0.0;
            for (int c = 0; c < 2; ++c)
                for (auto i = static_cast<int> (from * rate); i < static_cast<int> (to * rate); ++i)
                    sum += static_cast<double> (audio.channel (c)[i]) * audio.channel (c)[i];
            return sum;
        };
        // The energy ratio of two windows 0.4 s apart gives the slope; for example, a 1.2 dB drop
        // gives -3 dB per second and a t60 of 20 s.
        const double dbPerSecond = 10.0 * std::log10 (energy (0.7, 1.1) / energy (0.3, 0.7)) / 0.4;
        ASSERT_LT (dbPerSecond, 0.0);
        const double t60 = -60.0 / dbPerSecond;
        EXPECT_GT (t60, 40.0); // the set time, not the row's 20 s
        EXPECT_GE (reverb.tailSeconds(), t60);
    }

    // Values at the far ends of the float range, placed by a reset and then swapped for the
    // opposite end, leave no ramp or smoother stuck: once usable values return, the predelay
    // moves the onset again and every ramp lands on its value without a reset.
    TEST (Reverb, FarValuesAtAResetLeaveNothingStuck)
    {
        auto onsetAfterFarValues = [] (bool far)
        {
            Reverb reverb;
            reverb.setValue (R::mix, 1.0f);
            // The first pass writes -3e38 and then calls prepare, so the reset sees those values;
            // the second pass writes +3e38 with no reset.
            for (float v : { -3.0e38f, 3.0e38f })
            {
                for (int row : { R::predelay, R::motion, R::spread, R::reflections })
                    reverb.setValue (row, far ? v : 0.0f);
                if (v < 0.0f)
                    reverb.prepare (48000.0, 512);
                Audio silence (2, 2400);
                runAll (reverb, silence);
                EXPECT_TRUE (silence.allFinite());
            }
            reverb.setValue (R::predelay, 40.0f);
            reverb.setValue (R::motion, 1.0f);
            reverb.setValue (R::spread, 1.0f);
            reverb.setValue (R::reflections, 0.35f);
            Audio settle (2, 48000);
            runAll (reverb, settle);
            // The motion smoother is only expected to come near its target, while the spread and
            // reflections ramps must land exactly.
            EXPECT_NEAR (reverb.motionSmoother.current, 1.0f, 1e-3f);
            EXPECT_EQ (reverb.spreadRamp.current, 1.0f);
            EXPECT_EQ (reverb.reflectionsRamp.current, 0.35f);
            auto audio = impulse (2, 4800);
            runAll (reverb, audio);
            EXPECT_TRUE (audio.allFinite());
            audio.channel (0)[0] = audio.channel (1)[0] = 0.0f;
            return firstAbove (audio, 1e-4f);
        };
        const int reference = onsetAfterFarValues (false);
        ASSERT_GT (reference, 0);
        // After far values the onset must match that of a reverb that never saw them.
        EXPECT_EQ (onsetAfterFarValues (true), reference);
    }

    TEST (Reverb, RoomScaleChangeFadesOutClearsAndFadesIn)
    {
        Reverb reverb;
        reverb.setValue (R::mix, 0.5f); // send law: the dry path is whole
        reverb.prepare (48000.0, 16);
        auto audio = testSignal (2, 9600, 48000.0);
        const auto input = audio;
        run (reverb, audio, 0, 4800);
        ASSERT_FALSE (reverb.awaitingInput);
        const int before = reverb.network.lineLength[7];

        reverb.setValue (R::scale, 0.5f);
        std::vector<float> gate;
        for (int offset = 4800; offset < 9600; offset += 16)
        {
            run (reverb, audio, offset, 16);
            gate.push_back (reverb.inputGate.current);
        }
        // 720 samples down, rebuilt on empty lines, 720 samples up.
        const auto closed = std::find (gate.begin(), gate.end(), 0.0f) - gate.begin();
        // The gate reaches 0 at the end of the 45th 16-sample block, index 44, which is 720
        // samples after the change.
        EXPECT_EQ (closed, 720 / 16 - 1);
        EXPECT_LT (reverb.network.lineLength[7], before);
        EXPECT_FLOAT_EQ (reverb.network.roomScale, 0.5f);
        // By block 91, about 1440 samples after the change, the gate is fully open again.
        EXPECT_EQ (gate[(720 + 720) / 16 + 1], 1.0f);
        EXPECT_FALSE (reverb.scaleChangeActive);

        // While the gate is shut the output is the dry input alone, bit for bit.
        for (int i = 4800 + 720; i < 4800 + 736; ++i)
            ASSERT_EQ (audio.channel (0)[i], input.channel (0)[i]) << i;
        // Before the fade and after it, the wet sound changes the output.
        EXPECT_NE (audio.channel (0)[4800 + 300], input.channel (0)[4800 + 300]);
        EXPECT_NE (audio.channel (0)[9000], input.channel (0)[9000]);
    }

    TEST (Reverb, ScaleChangeWhileAwaitingInputTakesEffectAtOnce)
    {
        Reverb reverb;
        reverb.prepare (48000.0, 64);
        reverb.setValue (R::scale, 9.0f);
        Audio audio (2, 64);
        run (reverb, audio, 0, 64);
        // The value 9 is held at the 1.6 upper bound, and with an empty network the change is
        // applied with no fade.
        EXPECT_FLOAT_EQ (reverb.network.roomScale, 1.6f);
        EXPECT_FALSE (reverb.scaleChangeActive);
        EXPECT_EQ (reverb.inputGate.current, 1.0f);
    }

    TEST (Reverb, FreezeStopsTheSendAndHoldsTheSound)
    {
        Reverb reverb;
        reverb.setValue (R::mix, 1.0f);
        reverb.prepare (48000.0, 480);
        auto audio = testSignal (2, 4800, 48000.0);
        runAll (reverb, audio, 480);
        reverb.setValue (R::freeze, 1.0f);
        EXPECT_EQ (reverb.tailSeconds(), std::numeric_limits<double>::infinity());
        Audio more = testSignal (2, 720, 48000.0);
        run (reverb, more, 0, 720);
        // Once frozen, no more input is sent into the network.
        EXPECT_EQ (reverb.sendGain, 0.0f);
        // With no input the frozen sound keeps its level over a second.
        Audio silence (2, 48000);
        runAll (reverb, silence, 480);
        float early = 0.0f, late = 0.0f;
        for (int i = 0; i < 4800; ++i)
        {
            early = std::max (early, std::fabs (silence.channel (0)[i]));
            late = std::max (late, std::fabs (silence.channel (0)[48000 - 4800 + i]));
        }
        EXPECT_GT (early, 0.01f);
        // A second later the peak must still be above half its early value.
        EXPECT_GT (late, 0.5f * early);
    }

    // Silence after the sound has died away clears the network and passes the input again.
    TEST (Reverb, GoesIdleOnceTheTailHasDiedAway)
    {
        Reverb reverb;
        reverb.setValue (R::mix, 0.5f);
        // A 0.2 s tail dies well within one second, after which the network clears and the last
        // output sample is exactly zero.
        reverb.setValue (R::tail, 0.2f);
        reverb.prepare (48000.0, 512);
        auto audio = impulse (2, 48000);
        runAll (reverb, audio);
        EXPECT_TRUE (reverb.awaitingInput);
        EXPECT_EQ (reverb.network.lines[3].buffer, std::vector<float> (reverb.network.lines[3].buffer.size(), 0.0f));
        EXPECT_EQ (audio.channel (1)[47999], 0.0f);
    }

    TEST (ReverbNetwork, LineLengthsAreIncreasingPrimesThatFit)
    {
        struct Case
        {
            double rate;
            float scale;
            std::vector<int> lengths;
        };
        // Cases with no lengths check only that the lengths are prime, increasing and fit; scale
        // 0.1 gives the same lengths as 0.3.
        const Case cases[] = {
            { 48000.0, 1.0f, { 1801, 2243, 2633, 3433, 3943, 5021, 5557, 7103 } },
            { 44100.0, 1.0f, { 1657, 2063, 2417, 3163, 3617, 4621, 5099, 6521 } },
            { 48000.0, 0.3f, { 541, 673, 797, 1031, 1181, 1511, 1667, 2129 } },
            { 44100.0, 0.3f, {} },
            { 48000.0, 1.6f, {} },
            { 44100.0, 1.6f, {} },
            { 48000.0, 0.1f, { 541, 673, 797, 1031, 1181, 1511, 1667, 2129 } },
        };
        for (const auto& c : cases)
        {
            ReverbNetwork network;
            network.prepare (c.rate);
            network.configure (c.scale);
            EXPECT_EQ (network.lines[0].buffer.size(), 16384u);
            // A margin of 0.8 ms in samples, 38 at 48 kHz, plus four more must fit within each
            // line's maxDelay.
            const int m = static_cast<int> (std::lround (0.0008 * c.rate));
            for (int k = 0; k < 8; ++k)
            {
                EXPECT_TRUE (ReverbNetwork::isPrime (network.lineLength[k])) << c.rate << " " << c.scale << " " << k;
                EXPECT_LE (network.lineLength[k] + m + 4, network.lines[static_cast<std::size_t> (k)].maxDelay);
                if (k > 0)
                {
                    EXPECT_GT (network.lineLength[k], network.lineLength[k - 1]);
                }
                if (! c.lengths.empty())
                {
                    EXPECT_EQ (network.lineLength[k], c.lengths[static_cast<std::size_t> (k)]) << c.rate << " " << c.scale << " " << k;
                }
            }
            for (int s = 0; s < 4; ++s)
                for (int j = 0; j < 8; ++j)
                    EXPECT_LE (network.diffuserLength[8 * s + j], network.diffusers[static_cast<std::size_t> (s)][static_cast<std::size_t> (j)].maxDelay);
        }

        ReverbNetwork network;
        network.prepare (48000.0);
        network.configure (1.0f);
        // Diffuser lengths are stored flat as 8 × stage + tap; stages 0 and 3 are checked at 48
        // kHz and scale 1.
        const int stage0[] = { 593, 1126, 796, 880, 160, 511, 98, 401 };
        const int stage3[] = { 79, 62, 140, 122, 25, 105, 9, 38 };
        for (int j = 0; j < 8; ++j)
        {
            EXPECT_EQ (network.diffuserLength[j], stage0[j]);
            EXPECT_EQ (network.diffuserLength[24 + j], stage3[j]);
        }
    }

    TEST (ReverbNetwork, DecayDesignLimits)
    {
        // The shelf limits are gains of -40 dB and +24 dB minus one, about -0.99 and 14.85.
        const float lowest = static_cast<float> (std::pow (10.0, -40.0 / 20.0) - 1.0);
        const float highest = static_cast<float> (std::pow (10.0, 24.0 / 20.0) - 1.0);
        constexpr float free = 0.0f; // not at a limit
        struct Case
        {
            float tail, air, body, freeze;
            float low, high; // expected shelf of the longest line when at a limit
        };
        const Case cases[] = {
            { 1.5f, 0.6f, 1.0f, 1.0f, free, free },
            { 20.0f, 1.2f, 1.5f, 1.0f, free, free },
            { 0.2f, 0.1f, 1.5f, 0.5f, free, free },
            // A short tail with a factor far from 1 drives the offsets to their limits.
            { 0.2f, 1000.0f, 0.001f, 0.0f, lowest, highest },
            { 0.2f, 0.001f, 1000.0f, 0.0f, highest, lowest },
        };
        for (const auto& c : cases)
        {
            ReverbNetwork network;
            network.prepare (48000.0);
            network.configure (1.0f);
            network.updateDecay (c.tail, c.air, c.body, c.freeze);
            for (int k = 0; k < 8; ++k)
            {
                const auto& d = network.decayCurrent[k];
                EXPECT_LT (d.gain, 1.0f);
                EXPECT_GT (d.gain, 0.0f);
                // The gain times any boosting shelves must stay just under 0.99995, so no line can
                // grow its stored sound.
                const float peak = d.gain * (d.lowShelf > 0 ? 1 + d.lowShelf : 1) * (d.highShelf > 0 ? 1 + d.highShelf : 1);
                EXPECT_LE (peak, 0.99995f * 1.000001f) << c.tail << " " << k;
                for (float shelf : { d.lowShelf, d.highShelf })
                {
                    EXPECT_GE (shelf, lowest - 1e-6f) << c.tail << " " << k;
                    EXPECT_LE (shelf, highest + 1e-5f) << c.tail << " " << k;
                }
            }
            if (c.low != free)
            {
                EXPECT_NEAR (network.decayCurrent[7].lowShelf, c.low, 1e-4) << c.air;
            }
            if (c.high != free)
            {
                EXPECT_NEAR (network.decayCurrent[7].highShelf, c.high, 1e-4) << c.air;
            }
            if (c.freeze >= 1.0f) // a full freeze designs equal bands
            {
                EXPECT_NEAR (network.decayCurrent[7].lowShelf, network.decayCurrent[7].highShelf, 1e-4);
            }
        }
    }
} // namespace
} // namespace vnt::test
