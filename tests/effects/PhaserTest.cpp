/*
 * Checks the phaser module in two ways: it renders short presets over generated or impulse audio,
 * and it reads internal fields directly, namely chains, activeSet, crossfadeRemaining and
 * sideCenterHz. render builds a fresh Phaser for each call and applies the preset before prepare.
 * It processes a by-value copy of the audio in fixed blocks, so every test starts from the same
 * state and its input stays untouched. The tests cover bit-exact bypass at zero amount, notch
 * placement measured from an impulse response, the timing and queueing of notch-count crossfades,
 * clamping of the swept centre, the stereo phase offset and independence from block size.
 */
#include "effects/Phaser.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>

namespace vnt::test
{
namespace
{
    using R = Phaser::Row;

    // Registers the phaser with the shared harness. The heavy preset pushes notches, feedback,
    // range, spacing and stereo offset high, and the states callback hands over every chain's
    // state array and lastOutput on every channel.
    const HarnessRow harnessRow ({
        .typeId = "vnt.phaser",
        .heavy = { { R::notches, 6.0f }, { R::feedback, 90.0f }, { R::range_oct, 4.0f }, { R::spacing, 3.0f }, { R::stereo_deg, 90.0f } },
        .splitTolerance = 1e-4f,
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            // dynamic_cast to a reference throws std::bad_cast if the module passed in is some
            // other type.
            const auto& p = dynamic_cast<const Phaser&> (m);
            for (const auto& channel : p.chains)
                for (const auto& chain : channel)
                {
                    s.addAll (chain.state);
                    s.add (chain.lastOutput);
                }
        },
    });

    constexpr double rate = 48000.0;

    // Blocks are cut from offset 0 and std::min shortens the last one, so 6000 samples in blocks
    // of 256 give 23 full blocks and one of 112. The same block size goes to prepare as the
    // largest block.
    Audio render (const Preset& preset, Audio audio, int block = 256, ProcessContext context = {})
    {
        Phaser phaser;
        applyPreset (phaser, preset);
        phaser.prepare (rate, block);
        for (int offset = 0; offset < audio.numSamples(); offset += block)
            phaser.process (audio.at (offset), audio.numChannels(), std::min (block, audio.numSamples() - offset), context);
        return audio;
    }

