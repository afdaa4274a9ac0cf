/*
 * Tests for the Chorus effect, run through gtest and the shared module test kit. A harness row
 * gives the kit the module's type id, a heavy preset, a silence length and a callback that appends
 * the chorus's per-channel filter, tone and ring-buffer state. Two helpers feed the tests: render
 * pushes a preset through a fresh Chorus in fixed blocks, and sine builds a stereo tone. The tests
 * cover idling and waking at zero amount, intensity presets, voice counts and placement per
 * layout, ensemble swing, beat-locked cycle mode, layout crossfades and free running when the
 * transport is not finite.
 */
#include "effects/Chorus.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vnt::test
{
namespace
{
    using R = Chorus::Row;

    // The heavy preset selects mode 2 with 8 voices at full amount, the most voices the mode 2
    // cases in VoiceCountsPerLayout allow, together with large depth, detune, delay and speed.
    const HarnessRow harnessRow ({
        .typeId = "vnt.chorus",
        .heavy = { { R::mode, 2.0f }, { R::voices, 8.0f }, { R::amount, 100.0f }, { R::depth, 10.0f }, { R::detune, 30.0f },
                   { R::delay, 30.0f }, { R::shape, 3.0f }, { R::speed, 8.0f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            // A dynamic_cast on a reference throws std::bad_cast if the harness hands over any
            // other module type.
            const auto& c = dynamic_cast<const Chorus&> (m);
            // Channels 0 and 1 are read, the stereo layout every test here uses.
            for (int ch = 0; ch < 2; ++ch)
            {
                // Per channel the order is fixed: the low-cut filter's two states, the tone state,
                // then every sample of that channel's ring buffer.
                s.addAll (std::initializer_list<float> { c.lowCutState[ch].ic1, c.lowCutState[ch].ic2, c.toneState[ch] });
                s.addAll (c.rings[ch].buffer);
            }
        },
    });

    constexpr double rate = 48000.0;

    // Each call builds its own Chorus, so no state carries between renders and two renders of the
    // same preset and input can be compared bit for bit. The preset is applied before prepare, and
    // the last block is shortened: 4800 samples at 256 make 18 full blocks and one of 192. The
    // audio is taken by value, so the caller's buffer stays dry.
    Audio render (const Preset& preset, Audio audio, int block = 256, ProcessContext context = {})
    {
        Chorus chorus;
        applyPreset (chorus, preset);
        chorus.prepare (rate, block);
        for (int offset = 0; offset < audio.numSamples(); offset += block)
            chorus.process (audio.at (offset), audio.numChannels(), std::min (block, audio.numSamples() - offset), context);
        return audio;
    }

    // Amplitude 0.5, the same on both channels and starting at phase zero.
    Audio sine (int numSamples, double hz)
    {
        Audio audio (2, numSamples);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < numSamples; ++i)
                audio.channel (c)[i] = 0.5f * static_cast<float> (std::sin (2.0 * pi * hz * i / rate));
        return audio;
    }

    // Only mode is set, so amount keeps its default. Idle must flip exactly on the 2400th sample:
    // 2399 samples leave it awake, one more completes 50 ms at 48 kHz. The whole 4800-sample
    // buffer, before and after the switch to idle, must then match the input byte for byte.
    TEST (Chorus, AmountZeroLeavesTheInputBitIdenticalAndIdlesAfterFiftyMilliseconds)
    {
        Chorus chorus;
        chorus.setValue (R::mode, 2.0f);
        chorus.prepare (rate, 2400);
        auto input = testSignal (2, 4800, rate);
        // A negative zero is planted because memcmp, unlike a float comparison, tells -0.0 from
        // 0.0, so even the sign of a zero sample must pass through unchanged.
        input.channel (0)[5] = -0.0f;
        auto audio = input;
        chorus.process (audio.at (0), 2, 2399, {});
        EXPECT_FALSE (chorus.idle);
        chorus.process (audio.at (2399), 2, 1, {});
        EXPECT_TRUE (chorus.idle);
        chorus.process (audio.at (2400), 2, 2400, {});
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (audio.channel (c), input.channel (c), 4800 * sizeof (float)), 0);

        // Raised again, it wakes at the next block with its voices placed at once: a 1 kHz sine
        // comes out chorused from the first samples on.
        chorus.setValue (R::amount, 100.0f);
        auto woken = sine (4800, 1000.0);
        const auto dry = woken;
        chorus.process (woken.at (0), 2, 4800, {});
        EXPECT_FALSE (chorus.idle);
        // 0.05 is a tenth of the sine's 0.5 amplitude.
        EXPECT_GT (maxDifference (woken, dry), 0.05f);
    }

    // Intensity values pick fixed sets of targets; 0 leaves the five rows in charge. 2.4 expects
    // the same targets as 2, so a fractional intensity lands on a whole preset.
    TEST (Chorus, IntensityPresetsOverrideTheFiveRows)
    {
        struct Case
        {
            float intensity;
            Chorus::Targets expected;
        };
        // The targets are listed as depthMs, speedHz, delayMs, width and detuneCents, the order
        // the checks below read them. In the manual case the width row of 30 becomes a width of
        // 0.3.
        const Case cases[] = {
            { 1.0f, { 1.0f, 0.25f, 5.0f, 0.5f, 4.0f } },
            { 2.4f, { 2.0f, 0.4f, 6.0f, 0.7f, 8.0f } },
            { 3.0f, { 3.0f, 0.6f, 7.0f, 1.0f, 12.0f } },
            { 4.0f, { 4.0f, 0.8f, 8.0f, 1.0f, 18.0f } },
            { 0.0f, { 9.0f, 5.0f, 20.0f, 0.3f, 25.0f } }, // manual: the rows
        };
        const Preset manual = { { R::depth, 9.0f }, { R::speed, 5.0f }, { R::delay, 20.0f }, { R::width, 30.0f }, { R::detune, 25.0f } };
        for (const auto& c : cases)
        {
            Chorus chorus;
            applyPreset (chorus, manual);
            chorus.setValue (R::intensity, c.intensity);
            // The targets are read without prepare, so the mapping depends only on the row values.
            const auto t = chorus.currentTargets();
            EXPECT_FLOAT_EQ (t.depthMs, c.expected.depthMs) << c.intensity;
            EXPECT_FLOAT_EQ (t.speedHz, c.expected.speedHz) << c.intensity;
            EXPECT_FLOAT_EQ (t.delayMs, c.expected.delayMs) << c.intensity;
            EXPECT_FLOAT_EQ (t.width, c.expected.width) << c.intensity;
            EXPECT_FLOAT_EQ (t.detuneCents, c.expected.detuneCents) << c.intensity;
        }

        // Heard: with a preset chosen, the five rows make no difference to the sound.
        const auto input = testSignal (2, 4800, rate);
        // a carries all five manual rows plus intensity 3 and full amount, while b has only
        // intensity and amount, so equal output shows the rows are ignored once a preset is
        // chosen.
        auto a = manual;
        a.insert (a.end(), { { R::intensity, 3.0f }, { R::amount, 100.0f } });
        const Preset b = { { R::intensity, 3.0f }, { R::amount, 100.0f } };
        const auto outA = render (a, input);
        EXPECT_TRUE (outA == render (b, input));
        // The output must also differ from the input by more than 0.01, so the equality cannot
        // come from two bypassed copies.
        EXPECT_GT (maxDifference (outA, input), 0.01f);
    }

    // Each case sets mode and voices and reads bank 0's voice count after prepare: mode 0 stays at
    // 2 whatever voices says, mode 1 gives 6 for 5 and 4 for both 4 and 4.4, mode 2 caps 9 at 8
    // and raises 1 to 2, and mode 7 yields the 3 voices asked for.
    TEST (Chorus, VoiceCountsPerLayout)
    {
        struct Case
        {
            float mode, voices;
            int count;
        };
        const Case cases[] = {
            { 0.0f, 8.0f, 2 }, { 1.0f, 5.0f, 6 }, { 1.0f, 4.0f, 4 }, { 1.0f, 4.4f, 4 }, { 2.0f, 9.0f, 8 },
            { 2.0f, 1.0f, 2 }, { 2.0f, 5.0f, 5 }, { 7.0f, 3.0f, 3 },
        };
        for (const auto& c : cases)
        {
            Chorus chorus;
            chorus.setValue (R::mode, c.mode);
            chorus.setValue (R::voices, c.voices);
            chorus.prepare (rate, 64);
            EXPECT_EQ (chorus.banks[0].voiceCount, c.count) << c.mode << " " << c.voices;
        }
    }

    // configureBank is called straight on a standalone Bank, so the placement is checked without
    // prepare or audio.
    TEST (Chorus, LayoutsPlaceTheirVoices)
    {
        Chorus chorus;
        Chorus::Bank bank;
        chorus.configureBank (bank, Chorus::Layout::rich, 4, Chorus::LfoKind::sine);
        // In the rich layout of four voices the first two sit on side -1 and the last two on side
        // 1, each side with phase offsets 0 and 0.5 and spreads 1 and 0.75.
        const int richSides[] = { -1, -1, 1, 1 };
        const double richPhases[] = { 0.0, 0.5, 0.0, 0.5 };
        const float richSpreads[] = { 1.0f, 0.75f, 1.0f, 0.75f };
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ (bank.voices[i].side, richSides[i]) << i;
            EXPECT_EQ (bank.voices[i].phaseOffset, richPhases[i]) << i;
            EXPECT_EQ (bank.voices[i].spread, richSpreads[i]) << i;
        }
        // The delay scale of voice 0 and the seed of voice 2 are pinned to exact values, so any
        // change to how voices are derived shows up here.
        EXPECT_FLOAT_EQ (bank.voices[0].delayScale, 1.2163119f);
        EXPECT_EQ (bank.voices[2].seed, 0x5EED0000u + 104729u + 15838u);

        // Reconfiguring the same bank as an ensemble of five gives three pairs; the fifth voice
        // has side 0 and pair index 2, a pair on its own.
        chorus.configureBank (bank, Chorus::Layout::ensemble, 5, Chorus::LfoKind::sine);
        EXPECT_EQ (bank.pairCount, 3);
        EXPECT_EQ (bank.voices[4].side, 0);
        EXPECT_EQ (bank.voices[4].pairIndex, 2);
        EXPECT_EQ (bank.voices[1].side, 1);
        EXPECT_EQ (bank.voices[1].phaseOffset, 0.5);
        EXPECT_EQ (bank.voices[2].spread, 0.5f);
        EXPECT_FLOAT_EQ (bank.voices[0].delayScale, 1.5562305f);
    }

    // The swing is half the peak-to-peak raw delay over one pair phase cycle, sampled at 64 phases
    // and converted to ms: 0.348 ms is about 16.7 samples at 48 kHz. Speed 0.02 Hz with a pair
    // rate factor of 0.8 expects 10 ms; the tolerance is 1 %.
    TEST (Chorus, EnsembleDetuneSetsTheSwing)
    {
        struct Case
        {
            float speed, rateFactor, swingMs;
        };
        for (const auto& c : { Case { 8.0f, 1.0f, 0.348f }, Case { 0.02f, 0.8f, 10.0f } })
        {
            Chorus chorus;
            chorus.setValue (R::mode, 2.0f);
            chorus.setValue (R::detune, 30.0f);
            chorus.setValue (R::speed, c.speed);
            chorus.prepare (rate, 64);
            // The bank is copied so pair rate and phase can be set by hand without touching the
            // chorus; rawDelaySamples takes the bank as an argument.
            auto bank = chorus.banks[0];
            bank.pairRate[0] = c.rateFactor;
            double lowest = 1e9, highest = 0.0;
            for (int step = 0; step < 64; ++step)
            {
                bank.pairPhase[0] = step / 64.0;
                const double d = chorus.rawDelaySamples (bank, bank.voices[0]);
                lowest = std::min (lowest, d);
                highest = std::max (highest, d);
            }
            EXPECT_NEAR ((highest - lowest) / 2.0 / rate * 1000.0, c.swingMs, c.swingMs * 0.01) << c.speed;
        }

        // Detune 0: every voice sits at its scaled base delay.
        Chorus still;
        // With detune 0 the expected delay is the voice's delay scale times 5 ms, 240 samples at
        // 48 kHz.
        still.setValue (R::mode, 2.0f);
        still.setValue (R::detune, 0.0f);
        still.prepare (rate, 64);
        for (int i = 0; i < still.banks[0].voiceCount; ++i)
            EXPECT_NEAR (still.rawDelaySamples (still.banks[0], still.banks[0].voices[i]),
                         static_cast<double> (still.banks[0].voices[i].delayScale) * 0.005 * rate, 1e-6);
    }

    // In cycle mode the LFO phase counts beats: the expectations use 24000 samples per beat, which
    // is 120 bpm at 48 kHz, so each 8-sample tick advances the phase by 8/24000.
    TEST (Chorus, CycleModeLocksToTheBeatWithAQuarterSecond)
    {
        Chorus chorus;
        chorus.setValue (R::amount, 100.0f);
        chorus.setValue (R::cycle, 1.0f);
        chorus.prepare (rate, 256);
        Audio audio (2, 256);
        ProcessContext context;
        context.isPlaying = true;
        context.beatPosition = 3.25;
        chorus.process (audio.at (0), 2, 8, context);
        // The first tick takes the position 8 samples ahead.
        EXPECT_NEAR (chorus.lfoPhase - std::floor (chorus.lfoPhase), 0.25 + 8.0 / 24000.0, 1e-9);

        // A jump of a tenth of a beat: the error left after 250 ms is 1/e of it.
        context.beatPosition = 3.25 + 8.0 / 24000.0 + 0.1;
        // Wraps the difference between the host position 8 samples ahead and the LFO phase to the
        // nearest whole cycle, so the error lies within half a cycle either way.
        const auto errorNow = [&] (int samplesDone)
        {
            const double expected = context.beatPosition + (samplesDone + 8) / 24000.0;
            double e = expected - chorus.lfoPhase;
            return e - std::floor (e + 0.5);
        };
        chorus.process (audio.at (0), 2, 8, context);
        const double first = errorNow (0);
        // One 8-sample tick removes a share of 4 × 8 / 48000 of the error, a pull of 4 per second,
        // that is a time constant of 0.25 s.
        EXPECT_NEAR (first, 0.1 * (1.0 - 4.0 * 8.0 / rate), 1e-4);
        // 1500 ticks of 8 samples make 12000 samples, 250 ms, while the host position keeps
        // advancing in step.
        for (int tick = 1; tick < 1500; ++tick)
        {
            context.beatPosition += 8.0 / 24000.0;
            chorus.process (audio.at (0), 2, 8, context);
        }
        EXPECT_NEAR (errorNow (0) / first, std::exp (-1.0), 0.01);
        EXPECT_NEAR (chorus.speedSmoother.value, 2.0f, 0.05f); // one cycle per beat at 120 bpm
    }

    TEST (Chorus, LayoutChangeCrossfadesWithoutClickOrLoudnessJump)
    {
        // Classic to ensemble of 8 at 200 ms, on noise (loudness) and on a 220 Hz sine (clicks).
        const auto run = [] (Audio audio, Chorus& chorus)
        {
            // The first 9600 samples, 200 ms, run in the default layout at full amount.
            chorus.setValue (R::amount, 100.0f);
            chorus.prepare (rate, 256);
            chorus.process (audio.at (0), 2, 9600, {});
            chorus.setValue (R::mode, 2.0f);
            chorus.setValue (R::voices, 8.0f);
            chorus.process (audio.at (9600), 2, 600, {});
            // Half way after 600 samples, both banks sit at 0.5, so the whole fade spans about
            // 1200 samples; the further 608 leave bank 0 at 0 and bank 1 at 1.
            EXPECT_NEAR (chorus.banks[0].fade, 0.5f, 0.01f);
            EXPECT_NEAR (chorus.banks[1].fade, 0.5f, 0.01f);
            chorus.process (audio.at (10200), 2, 608, {});
            EXPECT_EQ (chorus.banks[0].fade, 0.0f);
            EXPECT_EQ (chorus.banks[1].fade, 1.0f);
            chorus.process (audio.at (10808), 2, audio.numSamples() - 10808, {});
            return audio;
        };

        // A linear congruential generator seeded with 5 fills both channels: the top 24 bits of
        // the state times 2^-23 lie in [0, 2), so each sample falls in [-0.25, 0.25).
        Audio noise (2, 19200);
        std::uint32_t state = 5;
        for (int c = 0; c < 2; ++c)
            for (auto& v : noise.samples (c))
            {
                state = state * 1664525u + 1013904223u;
                v = 0.25f * (static_cast<float> (state >> 8) * 0x1.0p-23f - 1.0f);
            }
        Chorus a;
        const auto loud = run (noise, a);
        // Mean power of both channels over [from, to), in dB.
        const auto levelOf = [&] (int from, int to)
        {
            double sum = 0.0;
            for (int c = 0; c < 2; ++c)
                for (int i = from; i < to; ++i)
                    sum += static_cast<double> (loud.channel (c)[i]) * loud.channel (c)[i];
            return 10.0 * std::log10 (sum / (to - from));
        };
        // The reference level is taken over 100 to 200 ms, after the chorus has settled and before
        // the switch.
        const double before = levelOf (4800, 9600);
        // Windows of 20 ms stepping by 10 ms, from the switch up to sample 12480, must each stay
        // within 1 dB of the reference.
        for (int from = 9600; from < 12000; from += 480)
            EXPECT_NEAR (levelOf (from, from + 960), before, 1.0) << from;
        EXPECT_NEAR (levelOf (12000, 19200), before, 1.0);

        Chorus b;
        const auto tone = run (sine (19200, 220.0), b);
        float steady = 0.0f, across = 0.0f;
        // Largest sample-to-sample step on the left channel from 100 ms on, kept apart for before
        // and after the switch; a click would show as a step more than three times the steady one.
        for (int i = 4801; i < 19200; ++i)
        {
            const float step = std::fabs (tone.channel (0)[i] - tone.channel (0)[i - 1]);
            if (i < 9600)
                steady = std::max (steady, step);
            else
                across = std::max (across, step);
        }
        EXPECT_LT (across, 3.0f * steady);
    }

    // free appends cycle 0 after the locked rows, giving the same sound unlocked; every non-finite
    // tempo or position must produce output bit-identical to it.
    TEST (Chorus, TransportThatIsNotFiniteRunsFree)
    {
        const Preset locked = { { R::amount, 100.0f }, { R::cycle, 1.0f }, { R::speed, 3.0f }, { R::depth, 5.0f } };
        auto free = locked;
        free.push_back ({ R::cycle, 0.0f });
        const auto input = testSignal (2, 4800, rate);
        const auto reference = render (free, input);
        // A reference holding NaN could never compare equal, so its finiteness is asserted first.
        ASSERT_TRUE (reference.allFinite());

        struct Case
        {
            double tempo, position;
        };
        for (const auto& c : { Case { INFINITY, 0.0 }, Case { std::nan (""), 0.0 }, Case { 120.0, std::nan ("") }, Case { 120.0, INFINITY } })
        {
            ProcessContext context;
            context.tempoBpm = c.tempo;
            context.beatPosition = c.position;
            context.isPlaying = true;
            EXPECT_TRUE (render (locked, input, 256, context) == reference) << c.tempo << " bpm at " << c.position;
        }
    }
} // namespace
} // namespace vnt::test
