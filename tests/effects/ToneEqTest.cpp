/*
 * Tests the eight-band ToneEq. It checks the parameter table, and the measured magnitude responses
 * of each filter kind against analogue or closed-form targets. Further tests cover design limits,
 * mid/side routing, the octave shift with per-band follow, shape fades, when coefficients are
 * redesigned, depth scaling, and finiteness under extreme values. Bands are set with setBand,
 * which writes a BandSetting's seven fields into that band's rows, mostly before prepare.
 * responseDb passes an impulse through the module and reads single DFT bins of the response. The
 * kind numbers used are 1 bell, 2 low shelf, 3 high shelf, 4 low cut, 5 high cut, 6 notch and 7
 * tilt.
 */
#include "effects/ToneEq.h"
#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/support/Measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>

namespace vnt::test
{
namespace
{
    using R = ToneEq::Row;
    using B = ToneEq::BandRow;
    constexpr double rate = 48000.0;

    // Each band gets a kind from the table, gains alternating +9 and -6 dB, Q 2, steepness 4 and a
    // channel cycling through 0, 1, 2. Shift 0.5, depth 80 and out -3 make the global rows active
    // too.
    Preset heavyPreset()
    {
        Preset p { { R::shift, 0.5f }, { R::depth, 80.0f }, { R::out, -3.0f } };
        const float kinds[] = { 4.0f, 1.0f, 2.0f, 1.0f, 6.0f, 7.0f, 3.0f, 5.0f };
        for (int b = 0; b < ToneEq::numBands; ++b)
        {
            p.push_back ({ R::of (b, B::kind), kinds[b] });
            p.push_back ({ R::of (b, B::gain), b % 2 == 0 ? 9.0f : -6.0f });
            p.push_back ({ R::of (b, B::q), 2.0f });
            p.push_back ({ R::of (b, B::steep), 4.0f });
            p.push_back ({ R::of (b, B::chan), static_cast<float> (b % 3) });
        }
        return p;
    }

    const HarnessRow harnessRow ({
        .typeId = "vnt.toneeq",
        .heavy = heavyPreset(),
        .states = [] (const Module& m, StateList& s)
        {
            // Hands the harness both integrator states of every section's filter, for every band.
            for (const auto& band : dynamic_cast<const ToneEq&> (m).bands)
                for (const auto& section : band.state)
                    for (const auto& st : section)
                    {
                        s.add (st.ic1);
                        s.add (st.ic2);
                    }
        },
    });

    // Fields follow the band-row order kind, freq, gain, q, steep, chan, follow; only kind has no
    // default.
    struct BandSetting
    {
        float kind, freq = 1000.0f, gain = 0.0f, q = 0.70710678f, steep = 1.0f, chan = 0.0f, follow = 1.0f;
    };

    // Writes fields[f] to row R::of (b, f), so the array order must match the band rows' order.
    void setBand (ToneEq& eq, int b, const BandSetting& s)
    {
        const float fields[] = { s.kind, s.freq, s.gain, s.q, s.steep, s.chan, s.follow };
        for (int f = 0; f < B::count; ++f)
            eq.setValue (R::of (b, f), fields[f]);
    }

    void run (Module& m, Audio& audio, int blockSize = 512) { runInBlocks (m, audio, blockSize); }



    /** Magnitude in dB of a settled equaliser at each frequency, from its impulse response. */
    std::vector<double> responseDb (ToneEq& eq, const std::vector<double>& frequencies, int length = 16384)
    {
        // A unit impulse at sample 0; after run the buffer holds the impulse response, read
        // truncated at length samples.
        Audio audio (1, length);
        audio.channel (0)[0] = 1.0f;
        run (eq, audio);
        std::vector<double> out;
        for (double f : frequencies)
        {
            std::complex<double> sum;
            for (int n = 0; n < length; ++n)
                sum += static_cast<double> (audio.channel (0)[n]) * std::polar (1.0, -2.0 * pi * f * n / rate);
            // The DFT of the impulse response at f is the complex gain there, and 20 log10 of its
            // size is dB. At f = 0 this sums the response, the DC gain.
            out.push_back (20.0 * std::log10 (std::abs (sum)));
        }
        return out;
    }

