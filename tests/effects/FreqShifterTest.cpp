/*
 * Checks a frequency shifter by running sines and test signals through it and reading
 * single-frequency amplitudes with amplitudeAt. The harness row gives the shared module harness a
 * type id, a heavy setting, two combinations that push several rows to ±1e9 together, and a state
 * list made of each channel's filter memories and delayed input. The helper `shifted` always calls
 * setValue, then prepare, then process on a 1 kHz sine of amplitude 0.5. The tests cover a
 * bit-exact zero shift, image rejection at several rates, fold below 0 Hz, spread on the second
 * channel, the coefficient family chosen by rate, mix and channel count, and the fade back to dry.
 */
#include "effects/FreqShifter.h"
#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/support/Spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vnt::test
{
namespace
{
    using R = FreqShifter::Row;

    const HarnessRow harnessRow ({
        .typeId = "vnt.freqshift",
        .heavy = { { R::hz, -350.0f }, { R::spread, 0.4f }, { R::fold, 1.0f }, { R::mix, 0.7f } },
        .silenceSeconds = 1.0,
        .combinations = { { { R::hz, 1e9f }, { R::spread, -1e9f }, { R::mix, 1e9f } },
                          { { R::hz, -1e9f }, { R::spread, 1e9f }, { R::fold, 1e9f } } },
        .states = [] (const Module& m, StateList& s)
        {
            // The cast assumes the harness only passes this module to the lambda.
            const auto& fs = dynamic_cast<const FreqShifter&> (m);
            for (const auto& ch : fs.channelState)
            {
                // Both chains of every channel add four double memories per section, so a stuck or
                // non-finite section shows up in the state list.
                for (const auto* chain : { &ch.chainA, &ch.chainB })
                    for (const auto& sec : chain->sections)
                        s.addAll (std::initializer_list<double> { sec.x1, sec.x2, sec.y1, sec.y2 });
                s.add (ch.delayedInput);
                s.addAll (std::initializer_list<float> { ch.dc.y1, ch.cut[0].ic1, ch.cut[0].ic2, ch.cut[1].ic1, ch.cut[1].ic2 });
            }
        },
    });

    /** A 1 kHz sine (amplitude 0.5) through a shifter prepared with these values. */
    Audio shifted (std::initializer_list<std::pair<int, float>> values, double rate = 48000.0, int numSamples = 16384)
    {
        FreqShifter fs;
        for (const auto& [row, v] : values)
            fs.setValue (row, v);
        // Values are set before prepare here, so prepare already sees them.
        fs.prepare (rate, numSamples);
        auto audio = sineChannels (2, numSamples, 1000.0, rate);
        // Processing is in place on a buffer whose channels start at audio.at (0), with an empty
        // context.
        fs.process (audio.at (0), 2, numSamples, {});
        return audio;
    }

    TEST (FreqShifter, ZeroShiftAfterResetIsTheInputBitForBit)
    {
        FreqShifter fs;
        fs.prepare (48000.0, 512);
        auto input = testSignal (2, 512, 48000.0);
        auto audio = input;
        fs.process (audio.at (0), 2, 512, {});
        // A gate of 0 marks the wet path as closed, and the output must match the input byte for
        // byte.
        EXPECT_EQ (fs.gate, 0.0f);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (audio.channel (c), input.channel (c), 512 * sizeof (float)), 0);
    }

    TEST (FreqShifter, MovesASineByTheShiftAndSuppressesTheImage)
    {
        struct Case
        {
            float hz;
            double rate, wanted, image;
        };
        const Case cases[] = {
            { 100.0f, 48000.0, 1100.0, 900.0 },
            { -100.0f, 48000.0, 900.0, 1100.0 },
            { 100.0f, 44100.0, 1100.0, 900.0 },
            { 100.0f, 96000.0, 1100.0, 900.0 },
            { 100.0f, 40000.0, 1100.0, 900.0 },
        };
        for (const auto& c : cases)
        {
            const auto out = shifted ({ { R::hz, c.hz } }, c.rate);
            const double wanted = amplitudeAt (out, 0, c.wanted, c.rate);
            EXPECT_NEAR (wanted, 0.5, 0.01) << c.hz << " Hz at " << c.rate;
            // For +100 Hz the wanted tone is 1100 Hz and the image is 900 Hz; both the image and
            // the leftover 1 kHz input must be more than 55 dB below the wanted tone.
            EXPECT_LT (toDecibels (amplitudeAt (out, 0, c.image, c.rate) / wanted), -55.0) << c.hz << " Hz at " << c.rate;
            EXPECT_LT (toDecibels (amplitudeAt (out, 0, 1000.0, c.rate) / wanted), -55.0) << c.hz << " Hz at " << c.rate;
        }
    }

    TEST (FreqShifter, BelowZeroMirrorsOrIsCut)
    {
        // Shifting 1 kHz by -1500 Hz gives -500 Hz; fold 0 mirrors it to +500 Hz.
        const auto mirror = shifted ({ { R::hz, -1500.0f }, { R::fold, 0.0f } });
        const auto cut = shifted ({ { R::hz, -1500.0f }, { R::fold, 0.5f } });
        const auto stillMirror = shifted ({ { R::hz, -1500.0f }, { R::fold, 0.49f } });
        EXPECT_NEAR (amplitudeAt (mirror, 0, 500.0, 48000.0), 0.5, 0.01);
        // Fold 0.49 gives the same output as fold 0, so fold changes behaviour only from 0.5 up.
        EXPECT_EQ (mirror, stillMirror);
        // A fourth-order high-pass at 1520 Hz takes about 14 dB off 1 kHz.
        const double cutDb = toDecibels (amplitudeAt (cut, 0, 500.0, 48000.0) / 0.5);
        EXPECT_LT (cutDb, -12.0);
        EXPECT_GT (cutDb, -18.0);
    }

    TEST (FreqShifter, SpreadTurnsTheSecondChannelIntoTheMirrorShift)
    {
        struct Case
        {
            float spread;
            double at900, at1100; // second channel's amplitudes
        };
        // Spread 0 keeps channel 1 at 1100 Hz like channel 0, 0.5 splits it 0.25/0.25 between 1100
        // and 900 Hz, and 1 moves it fully to 900 Hz.
        for (const auto& c : { Case { 0.0f, 0.0, 0.5 }, Case { 0.5f, 0.25, 0.25 }, Case { 1.0f, 0.5, 0.0 } })
        {
            const auto out = shifted ({ { R::hz, 100.0f }, { R::spread, c.spread } });
            EXPECT_NEAR (amplitudeAt (out, 1, 900.0, 48000.0), c.at900, 0.01) << c.spread;
            EXPECT_NEAR (amplitudeAt (out, 1, 1100.0, 48000.0), c.at1100, 0.01) << c.spread;
            EXPECT_NEAR (amplitudeAt (out, 0, 1100.0, 48000.0), 0.5, 0.01) << c.spread;
        }
    }

    TEST (FreqShifter, CoefficientFamilyFollowsTheRate)
    {
        struct Case
        {
            double rate;
            int family;
        };
        // The family switches between 66149 and 66150 Hz.
        for (const auto& c : { Case { 44100.0, 0 }, Case { 48000.0, 0 }, Case { 66149.0, 0 }, Case { 66150.0, 1 }, Case { 96000.0, 1 } })
        {
            FreqShifter fs;
            fs.prepare (c.rate, 64);
            EXPECT_EQ (fs.family(), c.family) << c.rate;
            const auto& f = freqshift::allpassFamilies[static_cast<std::size_t> (c.family)];
            // Section coefficients are read straight from the selected table: chain A section 5
            // holds entry 13 and chain B section 0 holds entry 4.
            EXPECT_EQ (fs.channelState[1].chainA.sections[5].c, f[13]) << c.rate;
            EXPECT_EQ (fs.channelState[1].chainB.sections[0].c, f[4]) << c.rate;
        }
    }

    TEST (FreqShifter, MixZeroPassesTheInputAndOnlyTwoChannelsAreShifted)
    {
        FreqShifter fs;
        fs.setValue (R::hz, 250.0f);
        fs.setValue (R::mix, 0.0f);
        fs.prepare (48000.0, 256);
        // Three channels: mix 0 leaves all of them untouched, mix 1 changes only the first two.
        const auto input = testSignal (3, 256, 48000.0);
        auto audio = input;
        fs.process (audio.at (0), 3, 256, {});
        EXPECT_EQ (audio, input);

        fs.setValue (R::mix, 1.0f);
        fs.reset();
        audio = input;
        fs.process (audio.at (0), 3, 256, {});
        EXPECT_NE (audio.samples (0), input.samples (0));
        EXPECT_NE (audio.samples (1), input.samples (1));
        EXPECT_EQ (audio.samples (2), input.samples (2));
    }

    // Back to 0 Hz the wet path fades out over 10 ms once the glide has ended, leaving the dry input.
    TEST (FreqShifter, ReturnsToTheDryInputAtZeroShift)
    {
        FreqShifter fs;
        fs.setValue (R::hz, 100.0f);
        // The maximum block is 19200 samples, enough for the second run in one call.
        fs.prepare (48000.0, 19200);
        auto audio = sineChannels (1, 9600, 1000.0, 48000.0);
        fs.process (audio.at (0), 1, 9600, {});
        fs.setValue (R::hz, 0.0f);
        // The glide to 0 snaps after about 14 time constants (280 ms), then the gate closes.
        const auto input = sineChannels (1, 19200, 1000.0, 48000.0);
        audio = input;
        fs.process (audio.at (0), 1, 19200, {});
        EXPECT_EQ (fs.gate, 0.0f);
        // Samples 100 and 12000 (250 ms) still fall inside the glide and differ from the input.
        EXPECT_NE (audio.channel (0)[100], input.channel (0)[100]);
        EXPECT_NE (audio.channel (0)[12000], input.channel (0)[12000]);
        // The last 2400 samples (50 ms) must equal the input exactly.
        for (int i = 19200 - 2400; i < 19200; ++i)
            ASSERT_EQ (audio.channel (0)[i], input.channel (0)[i]) << i;
    }
} // namespace
} // namespace vnt::test