    TEST (Phaser, AmountZeroLeavesTheInputBitIdentical)
    {
        auto input = testSignal (2, 4096, rate);
        // A negative zero is planted because memcmp compares bytes. A pass that turned -0.0f into
        // +0.0f fails here, although == would still call the samples equal.
        input.channel (0)[9] = -0.0f;
        // Strong negative feedback and five notches are set alongside zero amount, so the bypass
        // must hold even when the rest of the preset would colour the sound.
        const auto out = render ({ { R::amount, 0.0f }, { R::feedback, -80.0f }, { R::notches, 5.0f } }, input);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (out.channel (c), input.channel (c), 4096 * sizeof (float)), 0);
    }

    TEST (Phaser, DeepestNotchSitsAtTheCentre)
    {
        struct Case
        {
            float centre;
            float notches;
        };
        for (const auto& c : { Case { 700.0f, 3.0f }, Case { 2000.0f, 1.0f }, Case { 300.0f, 5.0f } })
        {
            Audio impulse (1, 2048);
            impulse.channel (0)[0] = 1.0f;
            // range_oct 0 keeps the centre still, so the impulse response describes one fixed
            // filter whose notch can be measured.
            const auto out = render ({ { R::notches, c.notches }, { R::spacing, 1.0f }, { R::range_oct, 0.0f }, { R::center_hz, c.centre } }, impulse);

            // |H| over a grid from half to twice the centre; the smallest is the notch.
            float deepestHz = 0.0f;
            double deepest = 1e9;
            // For a 700 Hz centre the grid runs from 350 to 1400 Hz in 7 Hz steps, and one step is
            // also the tolerance allowed on the notch position below.
            for (double hz = 0.5 * c.centre; hz <= 2.0 * c.centre; hz += c.centre / 100.0)
            {
                std::complex<double> h = 0.0;
                // A direct DFT of the 2048-sample response at one frequency, weighting each sample
                // by e^(-j·2π·hz·i/rate).
                for (int i = 0; i < 2048; ++i)
                    h += static_cast<double> (out.channel (0)[i]) * std::polar (1.0, -2.0 * pi * hz * i / rate);
                if (std::abs (h) < deepest)
                {
                    deepest = std::abs (h);
                    deepestHz = static_cast<float> (hz);
                }
            }
            EXPECT_NEAR (deepestHz, c.centre, c.centre / 100.0f) << c.centre;
            // The notch must also be deep: below -30 dB means |H| under about 0.032.
            EXPECT_LT (20.0 * std::log10 (deepest), -30.0) << c.centre;
        }
    }

    TEST (Phaser, NotchCountChangeCrossfadesOverTwentyMilliseconds)
    {
        Phaser phaser;
        phaser.prepare (rate, 2048);
        auto audio = testSignal (2, 4096, rate);
        ProcessContext context;
        // 256 samples run at the default notch count before the change, so the crossfade begins at
        // sample 256.
        phaser.process (audio.at (0), 2, 256, context);
        phaser.setValue (R::notches, 5.0f);

        // Beside a run that never changes, the change blends in from the first sample on.
        Phaser steady;
        steady.prepare (rate, 2048);
        auto same = testSignal (2, 4096, rate);
        steady.process (same.at (0), 2, 256, context);

        // 959 samples are one short of the 960 the later checks show the fade takes, so the fade
        // is still running afterwards.
        phaser.process (audio.at (256), 2, 959, context);
        steady.process (same.at (256), 2, 959, context);
        // The test expects sample 256, the fade's first, to match the steady run exactly, while by
        // sample 700 the two runs must differ.
        EXPECT_EQ (audio.channel (0)[256], same.channel (0)[256]);
        EXPECT_NE (audio.channel (0)[700], same.channel (0)[700]);
        EXPECT_EQ (phaser.activeSet, 0);
        // The incoming set is 1, and it holds twice as many stages as notches: five notches give
        // 10.
        EXPECT_EQ (phaser.chains[0][1].stageCount, 10);

        // A further change waits for the running crossfade to end.
        phaser.setValue (R::notches, 2.0f);
        // This one sample completes the 960-sample fade, so set 1 becomes active. Set 0 still has
        // its old 6 stages, because the queued change to two notches is not yet built.
        phaser.process (audio.at (1215), 2, 1, context);
        EXPECT_EQ (phaser.activeSet, 1);
        EXPECT_EQ (phaser.chains[0][0].stageCount, 6);
        // On the next sample the queued change is built into the idle set 0 with 4 stages, and a
        // new fade starts; 960 minus this sample leaves 959.
        phaser.process (audio.at (1216), 2, 1, context);
        EXPECT_EQ (phaser.chains[0][0].stageCount, 4);
        EXPECT_EQ (phaser.crossfadeRemaining, 959);
    }

    TEST (Phaser, SweptCentreIsClamped)
    {
        struct Case
        {
            float centre, range, spacing;
            float lowest, highest;
        };
        // Each case expects extremes five octaves either side of the centre. 8000/32 = 250 Hz,
        // while 8000·32 is held at 0.45·48000 = 21600 Hz. 40/32 = 1.25 Hz is held at 20 Hz, while
        // 40·32 = 1280 Hz passes.
        const Case cases[] = {
            { 8000.0f, 5.0f, 1.0f, 250.0f, 21600.0f }, // held at 0.45 of the rate
            { 40.0f, 5.0f, 1.0f, 20.0f, 1280.0f },     // held at 20 Hz
        };
        for (const auto& c : cases)
        {
            Phaser phaser;
            phaser.setValue (R::center_hz, c.centre);
            phaser.setValue (R::range_oct, c.range);
            phaser.setValue (R::cycle, 0.0f);
            phaser.setValue (R::speed_hz, 10.0f);
            phaser.prepare (rate, 256);
            Audio audio (2, 256);
            float lowest = 1e9f, highest = 0.0f;
            // 320 blocks of 16 are 5120 samples, longer than one 4800-sample cycle at 10 Hz, so
            // both ends of the sweep are visited.
            for (int b = 0; b < 320; ++b) // one update per block of 16
            {
                phaser.process (audio.at (0), 2, 16, {});
                lowest = std::min (lowest, phaser.sideCenterHz[0]);
                highest = std::max (highest, phaser.sideCenterHz[0]);
            }
            EXPECT_NEAR (lowest, c.lowest, c.lowest * 0.02f) << c.centre;
            EXPECT_NEAR (highest, c.highest, c.highest * 0.02f) << c.centre;
        }

        // A stage below 10 Hz is held there: coefficient of tan(pi 10 / rate).
        Phaser wide;
        wide.setValue (R::center_hz, 40.0f);
        wide.setValue (R::range_oct, 0.0f);
        // A spacing of 100 around a fixed 40 Hz centre drives a stage below 10 Hz. The check reads
        // the first coefficient of the first chain on channel 0.
        wide.setValue (R::spacing, 100.0f);
        wide.prepare (rate, 64);
        Audio audio (2, 64);
        wide.process (audio.at (0), 2, 64, {});
        const double g = std::tan (pi * 10.0 / rate);
        // EXPECT_FLOAT_EQ allows only a few ULPs, so the held stage must use exactly this g/(1+g)
        // form.
        EXPECT_FLOAT_EQ (wide.chains[0][0].coefficient[0], static_cast<float> (g / (1.0 + g)));
    }

    TEST (Phaser, StereoOffsetPutsTheRightChannelHalfACycleBehind)
    {
        const Preset base = { { R::cycle, 0.0f }, { R::speed_hz, 2.0f }, { R::range_oct, 3.0f }, { R::feedback, 50.0f } };
        auto input = testSignal (2, 9600, rate);
        // Both channels carry the same signal, so any difference between them comes from the
        // module's stereo offset alone.
        input.samples (1) = input.samples (0);

        auto offset = base;
        offset.push_back ({ R::stereo_deg, 180.0f });
        const auto a = render (offset, input);
        auto started = base;
        started.push_back ({ R::start_deg, 180.0f });
        // Run b starts its sweep 180 degrees later with no stereo offset, so its left channel must
        // match run a's right channel.
        const auto b = render (started, input);

        float rightToShifted = 0.0f, rightToLeft = 0.0f;
        for (int i = 0; i < 9600; ++i)
        {
            rightToShifted = std::max (rightToShifted, std::fabs (a.channel (1)[i] - b.channel (0)[i]));
            rightToLeft = std::max (rightToLeft, std::fabs (a.channel (1)[i] - a.channel (0)[i]));
        }
        // The two routes must agree within 1e-5, and the gap of more than 0.1 between a's own
        // channels shows that the offset changes the sound at all.
        EXPECT_LT (rightToShifted, 1e-5f);
        EXPECT_GT (rightToLeft, 0.1f);
    }

    TEST (Phaser, FreeRunningIsTheSameInAnyBlocks)
    {
        const Preset preset = { { R::cycle, 0.0f }, { R::speed_hz, 3.0f }, { R::feedback, 70.0f }, { R::stereo_deg, 90.0f }, { R::notches, 6.0f } };
        const auto input = testSignal (2, 6000, rate);
        const auto whole = render (preset, input, 6000);
        // operator== compares every sample exactly. A block size of 37 leaves a final block of 6
        // samples (162·37 = 5994) and 512 leaves one of 368, so uneven remainders are covered.
        for (int block : { 1, 37, 512 })
            EXPECT_TRUE (render (preset, input, block) == whole) << block;
    }
} // namespace
} // namespace vnt::test