    // The analogue peaking prototype the matched bell follows.
    double analogBellDb (double f, double fc, double gainDb, double q)
    {
        // At the centre, s = j, the ratio reduces to (jA/q) / (j/(Aq)) = A². With A = 10^(gain/40)
        // that is exactly gainDb; elsewhere it gives the target the matched bell is checked
        // against.
        const double A = std::pow (10.0, gainDb / 40.0);
        const std::complex<double> s (0.0, f / fc);
        return 20.0 * std::log10 (std::abs ((s * s + s * (A / q) + 1.0) / (s * s + s / (A * q) + 1.0)));
    }

    TEST (ToneEq, ParameterTableRepeatsBandOneForEveryBand)
    {
        const ToneEq eq;
        const auto rows = eq.params();
        // 3 global rows plus 8 bands of 7 rows: 3 + 56 = 59.
        ASSERT_EQ (rows.size(), 59u);
        const char* ids[] = {
            "shift",     "depth",     "out",       "b1_kind",   "b1_freq",   "b1_gain",   "b1_q",      "b1_steep",
            "b1_chan",   "b1_follow", "b2_kind",   "b2_freq",   "b2_gain",   "b2_q",      "b2_steep",  "b2_chan",
            "b2_follow", "b3_kind",   "b3_freq",   "b3_gain",   "b3_q",      "b3_steep",  "b3_chan",   "b3_follow",
            "b4_kind",   "b4_freq",   "b4_gain",   "b4_q",      "b4_steep",  "b4_chan",   "b4_follow", "b5_kind",
            "b5_freq",   "b5_gain",   "b5_q",      "b5_steep",  "b5_chan",   "b5_follow", "b6_kind",   "b6_freq",
            "b6_gain",   "b6_q",      "b6_steep",  "b6_chan",   "b6_follow", "b7_kind",   "b7_freq",   "b7_gain",
            "b7_q",      "b7_steep",  "b7_chan",   "b7_follow", "b8_kind",   "b8_freq",   "b8_gain",   "b8_q",
            "b8_steep",  "b8_chan",   "b8_follow",
        };
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ (rows[i].id, ids[i]) << i;

        struct Global
        {
            std::string_view name, unit;
            ParamKind kind;
            float lo, hi, def;
            std::uint32_t flag;
        };
        const Global globals[] = { { "Shift", "oct", ParamKind::Linear, -4.0f, 4.0f, 0.0f, 1 },
                                   { "Depth", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1 },
                                   { "Output", "dB", ParamKind::Decibels, -24.0f, 12.0f, 0.0f, 0 } };
        for (std::size_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ (rows[i].name, globals[i].name);
            EXPECT_EQ (rows[i].unit, globals[i].unit);
            EXPECT_EQ (rows[i].kind, globals[i].kind);
            EXPECT_EQ (rows[i].minValue, globals[i].lo);
            EXPECT_EQ (rows[i].maxValue, globals[i].hi);
            EXPECT_EQ (rows[i].defaultValue, globals[i].def);
            EXPECT_EQ (rows[i].flag, globals[i].flag);
        }

        const float defaultFrequencies[] = { 50.0f, 120.0f, 300.0f, 700.0f, 1500.0f, 3500.0f, 7500.0f, 14000.0f };
        const std::string_view names[] = { "Type", "Freq", "Gain", "Q", "Steepness", "Channel", "Follows shift" };
        const std::string_view units[] = { "", "Hz", "dB", "", "sections", "", "" };
        const ParamKind kinds[] = { ParamKind::Choice, ParamKind::Frequency, ParamKind::Decibels, ParamKind::Frequency,
                                    ParamKind::Choice, ParamKind::Choice, ParamKind::Choice };
        const float lows[] = { 0.0f, 20.0f, -24.0f, 0.1f, 1.0f, 0.0f, 0.0f };
        const float highs[] = { 7.0f, 20000.0f, 24.0f, 20.0f, 4.0f, 2.0f, 1.0f };
        const float defaults[] = { 0.0f, 0.0f, 0.0f, 0.71f, 1.0f, 0.0f, 1.0f };
        const std::uint32_t flags[] = { 0, 1, 1, 1, 0, 0, 0 };
        const std::size_t optionCounts[] = { 8, 0, 0, 0, 4, 3, 2 };
        // Every band repeats band one's layout; only the name prefix and the default frequency
        // differ.
        for (int b = 0; b < ToneEq::numBands; ++b)
            for (int f = 0; f < B::count; ++f)
            {
                const auto& row = rows[static_cast<std::size_t> (R::of (b, f))];
                SCOPED_TRACE (std::string (row.id));
                EXPECT_EQ (row.name, "B" + std::to_string (b + 1) + " " + std::string (names[f]));
                EXPECT_EQ (row.unit, units[f]);
                EXPECT_EQ (row.kind, kinds[f]);
                EXPECT_EQ (row.minValue, lows[f]);
                EXPECT_EQ (row.maxValue, highs[f]);
                EXPECT_EQ (row.defaultValue, f == B::freq ? defaultFrequencies[b] : defaults[f]);
                EXPECT_EQ (row.flag, flags[f]);
                EXPECT_EQ (row.options.size(), optionCounts[f]);
            }
        // rows 3..9 are band one's rows, so these checks read options of its type, steepness,
        // channel and follow rows.
        EXPECT_EQ (rows[3].options[3], "high_shelf");
        EXPECT_EQ (rows[7].options[0], "1");
        EXPECT_EQ (rows[8].options[2], "side");
        EXPECT_EQ (rows[9].options[1], "on");
    }

