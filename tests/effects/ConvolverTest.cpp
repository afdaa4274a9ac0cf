#include "effects/Convolver.h"
#include "effects/ConvolverImpl.h"
#include "effects/dsp/Random.h"
#include "platform/FloatingPointMode.h"
#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/RealtimeGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <thread>

namespace vnt::test
{
namespace
{
    using Row = Convolver::Row;
    using convolver::GeneratedIr;

    const HarnessRow harnessRow ({
        .typeId = "vnt.convolver",
        // The preset moves no request (prepare builds the room at the base length), so the output
        // does not depend on when the worker finishes. Any regeneration above 0 runs the whole
        // feedback path; a small one keeps the tail (and the harness's wait) short.
        .heavy = { { Row::mix, 0.8f }, { Row::regen, 0.05f }, { Row::tone, 0.6f }, { Row::level, 6.0f } },
        // The shortest room (0.3 s) still runs both partitions of the tail engine; a longer one
        // only makes every prepare, reset and wait of the harness slower.
        .base = { { Row::length, 0.1f } },
        .silenceSeconds = 1.0,
        .states = [] (const Module& m, StateList& s)
        {
            const auto& impl = *dynamic_cast<const Convolver&> (m).impl;
            s.addAll (impl.tiltState);
            for (int c = 0; c < 2; ++c)
            {
                s.addAll (impl.regenRing[static_cast<std::size_t> (c)]);
                s.addAll (impl.history[static_cast<std::size_t> (c)]);
                s.addAll (impl.tailOut[static_cast<std::size_t> (c)]);
                for (const auto& st : impl.weaverState[static_cast<std::size_t> (c)])
                    s.addAll (std::initializer_list<float> { st.ic1, st.ic2 });
                s.addAll (std::initializer_list<float> { impl.colourState[static_cast<std::size_t> (c)].ic1, impl.colourState[static_cast<std::size_t> (c)].ic2 });
            }
            for (const auto& st : impl.noiseBed.state)
                s.addAll (std::initializer_list<float> { st.ic1, st.ic2 });
        },
    });

