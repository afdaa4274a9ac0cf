#pragma once

// Sines in and single-frequency amplitudes out, for tests that measure pitch and shifts.

#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/support/Measure.h"

#include <cmath>

namespace vnt::test
{
inline constexpr double twoPi = 6.283185307179586;

/** The same sine on every channel. */
inline Audio sineChannels (int numChannels, int numSamples, double hz, double rate, float amplitude = 0.5f)
{
    Audio audio (numChannels, numSamples);
    for (int c = 0; c < numChannels; ++c)
        audio.samples (c) = sine (numSamples, hz, amplitude, rate);
    return audio;
}

/** Amplitude of the component at hz in the last n samples of a channel (Hann window). */
inline double amplitudeAt (const Audio& audio, int channel, double hz, double rate, int n = 8192)
{
    const float* x = audio.channel (channel) + (audio.numSamples() - n);
    double re = 0.0, im = 0.0, windowSum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (twoPi * i / n);
        re += w * x[i] * std::cos (twoPi * hz * i / rate);
        im += w * x[i] * std::sin (twoPi * hz * i / rate);
        windowSum += w;
    }
    return 2.0 * std::hypot (re, im) / windowSum;
}

inline double toDecibels (double ratio) { return 20.0 * std::log10 (ratio); }
} // namespace vnt::test