    TEST (ToneEq, MagnitudeResponsesMatchTheirTargets)
    {
        const double nyquist = rate / 2.0;
        const double fc = 1000.0;
        const double lowEdge = fc / std::sqrt (2.0), highEdge = fc * std::sqrt (2.0);
        // -10 log10 2 ≈ -3.01 dB, the level expected at a cut's corner.
        const double corner = -10.0 * std::log10 (2.0);
        // An 8th-order Butterworth low-pass an octave above its corner, frequencies prewarped.
        const double octaveAbove = -10.0 * std::log10 (1.0 + std::pow (std::tan (pi * 2.0 * fc / rate) / std::tan (pi * fc / rate), 16.0));
        struct Case
        {
            const char* what;
            BandSetting band;
            std::vector<double> frequencies, targets;
        };
        // Shelves reach full gain at one end and half at fc. Tilts reach ± half the gain at the
        // ends and 0 at fc, whatever the section count: tilt -10 dB gives +5 at DC and -5 at
        // Nyquist.
        const Case cases[] = {
            { "bell +12 dB, Q 2", { 1.0f, 1000.0f, 12.0f, 2.0f },
              { fc, lowEdge, highEdge },
              { 12.0, analogBellDb (lowEdge, fc, 12.0, 2.0), analogBellDb (highEdge, fc, 12.0, 2.0) } },
            { "bell -9 dB, Q 0.7", { 1.0f, 1000.0f, -9.0f, 0.7f },
              { fc, lowEdge, highEdge },
              { -9.0, analogBellDb (lowEdge, fc, -9.0, 0.7), analogBellDb (highEdge, fc, -9.0, 0.7) } },
            { "low shelf +9 dB, 1 section", { 2.0f, 1000.0f, 9.0f, 0.70710678f, 1.0f }, { 0.0, fc, nyquist }, { 9.0, 4.5, 0.0 } },
            { "low shelf +9 dB, 2 sections", { 2.0f, 1000.0f, 9.0f, 0.70710678f, 2.0f }, { 0.0, fc, nyquist }, { 9.0, 4.5, 0.0 } },
            { "low shelf +9 dB, 4 sections", { 2.0f, 1000.0f, 9.0f, 0.70710678f, 4.0f }, { 0.0, fc, nyquist }, { 9.0, 4.5, 0.0 } },
            { "high shelf -6 dB, 1 section", { 3.0f, 1000.0f, -6.0f, 0.70710678f, 1.0f }, { 0.0, fc, nyquist }, { 0.0, -3.0, -6.0 } },
            { "high shelf -6 dB, 2 sections", { 3.0f, 1000.0f, -6.0f, 0.70710678f, 2.0f }, { 0.0, fc, nyquist }, { 0.0, -3.0, -6.0 } },
            { "high shelf -6 dB, 4 sections", { 3.0f, 1000.0f, -6.0f, 0.70710678f, 4.0f }, { 0.0, fc, nyquist }, { 0.0, -3.0, -6.0 } },
            { "tilt +6 dB, 1 section", { 7.0f, 1000.0f, 6.0f, 0.70710678f, 1.0f }, { 0.0, fc, nyquist }, { -3.0, 0.0, 3.0 } },
            { "tilt +6 dB, 2 sections", { 7.0f, 1000.0f, 6.0f, 0.70710678f, 2.0f }, { 0.0, fc, nyquist }, { -3.0, 0.0, 3.0 } },
            { "tilt -10 dB, 4 sections", { 7.0f, 1000.0f, -10.0f, 0.70710678f, 4.0f }, { 0.0, fc, nyquist }, { 5.0, 0.0, -5.0 } },
            { "low cut, 1 section", { 4.0f, 1000.0f, 0.0f, 0.70710678f, 1.0f }, { fc, nyquist }, { corner, 0.0 } },
            { "low cut, 2 sections", { 4.0f, 1000.0f, 0.0f, 0.70710678f, 2.0f }, { fc, nyquist }, { corner, 0.0 } },
            { "low cut, 4 sections", { 4.0f, 1000.0f, 0.0f, 0.70710678f, 4.0f }, { fc, nyquist }, { corner, 0.0 } },
            { "high cut, 1 section", { 5.0f, 1000.0f, 0.0f, 0.70710678f, 1.0f }, { 0.0, fc }, { 0.0, corner } },
            { "high cut, 2 sections", { 5.0f, 1000.0f, 0.0f, 0.70710678f, 2.0f }, { 0.0, fc }, { 0.0, corner } },
            { "high cut, 4 sections", { 5.0f, 1000.0f, 0.0f, 0.70710678f, 4.0f }, { 0.0, fc, 2.0 * fc }, { 0.0, corner, octaveAbove } },
        };
        for (const auto& c : cases)
        {
            ToneEq eq;
            setBand (eq, 0, c.band);
            eq.prepare (rate, 512);
            const auto measured = responseDb (eq, c.frequencies);
            for (std::size_t i = 0; i < measured.size(); ++i)
                EXPECT_NEAR (measured[i], c.targets[i], 0.01) << c.what << " at " << c.frequencies[i] << " Hz";
        }

        // A notch is deep at its centre with one section and deeper with more.
        for (float sections : { 1.0f, 2.0f, 4.0f })
        {
            ToneEq eq;
            // A 1 kHz notch with Q 2 must be below -80 dB at its centre and within 0.05 dB per
            // section of flat at 100 Hz.
            setBand (eq, 0, { 6.0f, 1000.0f, 0.0f, 2.0f, sections });
            eq.prepare (rate, 512);
            const auto measured = responseDb (eq, { fc, 100.0 });
            EXPECT_LT (measured[0], -80.0) << sections;
            EXPECT_NEAR (measured[1], 0.0, 0.05 * sections) << sections;
        }
    }

