/*
 * Runs a stereo send through the reverb and returns early and late outputs for each side. process
 * takes one sample per call: eight diffuser taps per stage, permuted, mixed by a Hadamard sum
 * scaled to unit energy and sign-flipped; stages 1 to 3 add signed sums to the early outputs, and
 * the last stage's output feeds the eight feedback lines. The calls go in this order: prepare
 * sizes the lines, configure picks lengths from the room scale, updateDecay designs the filters
 * once per control period, and advanceDecay steps every sample. Each line's read is filtered by
 * shelves and a gain, then mixed and written back.
 */
#pragma once

// The reverberation network: four diffusion stages of eight lines mixed by a permutation, an
// 8-point Hadamard transform and fixed signs, then a feedback delay network of eight prime
// lines with three-band decay filters designed from a reverberation time, a Householder
// feedback matrix and slow random modulation of four lines.

#include "effects/dsp/PointOfUse.h"
#include "effects/dsp/Conventions.h"
#include "effects/dsp/DelayLine.h"
#include "effects/dsp/Flush.h"
#include "effects/dsp/Interpolators.h"
#include "effects/dsp/Random.h"

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>

namespace vnt
{
struct ReverbNetwork
{
    static constexpr int numStages = 4;
    static constexpr int width = 8;
    // prepare sizes every line for this scale, so lengths configure picks at any allowed scale fit
    // without a resize.
    static constexpr double largestScale = 1.6;
    static constexpr double smallestScale = 0.3;
    // configure reserves this excursion on each feedback line: at 48 kHz it is round(38.4) = 38
    // samples.
    static constexpr double maxExcursionSeconds = 0.0008;

    // gain is linear; lowShelf and highShelf are amounts a = 10^(offset/20) - 1, each scaling a
    // filtered band that is added back to the line's signal.
    struct LineDecay
    {
        float gain = 0.0f;
        float lowShelf = 0.0f;
        float highShelf = 0.0f;
    };

    // increment is noise segments per sample; segment -1 makes process draw new endpoints on its
    // next call.
    struct LineModulator
    {
        double increment = 0.0;
        std::int64_t segment = 0;
        float startValue = 0.0f;
        float endValue = 0.0f;
    };

    struct Output
    {
        // The late pair is two fixed sign patterns over the lines; their signs multiply and sum to
        // zero, so the two sides are orthogonal mixes.
        float earlyL, earlyR, lateL, lateR;
    };

    double sampleRate = 48000.0;
    std::array<std::array<DelayLine, width>, numStages> diffusers;
    // Indexed 8 * stage + line, like the diffuser tables.
    int diffuserLength[numStages * width] {};
    std::array<DelayLine, width> lines;
    int lineLength[width] {};
    // States of the one-pole low-passes in process that split each line into bands for its
    // shelves.
    float shelfLowState[width] {};
    float shelfHighState[width] {};
    float crossoverLow = 0.5f;
    float crossoverHigh = 0.5f;
    float roomScale = 1.0f;
    // Responses of the shelves' band filters at the three probe frequencies; updateDecay uses them
    // to predict a design's gain.
    std::complex<float> lowShelfProbe[3] {};
    std::complex<float> highShelfProbe[3] {};
    // The filter values process uses now, the amounts added per sample, and the design the steps
    // lead to.
    LineDecay decayCurrent[width] {};
    LineDecay decayStep[width] {};
    LineDecay decayTarget[width] {};
    float lateNormCurrent = 1.0f;
    float lateNormStep = 0.0f;
    float lateNormTarget = 1.0f;
    bool decayValid = false;
    // What the cached design was made from; updateDecay reuses it only while all five match and
    // decayValid holds.
    float designedTail = -1.0f;
    float designedAir = -1.0f;
    float designedBody = -1.0f;
    float designedFreeze = -1.0f;
    float designedScale = -1.0f;
    LineModulator modulators[4] {};

    /** The room scale a request is configured as: 0.3 .. 1.6 (NaN as 0.3). */
    static double limitScale (double scale) noexcept { return clampOrLow (scale, smallestScale, largestScale); }

