#pragma once

// Test signals and level measurements shared by the effect modules' own tests.

#include "effects/Module.h"
#include "tests/effects/ModuleTestKit.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vnt::test
{
inline std::vector<float> sine (int numSamples, double hz, float amplitude, double sampleRate = 48000.0)
{
    std::vector<float> out (static_cast<std::size_t> (numSamples));
    for (int i = 0; i < numSamples; ++i)
        out[static_cast<std::size_t> (i)] = amplitude * static_cast<float> (std::sin (2.0 * 3.141592653589793 * hz * i / sampleRate));
    return out;
}

/** Level of samples [from, to) in dB relative to full scale RMS. */
inline double rmsDb (const float* x, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += static_cast<double> (x[i]) * x[i];
    return 10.0 * std::log10 (sum / (to - from) + 1e-30);
}

/** All of the audio through the module in blocks, without a transport. */
inline void runInBlocks (Module& module, Audio& audio, int blockSize)
{
    for (int pos = 0; pos < audio.numSamples(); pos += blockSize)
        module.process (audio.at (pos), audio.numChannels(), std::min (blockSize, audio.numSamples() - pos), {});
}
} // namespace vnt::test