    // At 44.1 kHz a band at 20 kHz is designed at 19845 Hz (0.45 of the rate); Q is held within
    // 0.05..50 and the frequency at 10 Hz or more.
    TEST (ToneEq, DesignLimitsHoldFrequencyAndQ)
    {
        struct Case
        {
            BandSetting band, equivalent;
        };
        // Each case pairs an out-of-range setting with the in-range one it must measure like. The
        // probe at 19845 Hz checks the clamped bell at its actual centre.
        const Case cases[] = {
            { { 1.0f, 20000.0f, 6.0f, 1.0f }, { 1.0f, 19845.0f, 6.0f, 1.0f } },
            { { 1.0f, 5000.0f, 6.0f, 0.01f }, { 1.0f, 5000.0f, 6.0f, 0.05f } },
            { { 1.0f, 5000.0f, 6.0f, 200.0f }, { 1.0f, 5000.0f, 6.0f, 50.0f } },
            { { 5.0f, 2.0f, 0.0f, 0.7f }, { 5.0f, 10.0f, 0.0f, 0.7f } },
        };
        const std::vector<double> probes { 1000.0, 4900.0, 15000.0, 19845.0 };
        for (const auto& c : cases)
        {
            ToneEq a, b;
            setBand (a, 0, c.band);
            setBand (b, 0, c.equivalent);
            a.prepare (44100.0, 512);
            b.prepare (44100.0, 512);
            const auto ra = responseDb (a, probes);
            const auto rb = responseDb (b, probes);
            for (std::size_t i = 0; i < probes.size(); ++i)
                EXPECT_NEAR (ra[i], rb[i], 1e-3) << c.band.freq << " Hz, Q " << c.band.q << " at " << probes[i];
        }
    }

