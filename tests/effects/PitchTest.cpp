/*
 * Checks the pitch shifter by configuring it through makePitch, running spans of Audio through
 * run, and reading internal fields: idle, ratio, requested and applied semitones, antiAliasEnable,
 * the delay lines, head sets and buffer sizes. makePitch sets every row before prepare, so
 * prepared sizes and coefficients already reflect those values. run processes any sub-range of a
 * buffer with a default context, which lets a test step one sample at a time and look at state
 * between calls. Spectral checks use amplitudeAt and toDecibels on channel 0 of the processed
 * audio.
 */
#include "effects/Pitch.h"
#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/support/Spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vnt::test
{
namespace
{
    using R = Pitch::Row;

    // The two combinations push several rows far past any range at once, one set upward and one
    // downward, together with character, glide and fine. The states callback hands over both
    // integrators of each anti-alias filter and the analysis low-pass state.
    const HarnessRow harnessRow ({
        .typeId = "vnt.pitch",
        .heavy = { { R::semis, 19.0f }, { R::character, 1.0f }, { R::scatter, 0.6f }, { R::window, 250.0f }, { R::mix, 0.8f } },
        .silenceSeconds = 1.0,
        .combinations = { { { R::semis, 1e9f }, { R::window, 1e9f }, { R::scatter, 1e9f }, { R::character, 1.0f } },
                          { { R::semis, -1e9f }, { R::window, -1e9f }, { R::glide, 1e9f }, { R::fine, 1e9f } } },
        .states = [] (const Module& m, StateList& s)
        {
            const auto& p = dynamic_cast<const Pitch&> (m);
            for (const auto& st : p.antiAliasState)
                s.addAll (std::initializer_list<float> { st.ic1, st.ic2 });
            s.add (p.analysisLowState);
        },
    });

    // Rows are written before prepare at the given rate with a 512-sample block, so the returned
    // module is ready to process.
    std::unique_ptr<Pitch> makePitch (std::initializer_list<std::pair<int, float>> values, double rate = 48000.0)
    {
        auto p = std::make_unique<Pitch>();
        for (const auto& [row, v] : values)
            p->setValue (row, v);
        p->prepare (rate, 512);
        return p;
    }

    void run (Pitch& p, Audio& audio, int offset = 0, int numSamples = -1)
    {
        // A negative count means the rest of the buffer from offset, so run(p, audio, 960) on 4800
        // samples processes 3840.
        p.process (audio.at (offset), audio.numChannels(), numSamples < 0 ? audio.numSamples() - offset : numSamples, {});
    }

    TEST (Pitch, UnityIsAnExactPassThrough)
    {
        // Two routes to unchanged output are checked. Mix 1 with zero semitones is expected to be
        // idle with a 0.12 s tail, while mix 0 with seven semitones is not idle and reports no
        // tail. Both must leave all three channels bit-identical.
        for (float mix : { 1.0f, 0.0f })
        {
            auto p = makePitch ({ { R::mix, mix }, { R::semis, mix == 0.0f ? 7.0f : 0.0f } });
            EXPECT_EQ (p->idle, mix != 0.0f);
            EXPECT_EQ (p->tailSeconds(), mix != 0.0f ? 0.12 : 0.0);
            auto input = testSignal (3, 2048, 48000.0);
            auto audio = input;
            run (*p, audio);
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ (std::memcmp (audio.channel (c), input.channel (c), 2048 * sizeof (float)), 0) << mix;
        }
    }

    // Measured from the end of the first window (60 ms); the largest other partial is reported.
    TEST (Pitch, OctavesOfASine)
    {
        struct Case
        {
            float semis;
            double wanted;
            int character;
        };
        for (const auto& c : { Case { 12.0f, 880.0, 0 }, Case { -12.0f, 220.0, 0 }, Case { 12.0f, 880.0, 1 } })
        {
            auto p = makePitch ({ { R::semis, c.semis }, { R::character, static_cast<float> (c.character) } });
            // The sine lasts 2880 samples, the 60 ms first window at 48 kHz, plus 8192 more.
            auto audio = sineChannels (2, 2880 + 8192, 440.0, 48000.0);
            run (*p, audio);
            const double level = amplitudeAt (audio, 0, c.wanted, 48000.0);
            double other = 0.0, otherHz = 0.0;
            // The search covers 50 Hz to 3 kHz in 10 Hz steps and skips 30 Hz either side of the
            // target, so the wanted line's own spread is not counted.
            for (double hz = 50.0; hz < 3000.0; hz += 10.0)
                if (std::fabs (hz - c.wanted) > 30.0)
                {
                    const double a = amplitudeAt (audio, 0, hz, 48000.0);
                    if (a > other)
                    {
                        other = a;
                        otherHz = hz;
                    }
                }
            // Relative to the wanted line, -20 dB means the largest other partial must stay below
            // a tenth of its level.
            const double otherDb = toDecibels (other / level);
            // RecordProperty attaches the worst partial to the test's report without affecting the
            // result.
            RecordProperty ("largest_other_partial", std::to_string (otherHz) + " Hz " + std::to_string (otherDb) + " dB");
            EXPECT_GT (level, 0.3) << c.semis;
            EXPECT_LT (otherDb, -20.0) << c.semis << " at " << otherHz;
        }
    }

    TEST (Pitch, SnapAndFine)
    {
        struct Case
        {
            float semis, fine, snap, expected;
        };
        // Fine is in cents and is not snapped. 12 + 40/100 = 12.4 and 3 − 0.5 = 2.5, while snap
        // rounds ±11.5 away from zero to ±12.
        const Case cases[] = {
            { 12.0f, 40.0f, 1.0f, 12.4f },
            { 11.5f, 0.0f, 0.0f, 11.5f },
            { 11.5f, 0.0f, 1.0f, 12.0f },
            { -11.5f, 0.0f, 1.0f, -12.0f },
            { 3.0f, -50.0f, 0.0f, 2.5f },
        };
        for (const auto& c : cases)
        {
            auto p = makePitch ({ { R::semis, c.semis }, { R::fine, c.fine }, { R::snap, c.snap } });
            EXPECT_FLOAT_EQ (p->requestedSemitones, c.expected) << c.semis << " " << c.fine << " " << c.snap;
            EXPECT_DOUBLE_EQ (p->ratio, std::exp2 (static_cast<double> (p->requestedSemitones) / 12.0));
        }
        // The snapped and unsnapped 11.5 land on different lines.
        for (float snap : { 0.0f, 1.0f })
        {
            auto p = makePitch ({ { R::semis, 11.5f }, { R::snap, snap } });
            auto audio = sineChannels (1, 2880 + 8192, 440.0, 48000.0);
            run (*p, audio);
            const double snapped = amplitudeAt (audio, 0, 880.0, 48000.0);
            // Unsnapped, 11.5 semitones moves 440 Hz to about 855 Hz, some 25 Hz from the snapped
            // 880. The chosen line must be more than four times the other.
            const double unsnapped = amplitudeAt (audio, 0, 440.0 * std::exp2 (11.5 / 12.0), 48000.0);
            EXPECT_GT (snap != 0.0f ? snapped : unsnapped, 4.0 * (snap != 0.0f ? unsnapped : snapped)) << snap;
        }
    }

    TEST (Pitch, AntiAliasLowPassAboveAnOctaveFadesInOverTenMilliseconds)
    {
        // Glide 0 makes the pitch change immediate, so only the anti-alias fade is being timed.
        auto p = makePitch ({ { R::glide, 0.0f } });
        auto audio = sineChannels (1, 4800, 10000.0, 48000.0);
        // The first 480 samples (10 ms) run at the default pitch, where the low-pass stays off.
        run (*p, audio, 0, 480);
        EXPECT_EQ (p->antiAliasEnable, 0.0f);
        p->setValue (R::semis, 36.0f);
        run (*p, audio, 480, 240);
        // After 240 samples half of the 480-sample fade has passed, so the enable sits near 0.5;
        // it reaches 1 after the next 240.
        EXPECT_NEAR (p->antiAliasEnable, 0.5f, 0.01f);
        run (*p, audio, 720, 240);
        EXPECT_EQ (p->antiAliasEnable, 1.0f);
        run (*p, audio, 960);

        // What entered the line over the last 1000 samples: 10 kHz through a low-pass at 2.7 kHz.
        double sum = 0.0;
        // tap(d) reads the line d samples back, so this sums the last 1000 samples written to
        // channel 0's line.
        for (int d = 0; d < 1000; ++d)
        {
            const float v = p->lines[0].tap (d);
            sum += static_cast<double> (v) * v;
        }
        // RMS·√2 gives a sine's peak amplitude, and dividing by 0.5 expresses it against 0.5
        // before converting to dB.
        const double levelDb = toDecibels (std::sqrt (sum / 1000.0) * std::sqrt (2.0) / 0.5);
        EXPECT_LT (levelDb, -18.0);
        EXPECT_GT (levelDb, -30.0);

        // An octave up exactly is not above an octave.
        auto octave = makePitch ({ { R::semis, 12.0f } });
        // Exactly +12 semitones leaves the filter off, so it switches on only strictly above an
        // octave.
        EXPECT_EQ (octave->antiAliasEnable, 0.0f);
    }

    TEST (Pitch, GlideZeroJumpsInOneSample)
    {
        for (float glide : { 0.0f, 30.0f })
        {
            auto p = makePitch ({ { R::semis, 5.0f }, { R::glide, glide } });
            Audio audio (1, 64);
            run (*p, audio);
            p->setValue (R::semis, 7.0f);
            // One sample after the change, glide 0 must already give a ratio of exactly 2^(7/12).
            // With glide 30 the applied pitch must have moved less than 0.1 semitone from 5.
            run (*p, audio, 0, 1);
            if (glide == 0.0f)
                EXPECT_EQ (p->ratio, std::exp2 (7.0 / 12.0));
            else
                EXPECT_LT (p->appliedSemitones, 5.1f);
        }
    }

    TEST (Pitch, CharacterOrWindowChangeCrossfadesHeadSetsOverThirtyMilliseconds)
    {
        struct Case
        {
            int row;
            float value;
            int count;
        };
        // Character 1 is expected to build four heads, and a 100 ms window two.
        for (const auto& c : { Case { R::character, 1.0f, 4 }, Case { R::window, 100.0f, 2 } })
        {
            auto p = makePitch ({ { R::semis, 7.0f } });
            auto audio = sineChannels (2, 4000, 300.0, 48000.0);
            run (*p, audio, 0, 1000);
            p->setValue (c.row, c.value);
            // 1430 samples after the change the fade is still running on set 0. Twenty more pass
            // the 30 ms mark of 1440 samples, after which set 1 has taken over.
            run (*p, audio, 1000, 1430);
            EXPECT_TRUE (p->setFading) << c.row;
            EXPECT_EQ (p->activeSet, 0) << c.row;
            run (*p, audio, 2430, 20);
            EXPECT_FALSE (p->setFading) << c.row;
            EXPECT_EQ (p->activeSet, 1) << c.row;
            EXPECT_EQ (p->headSets[1].count, c.count) << c.row;
            // The new set's window is windowMs converted to samples, so 100 ms at 48 kHz is 4800.
            EXPECT_NEAR (p->headSets[1].window, 0.001 * p->windowMs * 48000.0, 1e-9) << c.row;
            EXPECT_TRUE (audio.allFinite());
        }
        // A change of less than half a percent of the window builds nothing.
        auto p = makePitch ({ { R::semis, 7.0f } });
        Audio audio (1, 64);
        // 60.2 ms differs by 0.2 ms, about 0.33 % of a 60 ms window, which is below the
        // half-percent threshold.
        p->setValue (R::window, 60.2f);
        run (*p, audio);
        EXPECT_FALSE (p->setFading);
    }

    // The restarted head starts a whole number of periods away from the other head.
    TEST (Pitch, AlignedRestartLandsOnAPeriod)
    {
        // A period of 48000/220 ≈ 218.18 samples is not whole, so alignment has to cope with
        // fractional periods.
        const double rate = 48000.0, hz = 220.0, period = rate / hz;
        auto p = makePitch ({ { R::semis, 5.0f } });
        Audio audio (2, 24000);
        for (int i = 0; i < 24000; ++i)
        {
            const double t = twoPi * hz * i / rate;
            // Three harmonics with different phases give each period a distinct shape, the same on
            // both channels.
            audio.channel (0)[i] = audio.channel (1)[i] = static_cast<float> (0.4 * std::sin (t) + 0.2 * std::sin (2.0 * t + 0.5) + 0.1 * std::sin (3.0 * t + 1.0));
        }
        int checked = 0;
        for (int i = 0; i < 24000; ++i)
        {
            const auto before = p->headSets[0].headPhase;
            run (*p, audio, i, 1);
            const auto& set = p->headSets[0];
            // A fall in headPhase marks a restart of that head, and restarts in the first 4800
            // samples (100 ms) are not checked.
            for (int k = 0; k < 2; ++k)
                if (i > 4800 && set.headPhase[static_cast<std::size_t> (k)] < before[static_cast<std::size_t> (k)])
                {
                    const double apart = set.delay[static_cast<std::size_t> (k)] - set.delay[static_cast<std::size_t> (1 - k)];
                    // off is the distance from apart to the nearest whole number of periods. For
                    // 440 samples apart, round(2.017) = 2 and off ≈ 3.64, which passes at 48 kHz,
                    // where decimation is 4.
                    const double off = apart - period * std::round (apart / period);
                    EXPECT_LE (std::fabs (off), p->decimation) << "sample " << i << " head " << k << " apart " << apart;
                    ++checked;
                }
        }
        // At least ten restarts must be seen, so the loop cannot pass by never checking anything.
        EXPECT_GE (checked, 10);
    }

    // The scatter of a restart depends on the restart count alone, not on the audio.
    TEST (Pitch, SameRestartCountSameScatter)
    {
        std::vector<std::vector<double>> rates;
        for (int signal = 0; signal < 2; ++signal)
        {
            auto p = makePitch ({ { R::semis, 3.0f }, { R::character, 1.0f }, { R::scatter, 1.0f }, { R::window, 15.0f } });
            // Seeded noise and a 330 Hz sine differ completely, so equal rate sequences show that
            // the scatter ignores the audio.
            auto audio = signal == 0 ? testSignal (1, 9600, 48000.0, 7) : sineChannels (1, 9600, 330.0, 48000.0);
            std::vector<double> seen;
            for (int i = 0; i < 9600; ++i)
            {
                const auto before = p->headSets[0].headPhase;
                run (*p, audio, i, 1);
                // Four heads are read with character 1, and each wrap of a head's phase records
                // the rate it restarts with.
                for (std::size_t k = 0; k < 4; ++k)
                    if (p->headSets[0].headPhase[k] < before[k])
                        seen.push_back (p->headSets[0].rate[k]);
            }
            rates.push_back (seen);
        }
        ASSERT_GE (rates[0].size(), 20u);
        EXPECT_EQ (rates[0], rates[1]);
        double lowest = 1e9, highest = -1e9;
        for (double r : rates[0])
        {
            // Rates are converted to cents, where 1.01 is about 17.2 cents. The scatter must stay
            // within ±20 cents and spread more than 10.
            const double cents = 1200.0 * std::log2 (r);
            lowest = std::min (lowest, cents);
            highest = std::max (highest, cents);
        }
        EXPECT_GE (lowest, -20.0);
        EXPECT_LE (highest, 20.0);
        EXPECT_GT (highest - lowest, 10.0);
    }

    TEST (Pitch, SizesFollowTheRate)
    {
        struct Case
        {
            double rate;
            int decimation, corrLength;
            std::size_t lineCapacity, ringCapacity;
        };
        // Expected decimation is 4, 1 and 16, and the delay line holds 131072, 32768 and 524288
        // samples, while the analysis ring is 32768 at every rate. 48000/4 and 192000/16 both give
        // 12000, and both expect a corrLength of 120.
        for (const auto& c : { Case { 48000.0, 4, 120, 131072, 32768 }, Case { 8000.0, 1, 80, 32768, 32768 },
                               Case { 192000.0, 16, 120, 524288, 32768 } })
        {
            auto p = makePitch ({ { R::window, 15.0f } }, c.rate);
            EXPECT_EQ (p->decimation, c.decimation) << c.rate;
            EXPECT_EQ (p->corrLength, c.corrLength) << c.rate;
            EXPECT_EQ (p->lines[1].buffer.size(), c.lineCapacity) << c.rate;
            EXPECT_EQ (p->analysisBuffer.size(), c.ringCapacity) << c.rate;
            // Scratch is three correlation lengths plus 1544, so 3·120 + 1544 = 1904 at 48 kHz.
            EXPECT_EQ (p->scratch.size(), static_cast<std::size_t> (3 * c.corrLength + 1544)) << c.rate;
            // A 15 ms window is 720 samples at 48 kHz but never fewer than 16, so at 1000 Hz the
            // 15 samples are raised to 16.
            EXPECT_DOUBLE_EQ (p->headSets[0].window, std::max (0.015 * c.rate, 16.0)) << c.rate;
        }
        auto p = makePitch ({ { R::window, 15.0f } }, 1000.0);
        EXPECT_EQ (p->headSets[0].window, 16.0);
    }

    // Before prepare there is no analysis ring: the module still runs, inside its buffers.
    TEST (Pitch, RunsBeforePrepare)
    {
        for (int channels : { 1, 2 })
        {
            Pitch p;
            p.setValue (R::semis, 7.0f);
            p.setValue (R::character, 0.0f);
            // Without prepare nothing reaches the analysis ring, yet output for one and two
            // channels must stay finite.
            auto audio = testSignal (channels, 8192, 48000.0);
            run (p, audio);
            EXPECT_TRUE (audio.allFinite());
            EXPECT_EQ (p.analysisWritten, 0u);
        }
    }
} // namespace
} // namespace vnt::test