    /** Sizes the lines for the largest scale, sets the crossovers, probes and modulator rates. */
    void prepare (double newSampleRate);

    /** New lengths for a room scale; the lines are neither cleared nor resized. */
    void configure (float scale) noexcept;

    /** Zeroes every line and the shelf states. */
    void clearState() noexcept;

    /** Forgets the design and the modulators' segments, as after a reset. */
    void resetDesign() noexcept;

    /** The decay design of one control period. */
    void updateDecay (float tail, float air, float body, float freeze) noexcept;

    /** One sample of the per-sample steps towards the latest design. */
    void advanceDecay (bool lastOfPeriod) noexcept;

    /** One sample through the network; depth is the modulation depth in samples. */
    Output process (float sendL, float sendR, double depth, std::int64_t time) noexcept;

    // Trial division by odd numbers; 3, 5 and 7 return before the loop.
    static bool isPrime (int n) noexcept;
};

namespace reverb_tables
{
    // Delays of the diffusion lines in ms at scale 1, stage-major.
    inline constexpr double diffuserDelayMs[32] = {
        12.3494, 23.4525, 16.5916, 18.3418, 3.3434, 10.6546, 2.0515, 8.3544,
        0.3905, 2.7605, 10.9066, 3.1997, 6.7727, 4.7697, 8.148, 10.319,
        1.9152, 2.5022, 4.2254, 3.128, 5.9131, 0.8845, 0.3707, 4.625,
        1.6482, 1.2826, 2.909, 2.5371, 0.5241, 2.1922, 0.1914, 0.7882,
    };

    // configure scales these, then raises each to a prime larger than the previous line's length.
    inline constexpr double fdnDelayMs[8] = { 37.2833, 46.6813, 54.7069, 71.1785, 82.019, 104.4741, 115.5513, 147.5572 };

    // A stage's k-th mixer input is the tap at this row's index.
    inline constexpr int diffuserPermutation[32] = {
        1, 7, 5, 6, 3, 2, 0, 4,
        6, 5, 7, 1, 0, 3, 2, 4,
        6, 5, 0, 1, 3, 7, 4, 2,
        2, 7, 0, 6, 5, 4, 3, 1,
    };

    inline constexpr float diffuserFlip[32] = {
        -1, -1, -1, +1, -1, -1, +1, -1,
        +1, -1, +1, +1, -1, -1, -1, +1,
        +1, -1, -1, +1, +1, -1, +1, -1,
        +1, -1, -1, -1, +1, +1, -1, -1,
    };

    // Row 0 of each sign table is never read, since process adds no early output for stage 0.
    inline constexpr float earlySignL[32] = {
        +1, +1, +1, +1, +1, +1, +1, +1,
        +1, -1, +1, -1, +1, -1, +1, -1,
        +1, -1, -1, +1, +1, -1, -1, +1,
        +1, -1, +1, -1, -1, +1, -1, +1,
    };

    inline constexpr float earlySignR[32] = {
        +1, +1, +1, +1, +1, +1, +1, +1,
        +1, +1, -1, -1, +1, +1, -1, -1,
        +1, +1, +1, +1, -1, -1, -1, -1,
        +1, +1, -1, -1, -1, -1, +1, +1,
    };

    inline constexpr int modulatedLine[4] = { 1, 3, 5, 6 };
    inline constexpr double modulatorRateHz[4] = { 0.11, 0.23, 0.41, 0.67 };
    inline constexpr double probeHz[3] = { 150.0, 1000.0, 8000.0 };