    TEST (ToneEq, AllBandsOffPassesTheInputBitForBit)
    {
        ToneEq eq;
        eq.prepare (rate, 256);
        // Shift and depth are set, but with every band at kind 0 the output must equal the input.
        // Blocks of 100 also leave a final block of 48.
        eq.setValue (R::shift, 2.0f);
        eq.setValue (R::depth, 30.0f);
        const auto input = testSignal (2, 2048, rate);
        auto audio = input;
        run (eq, audio, 100);
        EXPECT_TRUE (audio == input);
    }

    // A high cut at 1 kHz on a 5 kHz tone, with the tone in the mid (L = R) or the side (L = -R).
    TEST (ToneEq, ChannelRoutingPicksMidOrSide)
    {
        struct Case
        {
            const char* what;
            float chan;
            float rightSign;
            int channels;
            bool filtered;
        };
        // Chan 0 filters both channels, 1 only the mid and 2 only the side. L = R is pure mid and
        // L = -R pure side. A band whose part of the signal is zero must leave the samples bit for
        // bit. On one channel the mid setting filters and the side setting does nothing.
        const Case cases[] = {
            { "both, mid signal", 0.0f, 1.0f, 2, true },     { "both, side signal", 0.0f, -1.0f, 2, true },
            { "mid, mid signal", 1.0f, 1.0f, 2, true },      { "mid, side signal", 1.0f, -1.0f, 2, false },
            { "side, mid signal", 2.0f, 1.0f, 2, false },    { "side, side signal", 2.0f, -1.0f, 2, true },
            { "mid on mono", 1.0f, 1.0f, 1, true },          { "side on mono", 2.0f, 1.0f, 1, false },
        };
        const auto tone = sine (4800, 5000.0, 0.5f);
        for (const auto& c : cases)
        {
            ToneEq eq;
            setBand (eq, 0, { 5.0f, 1000.0f, 0.0f, 0.70710678f, 2.0f, c.chan });
            eq.prepare (rate, 512);
            Audio audio (c.channels, 4800);
            for (int i = 0; i < 4800; ++i)
            {
                audio.channel (0)[i] = tone[static_cast<std::size_t> (i)];
                if (c.channels > 1)
                    audio.channel (1)[i] = c.rightSign * tone[static_cast<std::size_t> (i)];
            }
            const auto input = audio;
            run (eq, audio);
            for (int ch = 0; ch < c.channels; ++ch)
            {
                // Measured over 2400..4800, after the filter's onset; filtered means more than 50
                // dB down.
                const double gain = rmsDb (audio.channel (ch), 2400, 4800) - rmsDb (input.channel (ch), 2400, 4800);
                if (c.filtered)
                {
                    EXPECT_LT (gain, -50.0) << c.what << ", channel " << ch;
                }
                else
                {
                    EXPECT_EQ (audio.samples (ch), input.samples (ch)) << c.what << ", channel " << ch;
                }
            }
        }
    }

    TEST (ToneEq, FollowingBandsMoveWithTheShift)
    {
        struct Case
        {
            float shift, follow;
            double peakHz;
        };
        // Shift is in octaves: +1 moves the 1 kHz bell to 2 kHz and -2 to 250 Hz, while follow 0
        // keeps it at 1 kHz.
        for (const auto& c : { Case { 1.0f, 1.0f, 2000.0 }, Case { -2.0f, 1.0f, 250.0 }, Case { 1.0f, 0.0f, 1000.0 },
                               Case { 0.0f, 1.0f, 1000.0 } })
        {
            ToneEq eq;
            setBand (eq, 0, { 1.0f, 1000.0f, 12.0f, 4.0f, 1.0f, 0.0f, c.follow });
            eq.setValue (R::shift, c.shift);
            eq.prepare (rate, 512);
            // With Q 4, 10 % off the peak falls below 11 dB, so a 12 dB reading at peakHz places
            // the peak there.
            const auto r = responseDb (eq, { c.peakHz, c.peakHz * 1.1, c.peakHz / 1.1 });
            EXPECT_NEAR (r[0], 12.0, 0.01) << c.shift << ", follow " << c.follow;
            EXPECT_LT (r[1], 11.0);
            EXPECT_LT (r[2], 11.0);
        }

        // A moving shift glides the band over 5 ms and settles on the new frequency.
        ToneEq eq;
        setBand (eq, 0, { 1.0f, 1000.0f, 12.0f, 4.0f });
        eq.prepare (rate, 512);
        // Shift set after prepare glides; 4800 samples (100 ms) is far past the 5 ms glide.
        eq.setValue (R::shift, 1.0f);
        Audio settle (1, 4800);
        run (eq, settle);
        EXPECT_NEAR (responseDb (eq, { 2000.0 })[0], 12.0, 0.01);
    }

