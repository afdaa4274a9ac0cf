#include "effects/Comb.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace vnt::test
{
namespace
{
    using R = Comb::Row;
    constexpr double rate = 48000.0;

    const HarnessRow harnessRow ({
        .typeId = "vnt.comb",
        .heavy = { { R::amount, 85.0f }, { R::spacing, 180.0f }, { R::root, 1.0f }, { R::stereo, 1.0f } },
        .silenceSeconds = 0.5,
        .states = [] (const Module& m, StateList& s)
        {
            const auto& c = dynamic_cast<const Comb&> (m);
            s.addAll (c.lineLeft.buffer);
            s.addAll (c.lineRight.buffer);
            s.addAll (std::initializer_list<float> { c.amount.current, c.spacing.difference });
        },
    });

    // Amplitude of the component at hz over samples [from, to).
    double magnitudeAt (const float* x, int from, int to, double hz)
    {
        std::complex<double> sum;
        for (int i = from; i < to; ++i)
            sum += static_cast<double> (x[i]) * std::polar (1.0, -2.0 * pi * hz * i / rate);
        return 2.0 * std::abs (sum) / (to - from);
    }

    Audio sine (double hz, int frames, float rightGain = 1.0f)
    {
        Audio audio (2, frames);
        for (int i = 0; i < frames; ++i)
        {
            const auto v = static_cast<float> (0.5 * std::sin (2.0 * pi * hz * i / rate));
            audio.channel (0)[i] = v;
            audio.channel (1)[i] = v * rightGain;
        }
        return audio;
    }

    std::unique_ptr<Comb> prepared (float amount, float spacing, float root, float stereo)
    {
        auto comb = std::make_unique<Comb>();
        comb->setValue (R::amount, amount);
        comb->setValue (R::spacing, spacing);
        comb->setValue (R::root, root);
        comb->setValue (R::stereo, stereo);
        comb->prepare (rate, 512);
        return comb;
    }

    // Spacing 500 Hz at 48 kHz: a 96-sample delay; 4800 samples hold whole periods of every
    // frequency measured.
    TEST (Comb, PeaksAndNullsAtTheSpacing)
    {
        struct Case
        {
            float amount, root;
            double hz, gain;
        };
        const Case cases[] = {
            { 100.0f, 0.0f, 250.0, 0.0 }, { 100.0f, 0.0f, 750.0, 0.0 },  { 100.0f, 0.0f, 500.0, 1.0 },
            { 100.0f, 0.0f, 1000.0, 1.0 }, { 100.0f, 1.0f, 250.0, 1.0 }, { 100.0f, 1.0f, 500.0, 0.0 },
            { 100.0f, 0.49f, 500.0, 1.0 }, { 100.0f, 0.5f, 1000.0, 0.0 }, { 50.0f, 0.0f, 250.0, 0.5 },
            { 50.0f, 0.0f, 500.0, 1.0 },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << c.amount << " % root " << c.root << " at " << c.hz << " Hz");
            auto comb = prepared (c.amount, 500.0f, c.root, 0.0f);
            auto audio = sine (c.hz, 4800 + 960);
            Driver (*comb, rate).processInBlocks (audio, 512);
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_NEAR (magnitudeAt (audio.channel (ch), 960, 4800 + 960, c.hz) / 0.5, c.gain, 1e-4);
        }
    }

    TEST (Comb, ImpulseIsRepeatedOnceAfterThePeriod)
    {
        struct Case
        {
            float spacing;
            int delay;
        };
        // Beyond the row the delay stops at 2 samples and at the 20 Hz period.
        for (const auto& c : { Case { 500.0f, 96 }, Case { 30000.0f, 2 }, Case { 10.0f, 2400 }, Case { 20.0f, 2400 } })
        {
            SCOPED_TRACE (c.spacing);
            auto comb = prepared (100.0f, c.spacing, 1.0f, 0.0f);
            EXPECT_DOUBLE_EQ (comb->tailSeconds(), 1.0 / std::max (20.0f, c.spacing));
            Audio audio (1, 3000);
            audio.channel (0)[10] = 1.0f;
            Driver (*comb, rate).process (audio, 0, 3000);
            for (int i = 0; i < 3000; ++i)
            {
                const float expected = i == 10 ? 0.5f : (i == 10 + c.delay ? -0.5f : 0.0f);
                ASSERT_FLOAT_EQ (audio.channel (0)[i], expected) << i;
            }
            // Nothing is left after the tail.
            EXPECT_LE (c.delay, std::lround (comb->tailSeconds() * rate));
        }
        EXPECT_EQ (prepared (0.0f, 500.0f, 0.0f, 0.0f)->tailSeconds(), 0.0);
    }

    // Below its row the amount still mixes in the delayed copy, so the tail is reported for it.
    TEST (Comb, NegativeAmountReportsTheTailItMakes)
    {
        auto comb = prepared (-100.0f, 500.0f, 0.0f, 0.0f);
        Audio audio (1, 400);
        audio.channel (0)[10] = 1.0f;
        Driver (*comb, rate).process (audio, 0, 400);
        int last = 0;
        for (int i = 0; i < 400; ++i)
            if (audio.channel (0)[i] != 0.0f)
                last = i;
        EXPECT_EQ (last, 10 + 96);
        EXPECT_GE (std::lround (comb->tailSeconds() * rate), last - 10);
    }

    TEST (Comb, ComplementaryChannelsCancelTheirDelayedParts)
    {
        // Identical channels: the left gets peaks where the right gets nulls.
        auto comb = prepared (100.0f, 500.0f, 0.0f, 1.0f);
        auto audio = sine (250.0, 5760);
        Driver (*comb, rate).processInBlocks (audio, 512);
        EXPECT_NEAR (magnitudeAt (audio.channel (0), 960, 5760, 250.0), 0.0, 1e-4);
        EXPECT_NEAR (magnitudeAt (audio.channel (1), 960, 5760, 250.0), 0.5, 1e-4);

        // Whatever the channels hold, left plus right is the dry sum times 1 - a / 2.
        for (float amount : { 100.0f, 60.0f })
        {
            auto c = prepared (amount, 730.0f, 1.0f, 1.0f);
            const auto input = testSignal (2, 4096, rate);
            auto out = input;
            Driver (*c, rate).processInBlocks (out, 256);
            const float dry = 1.0f - 0.005f * amount;
            float worst = 0.0f;
            for (int i = 0; i < 4096; ++i)
                worst = std::max (worst, std::fabs ((out.channel (0)[i] + out.channel (1)[i])
                                                    - (input.channel (0)[i] + input.channel (1)[i]) * dry));
            EXPECT_LT (worst, 1e-6f) << amount;
        }
    }

    // Amount 0 leaves the audio untouched while the lines keep filling, so raising it repeats
    // what came before.
    TEST (Comb, ZeroAmountPassesAndKeepsHistory)
    {
        auto comb = prepared (0.0f, 500.0f, 0.0f, 0.0f);
        const auto input = testSignal (2, 512, rate);
        auto audio = input;
        Driver driver (*comb, rate);
        driver.process (audio, 0, 512);
        EXPECT_EQ (audio, input);

        comb->setValue (R::amount, 100.0f);
        Audio next (2, 1024);
        driver.process (next, 0, 1024);
        EXPECT_GT (next.peak(), 0.01f); // the echo of the earlier block
    }

    TEST (Comb, RootChangeFadesThroughZeroOverTenMilliseconds)
    {
        auto comb = prepared (100.0f, 500.0f, 0.0f, 0.0f);
        // Half the constant level plus or minus the delayed half: 1 in peak, 0 in notch mode.
        Audio audio (1, 2000);
        std::fill (audio.samples (0).begin(), audio.samples (0).end(), 1.0f);
        Driver driver (*comb, rate);
        driver.process (audio, 0, 1000);
        comb->setValue (R::root, 1.0f);
        driver.process (audio, 1000, 1000);
        EXPECT_FLOAT_EQ (audio.channel (0)[999], 1.0f);
        EXPECT_NEAR (audio.channel (0)[1000 + 239], 0.5f, 1e-3f); // half-way: wet sign 0
        EXPECT_FLOAT_EQ (audio.channel (0)[1000 + 479], 0.0f);
        EXPECT_GT (audio.channel (0)[1000 + 478], 0.0f);
    }
} // namespace
} // namespace vnt::test