    // Polls a condition the worker makes true; the deadline only stops a broken build hanging.
    template <typename Condition>
    bool waitFor (Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    bool waitForPending (const Convolver& c)
    {
        return waitFor ([&] { return c.impl->irPending.load (std::memory_order_acquire) == 1; });
    }

    std::unique_ptr<Convolver> makeConvolver (double rate, std::initializer_list<std::pair<int, float>> values)
    {
        auto c = std::make_unique<Convolver>();
        for (const auto& [row, v] : values)
            c->setValue (row, v);
        c->prepare (rate, 512);
        return c;
    }

    void run (Convolver& c, Audio& audio, int blockSize, ProcessContext context = {})
    {
        for (int pos = 0; pos < audio.numSamples(); pos += blockSize)
            c.process (audio.at (pos), audio.numChannels(), std::min (blockSize, audio.numSamples() - pos), context);
    }

    // Mean |X|^2 over the octave around 1 kHz of a zero-padded complex transform.
    double bandPower (const std::vector<float>& x, double rate)
    {
        int order = 1;
        while ((std::size_t { 1 } << order) < x.size())
            ++order;
        const auto n = std::size_t { 1 } << order;
        std::vector<std::complex<float>> in (n), out (n);
        for (std::size_t i = 0; i < x.size(); ++i)
            in[i] = x[i];
        juce::dsp::FFT (order).perform (in.data(), out.data(), false);
        double sum = 0.0;
        int count = 0;
        for (std::size_t k = 0; k <= n / 2; ++k)
        {
            const double f = static_cast<double> (k) * rate / static_cast<double> (n);
            if (f >= 707.1 && f <= 1414.2)
            {
                sum += std::norm (out[k]);
                ++count;
            }
        }
        return sum / count;
    }

    AssetData makeAsset (std::string name, double rate, std::vector<std::vector<float>> channels, double tempo = 0.0)
    {
        return { std::move (name), rate, std::move (channels), tempo };
    }

    std::vector<float> noise (int n, std::uint32_t seed)
    {
        std::vector<float> v (static_cast<std::size_t> (n));
        XorShift32 rng { seed };
        for (auto& x : v)
            x = static_cast<float> (XorShift32::toBipolar (rng.next())) * 0.5f;
        return v;
    }

    //==============================================================================
    TEST (ConvolverIr, LengthsOfTheVoicings)
    {
        struct Case
        {
            int voicing;
            double factor, rate;
            std::size_t samples;
        };
        const Case cases[] = {
            { 0, 1.0, 16000.0, 80000 },  // hall 5 s
            { 1, 1.0, 16000.0, 48000 },  // room 3 s
            { 2, 1.0, 48000.0, 28800 },  // burst 0.6 s
            { 2, 0.1, 48000.0, 2880 },   // burst at the shortest length
            { 2, 0.1, 4000.0, 256 },     // 240 samples become the minimum
        };
        for (const auto& c : cases)
        {
            const auto ir = convolver::generateIr (c.voicing, c.factor, c.rate);
            EXPECT_EQ (ir.left.size(), c.samples) << c.voicing << " at " << c.factor;
            EXPECT_EQ (ir.right.size(), c.samples);
            EXPECT_EQ (ir.sampleRate, c.rate);
        }
    }

    TEST (ConvolverIr, SynthesisOrderFollowsTheRate)
    {
        const std::pair<double, int> cases[] = { { 44100.0, 10 }, { 64000.0, 10 }, { 96000.0, 11 }, { 128000.0, 11 }, { 128001.0, 12 }, { 192000.0, 12 } };
        for (const auto& [rate, order] : cases)
            EXPECT_EQ (convolver::synthesisOrder (rate), order) << rate;
        EXPECT_EQ (&convolver::sharedFft (11), &convolver::sharedFft (11));
        EXPECT_EQ (convolver::sharedFft (11).getSize(), 2048);
    }

    // Unit mean power around 1 kHz, a peak gain that brings the largest magnitude to 1, and a
    // response that decays: measured with a separate transform.
    TEST (ConvolverIr, NormalisedAndDecaying)
    {
        for (int voicing : { 0, 1, 2 })
        {
            // Neither property depends on the length factor: the decay scales with it.
            const double rate = 32000.0;
            const auto ir = convolver::generateIr (voicing, 0.25, rate);
            const double mean = (bandPower (ir.left, rate) + bandPower (ir.right, rate)) * 0.5;
            EXPECT_NEAR (mean, 1.0, 0.01) << voicing;

            const auto [bandMean, peak] = convolver::analyse (ir.left, rate);
            EXPECT_GT (bandMean, 0.0);
            EXPECT_LE (peak * ir.peakGain, 1.0 + 1e-6);
            EXPECT_GT (ir.peakGain, 0.0f);

            // Energy of the first tenth against the last tenth: a decay of tens of dB.
            const auto tenth = ir.left.size() / 10;
            double early = 0.0, late = 0.0;
            for (std::size_t i = 0; i < tenth; ++i)
            {
                early += ir.left[i] * ir.left[i];
                late += ir.left[ir.left.size() - tenth + i] * ir.left[ir.left.size() - tenth + i];
            }
            EXPECT_GT (10.0 * std::log10 (early / late), 20.0) << voicing;
            EXPECT_EQ (ir.left.front(), 0.0f); // the onset starts from silence
            EXPECT_EQ (ir.left.back(), 0.0f);  // and the fade ends in it
        }
    }

    TEST (ConvolverIr, SeededAndIndependentPerChannel)
    {
        const auto a = convolver::generateIr (2, 0.2, 24000.0);
        const auto b = convolver::generateIr (2, 0.2, 24000.0);
        EXPECT_EQ (a.left, b.left);
        EXPECT_EQ (a.right, b.right);

        double lr = 0.0, ll = 0.0, rr = 0.0;
        for (std::size_t i = 0; i < a.left.size(); ++i)
        {
            lr += a.left[i] * a.right[i];
            ll += a.left[i] * a.left[i];
            rr += a.right[i] * a.right[i];
        }
        EXPECT_LT (std::fabs (lr / std::sqrt (ll * rr)), 0.2);

        const auto room = convolver::generateIr (1, 0.2, 24000.0);
        const auto common = static_cast<long> (std::min (room.left.size(), a.left.size()));
        EXPECT_FALSE (std::equal (room.left.begin(), room.left.begin() + common, a.left.begin()));
    }

    TEST (ConvolverIr, FileResponses)
    {
        const double rate = 48000.0;
        const auto source = noise (3000, 5);
        const std::uint32_t fullLength = 100 * 8 + 5;

        // At the processing rate the asset is copied sample for sample, up to the normalisation.
        const auto same = convolver::fileIr (makeAsset ("copy-mono", rate, { source }), fullLength, 0, rate);
        ASSERT_EQ (same.left.size(), source.size());
        EXPECT_EQ (same.left, same.right); // a mono asset gives identical channels
        const float g = same.left[0] / source[0];
        for (std::size_t i = 0; i < source.size(); ++i)
            ASSERT_NEAR (same.left[i], source[i] * g, 1e-6f * std::fabs (g)) << i;
        EXPECT_NEAR ((bandPower (same.left, rate) + bandPower (same.right, rate)) * 0.5, 1.0, 0.01);

        // Half the length: cut and faded to zero at the end.
        const auto half = convolver::fileIr (makeAsset ("copy-half", rate, { source }), 50 * 8 + 5, 0, rate);
        ASSERT_EQ (half.left.size(), 1500u);
        EXPECT_EQ (half.left.back(), 0.0f);
        EXPECT_NEAR (half.left[100] / source[100], half.left[200] / source[200], 1e-4f);

        // From 24 kHz to 48 kHz: twice as long; a 1 kHz sine stays a 1 kHz sine.
        std::vector<float> sine (2400);
        for (std::size_t i = 0; i < sine.size(); ++i)
            sine[i] = static_cast<float> (std::sin (2.0 * pi * 1000.0 * static_cast<double> (i) / 24000.0));
        const auto up = convolver::fileIr (makeAsset ("upsampled", 24000.0, { sine, sine }), fullLength, 0, rate);
        ASSERT_EQ (up.left.size(), 4800u);
        double err = 0.0, ref = 0.0;
        const float scale = up.left[1200] / static_cast<float> (std::sin (2.0 * pi * 1000.0 * 1200.0 / 48000.0));
        for (std::size_t i = 200; i < 4600; ++i)
        {
            const double expected = scale * std::sin (2.0 * pi * 1000.0 * static_cast<double> (i) / 48000.0);
            err += (up.left[i] - expected) * (up.left[i] - expected);
            ref += expected * expected;
        }
        EXPECT_LT (10.0 * std::log10 (err / ref), -60.0);

        // Stretched to a requested length.
        const auto fit = convolver::fileIr (makeAsset ("fitted", rate, { source }), fullLength, 6000, rate);
        EXPECT_EQ (fit.left.size(), 6000u);

        // Silence keeps gain 1 and peak gain 1.
        const auto silent = convolver::fileIr (makeAsset ("silent", rate, { std::vector<float> (500, 0.0f) }), fullLength, 0, rate);
        EXPECT_EQ (silent.peakGain, 1.0f);
        EXPECT_EQ (silent.left, std::vector<float> (500, 0.0f));
    }

    TEST (ConvolverIr, CacheKeepsFourAndEvictsTheOldestInsert)
    {
        const double rate = 44100.0;
        const std::uint32_t key = 100 * 8 + 5;
        const auto asset = [] (int i) { return makeAsset ("cache-" + std::to_string (i), 44100.0, { noise (400, static_cast<std::uint32_t> (i + 10)) }); };
        const auto first = convolver::fileIr (asset (0), key, 0, rate);
        const auto again = convolver::fileIr (asset (0), key, 0, rate);
        EXPECT_EQ (first.left, again.left);
        auto names = convolver::fileIrCacheNames();
        ASSERT_FALSE (names.empty());
        EXPECT_EQ (names[0], "cache-0");
        EXPECT_EQ (std::count (names.begin(), names.end(), "cache-0"), 1); // the second came from the cache

        for (int i = 1; i <= 3; ++i)
            convolver::fileIr (asset (i), key, 0, rate);
        convolver::fileIr (asset (0), key, 0, rate); // a hit does not make it younger
        convolver::fileIr (asset (4), key, 0, rate);
        names = convolver::fileIrCacheNames();
        EXPECT_EQ (names, (std::vector<std::string> { "cache-4", "cache-3", "cache-2", "cache-1" }));

        // Same name, other samples: another entry.
        auto changed = asset (4);
        changed.channels[0][97] += 0.25f;
        convolver::fileIr (changed, key, 0, rate);
        EXPECT_EQ (convolver::fileIrCacheNames().front(), "cache-4");
        EXPECT_EQ (convolver::fileIrCacheNames()[1], "cache-4");
    }

    TEST (ConvolverIr, SplitIntoHeadsAndTail)
    {
        struct Case
        {
            int samples, tail;
        };
        for (const auto& c : { Case { 40, 1 }, Case { 64, 1 }, Case { 65, 1 }, Case { 300, 236 } })
        {
            GeneratedIr ir;
            for (int i = 0; i < c.samples; ++i)
            {
                ir.left.push_back (static_cast<float> (i + 1));
                ir.right.push_back (static_cast<float> (-(i + 1)));
            }
            convolver::Heads heads {};
            heads[0].fill (9.0f);
            const auto tail = Convolver::Impl::splitIr (ir, heads);
            ASSERT_EQ (tail.getNumChannels(), 2);
            ASSERT_EQ (tail.getNumSamples(), c.tail) << c.samples;
            for (int i = 0; i < 64; ++i)
            {
                EXPECT_EQ (heads[0][static_cast<std::size_t> (i)], i < c.samples ? static_cast<float> (i + 1) : 0.0f);
                EXPECT_EQ (heads[1][static_cast<std::size_t> (i)], i < c.samples ? static_cast<float> (-(i + 1)) : 0.0f);
            }
            EXPECT_EQ (tail.getSample (0, 0), c.samples > 64 ? 65.0f : 0.0f);
            EXPECT_EQ (tail.getSample (1, c.tail - 1), c.samples > 64 ? static_cast<float> (-c.samples) : 0.0f);
        }
    }

    //==============================================================================
    // The whole response from sample 0: the head covers the first 64 samples, the tail engine the rest.
    TEST (Convolver, ImpulseGivesTheResponseWithoutLatency)
    {
        const double rate = 48000.0;
        for (int blockSize : { 64, 100, 7 })
        {
            auto c = makeConvolver (rate, { { Row::source, 2.0f }, { Row::length, 0.1f }, { Row::mix, 1.0f } });
            EXPECT_EQ (c->latencySamples(), 0);
            const auto ir = convolver::generateIr (2, 0.1, rate);
            Audio audio (2, 4096);
            audio.channel (0)[0] = 1.0f;
            audio.channel (1)[0] = 0.5f;
            run (*c, audio, blockSize);
            float peak = 0.0f;
            for (float x : ir.left)
                peak = std::max (peak, std::fabs (x));
            for (std::size_t i = 0; i < 4096; ++i)
            {
                ASSERT_NEAR (audio.channel (0)[i], i < ir.left.size() ? ir.left[i] : 0.0f, 1e-5f * peak) << i << ", blocks of " << blockSize;
                ASSERT_NEAR (audio.channel (1)[i], i < ir.right.size() ? 0.5f * ir.right[i] : 0.0f, 1e-5f * peak) << i;
            }
        }
    }

    // A file response delaying by 10 samples replaces one that delays by 0: the heads crossfade
    // linearly over 50 ms (the tails are silent, so the output shows the head alone).
    TEST (Convolver, NewResponseCrossfadesTheHeadsOver50ms)
    {
        const double rate = 48000.0;
        auto c = std::make_unique<Convolver>();
        std::vector<float> now (30, 0.0f), later (30, 0.0f);
        now[0] = 1.0f;
        later[10] = 1.0f;
        ASSERT_TRUE (c->loadAsset (makeAsset ("xfade-a", rate, { now })));
        c->setValue (Row::source, 5.0f);
        c->setValue (Row::mix, 1.0f);
        c->prepare (rate, 512);
        ASSERT_TRUE (c->loadAsset (makeAsset ("xfade-b", rate, { later })));
        c->setValue (Row::length, 0.9f); // a new key: the worker builds with the new asset
        Audio audio (1, 6000);
        c->process (audio.at (0), 1, 64, {}); // publishes the request
        ASSERT_TRUE (waitForPending (*c));
        EXPECT_EQ (c->impl->activeKey, 100u * 8 + 5);

        for (int i = 0; i < 6000; i += 20)
            audio.channel (0)[i] = 1.0f;
        run (*c, audio, 64);
        EXPECT_EQ (c->impl->activeKey, 90u * 8 + 5);
        // A single impulse has unit power in every band, so normalisation leaves it at 1.
        for (int i = 0; i < 5990; i += 20)
        {
            ASSERT_NEAR (audio.channel (0)[i], 1.0f - std::min (1.0f, static_cast<float> (i + 1) / 2400.0f), 2e-3f) << i;
            ASSERT_NEAR (audio.channel (0)[i + 10], std::min (1.0f, static_cast<float> (i + 11) / 2400.0f), 2e-3f) << i + 10;
        }
        EXPECT_EQ (audio.channel (0)[5990], 1.0f);
        EXPECT_EQ (audio.channel (0)[5980], 0.0f);
    }

    TEST (Convolver, WaitsAndWakes)
    {
        const double rate = 48000.0;
        // Mix 0: every block untouched, even a NaN.
        auto c = makeConvolver (rate, { { Row::source, 2.0f }, { Row::length, 0.1f } });
        EXPECT_TRUE (c->impl->waitingForInput);
        auto audio = testSignal (2, 512, rate);
        audio.channel (0)[5] = std::numeric_limits<float>::quiet_NaN();
        auto before = audio;
        run (*c, audio, 512);
        EXPECT_EQ (std::memcmp (audio.channel (0), before.channel (0), 512 * sizeof (float)), 0);
        EXPECT_EQ (audio.samples (1), before.samples (1));

        // With a mix it stays asleep through zeros and wakes on the first sample that is not 0.
        c->setValue (Row::mix, 1.0f);
        c->reset();
        EXPECT_FALSE (c->impl->waitingForInput);
        c->impl->waitingForInput = true;
        Audio quiet (2, 1000);
        quiet.channel (1)[700] = 1.0f;
        run (*c, quiet, 1000);
        for (int i = 0; i < 700; ++i)
            ASSERT_EQ (quiet.channel (1)[i], 0.0f);
        EXPECT_FALSE (c->impl->waitingForInput);
        EXPECT_NE (quiet.channel (1)[701], 0.0f);
        EXPECT_EQ (c->impl->subPos, (1000 - 700) % 64);

        // Back to sleep once input has been zero for the response plus the regeneration block and
        // the output quiet for 0.1 s.
        Audio zeros (2, 64);
        int samplesToSleep = 0;
        while (! c->impl->waitingForInput && samplesToSleep < 48000)
        {
            std::fill (zeros.samples (0).begin(), zeros.samples (0).end(), 0.0f);
            std::fill (zeros.samples (1).begin(), zeros.samples (1).end(), 0.0f);
            run (*c, zeros, 64);
            samplesToSleep += 64;
        }
        EXPECT_TRUE (c->impl->waitingForInput);
        EXPECT_GE (samplesToSleep, 2880 + 128 - 300);
        EXPECT_LE (samplesToSleep, 2880 + 128 + 4800 + 64);
    }

    // A steady tone stays bounded at the highest regeneration, and the response rings on after the
    // input stops where without regeneration it has ended.
    TEST (Convolver, RegenerationStaysBoundedAndLengthensTheDecay)
    {
        const double rate = 32000.0;
        auto render = [&] (float regen)
        {
            auto c = makeConvolver (rate, { { Row::source, 2.0f }, { Row::length, 0.1f }, { Row::mix, 1.0f }, { Row::regen, regen } });
            Audio audio (2, 32000);
            for (int i = 0; i < 16000; ++i)
                audio.channel (0)[i] = audio.channel (1)[i] = static_cast<float> (0.5 * std::sin (2.0 * pi * 440.0 * i / rate));
            run (*c, audio, 256);
            EXPECT_TRUE (audio.allFinite());
            EXPECT_LT (audio.peak(), 20.0f) << regen;
            // Level from 0.07 to 0.12 s after the input stops (the response is 0.06 s long).
            double sum = 0.0;
            for (int i = 18240; i < 19840; ++i)
                sum += audio.channel (0)[i] * audio.channel (0)[i];
            return 10.0 * std::log10 (sum / 1600.0 + 1e-30);
        };
        const double plain = render (0.0f);
        const double fed = render (0.9f);
        EXPECT_LT (plain, -150.0);
        EXPECT_GT (fed, plain + 60.0);
    }

    // One NaN or infinity in the input must not stay in the regeneration ring or the tilt state:
    // the output is finite again within the tail, without a reset.
    TEST (Convolver, NonFiniteInputDoesNotLatch)
    {
        const double rate = 16000.0;
        for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
            for (int source : { 2, 3 })
            {
                auto c = makeConvolver (rate, { { Row::source, static_cast<float> (source) }, { Row::length, 0.1f }, { Row::mix, 1.0f }, { Row::regen, 0.5f }, { Row::tone, 0.5f } });
                const int n = static_cast<int> ((c->tailSeconds() + 0.5) * rate);
                auto audio = testSignal (2, n, rate);
                audio.channel (0)[100] = bad;
                run (*c, audio, 256);
                bool finite = true;
                for (int i = n - 1600; i < n; ++i)
                    finite = finite && std::isfinite (audio.channel (0)[i]) && std::isfinite (audio.channel (1)[i]);
                EXPECT_TRUE (finite) << bad << ", source " << source;
                EXPECT_GT (std::fabs (audio.channel (0)[n - 1]), 0.0f);
            }
    }

    // One instance prepared again for each rate, up and down.
    TEST (Convolver, RegenerationBlockFollowsTheRate)
    {
        const std::pair<double, int> cases[] = { { 44100.0, 128 }, { 192000.0, 512 }, { 50000.0, 128 }, { 100001.0, 512 }, { 96000.0, 256 }, { 100000.0, 256 } };
        auto c = makeConvolver (48000.0, { { Row::source, 2.0f }, { Row::length, 0.1f } });
        for (const auto& [rate, block] : cases)
        {
            c->prepare (rate, 512);
            EXPECT_EQ (c->impl->blockSize, block) << rate;
            EXPECT_EQ (c->impl->regenRing[0].size(), static_cast<std::size_t> (block));
        }
    }

    TEST (Convolver, TailSeconds)
    {
        Convolver fresh;
        EXPECT_DOUBLE_EQ (fresh.tailSeconds(), 128.0 / 48000.0 + 5.0 + 0.05);
        fresh.setValue (Row::regen, 0.9f);
        const double factor = 1.0 - 90.0 / (20.0 * std::log10 (static_cast<double> (0.9f)));
        EXPECT_NEAR (factor, 99.3, 0.1);
        EXPECT_DOUBLE_EQ (fresh.tailSeconds(), (128.0 / 48000.0 + 5.0) * factor + 0.05);
        fresh.setValue (Row::regen, 5.0f); // beyond the row: the row's bound
        EXPECT_DOUBLE_EQ (fresh.tailSeconds(), (128.0 / 48000.0 + 5.0) * factor + 0.05);
        fresh.setValue (Row::source, 3.0f);
        EXPECT_DOUBLE_EQ (fresh.tailSeconds(), 1.05);
        fresh.setValue (Row::follow, 0.5f);
        fresh.setValue (Row::source, 4.0f);
        EXPECT_DOUBLE_EQ (fresh.tailSeconds(), 0.55);

        auto c = makeConvolver (96000.0, { { Row::source, 2.0f }, { Row::length, 0.5f } });
        EXPECT_DOUBLE_EQ (c->tailSeconds(), 256.0 / 96000.0 + 0.3 + 0.05);
    }

    // A regeneration beyond its row runs as the row's largest, the value the reported tail is
    // computed from: the loop keeps decaying, and a far value cannot overflow its gain.
    TEST (Convolver, RegenerationBeyondItsRowRunsAtTheRowsLargest)
    {
        const double rate = 16000.0;
        auto render = [&] (float regen)
        {
            auto c = makeConvolver (rate, { { Row::source, 2.0f }, { Row::length, 0.1f }, { Row::mix, 1.0f }, { Row::regen, regen } });
            Audio audio (2, 8000);
            const auto burst = noise (1600, 7);
            for (int ch = 0; ch < 2; ++ch)
                std::copy (burst.begin(), burst.end(), audio.channel (ch));
            run (*c, audio, 256);
            return audio;
        };
        const auto largest = render (0.9f);
        EXPECT_TRUE (largest.allFinite());
        for (float regen : { 5.0f, 3.0e38f })
            EXPECT_TRUE (render (regen) == largest) << regen;
    }

    TEST (Convolver, ControlRegisterIsRestored)
    {
        using namespace vantrel::platform;
        const unsigned original = floatingPointControl();
        const unsigned odd = (original & ~ScopedFlushToZero::flushBits) | 0x6000u; // round toward zero
        setFloatingPointControl (odd);

        Convolver unprepared;
        auto audio = testSignal (2, 256, 48000.0);
        run (unprepared, audio, 256);
        const unsigned beforePrepare = floatingPointControl();

        auto c = makeConvolver (48000.0, { { Row::source, 2.0f }, { Row::length, 0.1f }, { Row::mix, 1.0f } });
        setFloatingPointControl (odd);
        c->process (audio.at (0), 2, 0, {});
        const unsigned afterEmpty = floatingPointControl();
        run (*c, audio, 100);
        const unsigned afterProcess = floatingPointControl();
        setFloatingPointControl (original);

        EXPECT_EQ (beforePrepare, odd);
        EXPECT_EQ (afterEmpty, odd);
        EXPECT_EQ (afterProcess, odd);
    }

    TEST (Convolver, ChannelCounts)
    {
        const double rate = 48000.0;
        auto ir = convolver::generateIr (2, 0.1, rate);
        for (int channels : { 1, 4 })
        {
            auto c = makeConvolver (rate, { { Row::source, 2.0f }, { Row::length, 0.1f }, { Row::mix, 1.0f } });
            Audio audio (channels, 256);
            for (int ch = 0; ch < channels; ++ch)
                audio.channel (ch)[0] = 1.0f;
            run (*c, audio, 256);
            EXPECT_NEAR (audio.channel (0)[200], ir.left[200], 1e-5f);
            if (channels == 4)
            {
                EXPECT_NEAR (audio.channel (1)[200], ir.right[200], 1e-5f);
                EXPECT_EQ (audio.channel (2)[0], 1.0f);
                EXPECT_EQ (audio.channel (3)[200], 0.0f);
            }
        }
    }

    TEST (Convolver, LoadAssetRefusesInvalidAssets)
    {
        struct Case
        {
            const char* what;
            AssetData asset;
            bool taken;
        };
        const Case cases[] = {
            { "no channels", makeAsset ("x", 48000.0, {}), false },
            { "empty first channel", makeAsset ("x", 48000.0, { {}, { 1.0f } }), false },
            { "rate 0", makeAsset ("x", 0.0, { { 1.0f } }), false },
            { "rate NaN", makeAsset ("x", std::nan (""), { { 1.0f } }), false },
            { "ragged", makeAsset ("x", 48000.0, { { 1.0f, 2.0f }, { 1.0f } }), false },
            { "mono", makeAsset ("x", 48000.0, { { 1.0f } }), true },
        };
        for (const auto& c : cases)
        {
            Convolver convolver;
            EXPECT_EQ (convolver.loadAsset (c.asset), c.taken) << c.what;
            EXPECT_EQ (convolver.hasAsset.load(), c.taken) << c.what;
            EXPECT_EQ (convolver.currentAsset() != nullptr, c.taken) << c.what;
        }
    }

    // Code 5 without an asset builds the room; with tempo fit the length follows the beats.
    TEST (Convolver, FileSourceRequests)
    {
        const double rate = 48000.0;
        auto c = makeConvolver (rate, { { Row::source, 5.0f }, { Row::length, 0.1f }, { Row::tempoFit, 1.0f } });
        const auto room = convolver::generateIr (1, 0.1, rate);
        EXPECT_EQ (c->impl->activeIrSamples, static_cast<int> (room.left.size()));
        const auto made = c->impl->makeIr (10 * 8 + 5, 0);
        EXPECT_EQ (made.left, room.left);
        EXPECT_EQ (c->impl->requestedLength, 0);

        ASSERT_TRUE (c->loadAsset (makeAsset ("fit", rate, { noise (2000, 3) })));
        ProcessContext context;
        context.tempoBpm = 0.0; // 120 instead
        Audio block (2, 64);
        c->process (block.at (0), 2, 64, context);
        EXPECT_EQ (c->impl->requestedLength, 24000); // one beat at 120
        context.tempoBpm = 120.0 * 1.002;             // within the hysteresis
        c->process (block.at (0), 2, 64, context);
        EXPECT_EQ (c->impl->requestedLength, 24000);
        context.tempoBpm = 60.0;
        c->process (block.at (0), 2, 64, context);
        EXPECT_EQ (c->impl->requestedLength, 48000);
    }

    //==============================================================================
    TEST (ConvolverBeds, OscillatorsAndCarrier)
    {
        auto c = makeConvolver (48000.0, { { Row::source, 3.0f }, { Row::length, 0.1f }, { Row::bedNote, 69.0f } });
        const double factors[] = { 0.99596472, 1.00405163, 0.99711612, 1.00289223 };
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR (c->impl->oscIncrement[k] * 48000.0, 440.0 * factors[k], 1e-9);
        EXPECT_EQ (c->impl->carrierHz, 9000.0);
        EXPECT_EQ (c->impl->shiftRotation, c->impl->carrierRotation);

        struct Case
        {
            double rate, carrier;
        };
        for (const auto& k : { Case { 44100.0, 8820.0 }, Case { 32000.0, 6400.0 }, Case { 96000.0, 9000.0 } })
        {
            c->prepare (k.rate, 512);
            EXPECT_DOUBLE_EQ (c->impl->carrierHz, k.carrier);
        }

        // An absurd note keeps the increment at 0.45 cycles per sample.
        c->setValue (Row::bedNote, 200.0f);
        c->reset();
        EXPECT_EQ (c->impl->oscIncrement[1], 0.45);
    }

    // The tone bed at note 69 with a steady input: its spectrum peaks at 440 Hz.
    TEST (ConvolverBeds, ToneBedSoundsItsNote)
    {
        const double rate = 32000.0;
        auto c = makeConvolver (rate, { { Row::source, 3.0f }, { Row::length, 0.1f }, { Row::bedNote, 69.0f }, { Row::mix, 1.0f }, { Row::follow, 0.0625f } });
        const int n = 16384;
        Audio audio (2, n);
        for (int i = 0; i < n; ++i)
            audio.channel (0)[i] = audio.channel (1)[i] = 0.25f * static_cast<float> (std::sin (2.0 * pi * 97.0 * i / rate));
        Audio input = audio;
        run (*c, audio, 512);
        // The dry part is gone at mix 1; measure the bed in the second half.
        auto magnitudeAt = [&] (double hz)
        {
            std::complex<double> sum;
            for (int i = n / 2; i < n; ++i)
                sum += static_cast<double> (audio.channel (0)[i]) * std::polar (1.0, -2.0 * pi * hz * i / rate);
            return std::abs (sum);
        };
        double best = 0.0, bestHz = 0.0;
        for (double hz = 380.0; hz <= 500.0; hz += 1.0)
            if (magnitudeAt (hz) > best)
                best = magnitudeAt (hz), bestHz = hz;
        EXPECT_NEAR (bestHz, 440.0, 3.0);
        EXPECT_GT (best, 10.0 * magnitudeAt (97.0));
    }

    // Follow beyond its row asks for the longest window, four seconds at a slow tempo: the bed
    // keeps sounding that long after its input stops, and the reported tail covers it.
    TEST (ConvolverBeds, ReportedTailCoversTheLongestFollowWindow)
    {
        const double rate = 16000.0;
        auto c = makeConvolver (rate, { { Row::source, 3.0f }, { Row::length, 0.1f }, { Row::mix, 1.0f }, { Row::follow, 6.0f } });
        const int inputEnd = static_cast<int> (0.25 * rate);
        Audio audio (2, static_cast<int> (4.75 * rate));
        for (int i = 0; i < inputEnd; ++i)
            audio.channel (0)[i] = audio.channel (1)[i] = 0.25f * static_cast<float> (std::sin (2.0 * pi * 97.0 * i / rate));
        run (*c, audio, 512, { 0, 60.0, 0.0, true });
        int last = inputEnd;
        for (int i = inputEnd; i < audio.numSamples(); ++i)
            if (std::fabs (audio.channel (0)[i]) > 1e-6f)
                last = i;
        const double sounding = (last - inputEnd) / rate;
        EXPECT_GT (sounding, 3.5);
        EXPECT_GE (c->tailSeconds(), sounding);
    }

    TEST (ConvolverBeds, ColourCorners)
    {
        struct Case
        {
            float colour;
            double toneHz, noiseHigh, noiseLow;
        };
        const Case cases[] = {
            { -2.0f, 500.0, 40.0, 400.0 },
            { -1.0f, 500.0, 40.0, 400.0 },
            { 0.0f, 2000.0, 1500.0, 14000.0 },
            { 1.0f, 8000.0, 9000.0, 18000.0 },
        };
        auto c = makeConvolver (48000.0, { { Row::source, 4.0f }, { Row::length, 0.1f } });
        for (const auto& k : cases)
        {
            c->setValue (Row::bedColour, k.colour);
            c->reset();
            EXPECT_NEAR (c->impl->colourHz, k.toneHz, 1e-9 * k.toneHz) << k.colour;
            EXPECT_NEAR (c->impl->noiseBed.highPassHz, k.noiseHigh, 1e-9 * k.noiseHigh) << k.colour;
            EXPECT_NEAR (c->impl->noiseBed.lowPassHz, k.noiseLow, 1e-9 * k.noiseLow) << k.colour;
        }
        // At 32 kHz the noise low-pass stops at 0.45 of the rate.
        c->prepare (32000.0, 512);
        EXPECT_DOUBLE_EQ (c->impl->noiseBed.lowPassHz, 14400.0);

        // The noise bed at colour -1 keeps its energy low, at 1 high: the share above 4 kHz.
        auto highShare = [] (float colour)
        {
            convolver::NoiseBed bed;
            bed.sampleRate = 48000.0;
            bed.setColour (colour);
            float lp = 0.0f;
            double total = 0.0, high = 0.0;
            for (int i = 0; i < 48000; ++i)
            {
                const float x = bed.next();
                lp += (x - lp) * 0.41f; // one pole near 4 kHz
                total += x * x;
                high += (x - lp) * (x - lp);
            }
            return high / total;
        };
        EXPECT_LT (highShare (-1.0f), 0.05);
        EXPECT_GT (highShare (1.0f), 0.5);
    }

    TEST (ConvolverBeds, FollowWindow)
    {
        struct Case
        {
            float beats;
            double tempo;
            int window;
        };
        const Case cases[] = {
            { 2.0f, 30.0, 192000 },  // 4 s, the largest window
            { 2.0f, 20.0, 192000 },  // limited to it
            { 0.0625f, 120.0, 1500 },
            { 1.0f, 0.0, 24000 },    // no tempo: 120
        };
        auto c = makeConvolver (48000.0, { { Row::source, 4.0f }, { Row::length, 0.1f }, { Row::mix, 1.0f } });
        EXPECT_EQ (c->impl->followMax, 192000);
        for (const auto& k : cases)
        {
            c->setValue (Row::follow, k.beats);
            ProcessContext context;
            context.tempoBpm = k.tempo;
            Audio block (2, 16);
            c->process (block.at (0), 2, 16, context);
            EXPECT_EQ (c->impl->followTarget, k.window) << k.beats << " at " << k.tempo;
        }

        // A steady input of RMS 0.5 on both channels gives a noise bed whose level settles; half the
        // input gives half the level. The window grows 4 samples per sample from 1.
        auto level = [] (float amplitude)
        {
            auto bed = makeConvolver (48000.0, { { Row::source, 4.0f }, { Row::length, 0.1f }, { Row::mix, 1.0f }, { Row::follow, 0.0625f } });
            Audio audio (1, 9600);
            for (int i = 0; i < 9600; ++i)
                audio.channel (0)[i] = (i & 1) != 0 ? amplitude : -amplitude;
            run (*bed, audio, 480);
            EXPECT_EQ (bed->impl->followCount, 1500);
            double sum = 0.0;
            for (int i = 4800; i < 9600; ++i)
                sum += audio.channel (0)[i] * audio.channel (0)[i];
            return std::sqrt (sum / 4800.0);
        };
        const double full = level (0.5f);
        EXPECT_GT (full, 0.05);
        EXPECT_NEAR (level (0.25f) / full, 0.5, 0.01);
    }

    TEST (ConvolverBeds, MonoBlockFeedsOnlyTheFirstChannel)
    {
        auto c = makeConvolver (48000.0, { { Row::source, 3.0f }, { Row::length, 0.1f }, { Row::mix, 1.0f } });
        Audio audio (1, 4800);
        for (int i = 0; i < 4800; ++i)
            audio.channel (0)[i] = 0.5f;
        run (*c, audio, 480);
        EXPECT_GT (audio.peak(), 0.01f);
        EXPECT_TRUE (audio.allFinite());
    }

    //==============================================================================
    TEST (ConvolverThreads, WorkerFollowsPrepareAndDestruction)
    {
        Convolver c;
        c.setValue (Row::source, 2.0f);
        c.setValue (Row::length, 0.1f);
        EXPECT_EQ (c.impl, nullptr);
        c.prepare (48000.0, 64);
        EXPECT_TRUE (c.impl->worker.isThreadRunning());
        EXPECT_EQ (c.impl->worker.getThreadName(), "VNT Convolver IR");
        c.prepare (44100.0, 64);
        EXPECT_TRUE (c.impl->worker.isThreadRunning());
        c.reset();
        EXPECT_TRUE (c.impl->worker.isThreadRunning());
    }

    TEST (ConvolverThreads, ChangedRequestWaitsForThePendingResponse)
    {
        auto c = makeConvolver (16000.0, { { Row::source, 2.0f }, { Row::length, 0.1f } });
        c->impl->requestKey.store (20 * 8 + 2);
        ASSERT_TRUE (waitForPending (*c));
        EXPECT_EQ (c->impl->pendingKey, 20u * 8 + 2);
        EXPECT_EQ (c->impl->pendingIrSamples, static_cast<int> (convolver::generateIr (2, 0.2, 16000.0).left.size()));

        c->impl->requestKey.store (30 * 8 + 2);
        std::this_thread::sleep_for (std::chrono::milliseconds (40)); // four of the worker's rounds
        EXPECT_EQ (c->impl->builtKey, 20u * 8 + 2);
        EXPECT_EQ (c->impl->pendingKey, 20u * 8 + 2);

        // Taken by the next block: the next request is then built.
        Audio block (2, 64);
        c->impl->process (block.at (0), 2, 64);
        EXPECT_EQ (c->impl->activeKey, 20u * 8 + 2);
        ASSERT_TRUE (waitForPending (*c));
        EXPECT_EQ (c->impl->pendingKey, 30u * 8 + 2);
    }

    // Assets replaced from another thread while the audio thread runs and takes new responses: no
    // lock and no heap traffic in process.
    TEST (ConvolverThreads, LoadAssetWhileProcessingTakesNoLock)
    {
        const double rate = 16000.0;
        auto c = std::make_unique<Convolver>();
        c->setValue (Row::source, 5.0f);
        c->setValue (Row::mix, 1.0f);
        ASSERT_TRUE (c->loadAsset (makeAsset ("loader-0", rate, { noise (800, 1) })));
        c->prepare (rate, 256);

        std::atomic<bool> done { false };
        std::thread loader ([&]
        {
            for (int i = 1; ! done.load(); ++i)
            {
                c->loadAsset (makeAsset ("loader-" + std::to_string (i % 7), rate, { noise (600 + i % 5, static_cast<std::uint32_t> (i)) }));
                std::this_thread::yield();
            }
        });

        auto audio = testSignal (2, 256, rate);
        Driver driver (*c, rate);
        int taken = 0;
        long allocations = 0, deallocations = 0, locks = 0;
        const auto guarded = [&]
        {
            RealtimeGuard guard;
            driver.process (audio, 0, 256);
            allocations += guard.allocations();
            deallocations += guard.deallocations();
            locks += guard.locks();
        };
        for (int round = 0; round < 6; ++round)
        {
            c->setValue (Row::length, 0.5f + 0.1f * static_cast<float> (round));
            guarded(); // publishes the request
            ASSERT_TRUE (waitForPending (*c));
            guarded(); // takes the response
            taken += c->impl->activeKey == c->impl->requestedKey ? 1 : 0;
        }
        done = true;
        loader.join();
        EXPECT_EQ (taken, 6);
        EXPECT_EQ (allocations, 0);
        EXPECT_EQ (deallocations, 0);
        EXPECT_EQ (locks, 0);
        EXPECT_TRUE (audio.allFinite());
    }
} // namespace
} // namespace vnt::test
