/*
 * Splits up to two channels into bandCount bands, one frame at a time. Crossover frequencies in Hz
 * come from log smoothers. updateCoefficients turns them into log2 positions held between 10 Hz
 * and maxFrequency and at least a third of an octave apart, then designs one Butterworth section
 * per crossover. processFrame steps any smoother still moving, redesigns, and runs the cascade of
 * splits. It then passes each lower band through the all-pass of every crossover above it. prepare
 * sets the rate, redesigns and clears all state.
 */
#pragma once

// A crossover of up to five bands for two channels: fourth-order Linkwitz-Riley splits with the
// lower bands passed through the all-pass of every crossover above them, so the bands sum flat.

#include "effects/dsp/Filters.h"
#include "effects/dsp/Flush.h"
#include "effects/dsp/Smoothers.h"

#include <array>
#include <cmath>

namespace vnt
{
struct BandSplitter
{
    static constexpr int maxBands = 5;
    static constexpr int maxCrossovers = maxBands - 1;
    static constexpr float bottom = 3.321928f;        // log2 of 10 Hz
    static constexpr float minSpacing = 0.33333334f;  // a third of an octave

    struct CrossoverState
    {
        SvfState a; // shared first stage
        SvfState b; // second low-pass stage
        SvfState c; // second high-pass stage
    };

    double sampleRate = 48000.0;
    float maxFrequency = 20000.0f;
    int bandCount = 2;
    std::array<LogSmoother, maxCrossovers> crossovers {};
    // Log2 Hz after the spacing rules; only the first bandCount - 1 entries are used.
    std::array<float, maxCrossovers> positions {};
    std::array<SvfCoefficients, maxCrossovers> sections {};
    std::array<std::array<CrossoverState, maxCrossovers>, 2> crossoverState {};
    // Per channel, per band below the top two, per crossover above the band.
    std::array<std::array<std::array<SvfState, maxCrossovers>, maxBands - 2>, 2> allpassState {};
    FlushCounter flushCounter;

    BandSplitter()
    {
        const float initial[maxCrossovers] = { 200.0f, 2000.0f, 6000.0f, 12000.0f };
        for (std::size_t i = 0; i < crossovers.size(); ++i)
            crossovers[i].reset (initial[i]);
        updateCoefficients();
    }

    void prepare (double newSampleRate)
    {
        sampleRate = newSampleRate;
        // At 48 kHz, 0.45 * 48000 = 21600 caps to 20000; at 32 kHz the top is 14400.
        maxFrequency = static_cast<float> (std::min (0.45 * sampleRate, 20000.0));
        for (auto& x : crossovers)
        {
            x.prepare (sampleRate, 50.0, 1e-4f);
            // Jumps each smoother to its target, so a new rate starts with no glide.
            x.reset (x.targetValue);
        }
        updateCoefficients();
        clearStates();
    }

    void clearStates() noexcept
    {
        crossoverState = {};
        allpassState = {};
        flushCounter.reset();
    }

    /** Spacing rules, then one Butterworth low-pass section per crossover. */
    void updateCoefficients() noexcept
    {
        // m crossovers; with one band the sections are left as they were and processFrame copies
        // the input through.
        const int m = bandCount - 1;
        if (m < 1)
            return;
        const float top = std::log2 (maxFrequency);
        // Argument order keeps NaN out: std::max/min return their first argument then.
        positions[0] = std::max (bottom, std::min (top, std::max (bottom, std::log2 (crossovers[0].value))));
        // Example with three bands and crossovers at 200 and 220 Hz: the positions are about 7.644
        // and 7.781. The forward loop raises the second to 7.644 + 0.333 = 7.977, about 252 Hz.
        // The top clamp leaves it there.
        if (m == 1)
        {
            positions[0] = std::min (top, positions[0]);
        }
        else
        {
            for (int i = 1; i < m; ++i)
            {
                const float f = std::min (top, std::max (bottom, std::log2 (crossovers[static_cast<std::size_t> (i)].value)));
                positions[static_cast<std::size_t> (i)] = std::max (positions[static_cast<std::size_t> (i - 1)] + minSpacing, f);
            }
            auto& last = positions[static_cast<std::size_t> (m - 1)];
            last = std::min (top, last);
            // After the top clamp may lower the last position, this pass pulls each lower one down
            // to keep the third-octave gap from the top.
            for (int i = m - 2; i >= 0; --i)
            {
                auto& p = positions[static_cast<std::size_t> (i)];
                p = std::min (positions[static_cast<std::size_t> (i + 1)] - minSpacing, p);
            }
        }

        for (int i = 0; i < m; ++i)
        {
            auto& s = sections[static_cast<std::size_t> (i)];
            const double hz = SvfCoefficients::clampCorner (std::exp2 (static_cast<double> (positions[static_cast<std::size_t> (i)])), sampleRate);
            s.design (hz, sampleRate, SvfCoefficients::butterworthDamping);
            s.setLowPassMix();
        }
    }

    /** One frame (left, right) in; band b of channel c out in bands[b][c]. Steps the
        crossover smoothers. */
    void processFrame (const float* frame, int numChannels, float (&bands)[maxBands][2]) noexcept
    {
        const int m = bandCount - 1;
        bool stepped = false;
        for (int i = 0; i < m; ++i)
        {
            auto& x = crossovers[static_cast<std::size_t> (i)];
            if (x.active)
            {
                x.next();
                stepped = true;
            }
        }
        if (stepped)
            updateCoefficients();

        for (int c = 0; c < numChannels; ++c)
        {
            const auto ch = static_cast<std::size_t> (c);
            if (m < 1)
            {
                bands[0][c] = frame[c];
                continue;
            }

            float x = frame[c];
            for (int i = 0; i < m; ++i)
            {
                const auto& s = sections[static_cast<std::size_t> (i)];
                auto& st = crossoverState[ch][static_cast<std::size_t> (i)];
                // The first stage is shared. Its low-pass through a second stage gives the
                // fourth-order low band for crossover i.
                const auto a = s.tick (x, st.a);
                bands[i][c] = s.tick (a.lp, st.b).lp;
                // The high-pass of the same section, formed from its input, band-pass and
                // low-pass. A second stage makes it fourth order, and that output feeds the next
                // crossover.
                const float h = x - s.k * a.bp - a.lp;
                const auto hc = s.tick (h, st.c);
                x = h - s.k * hc.bp - hc.lp;
            }
            bands[m][c] = x;

            // Example with m = 3: band 0 passes through crossovers 1 and 2, and band 1 through
            // crossover 2. Bands 2 and 3 pass through none, which keeps every band's phase matched
            // to the top crossover's.
            for (int b = 0; b + 2 <= m; ++b)
                for (int r = b + 1; r < m; ++r)
                {
                    const auto& s = sections[static_cast<std::size_t> (r)];
                    float& band = bands[b][c];
                    const auto t = s.tick (band, allpassState[ch][static_cast<std::size_t> (b)][static_cast<std::size_t> (r)]);
                    // Input minus 2k times the band-pass is the section's all-pass output. Its
                    // state is indexed by band and crossover, so each path keeps its own.
                    band = band - 2.0f * s.k * t.bp;
                }
        }
    }

    // Flushes every crossover and all-pass state; non-finite values are cleared as well.
    void flushDenormals() noexcept
    {
        for (auto& channel : crossoverState)
            for (auto& st : channel)
            {
                st.a.flush();
                st.b.flush();
                st.c.flush();
            }
        for (auto& channel : allpassState)
            for (auto& band : channel)
                for (auto& st : band)
                    st.flush();
    }
};
} // namespace vnt