    // Bell to notch: 5 ms out, switch, 5 ms in, with no step larger than the tone itself makes.
    TEST (ToneEq, ShapeChangeFadesOutAndIn)
    {
        ToneEq eq;
        setBand (eq, 0, { 1.0f, 1000.0f, 12.0f, 1.0f });
        // Block size 64 lets the switch be stepped in 120-sample calls.
        eq.prepare (rate, 64);
        Audio audio (1, 4800);
        audio.samples (0) = sine (4800, 1000.0, 0.1f);
        run (eq, audio, 64); // settled bell

        struct Step
        {
            int samples;
            float fade;
            int kind;
        };
        // Only the kind changes, from bell to notch.
        setBand (eq, 0, { 6.0f, 1000.0f, 12.0f, 1.0f });
        Audio tone (1, 960);
        tone.samples (0) = sine (960, 1000.0, 0.1f);
        int pos = 0;
        // The fade runs 5 ms (240 samples) each way. After 120 samples the bell is half out, and
        // after 240 the fade is at 0. The notch then takes over, half in at 360 and fully in at
        // 480.
        for (const auto& s : { Step { 120, 0.5f, ToneEq::bell }, Step { 120, 0.0f, ToneEq::bell },
                               Step { 120, 0.5f, ToneEq::notch }, Step { 120, 1.0f, ToneEq::notch } })
        {
            eq.process (tone.at (pos), 1, s.samples, {});
            pos += s.samples;
            // Within a sample: the float steps need not land exactly on 0.
            EXPECT_NEAR (eq.bands[0].fade, s.fade, 1.5f * eq.fadeStep) << pos;
            EXPECT_EQ (eq.bands[0].appliedKind, s.kind) << pos;
        }
        eq.process (tone.at (pos), 1, 960 - pos, {});

        // The bell lifts the 1 kHz tone fourfold (steps up to 0.27), the notch removes it.
        float largestStep = 0.0f;
        for (int i = 1; i < 960; ++i)
            largestStep = std::max (largestStep, std::fabs (tone.channel (0)[i] - tone.channel (0)[i - 1]));
        EXPECT_LT (largestStep, 0.28f);
        // From sample 600 only the notch runs, so the 1 kHz tone must be below -60 dB.
        EXPECT_LT (rmsDb (tone.channel (0), 600, 960), -60.0);

        // Switched on from off, a band fades in over 5 ms with its smoothers already in place.
        ToneEq fresh;
        fresh.prepare (rate, 64);
        // Band 2 turns on after prepare, from kind 0 to a bell.
        setBand (fresh, 2, { 1.0f, 500.0f, -6.0f, 1.0f });
        Audio silent (1, 120);
        fresh.process (silent.at (0), 1, 120, {});
        // 120 samples is half the 5 ms fade. Inactive smoothers show frequency and gain started at
        // their targets instead of gliding.
        EXPECT_NEAR (fresh.bands[2].fade, 0.5f, 1e-4f);
        EXPECT_FALSE (fresh.bands[2].frequencySmoother.active);
        EXPECT_FALSE (fresh.bands[2].gainSmoother.active);
    }

