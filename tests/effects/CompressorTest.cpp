/*
 * Tests for the compressor and the dynamics core beneath it, built on gtest, the square-wave and
 * level helpers of DynamicsSignals and the module kit. A harness row hands the kit a heavy preset
 * and a callback that appends the core's mean square, key filter states, follower gains and
 * smoother values. makeCompressor applies a preset, then prepares for 2048-sample blocks, and run
 * drives a module through a Driver in blocks. The tests read the static curve from settled
 * squares, time the warm-up, attack and release, demand identical output for every block size, and
 * check bit-exact bypass, the key high-pass, link modes, parameter mapping and recovery after inf
 * or NaN.
 */
#include "effects/Compressor.h"
#include "tests/effects/DynamicsSignals.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vnt::test
{
namespace
{
    using namespace dynamics;
    using R = Compressor::Row;
    constexpr double rate = 48000.0;

    // The heavy preset turns on the RMS detector, automatic makeup, the key high-pass and partial
    // blend together, so those optional stages all run at once.
    const HarnessRow harnessRow ({
        .typeId = "vnt.compressor",
        .heavy = { { R::threshold, -30.0f }, { R::ratio, 8.0f }, { R::knee, 12.0f }, { R::attack, 2.0f },
                   { R::release, 80.0f }, { R::detector, 1.0f }, { R::rmsWindow, 25.0f }, { R::makeup, 3.0f },
                   { R::autoMakeup, 60.0f }, { R::autoMakeupReference, -20.0f }, { R::keyHighPass, 250.0f },
                   { R::blend, 70.0f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            // A dynamic_cast on a reference throws std::bad_cast for any other module type.
            const auto& core = dynamic_cast<const Compressor&> (m).core;
            // Appended in a fixed order: the mean square, each key filter's two states, each
            // follower's gain and stage in dB, then five smoother values.
            s.addAll (core.meanSquare);
            for (const auto& k : core.keyState)
                s.addAll (std::initializer_list<float> { k.ic1, k.ic2 });
            for (const auto& f : core.followers)
                s.addAll (std::initializer_list<float> { f.gainDb, f.stageDb });
            s.addAll (std::initializer_list<float> { core.upperThreshold.difference, core.output.difference,
                                                     core.attack.difference, core.keyCorner.difference,
                                                     core.blendRamp.current });
        },
    });

    std::unique_ptr<Compressor> makeCompressor (const Preset& preset)
    {
        auto c = std::make_unique<Compressor>();
        applyPreset (*c, preset);
        c->prepare (rate, 2048);
        return c;
    }

    // Blocks default to 512 samples, and a new Driver is built for each call.
    void run (Module& m, Audio& audio, int blockSize = 512) { Driver (m, rate).processInBlocks (audio, blockSize); }

    // Square waves settle to one level, so the output level reads the static curve directly.
    TEST (Compressor, StaticCurveWithASquareWave)
    {
        struct Case
        {
            const char* what;
            Preset preset;
            double inDb, outDb;
        };
        // The first row implies a threshold of -18 dB: -6 dB is 12 over, 3:1 keeps 4, giving -14.
        // Ratio 100 acts as infinite, slope 0 in ParameterMapping, so the output sits at the
        // threshold plus 5 dB of makeup, -13. Full automatic makeup lifts -14 by 4 dB, half by 2.
        // In the bounded case a 0 dB reference over a -60 dB threshold would ask for 60 dB; capped
        // at 24 that gives -60 + 24 = -36.
        const Case cases[] = {
            { "defaults: 12 dB over at 3:1", {}, -6.0, -14.0 },
            { "below threshold and knee", {}, -24.0, -24.0 },
            { "inside the knee", { { R::threshold, -6.0f }, { R::knee, 6.0f } }, -6.0, -6.5 },
            { "ratio 100 settles at threshold plus makeup", { { R::ratio, 100.0f }, { R::makeup, 5.0f } }, -6.0, -13.0 },
            { "ratio below 1 reads as 1:1", { { R::ratio, 0.5f } }, -6.0, -6.0 },
            { "full automatic makeup cancels the curve at the reference", { { R::autoMakeup, 100.0f } }, -6.0, -10.0 },
            { "half automatic makeup", { { R::autoMakeup, 50.0f } }, -6.0, -12.0 },
            { "automatic makeup bounded to 24 dB",
              { { R::threshold, -60.0f }, { R::ratio, 100.0f }, { R::knee, 0.0f }, { R::autoMakeup, 100.0f },
                { R::autoMakeupReference, 0.0f } },
              -6.0, -36.0 },
            { "RMS detector on a square reads the same level", { { R::detector, 1.0f } }, -6.0, -14.0 },
        };
        for (const auto& c : cases)
        {
            auto comp = makeCompressor (c.preset);
            // The level is read over the last 2400 samples, 50 ms, where the gain has settled.
            auto audio = square (2, 9600, c.inDb);
            run (*comp, audio);
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_NEAR (levelDb (audio, ch, 7200, 9600), c.outDb, 0.01) << c.what;
        }
    }

    // After a reset the gain sits on the curve at once for max(2 x RMS time, 10 ms); only then do
    // attack and release act. A step of the input just inside and just outside shows the length.
    TEST (Compressor, WarmUpFollowsTheCurveAtOnce)
    {
        // Each case pairs a preset with the sample where a -6 dBFS square jumps to full scale, and
        // the gain expected 4 samples later: -12 dB, the curve at 0 dBFS, while still warming up,
        // or about -8 dB, the gain held for -6 dBFS, once the slow attack has taken over.
        struct Case
        {
            Preset preset;
            int stepAt;
            double gainAfterStep;
        };
        // An attack of 1 s and a release of 2 s barely move the gain in the 4 samples checked, and
        // a zero knee keeps the curve values exact.
        const Preset slow = { { R::attack, 1000.0f }, { R::release, 2000.0f }, { R::knee, 0.0f } };
        auto with = [&] (std::initializer_list<std::pair<int, float>> extra)
        {
            Preset p = slow;
            p.insert (p.end(), extra);
            return p;
        };
        const Case cases[] = {
            { with ({ { R::rmsWindow, 1.0f } }), 470, -12.0 }, // at least 10 ms = 480 samples: 0 dBFS on the curve
            { with ({ { R::rmsWindow, 1.0f } }), 490, -8.0 },  // after it the gain of -6 dBFS is held
            { slow, 950, -12.0 },                              // 2 x the default 10 ms
            { slow, 970, -8.0 },
            { with ({ { R::rmsWindow, 30.0f } }), 2870, -12.0 }, // 2 x 30 ms = 2880 samples
            { with ({ { R::rmsWindow, 30.0f } }), 2890, -8.0 },
        };
        for (const auto& c : cases)
        {
            auto comp = makeCompressor (c.preset);
            auto in = square (1, 3200, -6.0, 2);
            // From stepAt on, the samples alternate between +1 and -1, a full-scale square.
            for (int i = c.stepAt; i < 3200; ++i)
                in.channel (0)[i] = (i % 2 == 0) ? 1.0f : -1.0f;
            auto out = in;
            run (*comp, out);
            EXPECT_NEAR (gainDbAt (in, out, 0, 0), -8.0, 0.01) << "first sample already reduced";
            EXPECT_NEAR (gainDbAt (in, out, 0, c.stepAt + 4), c.gainAfterStep, 0.05) << "step at " << c.stepAt;
        }
    }

    // Attack and release are the time constants of the gain in dB: 1 - 1/e of a change after
    // that time.
    TEST (Compressor, AttackAndReleaseTimes)
    {
        // Each case steps a square between -6 and -18 dBFS at sample 4800 and times how long the
        // gain takes to cover 1 - 1/e of its move, within 3 %.
        struct Case
        {
            float attackMs, releaseMs;
            bool rising; // input gets louder (attack) or quieter (release)
            double expectedMs;
        };
        const Case cases[] = { { 5.0f, 100.0f, true, 5.0 }, { 40.0f, 100.0f, true, 40.0 }, { 5.0f, 60.0f, false, 60.0 } };
        for (const auto& c : cases)
        {
            auto comp = makeCompressor ({ { R::attack, c.attackMs }, { R::release, c.releaseMs }, { R::knee, 0.0f } });
            const int step = 4800, total = 4800 + 9600;
            Audio in (1, total);
            for (int i = 0; i < total; ++i)
            {
                const bool loud = c.rising ? i >= step : i < step;
                in.channel (0)[i] = (i % 2 == 0 ? 1.0f : -1.0f) * dbToAmplitude (loud ? -6.0 : -18.0);
            }
            auto out = in;
            run (*comp, out);
            // At -18 dBFS, the threshold implied by the static-curve cases, the gain is 0 dB, and
            // at -6 dBFS it is -8 dB; from is the gain just before the step.
            const double from = gainDbAt (in, out, 0, step - 1), to = c.rising ? -8.0 : 0.0;
            // The mark is where 1/e of the change remains: rising from 0 dB towards -8, it is -8 +
            // 8/e, about -5.06 dB.
            const double mark = to + (from - to) / std::exp (1.0);
            int crossing = step;
            // Scans forward until the gain passes the mark, stopping at the end of the input.
            while (crossing < total && (c.rising ? gainDbAt (in, out, 0, crossing) > mark : gainDbAt (in, out, 0, crossing) < mark))
                ++crossing;
            EXPECT_NEAR ((crossing - step) / rate * 1000.0, c.expectedMs, c.expectedMs * 0.03)
                << "attack " << c.attackMs << " release " << c.releaseMs;
        }
    }

    // The control tick every 16 samples and the warm-up run across blocks, so any block size gives
    // the same samples while every smoother and the side-chain corner are still gliding.
    TEST (Compressor, EveryBlockSizeGivesTheSameOutput)
    {
        // prepare comes before applyPreset here, unlike in makeCompressor, and fast attack, the
        // RMS detector, automatic makeup, the key high-pass and partial blend are all active
        // together.
        const Preset moving = { { R::threshold, -30.0f }, { R::ratio, 6.0f }, { R::attack, 0.5f }, { R::release, 30.0f },
                                { R::detector, 1.0f }, { R::autoMakeup, 40.0f }, { R::keyHighPass, 300.0f }, { R::blend, 80.0f } };
        const auto input = testSignal (2, 2100, rate, 5, 0.9f);
        auto render = [&] (int blockSize)
        {
            Compressor comp;
            comp.prepare (rate, 2048);
            applyPreset (comp, moving);
            auto out = input;
            run (comp, out, blockSize);
            return out;
        };
        const auto reference = render (2048);
        // Each block size from 1 to 2047 is rendered and compared bit for bit with a render of one
        // 2048-sample block followed by the remaining 52 samples.
        for (int size = 1; size < 2048; ++size)
        {
            const auto out = render (size);
            ASSERT_TRUE (out == reference) << "block size " << size << " differs by " << maxDifference (out, reference);
        }
    }

    TEST (Compressor, BlendZeroAndUnityGainAreBitExact)
    {
        struct Case
        {
            const char* what;
            Preset preset;
        };
        // Blend 0 must return the dry input even while compressing hard, and a threshold of 0 dB
        // must leave a gain of exactly 0 dB; memcmp compares the raw bytes.
        const Case cases[] = {
            { "blend 0 while compressing hard", { { R::threshold, -40.0f }, { R::ratio, 20.0f }, { R::blend, 0.0f } } },
            { "gain of exactly 0 dB below the threshold", { { R::threshold, 0.0f } } },
        };
        for (const auto& c : cases)
        {
            auto comp = makeCompressor (c.preset);
            const auto input = testSignal (2, 4800, rate, 2, 0.5f);
            auto out = input;
            run (*comp, out);
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ (std::memcmp (out.channel (ch), input.channel (ch), sizeof (float) * 4800), 0) << c.what;
        }

        // The same settings with a blend of 50 % do change the signal.
        auto comp = makeCompressor ({ { R::threshold, -40.0f }, { R::ratio, 20.0f }, { R::blend, 50.0f } });
        const auto input = testSignal (2, 4800, rate, 2, 0.5f);
        auto out = input;
        run (*comp, out);
        // A difference above 0.05 shows that blend 50 changes the sound, so the blend 0 case
        // cannot pass merely through a lack of compression.
        EXPECT_GT (maxDifference (out, input), 0.05f);
    }

    // A 60 Hz square drives the detector; a key high-pass at 1 kHz hides most of it.
    TEST (Compressor, KeyHighPassFiltersTheSideChain)
    {
        struct Case
        {
            float keyHz;
            double minOut, maxOut;
        };
        // Keys at 10 and 5 Hz expect the unfiltered -14 dB, since ParameterMapping reads 10 Hz and
        // below as off. At 1 kHz the detector sees less of the 60 Hz square, so the output must
        // lie between -12.5 and -5.99 dB, less reduction than at -14.
        const Case cases[] = { { 10.0f, -14.05, -13.95 }, { 5.0f, -14.05, -13.95 }, { 1000.0f, -12.5, -5.99 } };
        for (const auto& c : cases)
        {
            auto comp = makeCompressor ({ { R::keyHighPass, c.keyHz }, { R::detector, 1.0f } });
            auto audio = square (2, 19200, -6.0, 800);
            run (*comp, audio);
            // The level is read over the last 100 ms, samples 14400 to 19200.
            const double out = levelDb (audio, 0, 14400, 19200);
            EXPECT_GE (out, c.minOut) << c.keyHz;
            EXPECT_LE (out, c.maxOut) << c.keyHz;
        }

        // Switched off, the filter glides down to 10 Hz before it stops.
        auto comp = makeCompressor ({ { R::keyHighPass, 2000.0f } });
        EXPECT_TRUE (comp->core.keyFilterOn);
        // 10 Hz means off, yet after 100 ms of audio the filter is still on with its corner below
        // 200 Hz; only after a further second has it switched off.
        comp->setValue (R::keyHighPass, 10.0f);
        auto audio = square (2, 4800, -20.0);
        run (*comp, audio, 480);
        EXPECT_TRUE (comp->core.keyFilterOn);
        EXPECT_LT (comp->core.keyCorner.value, 200.0f);
        auto more = square (2, 48000, -20.0);
        run (*comp, more, 480);
        EXPECT_FALSE (comp->core.keyFilterOn);
    }

    // One loud channel: linked, both get its gain; per channel, the quiet one stays untouched.
    TEST (Compressor, LinkModesOfTheCore)
    {
        struct Case
        {
            int link;
            double rightGainDb;
        };
        // The left channel is a -6 dBFS square, 12 dB over the -18 dB threshold at 3:1, and the
        // right a -40 dBFS square far below it. Link 0 gives both channels the loud channel's -8
        // dB, link 1 the -6 dB of the mean power, and link 2 leaves the right channel at 0 dB.
        for (const auto& c : { Case { 0, -8.0 }, Case { 1, -6.0 }, Case { 2, 0.0 } })
        {
            // The core is driven directly: prepare for stereo and 512 samples, setTargets with the
            // settings, reset, then one 4800-sample process call.
            dyn::DynCore core;
            core.prepare (rate, 512, 2);
            dyn::DynSettings s;
            s.upperThresholdDb = -18.0f;
            s.upperSlope = 1.0f / 3.0f;
            s.link = c.link;
            core.setTargets (s);
            core.reset();

            Audio in (2, 4800);
            for (int i = 0; i < 4800; ++i)
            {
                in.channel (0)[i] = (i % 2 == 0 ? 1.0f : -1.0f) * dbToAmplitude (-6.0);
                in.channel (1)[i] = (i % 2 == 0 ? 1.0f : -1.0f) * dbToAmplitude (-40.0);
            }
            auto out = in;
            core.process (out.at (0), 2, 4800);
            // Linked by the mean of the powers, the level is 3 dB below the loud channel's: 9 dB
            // over at 3:1 gives -6 dB.
            EXPECT_NEAR (gainDbAt (in, out, 0, 4799), c.link == 1 ? -6.0 : -8.0, 0.01) << "link " << c.link;
            EXPECT_NEAR (gainDbAt (in, out, 1, 4799), c.rightGainDb, 0.01) << "link " << c.link;
            if (c.link == 2)
            {
                // Per-channel linking must leave the quiet channel exactly as it came in.
                EXPECT_EQ (out.samples (1), in.samples (1));
            }
        }
    }

    TEST (Compressor, ParameterMapping)
    {
        struct Case
        {
            Preset preset;
            float slope;
            int detector;
            float keyHz;
        };
        // The slope is 1 / ratio, with ratio 100 and above giving 0 and ratio below 1 giving 1.
        // The detector row rounds to 0, 1 or 2, and 2.6 falls back to 0. A key of 10 Hz or less
        // reads as 0, while 10.5 passes through. Every case keeps a lower ratio of 1 and link 0.
        const Case cases[] = {
            { {}, 1.0f / 3.0f, 0, 0.0f },
            { { { R::ratio, 100.0f }, { R::detector, 0.5f } }, 0.0f, 1, 0.0f },
            { { { R::ratio, 250.0f }, { R::detector, 1.5f }, { R::keyHighPass, 10.5f } }, 0.0f, 2, 10.5f },
            { { { R::ratio, 0.2f }, { R::detector, 2.6f }, { R::keyHighPass, 10.0f } }, 1.0f, 0, 0.0f },
            { { { R::ratio, 4.0f }, { R::detector, 0.49f } }, 0.25f, 0, 0.0f },
        };
        for (const auto& c : cases)
        {
            Compressor comp;
            applyPreset (comp, c.preset);
            // The settings come from the rows alone; no prepare is needed.
            const auto s = comp.settingsFromParams();
            EXPECT_EQ (s.upperSlope, c.slope);
            EXPECT_EQ (s.detector, c.detector);
            EXPECT_EQ (s.keyHighPassHz, c.keyHz);
            EXPECT_EQ (s.lowerRatio, 1.0f);
            EXPECT_EQ (s.link, 0);
        }
    }

    // An infinite input sample drives the level to +inf dB and the gain to -inf dB; the gain must
    // come back once the input is finite again.
    TEST (Compressor, NoLatchAfterAnInfiniteSample)
    {
        // The -30 dBFS square sits below the threshold, so the settled gain is 0 dB. An infinity
        // lands in the left channel at sample 5000 and a NaN in the right at 5001; with a 20 ms
        // release the last 4000 samples must be back at the input level.
        auto comp = makeCompressor ({ { R::release, 20.0f } });
        auto audio = square (2, 24000, -30.0);
        audio.channel (0)[5000] = std::numeric_limits<float>::infinity();
        audio.channel (1)[5001] = std::numeric_limits<float>::quiet_NaN();
        run (*comp, audio);
        EXPECT_NEAR (levelDb (audio, 0, 20000, 24000), -30.0, 0.01);
        EXPECT_NEAR (levelDb (audio, 1, 20000, 24000), -30.0, 0.01);
    }
} // namespace
} // namespace vnt::test