    // Sign of the 8-point Hadamard matrix in natural order: + when j AND k has even parity.
    constexpr bool hadamardNegative (int j, int k) noexcept
    {
        // j = 3 and k = 5 give v = 1, odd parity, so that entry is negative.
        int v = j & k;
        int parity = 0;
        while (v != 0)
        {
            parity ^= v & 1;
            v >>= 1;
        }
        return parity != 0;
    }
} // namespace reverb_tables

inline bool ReverbNetwork::isPrime (int n) noexcept
{
    if (n == 2)
        return true;
    if (n < 2 || n % 2 == 0)
        return false;
    if (n < 9)
        return true;
    for (int d = 3; d * d <= n; d += 2)
        if (n % d == 0)
            return false;
    return true;
}

inline void ReverbNetwork::prepare (double newSampleRate)
{
    using namespace reverb_tables;
    sampleRate = newSampleRate;
    for (int s = 0; s < numStages; ++s)
        for (int j = 0; j < width; ++j)
            diffusers[static_cast<std::size_t> (s)][static_cast<std::size_t> (j)].prepare (
                static_cast<int> (std::lround (diffuserDelayMs[8 * s + j] * largestScale * 0.001 * sampleRate)) + 4);
    for (auto& line : lines)
        line.prepare (static_cast<int> (std::lround (0.23689152 * sampleRate)) + 512);

    // Keeps every frequency below Nyquist so tan stays finite.
    const double w = 0.499 * sampleRate;
    // Prewarped one-pole coefficients; at 48 kHz A = tan(400π / 48000) ≈ 0.02619, giving
    // crossoverLow ≈ 0.02552.
    const double A = std::tan (std::min (w, 400.0) * pi / sampleRate);
    const double B = std::tan (std::min (w, 2500.0) * pi / sampleRate);
    crossoverLow = static_cast<float> (A / (1.0 + A));
    crossoverHigh = static_cast<float> (B / (1.0 + B));
    for (int p = 0; p < 3; ++p)
    {
        const double f = std::min (w, std::max (0.001, std::min (0.42 * sampleRate, probeHz[p])));
        const double r = std::tan (f * pi / sampleRate);
        const std::complex<double> one (1.0, 0.0);
        const std::complex<double> lowArg (0.0, r / A);
        const std::complex<double> highArg (0.0, r / B);
        // 1 / (1 + j r / A) is the low-pass response at the probe, and the high-pass below is its
        // complement in the same form.
        lowShelfProbe[p] = std::complex<float> (one / (one + lowArg));
        highShelfProbe[p] = std::complex<float> (highArg / (one + highArg));
    }
    for (int m = 0; m < 4; ++m)
        modulators[m].increment = modulatorRateHz[m] / sampleRate;
}

inline void ReverbNetwork::configure (float scale) noexcept
{
    using namespace reverb_tables;
    roomScale = static_cast<float> (limitScale (scale));
    const double q = roomScale;
    for (int s = 0; s < numStages; ++s)
        for (int j = 0; j < width; ++j)
        {
            // At scale 1 and 48 kHz the first diffuser is round(592.77) = 593 samples.
            const auto n = std::lround (diffuserDelayMs[8 * s + j] * q * 0.001 * sampleRate);
            const int maxD = diffusers[static_cast<std::size_t> (s)][static_cast<std::size_t> (j)].maxDelay;
            diffuserLength[8 * s + j] = static_cast<int> (std::clamp<long> (n, 0, maxD));
        }

    const auto m = static_cast<int> (std::lround (maxExcursionSeconds * sampleRate));
    const int minimum = m + 6;
    int previous = 1;
    for (int k = 0; k < width; ++k)
    {
        auto n = static_cast<int> (std::lround (fdnDelayMs[k] * q * 0.001 * sampleRate));
        // Lengths stay at least the excursion plus 6, rise strictly, then move up to the next
        // prime; at 48 kHz and scale 1 the first is 1790, moved up to 1801.
        n = std::max (n, minimum);
        n = std::max (n, previous + 1);
        while (! isPrime (n))
            ++n;
        // Leaves room for the modulated read, which can reach the excursion beyond the length.
        lineLength[k] = std::min (n, lines[static_cast<std::size_t> (k)].maxDelay - m - 4);
        previous = lineLength[k];
    }
    // Makes the next updateDecay redesign for the new lengths and set the filters at once rather
    // than ramping.
    decayValid = false;
}

inline void ReverbNetwork::clearState() noexcept
{
    for (auto& stage : diffusers)
        for (auto& line : stage)
            line.reset();
    for (auto& line : lines)
        line.reset();
    for (int k = 0; k < width; ++k)
        shelfLowState[k] = shelfHighState[k] = 0.0f;
}

inline void ReverbNetwork::resetDesign() noexcept
{
    // A segment of -1 forces fresh noise endpoints on the next modulated sample.
    for (auto& m : modulators)
        m.segment = -1;
    designedTail = designedAir = designedBody = designedFreeze = designedScale = -1.0f;
    decayValid = false;
}

inline void ReverbNetwork::updateDecay (float tail, float air, float body, float freeze) noexcept
{
    const bool wasValid = decayValid;
    LineDecay next[width];
    // Unchanged inputs reuse the current design, so only the ramps and the flush below run.
    if (decayValid && tail == designedTail && air == designedAir && body == designedBody && freeze == designedFreeze
        && roomScale == designedScale)
    {
        for (int k = 0; k < width; ++k)
            next[k] = decayCurrent[k];
    }
    else
    {
        double T = tail, airF = air, bodyF = body;
        if (freeze > 0.0f)
        {
            const double f = freeze;
            // Interpolated in log space: at freeze 1, T becomes exp(6.9077554), about 1000 s, and
            // air and body become 1.
            T = std::exp (std::log (static_cast<double> (tail)) * (1.0 - f) + 6.9077554 * f);
            airF = std::exp (std::log (static_cast<double> (air)) * (1.0 - f));
            bodyF = std::exp (std::log (static_cast<double> (body)) * (1.0 - f));
        }
        const double rt = static_cast<double> (static_cast<float> (sampleRate)) * T;
        for (int k = 0; k < width; ++k)
        {
            // dB lost per pass so that the level falls 60 dB in T; for 1801 samples, 2 s and 48
            // kHz that is -1.1256 dB.
            const double mid = -60.0 * lineLength[k] / rt;
            // body and air divide the loss, so a value of 2 halves the dB per pass in that band
            // and doubles its decay time.
            const double targetLow = mid / bodyF;
            const double targetHigh = mid / airF;
            double offLow = targetLow - mid;
            double offHigh = targetHigh - mid;
            double gDb = mid;
            // Three refinement passes: the probe responses predict the level at 150 Hz, 1 kHz and
            // 8 kHz; corr keeps 1 kHz on mid and the shelf offsets chase their targets, held to
            // -40 .. 24 dB.
            for (int iteration = 0; iteration < 3; ++iteration)
            {
                const double aLow = std::pow (10.0, offLow / 20.0) - 1.0;
                const double aHigh = std::pow (10.0, offHigh / 20.0) - 1.0;
                double P[3];
                for (int p = 0; p < 3; ++p)
                {
                    const auto lowResponse = 1.0 + aLow * std::complex<double> (lowShelfProbe[p]);
                    const auto highResponse = 1.0 + aHigh * std::complex<double> (highShelfProbe[p]);
                    P[p] = 10.0 * std::log10 (std::max (1e-30, std::norm (lowResponse) * std::norm (highResponse)));
                }
                const double corr = mid - (gDb + P[1]);
                offLow = offLow + targetLow - (gDb + P[0]) - corr;
                offHigh = offHigh + targetHigh - (gDb + P[2]) - corr;
                offLow = std::min (offLow, 24.0);
                if (offLow < -40.0)
                    offLow = -40.0;
                offHigh = std::min (offHigh, 24.0);
                if (offHigh < -40.0)
                    offHigh = -40.0;
                gDb = gDb + corr;
            }
            const double aLow = std::pow (10.0, offLow / 20.0) - 1.0;
            const double aHigh = std::pow (10.0, offHigh / 20.0) - 1.0;
            // The broadband gain never exceeds 0 dB.
            double gain = std::pow (10.0, std::min (0.0, gDb) / 20.0);
            // Worst-case magnitude when either shelf boosts; scaling it to 0.99995 keeps every
            // line's loop gain below 1.
            const double peak = gain * (aLow > 0.0 ? 1.0 + aLow : 1.0) * (aHigh > 0.0 ? 1.0 + aHigh : 1.0);
            if (peak > 0.99995)
                gain = gain * 0.99995 / peak;
            next[k] = { static_cast<float> (gain), static_cast<float> (aLow), static_cast<float> (aHigh) };
        }
        designedTail = tail;
        designedAir = air;
        designedBody = body;
        designedFreeze = freeze;
        designedScale = roomScale;
        decayValid = true;
    }

    // At scale 1 and tail 1.5 this is 0.68; it falls as the fourth root of a longer tail.
    const auto n = static_cast<float> (0.68 * std::sqrt (static_cast<double> (roomScale)) * std::pow (tail / 1.5, -0.25));
    // With a valid earlier design, 16 advanceDecay calls cover the way to the new one; otherwise
    // the values jump straight to it.
    if (wasValid)
    {
        for (int k = 0; k < width; ++k)
        {
            decayStep[k].gain = (next[k].gain - decayCurrent[k].gain) * 0.0625f;
            decayStep[k].lowShelf = (next[k].lowShelf - decayCurrent[k].lowShelf) * 0.0625f;
            decayStep[k].highShelf = (next[k].highShelf - decayCurrent[k].highShelf) * 0.0625f;
        }
        lateNormStep = (n - lateNormCurrent) * 0.0625f;
    }
    else
    {
        for (int k = 0; k < width; ++k)
        {
            decayCurrent[k] = next[k];
            decayStep[k] = {};
        }
        lateNormCurrent = n;
        lateNormStep = 0.0f;
    }
    for (int k = 0; k < width; ++k)
        decayTarget[k] = next[k];
    lateNormTarget = n;

    // Also clears a state a non-finite sample reached.
    for (int k = 0; k < width; ++k)
    {
        // Runs every control period, so shelf states that process left tiny or non-finite are
        // cleared here.
        flushDenormal (shelfLowState[k]);
        flushDenormal (shelfHighState[k]);
    }
}

inline void ReverbNetwork::advanceDecay (bool lastOfPeriod) noexcept
{
    for (int k = 0; k < width; ++k)
    {
        decayCurrent[k].gain += decayStep[k].gain;
        decayCurrent[k].lowShelf += decayStep[k].lowShelf;
        decayCurrent[k].highShelf += decayStep[k].highShelf;
    }
    lateNormCurrent += lateNormStep;
    // Lands exactly on the target, whatever rounding or number of steps came before.
    if (lastOfPeriod)
    {
        for (int k = 0; k < width; ++k)
            decayCurrent[k] = decayTarget[k];
        lateNormCurrent = lateNormTarget;
    }
}

inline ReverbNetwork::Output ReverbNetwork::process (float sendL, float sendR, double depth, std::int64_t time) noexcept
{
    using namespace reverb_tables;
    float x[width] = { sendL, sendL, sendL, sendL, sendR, sendR, sendR, sendR };
    float earlyL = 0.0f, earlyR = 0.0f;
    for (int s = 0; s < numStages; ++s)
    {
        auto& stage = diffusers[static_cast<std::size_t> (s)];
        float o[width];
        for (int j = 0; j < width; ++j)
        {
            auto& line = stage[static_cast<std::size_t> (j)];
            line.push (x[j]);
            o[j] = line.tap (diffuserLength[8 * s + j]);
        }
        float p[width];
        for (int k = 0; k < width; ++k)
            p[k] = o[diffuserPermutation[8 * s + k]];
        for (int j = 0; j < width; ++j)
        {
            float sum = 0.0f;
            for (int k = 0; k < width; ++k)
                sum += hadamardNegative (j, k) ? -p[k] : p[k];
            // 0.35355338 is 1 / sqrt(8), making the Hadamard sum orthonormal so diffusion keeps
            // energy.
            x[j] = diffuserFlip[8 * s + j] * (0.35355338f * sum);
        }
        if (s > 0)
        {
            float sumL = 0.0f, sumR = 0.0f;
            for (int j = 0; j < width; ++j)
            {
                sumL += earlySignL[8 * s + j] * x[j];
                sumR += earlySignR[8 * s + j] * x[j];
            }
            earlyL += sumL;
            earlyR += sumR;
        }
    }

    float v[width];
    // The feedback lines are read before this sample's push below.
    for (int k = 0; k < width; ++k)
        v[k] = lines[static_cast<std::size_t> (k)].tap (lineLength[k] > 0 ? lineLength[k] - 1 : 0);

    if (depth > 0.0)
    {
        for (int m = 0; m < 4; ++m)
        {
            const int k = modulatedLine[m];
            auto& r = modulators[m];
            // Phase in noise segments, offset by 0.37 per modulator to stagger them; modulator 0
            // reaches a new segment about every 9.1 s.
            const double phase = r.increment * static_cast<double> (time) + 0.37 * m;
            const auto seg = static_cast<std::int64_t> (std::floor (phase));
            if (seg != r.segment)
            {
                // The endpoint depends only on the modulator and segment index, so a given time
                // always yields the same modulation.
                auto noise = [m] (std::int64_t n)
                {
                    const std::uint64_t key = static_cast<std::uint64_t> (m + 1) * 0xD1B54A32D192ED03ull
                                              + static_cast<std::uint64_t> (n) * SplitMix64::increment;
                    // 53 bits times 2^-52 span [0, 2), shifted to [-1, 1).
                    return static_cast<float> (static_cast<double> (SplitMix64::mix (key) >> 11) * 0x1.0p-52 - 1.0);
                };
                r.segment = seg;
                r.startValue = noise (seg);
                r.endValue = noise (seg + 1);
            }
            const auto f = static_cast<float> (phase - static_cast<double> (seg));
            // Smoothstep interpolation, with zero slope at both ends of a segment.
            const float value = r.startValue + f * f * (3.0f - 2.0f * f) * (r.endValue - r.startValue);
            const auto& line = lines[static_cast<std::size_t> (k)];
            double position = (lineLength[k] - 1) + static_cast<double> (value) * depth;
            // Held to 1 .. maxDelay; a NaN position fails the test and becomes 1.
            position = position >= 1.0 ? std::min (position, static_cast<double> (line.maxDelay)) : 1.0;
            const auto i = static_cast<long> (std::floor (position));
            v[k] = line.readLagrange4 (i, static_cast<float> (position - static_cast<double> (i)));
        }
    }

    const float cL = crossoverLow;
    const float cH = crossoverHigh;
    float z[width];
    float sum = 0.0f;
    for (int k = 0; k < width; ++k)
    {
        const auto& d = decayCurrent[k];
        const float in = v[k];
        float& sH = shelfHighState[k];
        // Trapezoidal one-pole low-pass; in - lpH is the high band, which highShelf scales and
        // adds back.
        const float lpH = sH + cH * (in - sH);
        sH = lpH + cH * (in - sH);
        const float y1 = in + d.highShelf * (in - lpH);
        float& sL = shelfLowState[k];
        const float lpL = sL + cL * (y1 - sL);
        sL = lpL + cL * (y1 - sL);
        // Then the low band of that result is scaled by lowShelf and added.
        const float y2 = y1 + d.lowShelf * lpL;
        z[k] = d.gain * y2;
        sum += z[k];
    }
    for (int k = 0; k < width; ++k)
    {
        // The floor test also keeps a non-finite sample out of the feedback.
        float u = z[k] - 0.25f * sum + x[k];
        flushDenormal (u);
        lines[static_cast<std::size_t> (k)].push (u);
    }

    return { earlyL,
             earlyR,
             v[0] - v[1] - v[2] + v[3] + v[4] - v[5] - v[6] + v[7],
             v[0] - v[1] + v[2] - v[3] - v[4] + v[5] - v[6] + v[7] };
}
} // namespace vnt