    TEST (ToneEq, CoefficientsAreDesignedOnlyWhenSomethingMoves)
    {
        ToneEq eq;
        setBand (eq, 0, { 1.0f, 200.0f, 6.0f });
        setBand (eq, 1, { 6.0f, 3000.0f });
        // A bell at 200 Hz, a notch at 3 kHz, and a four-section 80 Hz low cut with follow 0.
        setBand (eq, 2, { 4.0f, 80.0f, 0.0f, 0.7f, 4.0f, 0.0f, 0.0f });
        eq.prepare (rate, 256);
        Audio audio (2, 256);
        auto updatesOver = [&] (int blocks)
        {
            // Counts the coefficientUpdates spent over the given number of 256-sample blocks.
            const auto before = eq.coefficientUpdates;
            for (int i = 0; i < blocks; ++i)
                eq.process (audio.at (0), 2, 256, {});
            return eq.coefficientUpdates - before;
        };
        updatesOver (1); // first designs after reset
        EXPECT_EQ (updatesOver (20), 0u);

        // Depth moves: only the bell follows, once a sample over the 20 ms ramp (960 samples).
        eq.setValue (R::depth, 50.0f);
        // 20 blocks are 5120 samples, more than the 960-sample ramp. One bell redesign per ramp
        // sample gives exactly 960, and none after.
        EXPECT_EQ (updatesOver (20), 960u);
        EXPECT_EQ (updatesOver (5), 0u);

        // Shift moves: the bell and the notch follow, the low cut does not.
        eq.setValue (R::shift, 1.0f);
        const auto shiftUpdates = updatesOver (20);
        EXPECT_GT (shiftUpdates, 100u);
        // The bell and the notch are redesigned together each sample, so the count is even.
        EXPECT_EQ (shiftUpdates % 2, 0u);
        EXPECT_EQ (updatesOver (5), 0u);

        // A band's gain moves: a notch does not depend on it.
        eq.setValue (R::of (1, B::gain), 12.0f);
        // Changing the notch's gain designs nothing.
        EXPECT_EQ (updatesOver (20), 0u);
        eq.setValue (R::of (0, B::gain), -6.0f);
        EXPECT_GT (updatesOver (40), 100u); // 12 dB settle to 1e-4 in about 5600 samples
        EXPECT_EQ (updatesOver (5), 0u);
    }

    TEST (ToneEq, DepthScalesGainsButNotCuts)
    {
        struct Case
        {
            BandSetting band;
            float depth;
            double hz, expectedDb;
        };
        // At depth 0 a +12 dB bell gives 0 dB, and at depth 50 it gives 6 dB. At depth 0 the low
        // cut keeps its -3.01 dB corner and the notch stays below -80 dB.
        const Case cases[] = {
            { { 1.0f, 1000.0f, 12.0f, 1.0f }, 0.0f, 1000.0, 0.0 },
            { { 1.0f, 1000.0f, 12.0f, 1.0f }, 50.0f, 1000.0, 6.0 },
            { { 1.0f, 1000.0f, 0.0f, 1.0f }, 100.0f, 1000.0, 0.0 },
            { { 4.0f, 1000.0f, 0.0f, 0.70710678f }, 0.0f, 1000.0, -10.0 * std::log10 (2.0) },
            { { 6.0f, 1000.0f, 0.0f, 1.0f }, 0.0f, 1000.0, -80.0 },
        };
        for (const auto& c : cases)
        {
            ToneEq eq;
            setBand (eq, 0, c.band);
            eq.setValue (R::depth, c.depth);
            eq.prepare (rate, 512);
            const double measured = responseDb (eq, { c.hz })[0];
            // Targets of -80 dB or below are checked as upper bounds.
            if (c.expectedDb <= -80.0)
            {
                EXPECT_LT (measured, c.expectedDb);
            }
            else
            {
                EXPECT_NEAR (measured, c.expectedDb, 0.01) << c.band.kind << " at depth " << c.depth;
            }
        }
    }

    // A depth far beyond its row would make a band's gain infinite; the rows' bounds apply then.
    TEST (ToneEq, HugeDepthStaysFinite)
    {
        // Bell, low shelf, high shelf and tilt: the kinds whose gain depth scales.
        for (float kind : { 1.0f, 2.0f, 3.0f, 7.0f })
        {
            ToneEq eq;
            setBand (eq, 0, { kind, 1000.0f, 12.0f, 1.0f, 2.0f });
            eq.setValue (R::depth, 1e9f);
            eq.prepare (rate, 512);
            auto audio = testSignal (2, 2048, rate);
            run (eq, audio);
            EXPECT_TRUE (audio.allFinite()) << kind;
            // A peak above 0.1 shows the output did not collapse to silence.
            EXPECT_GT (audio.peak(), 0.1f) << kind;
        }
    }

