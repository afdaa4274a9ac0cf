#pragma once

// Signals and level readings shared by the dynamics tests.

#include "tests/effects/ModuleTestKit.h"

#include <cmath>

namespace vnt::test::dynamics
{
inline float dbToAmplitude (double db) { return static_cast<float> (std::pow (10.0, db / 20.0)); }

inline double amplitudeToDb (double a) { return 20.0 * std::log10 (a); }

/** A square wave of period samples at level dB on every channel (every |sample| is the level). */
inline Audio square (int numChannels, int numSamples, double levelDb, int period = 96)
{
    Audio audio (numChannels, numSamples);
    const float a = dbToAmplitude (levelDb);
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < numSamples; ++i)
            audio.channel (c)[i] = (i % period) < period / 2 ? a : -a;
    return audio;
}

/** Mean magnitude in dB of channel c over [from, to). */
inline double levelDb (const Audio& audio, int c, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += std::fabs (audio.channel (c)[i]);
    return amplitudeToDb (sum / (to - from));
}

/** Gain in dB that turned input into output at sample i of channel c. */
inline double gainDbAt (const Audio& input, const Audio& output, int c, int i)
{
    return amplitudeToDb (std::fabs (output.channel (c)[i]) / std::fabs (input.channel (c)[i]));
}
} // namespace vnt::test::dynamics
