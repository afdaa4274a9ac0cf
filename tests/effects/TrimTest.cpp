/*
 * Unit tests for the Trim module, a gain stage whose two parameters, level in dB and vca as a
 * linear factor, multiply every channel. Each test builds a Trim and sets values with setValue
 * before or after prepare. It may hand per-sample arrays to setParamSignal, then runs process and
 * compares the output sample by sample against gains it computes itself. Values set before
 * prepare, or snapped by reset, apply from the first sample. Changes made after prepare move
 * through a 20 ms linear ramp for level and a 1 ms one-pole smoother for vca. A signal array is
 * consumed by the next process call and then cleared.
 */
#include "effects/Trim.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vnt::test
{
namespace
{
    // Row indices shared by setValue, setParamSignal and the harness row's heavy settings below.
    constexpr int level = Trim::Row::level;
    constexpr int vca = Trim::Row::vca;

    // Registers Trim with the shared module harness: the heavy settings are level -7.5 dB and vca
    // 0.6. The states lambda appends the level ramp's current value and step and the vca
    // smoother's current value and difference, in that order.
    const HarnessRow harnessRow ({
        .typeId = "vnt.trim",
        .heavy = { { level, -7.5f }, { vca, 0.6f } },
        .processesEveryChannel = true,
        .silenceSeconds = 0.5,
        .states = [] (const Module& m, StateList& s)
        {
            // A reference dynamic_cast throws std::bad_cast rather than returning null if the
            // module is not a Trim.
            const auto& t = dynamic_cast<const Trim&> (m);
            s.addAll (std::initializer_list<float> { t.levelRamp.current, t.levelRamp.step, t.vcaSmoother.current,
                                                     t.vcaSmoother.difference });
        },
    });

    // With every input sample at 1.0, each output sample equals the gain applied to it, so ramps
    // and smoothing can be read straight off the buffer.
    Audio ones (int numChannels, int numSamples)
    {
        Audio audio (numChannels, numSamples);
        for (int c = 0; c < numChannels; ++c)
            std::fill (audio.samples (c).begin(), audio.samples (c).end(), 1.0f);
        return audio;
    }

    void process (Trim& trim, Audio& audio, int numSamples = -1)
    {
        // A negative numSamples (the default) processes the whole buffer; passing 0 runs an empty
        // block.
        trim.process (audio.at (0), audio.numChannels(), numSamples < 0 ? audio.numSamples() : numSamples, {});
    }

    TEST (Trim, ParameterTable)
    {
        const Trim trim;
        const auto rows = trim.params();
        ASSERT_EQ (rows.size(), 2u);
        EXPECT_EQ (rows[0].id, "level");
        EXPECT_EQ (rows[0].name, "Level");
        EXPECT_EQ (rows[0].unit, "dB");
        EXPECT_EQ (rows[0].kind, ParamKind::Decibels);
        EXPECT_EQ (rows[0].minValue, -60.0f);
        EXPECT_EQ (rows[0].maxValue, 12.0f);
        EXPECT_EQ (rows[0].defaultValue, 0.0f);
        EXPECT_EQ (rows[0].flag, 1u);
        EXPECT_EQ (rows[1].id, "vca");
        EXPECT_EQ (rows[1].name, "VCA");
        EXPECT_EQ (rows[1].unit, "");
        EXPECT_EQ (rows[1].kind, ParamKind::Linear);
        EXPECT_EQ (rows[1].minValue, 0.0f);
        EXPECT_EQ (rows[1].maxValue, 1.0f);
        EXPECT_EQ (rows[1].defaultValue, 1.0f);
        EXPECT_EQ (rows[1].flag, 1u);
    }

    // Values are set before prepare, so the gain is already settled at sample 0 and every sample
    // must match exactly. exp10f(dB * 0.05) is 10^(dB/20): -6 dB gives 10^-0.3, about 0.501.
    TEST (Trim, SettledGainOfLevelAndVca)
    {
        struct Case
        {
            float level, vca, gain;
        };
        // Level at or below -60 dB reads as silence. Vca is clamped to 0..1, so 1.5 gives 1 and -1
        // gives 0.
        const Case cases[] = {
            { -60.0f, 1.0f, 0.0f },
            { -75.0f, 1.0f, 0.0f },
            { -59.9f, 1.0f, ::exp10f (-59.9f * 0.05f) },
            { 12.0f, 1.0f, ::exp10f (12.0f * 0.05f) },
            { 18.0f, 1.0f, ::exp10f (18.0f * 0.05f) }, // beyond the row: converted as it is
            { 1e9f, 1.0f, std::numeric_limits<float>::max() }, // held where the gain would overflow
            { 0.0f, 0.5f, 0.5f },
            { 0.0f, 1.5f, 1.0f },
            { 0.0f, -1.0f, 0.0f },
            { -6.0f, 0.25f, ::exp10f (-0.3f) * 0.25f },
        };
        for (const auto& c : cases)
        {
            Trim trim;
            trim.setValue (level, c.level);
            trim.setValue (vca, c.vca);
            trim.prepare (48000.0, 256);
            const auto input = testSignal (2, 256, 48000.0);
            auto audio = input;
            process (trim, audio);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                {
                    // Exact equality requires the module to multiply each sample by the same float
                    // gain the case computes.
                    ASSERT_EQ (audio.channel (ch)[i], input.channel (ch)[i] * c.gain) << c.level << " dB, vca " << c.vca;
                    ASSERT_TRUE (std::isfinite (audio.channel (ch)[i])) << c.level << " dB";
                }
        }
    }

    // Multiplying by exactly 1 would still quiet a signalling NaN; the steady unity gain must not
    // touch the samples at all.
    TEST (Trim, UnityLeavesTheBuffersBitIdentical)
    {
        Trim trim;
        trim.prepare (48000.0, 64);
        auto input = testSignal (2, 64, 48000.0);
        // A signalling NaN, a negative zero and a denormal are the values a multiply or a denormal
        // flush could change. memcmp compares bit patterns, so even -0.0 becoming +0.0 fails the
        // test.
        input.channel (0)[3] = std::numeric_limits<float>::signaling_NaN();
        input.channel (1)[5] = -0.0f;
        input.channel (1)[6] = 1e-42f;
        auto audio = input;
        process (trim, audio);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ (std::memcmp (audio.channel (ch), input.channel (ch), 64 * sizeof (float)), 0);
    }

    TEST (Trim, ScalesEveryChannel)
    {
        // When not moving, level is set before prepare, so the later setValue of the same value
        // starts no ramp. When moving, the change arrives after prepare and ramps across the
        // block. All five channels must match channel 0 in both cases.
        for (bool moving : { false, true })
        {
            Trim trim;
            if (! moving)
                trim.setValue (level, -6.0f);
            trim.prepare (48000.0, 128);
            trim.setValue (level, -6.0f);
            auto audio = ones (5, 128);
            process (trim, audio);
            for (int ch = 1; ch < 5; ++ch)
                EXPECT_EQ (audio.samples (ch), audio.samples (0)) << "channel " << ch;
            EXPECT_LT (audio.channel (0)[127], 1.0f);
        }
    }

    TEST (Trim, LevelChangeRampsInEqualStepsOverTwentyMilliseconds)
    {
        Trim trim;
        trim.prepare (48000.0, 2048);
        trim.setValue (level, -6.0f);
        auto audio = ones (1, 2048);
        process (trim, audio);

        // 20 ms at 48 kHz is 960 samples, so each step adds (target - 1) / 960. Adding the steps
        // repeatedly reproduces indices 0..958 exactly. Index 959, the ramp's last sample, and
        // everything after it hold the target itself rather than the accumulated sum.
        const float target = ::exp10f (-0.3f);
        const float step = (target - 1.0f) / 960.0f;
        float expected = 1.0f;
        for (int i = 0; i < 959; ++i)
        {
            expected += step;
            ASSERT_EQ (audio.channel (0)[i], expected) << i;
        }
        for (int i = 959; i < 2048; ++i)
            ASSERT_EQ (audio.channel (0)[i], target) << i;
    }

    TEST (Trim, TimesFollowTheSampleRate)
    {
        struct Case
        {
            double rate;
            int rampLength;
        };
        // Ramp length is rate * 0.02: 8000 gives 160, 96000 gives 1920 and 44100 gives 882. The
        // smoother coefficient is exp(-1 / (rate * 0.001)), a 1 ms time constant.
        for (const auto& c : { Case { 8000.0, 160 }, Case { 96000.0, 1920 }, Case { 44100.0, 882 } })
        {
            Trim trim;
            trim.prepare (c.rate, 4096);
            EXPECT_EQ (trim.levelRamp.length, c.rampLength);
            EXPECT_EQ (trim.vcaSmoother.coefficient, static_cast<float> (std::exp (-1.0 / (c.rate * 0.001))));
            EXPECT_EQ (trim.vcaSmoother.snapThreshold, 1e-6f);

            trim.setValue (level, -12.0f);
            auto audio = ones (2, 4096);
            process (trim, audio);
            const float target = ::exp10f (-0.6f);
            // The target is first reached at index rampLength - 1; the sample just before it must
            // still differ.
            EXPECT_NE (audio.channel (1)[c.rampLength - 2], target) << c.rate;
            EXPECT_EQ (audio.channel (1)[c.rampLength - 1], target) << c.rate;
        }
    }

    TEST (Trim, LevelSignalActsPerSampleAndOnlyForOneBlock)
    {
        Trim trim;
        trim.prepare (48000.0, 64);
        std::vector<float> signal (64, 0.0f);
        // Signal values are read per sample in dB: the 0 dB entries leave samples untouched, -60
        // mutes sample 10 only, and -6 applies at sample 63.
        signal[10] = -60.0f;
        signal[63] = -6.0f;
        trim.setParamSignal (level, signal.data());

        const auto input = testSignal (1, 64, 48000.0);
        auto audio = input;
        process (trim, audio);
        for (int i = 0; i < 63; ++i)
            ASSERT_EQ (audio.channel (0)[i], i == 10 ? 0.0f : input.channel (0)[i]) << i;
        EXPECT_EQ (audio.channel (0)[63], input.channel (0)[63] * ::exp10f (-0.3f));
        EXPECT_EQ (trim.levelSignal, nullptr);

        // Without a signal the next block ramps from the last signal gain back to the row's gain.
        auto next = ones (1, 64);
        // The ramp starts from the gain of the signal's last sample, 10^-0.3. The first sample
        // therefore sits one 960th of the way back toward 1.
        process (trim, next);
        const float from = ::exp10f (-0.3f);
        EXPECT_EQ (next.channel (0)[0], from + (1.0f - from) / 960.0f);
        EXPECT_LT (next.channel (0)[63], 1.0f);
    }

    TEST (Trim, VcaSignalIsSmoothedWithOneMillisecond)
    {
        Trim trim;
        trim.setValue (vca, 0.0f);
        trim.prepare (48000.0, 256);
        const std::vector<float> signal (256, 1.0f);
        trim.setParamSignal (vca, signal.data());
        auto audio = ones (2, 256);
        process (trim, audio);

        // 48 samples is 1 ms at 48 kHz. Starting from vca 0 with a constant target of 1, sample n
        // is 1 - c^n. The tolerance allows for float rounding in the smoother.
        const double c = static_cast<float> (std::exp (-1.0 / 48.0));
        for (int n = 1; n <= 256; ++n)
            ASSERT_NEAR (audio.channel (0)[n - 1], 1.0 - std::pow (c, n), 2e-6) << n;

        // Signal values beyond 0..1 are clamped like the row's.
        auto respond = [] (float signalValue)
        {
            Trim t;
            t.setValue (vca, 0.5f);
            t.prepare (48000.0, 64);
            const std::vector<float> values (64, signalValue);
            t.setParamSignal (vca, values.data());
            auto out = ones (1, 64);
            process (t, out);
            return out;
        };
        // Three samples of a signal are compared whole buffer to whole buffer. Matching outputs
        // show the signal was clamped to 0..1 before smoothing.
        EXPECT_EQ (respond (3.0f), respond (1.0f));
        EXPECT_EQ (respond (-2.0f), respond (0.0f));
        EXPECT_NE (respond (1.0f), respond (0.0f));
    }

    // A signal sample that is not finite reads as a value does: NaN as the row's default, an
    // infinity as the row's bound; neither leaves the ramp or the smoother non-finite.
    TEST (Trim, NonFiniteSignalSamplesReadAsTheirRowsDo)
    {
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        constexpr float inf = std::numeric_limits<float>::infinity();
        struct Case
        {
            int row;
            float sample, gain; // the settled gain the sample reads as
        };
        // NaN reads as the row's default (0 dB, vca 1), +inf as the row's maximum (12 dB, vca 1)
        // and -inf as silence or vca 0.
        const Case cases[] = {
            { level, nan, 1.0f },
            { level, inf, ::exp10f (12.0f * 0.05f) },
            { level, -inf, 0.0f },
            { vca, nan, 1.0f },
            { vca, inf, 1.0f },
            { vca, -inf, 0.0f },
        };
        for (const auto& c : cases)
        {
            Trim trim;
            trim.setValue (vca, 0.5f);
            trim.prepare (48000.0, 512);
            std::vector<float> signal (512, c.sample);
            trim.setParamSignal (c.row, signal.data());
            auto audio = ones (2, 512);
            process (trim, audio);
            // A level signal leaves the row's vca of 0.5 in force. A vca signal replaces that
            // factor, so the vca part is 1 and only the case's gain remains. 512 samples is over
            // ten smoother time constants, within the 1e-4 tolerance.
            const float vcaPart = c.row == level ? 0.5f : 1.0f;
            EXPECT_NEAR (audio.channel (1)[511], c.gain * vcaPart, 1e-4f) << c.row << " " << c.sample;

            // Back on the rows' values (0 dB, vca 0.5) the module settles there.
            for (int block = 0; block < 4; ++block)
            {
                audio = ones (2, 512);
                process (trim, audio);
                for (float x : audio.samples (0))
                    ASSERT_TRUE (std::isfinite (x)) << c.row << " " << c.sample;
            }
            EXPECT_EQ (audio.channel (0)[511], 0.5f) << c.row << " " << c.sample;
        }
    }

    TEST (Trim, OnlyLevelAndVcaTakeSignals)
    {
        Trim trim;
        ParamSignalInput& input = trim;
        // Indices 0 and 1 are accepted; out-of-range indices are ignored and leave both signal
        // pointers null.
        EXPECT_TRUE (input.acceptsParamSignal (0));
        EXPECT_TRUE (input.acceptsParamSignal (1));
        EXPECT_FALSE (input.acceptsParamSignal (-1));
        EXPECT_FALSE (input.acceptsParamSignal (2));

        const std::vector<float> silence (64, -100.0f);
        input.setParamSignal (2, silence.data());
        input.setParamSignal (-1, silence.data());
        EXPECT_EQ (trim.levelSignal, nullptr);
        EXPECT_EQ (trim.vcaSignal, nullptr);

        // Through the second base and withdrawn again with null.
        input.setParamSignal (0, silence.data());
        EXPECT_EQ (trim.levelSignal, silence.data());
        // Null withdraws the signal, so the later block runs at the row's unity gain.
        input.setParamSignal (0, nullptr);
        trim.prepare (48000.0, 64);
        auto audio = ones (1, 64);
        process (trim, audio);
        EXPECT_EQ (audio.channel (0)[63], 1.0f);
    }

    TEST (Trim, EmptyBlocksStillConsumeTheSignals)
    {
        const std::vector<float> silence (64, -100.0f);
        for (int channels : { 0, 2 })
        {
            Trim trim;
            trim.prepare (48000.0, 64);
            trim.setParamSignal (level, silence.data());
            trim.setParamSignal (vca, silence.data());
            const auto input = testSignal (2, 64, 48000.0);
            auto audio = input;
            // Either no channels with 64 samples, or two channels with zero samples. Both leave
            // the buffer unchanged yet still clear both signal pointers.
            trim.process (audio.at (0), channels, channels == 0 ? 64 : 0, {});
            EXPECT_EQ (audio, input);
            EXPECT_EQ (trim.levelSignal, nullptr);
            EXPECT_EQ (trim.vcaSignal, nullptr);
        }

        // Zero samples move nothing, so the next block is still at unity.
        Trim trim;
        trim.prepare (48000.0, 64);
        trim.setParamSignal (level, silence.data());
        auto audio = ones (2, 64);
        // The zero-sample call clears the -100 dB signal without moving the ramp, so the following
        // full block starts at unity.
        process (trim, audio, 0);
        process (trim, audio);
        EXPECT_EQ (audio.channel (0)[0], 1.0f);
    }

    TEST (Trim, ResetAndPrepareDiscardSignals)
    {
        const std::vector<float> silence (64, -100.0f);
        for (bool viaPrepare : { false, true })
        {
            Trim trim;
            trim.prepare (48000.0, 64);
            trim.setParamSignal (level, silence.data());
            trim.setParamSignal (vca, silence.data());
            // Both prepare and reset drop pending signals, so the -100 dB arrays never reach the
            // output.
            if (viaPrepare)
                trim.prepare (44100.0, 64);
            else
                trim.reset();
            auto audio = ones (1, 64);
            process (trim, audio);
            EXPECT_EQ (audio.channel (0)[0], 1.0f);
        }
    }

    TEST (Trim, ResetSnapsToTheValues)
    {
        Trim trim;
        trim.prepare (48000.0, 64);
        trim.setValue (level, -6.0f);
        trim.setValue (vca, 0.5f);
        // reset jumps the ramp and smoother to the set values, so the first and last samples of
        // the block carry the same gain.
        trim.reset();
        auto audio = ones (1, 64);
        process (trim, audio);
        EXPECT_EQ (audio.channel (0)[0], ::exp10f (-0.3f) * 0.5f);
        EXPECT_EQ (audio.channel (0)[63], ::exp10f (-0.3f) * 0.5f);
    }

    // Before prepare the ramp is one sample long and the smoother's coefficient 0, so a change
    // applies from the first sample.
    TEST (Trim, RunsAtItsDefaultsBeforePrepare)
    {
        Trim trim;
        trim.setValue (level, -6.0f);
        trim.setValue (vca, 0.5f);
        auto audio = ones (2, 32);
        process (trim, audio);
        // Channel 1 is checked at every sample to show that the gain is also applied beyond
        // channel 0 from the very first sample.
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ (audio.channel (1)[i], ::exp10f (-0.3f) * 0.5f) << i;
    }
} // namespace
} // namespace vnt::test
