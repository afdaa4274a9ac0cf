#include "effects/BandIsolator.h"
#include "tests/effects/ModuleTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace vnt::test
{
namespace
{
    using R = BandIsolator::Row;
    constexpr double twoPi = 6.283185307179586;

    const HarnessRow harnessRow ({
        .typeId = "vnt.isolator",
        .heavy = { { R::lowCut, 60.0f }, { R::midKill, 1.0f }, { R::highBoost, 6.0f }, { R::amount, 80.0f },
                   { R::xoverLow, 400.0f }, { R::xoverHigh, 2500.0f }, { R::curve, 1.0f } },
        .silenceSeconds = 1.0,
        .combinations = { { { R::lowBoost, 1e9f }, { R::midBoost, 1e9f }, { R::highBoost, 1e9f }, { R::amount, 1e9f } },
                          { { R::xoverLow, 1e9f }, { R::xoverHigh, -1e9f }, { R::amount, -1e9f }, { R::lowKill, 1.0f } } },
        .states = [] (const Module& m, StateList& s)
        {
            const auto& iso = dynamic_cast<const BandIsolator&> (m);
            for (const auto& channel : iso.splitter.crossoverState)
                for (const auto& st : channel)
                    s.addAll (std::initializer_list<float> { st.a.ic1, st.a.ic2, st.b.ic1, st.b.ic2, st.c.ic1, st.c.ic2 });
            for (const auto& channel : iso.splitter.allpassState)
                for (const auto& band : channel)
                    for (const auto& st : band)
                        s.addAll (std::initializer_list<float> { st.ic1, st.ic2 });
        },
    });

    struct Setting
    {
        int row;
        float value;
    };

    std::unique_ptr<BandIsolator> makeIsolator (std::initializer_list<Setting> settings, double rate = 48000.0, int block = 512)
    {
        auto m = std::make_unique<BandIsolator>();
        for (const auto& s : settings)
            m->setValue (s.row, s.value);
        m->prepare (rate, block);
        return m;
    }

    /** Impulse response of a fresh module. */
    std::vector<float> impulseResponse (BandIsolator& m, int length = 16384)
    {
        Audio audio (1, length);
        audio.channel (0)[0] = 1.0f;
        m.process (audio.at (0), 1, length, {});
        return audio.samples (0);
    }

    double levelDb (const std::vector<float>& h, double hz, double rate = 48000.0)
    {
        std::complex<double> sum;
        for (std::size_t n = 0; n < h.size(); ++n)
            sum += static_cast<double> (h[n]) * std::polar (1.0, -twoPi * hz * static_cast<double> (n) / rate);
        return 20.0 * std::log10 (std::abs (sum));
    }

    TEST (BandIsolator, BandsSumFlatAtTheDefaults)
    {
        auto m = makeIsolator ({});
        const auto h = impulseResponse (*m);
        double worst = 0.0;
        for (double hz = 20.0; hz <= 20000.0; hz *= 1.12)
            worst = std::max (worst, std::fabs (levelDb (h, hz)));
        EXPECT_LT (worst, 0.01);
    }

    TEST (BandIsolator, EachKillRemovesItsBand)
    {
        struct Case
        {
            int killRow;
            double probeHz; // two octaves inside the band, the mid band at its geometric centre
        };
        for (const auto& c : { Case { R::lowKill, 62.5 }, Case { R::midKill, std::sqrt (250.0 * 3800.0) }, Case { R::highKill, 15200.0 } })
        {
            auto killed = makeIsolator ({ { c.killRow, 1.0f }, { c.killRow + 3, 6.0f } }); // a boost does not bring it back
            EXPECT_LT (levelDb (impulseResponse (*killed), c.probeHz), -40.0) << c.probeHz;
            auto half = makeIsolator ({ { c.killRow, 0.49f } });
            EXPECT_NEAR (levelDb (impulseResponse (*half), c.probeHz), 0.0, 0.01) << c.probeHz;
        }
    }

    TEST (BandIsolator, CutCurves)
    {
        struct Case
        {
            float curve, cut;
            double expectedDb;
        };
        const Case cases[] = {
            { 0.0f, 0.0f, 0.0 },
            { 0.0f, 50.0f, -40.0 / 0.9 * 0.5 },
            { 0.0f, 90.0f, -40.0 },
            { 0.0f, 95.0f, 20.0 * std::log10 (0.005) },
            { 1.0f, 0.0f, 0.0 },
            { 1.0f, 50.0f, -13.0 },
            { 0.5f, 90.0f, -23.4 },
            { 1.0f, 100.0f, -26.0 },
        };
        // The low band alone (the others killed), against itself uncut.
        auto uncut = makeIsolator ({ { R::midKill, 1.0f }, { R::highKill, 1.0f } });
        const double reference = levelDb (impulseResponse (*uncut), 60.0);
        for (const auto& c : cases)
        {
            auto m = makeIsolator ({ { R::curve, c.curve }, { R::lowCut, c.cut }, { R::midKill, 1.0f }, { R::highKill, 1.0f } });
            EXPECT_NEAR (levelDb (impulseResponse (*m), 60.0) - reference, c.expectedDb, 0.01) << "curve " << c.curve << ", cut " << c.cut;
        }
        auto full = makeIsolator ({ { R::lowCut, 100.0f }, { R::midKill, 1.0f }, { R::highKill, 1.0f } });
        EXPECT_EQ (impulseResponse (*full), std::vector<float> (16384, 0.0f));

        // With a boost the band rises by it; amount 50 % goes half way in gain.
        auto boosted = makeIsolator ({ { R::highBoost, 6.0f } });
        EXPECT_NEAR (levelDb (impulseResponse (*boosted), 16000.0), 6.0, 0.05);
        auto halfway = makeIsolator ({ { R::highKill, 1.0f }, { R::amount, 50.0f } });
        EXPECT_NEAR (levelDb (impulseResponse (*halfway), 16000.0), 20.0 * std::log10 (0.5), 0.1);
    }

    TEST (BandIsolator, CrossoverSpacingRules)
    {
        struct Case
        {
            double rate;
            float low, high;
            double lowHz, highHz;
        };
        const Case cases[] = {
            { 48000.0, 250.0f, 3800.0f, 250.0, 3800.0 },
            { 48000.0, 1000.0f, 1000.0f, 1000.0, 2000.0 },   // the upper split at least an octave up
            { 44100.0, 250.0f, 12000.0f, 250.0, 12000.0 },   // the top of the row fits at 44.1 kHz
            { 22050.0, 250.0f, 12000.0f, 250.0, 9922.5 },    // held at 0.45 of the rate
            { 22050.0, 9000.0f, 9500.0f, 9922.5 / std::cbrt (2.0), 9922.5 }, // a third of an octave apart
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << c.rate << " Hz, " << c.low << "/" << c.high);
            auto m = makeIsolator ({ { R::xoverLow, c.low }, { R::xoverHigh, c.high } }, c.rate);
            EXPECT_NEAR (std::exp2 (m->splitter.positions[0]), c.lowHz, c.lowHz * 1e-5);
            EXPECT_NEAR (std::exp2 (m->splitter.positions[1]), c.highHz, c.highHz * 1e-5);

            // Heard: with the low band killed the rest is the split's fourth-order high-pass, 6 dB
            // down at the lower split; with the high band killed likewise at the upper split
            // (where the two splits are far apart).
            auto lowKilled = makeIsolator ({ { R::xoverLow, c.low }, { R::xoverHigh, c.high }, { R::lowKill, 1.0f } }, c.rate);
            EXPECT_NEAR (levelDb (impulseResponse (*lowKilled), c.lowHz, c.rate), -6.0206, 0.02);
            if (c.highHz / c.lowHz > 8.0)
            {
                auto highKilled = makeIsolator ({ { R::xoverLow, c.low }, { R::xoverHigh, c.high }, { R::highKill, 1.0f } }, c.rate);
                EXPECT_NEAR (levelDb (impulseResponse (*highKilled), c.highHz, c.rate), -6.0206, 0.05);
            }
        }
    }

    TEST (BandIsolator, AmountZeroPassesTheBandSumWhateverTheBands)
    {
        const auto input = testSignal (2, 4096, 48000.0);
        auto reference = input;
        makeIsolator ({})->process (reference.at (0), 2, 4096, {});
        auto audio = input;
        makeIsolator ({ { R::amount, 0.0f }, { R::lowKill, 1.0f }, { R::midCut, 100.0f }, { R::highBoost, 6.0f } })->process (audio.at (0), 2, 4096, {});
        EXPECT_EQ (audio, reference);
    }

    TEST (BandIsolator, GainChangesRampAndCrossoversGlide)
    {
        auto m = makeIsolator ({});
        Audio audio (1, 4096);
        for (int i = 0; i < 4096; ++i)
            audio.channel (0)[i] = 0.5f * static_cast<float> (std::sin (twoPi * 80.0 * i / 48000.0));
        m->process (audio.at (0), 1, 1024, {});
        m->setValue (R::lowKill, 1.0f);
        m->setValue (R::xoverLow, 120.0f);
        m->process (audio.at (1024), 1, 3072, {});
        // The kill ramps over 10 ms: no sample-to-sample jump beyond the sine's own (0.0052).
        float step = 0.0f;
        for (int i = 1; i < 4096; ++i)
            step = std::max (step, std::fabs (audio.channel (0)[i] - audio.channel (0)[i - 1]));
        EXPECT_LT (step, 0.008f);
        EXPECT_EQ (m->lowGain.current, 0.0f);
        // The split glides in octaves with a 50 ms time constant: after 64 ms it has e^-1.28 of
        // its 1.06 octaves left.
        EXPECT_TRUE (m->splitter.crossovers[0].active);
        EXPECT_NEAR (m->splitter.crossovers[0].value, 120.0 * std::pow (250.0 / 120.0, std::exp (-3072.0 / 2400.0)), 0.5);
    }

    // An amount near the float maximum times the largest boost's gain would overflow; the
    // amount is held where the product stays finite.
    TEST (BandIsolator, HugeAmountWithHugeBoostStaysFinite)
    {
        auto loud = makeIsolator ({ { R::midBoost, 1e9f }, { R::amount, 3e38f } });
        auto noise = testSignal (2, 4096, 48000.0);
        loud->process (noise.at (0), 2, 4096, {});
        EXPECT_TRUE (noise.allFinite());
        EXPECT_GT (noise.peak(), 1e30f);
    }

    TEST (BandIsolator, OnlyTheFirstTwoChannelsAndNothingBeforePrepare)
    {
        BandIsolator unprepared;
        unprepared.setValue (R::lowKill, 1.0f);
        const auto input = testSignal (2, 1024, 48000.0);
        auto audio = input;
        unprepared.process (audio.at (0), 2, 1024, {});
        EXPECT_EQ (audio, input);

        // Mono: channel 1 is neither read nor written.
        auto mono = input;
        makeIsolator ({ { R::lowKill, 1.0f } })->process (mono.at (0), 1, 1024, {});
        EXPECT_EQ (mono.samples (1), input.samples (1));
        EXPECT_NE (mono.samples (0), input.samples (0));
    }
} // namespace
} // namespace vnt::test