    // Gains far above their rows add up across the bands and the output: every stage held at a
    // level that is finite alone is not enough, the whole chain must stay finite.
    TEST (ToneEq, EveryBandAndTheOutputFarAboveTheirRowsStayFinite)
    {
        ToneEq eq;
        for (int b = 0; b < ToneEq::numBands; ++b)
            setBand (eq, b, { static_cast<float> (ToneEq::bell), 1000.0f, 100.0f, 1.0f });
        eq.setValue (R::out, 100.0f);
        eq.prepare (rate, 512);
        Audio audio (2, 4800);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < audio.numSamples(); ++i)
                audio.channel (c)[i] = 0.9f * static_cast<float> (std::sin (2.0 * pi * 1000.0 * i / rate));
        // At 1 kHz every bell peaks, so the boost is 204 dB, about 1.6e10 times in amplitude; on a
        // 0.9 sine that is near 1.4e10.
        run (eq, audio);
        EXPECT_TRUE (audio.allFinite());
        EXPECT_GT (audio.peak(), 1e9f); // the rows' bounds still boost, by 8 x 24 + 12 dB
    }

    // A swing between the float range's ends, -3e38 at a reset and +3e38 in the next block, leaves
    // no smoother at infinity: the output stays finite and, once the value is back, matches a
    // module that never saw it.
    TEST (ToneEq, SwingsAcrossTheFloatRangeLeaveNoStuckState)
    {
        // The global shift and band 0's gain are swung in turn.
        for (int row : { static_cast<int> (R::shift), R::of (0, B::gain) })
        {
            SCOPED_TRACE (row);
            ToneEq swung, plain;
            for (auto* eq : { &swung, &plain })
            {
                setBand (*eq, 0, { 7.0f, 1000.0f, 12.0f, 0.7f, 2.0f });
                eq->prepare (rate, 512);
            }
            // The row's value after setBand and prepare, restored once the swing is over.
            const float settled = swung.values[static_cast<std::size_t> (row)];
            auto audio = testSignal (2, 48000, rate);
            auto reference = audio;
            // -3e38 is in place at the reset, so smoothers start there; the next block jumps to
            // +3e38.
            swung.setValue (row, -3e38f);
            swung.reset();
            Driver driver (swung, rate);
            driver.process (audio, 0, 512);
            swung.setValue (row, 3e38f);
            driver.process (audio, 512, 512);
            swung.setValue (row, settled);
            for (int at = 1024; at < 48000; at += 512)
                driver.process (audio, at, std::min (512, 48000 - at));
            run (plain, reference);
            ASSERT_TRUE (audio.allFinite());
            // By sample 36000 the output must match a module that never saw the swing, within
            // 1e-4.
            for (int c = 0; c < 2; ++c)
                for (int i = 36000; i < 48000; ++i)
                    ASSERT_NEAR (audio.channel (c)[i], reference.channel (c)[i], 1e-4f) << i;
        }
    }

    TEST (ToneEq, OutputGainRampsLinearlyOverTwentyMilliseconds)
    {
        ToneEq eq;
        eq.prepare (rate, 2048);
        eq.setValue (R::out, -6.0f);
        Audio audio (1, 2048);
        std::fill (audio.samples (0).begin(), audio.samples (0).end(), 1.0f);
        run (eq, audio, 2048);
        // -6 dB is 10^(-0.3) in amplitude.
        const float target = ::exp10f (-0.3f);
        // A linear ramp over 960 samples (20 ms at 48 kHz) is half way at index 479. Index 958 is
        // still short of the target; index 959 lands on it exactly and stays there.
        EXPECT_NEAR (audio.channel (0)[479], 1.0f + (target - 1.0f) * 0.5f, 3e-5f);
        EXPECT_NE (audio.channel (0)[958], target);
        EXPECT_EQ (audio.channel (0)[959], target);
        EXPECT_EQ (audio.channel (0)[2047], target);
    }
} // namespace
} // namespace vnt::test
