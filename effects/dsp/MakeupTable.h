#pragma once

// The drive's automatic level: per curve and per dB of drive, the gain that brings pink-ish
// noise at -18 dBFS RMS back to -18 dBFS RMS after the oversampled, anti-aliased shaper. It is
// measured once per process at run time, so every step and its precision are fixed here.

#include "effects/dsp/DriveShaper.h"
#include "effects/dsp/HalfBand.h"
#include "effects/dsp/Random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace vnt::drive
{
inline constexpr int makeupSteps = 37; // 0..36 dB

struct MakeupTable
{
    static constexpr int noiseLength = 32768;
    static constexpr int noiseWarmUp = 4800;
    static constexpr int settleSamples = 1024;
    static constexpr std::uint32_t noiseSeed = 625341585u;
    static constexpr double targetRms = 0.12589254117941673; // -18 dBFS

    // One-pole low-passes at 20 Hz .. 20480 Hz in octaves, at a nominal 48 kHz whatever the rate.
    static constexpr std::array<double, 11> poles { 0.9973854300793629, 0.9947776961345957, 0.989582664726854,
                                                    0.979273850327901,  0.9589772739360323, 0.919637411925784,
                                                    0.845732969413554,  0.7152642555530675, 0.5116029552718839,
                                                    0.2617375838429253, 0.06850656279593233 };

    std::array<std::array<float, makeupSteps>, numCurves> db {};

    MakeupTable()
    {
        std::vector<double> noise (noiseLength, 0.0);

        std::array<double, poles.size()> weights {};
        for (std::size_t k = 0; k < poles.size(); ++k)
            weights[k] = 1.0 / std::sqrt (20.0 * static_cast<double> (1 << k));

        XorShift32 random { noiseSeed };
        std::array<double, poles.size()> lowPass {};
        double sum = 0.0;
        for (int i = 0; i < noiseWarmUp + noiseLength; ++i)
        {
            const double w = XorShift32::toBipolar (random.next());
            for (std::size_t k = 0; k < poles.size(); ++k)
                lowPass[k] = lowPass[k] * poles[k] + w * (1.0 - poles[k]);
            if (i < noiseWarmUp)
                continue;
            double sample = 0.0;
            for (std::size_t k = 0; k < poles.size(); ++k)
                sample += lowPass[k] * weights[k];
            noise[static_cast<std::size_t> (i - noiseWarmUp)] = sample;
            sum += sample * sample;
        }

        const double scale = targetRms / std::sqrt (sum / noiseLength);
        for (auto& sample : noise)
            sample *= scale;

        for (int curve = 0; curve < numCurves; ++curve)
            for (int step = 0; step < makeupSteps; ++step)
                db[static_cast<std::size_t> (curve)][static_cast<std::size_t> (step)] = measure (noise, curve, step);
    }

private:
    static float measure (const std::vector<double>& noise, int curve, int step)
    {
        const double g = std::pow (10.0, step / 20.0);
        HalfBandUpsampler up;
        HalfBandDownsampler down;
        double previousOdd = 0.0;
        double accumulator = 0.0;

        for (int i = 0; i < noiseLength; ++i)
        {
            const auto u = static_cast<float> (noise[static_cast<std::size_t> (i)] * g);
            const auto [a, b] = up.process (u);
            const double s0 = adaa (curve, static_cast<double> (a), previousOdd, 1.0);
            const double s1 = adaa (curve, static_cast<double> (b), static_cast<double> (a), 1.0);
            previousOdd = static_cast<double> (b);
            const float out = down.process (static_cast<float> (s0), static_cast<float> (s1));
            if (i >= settleSamples)
                accumulator += static_cast<double> (out) * static_cast<double> (out);
        }

        const double rms = std::sqrt (accumulator / (noiseLength - settleSamples));
        return static_cast<float> (20.0 * std::log10 (targetRms / std::max (1e-12, rms)));
    }
};

/** The process's table, measured on the first call. */
inline const MakeupTable& makeupTable()
{
    static const MakeupTable table;
    return table;
}

/** Makeup in dB for a drive in dB, interpolated between whole dB; drives outside 0..36 dB
    (and NaN) use the nearest end. */
inline float makeupDb (const MakeupTable& table, int curve, float driveDb) noexcept
{
    const float d = driveDb > 0.0f ? std::min (driveDb, 36.0f) : 0.0f;
    const int i = std::min (static_cast<int> (d), makeupSteps - 2);
    const float t = d - static_cast<float> (i);
    const auto& row = table.db[static_cast<std::size_t> (std::clamp (curve, 0, numCurves - 1))];
    const float low = row[static_cast<std::size_t> (i)];
    return low + (row[static_cast<std::size_t> (i) + 1] - low) * t;
}
} // namespace vnt::drive
