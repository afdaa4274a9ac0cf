/*
 * Test helpers for driving effect modules. Audio owns per-channel sample buffers and inspects
 * them. testSignal fills a buffer with a repeatable mix of sine, noise and impulses. Driver feeds
 * a module block by block while advancing the sample position that sets its timing context.
 * applyPreset sets rows before processing, and maxDifference compares two renders.
 */
#include "tests/effects/ModuleTestKit.h"

#include "effects/Registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vnt::test
{
Audio::Audio (int numChannels, int numSamples)
    : data (static_cast<std::size_t> (numChannels), std::vector<float> (static_cast<std::size_t> (numSamples), 0.0f)),
      frames (numSamples)
{
}

// Returns channel pointers shifted by offset samples. It rewrites the same pointer array on every
// call, so a later call overwrites an earlier result.
float* const* Audio::at (int offset) noexcept
{
    for (std::size_t c = 0; c < data.size() && c < pointers.size(); ++c)
        pointers[c] = data[c].data() + offset;
    return pointers.data();
}

bool Audio::allFinite() const noexcept
{
    for (const auto& ch : data)
        for (auto v : ch)
            if (! std::isfinite (v))
                return false;
    return true;
}

bool Audio::anySubnormal() const noexcept
{
    for (const auto& ch : data)
        for (auto v : ch)
            if (std::fpclassify (v) == FP_SUBNORMAL)
                return true;
    return false;
}

float Audio::peak() const noexcept
{
    float p = 0.0f;
    for (const auto& ch : data)
        for (auto v : ch)
            p = std::max (p, std::fabs (v));
    return p;
}

Audio testSignal (int numChannels, int numSamples, double sampleRate, std::uint32_t seed, float amplitude)
{
    Audio audio (numChannels, numSamples);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (int c = 0; c < numChannels; ++c)
    {
        const double hz = 110.0 * (c + 1) + 37.0 * seed;
        auto* out = audio.channel (c);
        for (int i = 0; i < numSamples; ++i)
        {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits of the state, scaled by 2^-24, give a value in [0, 1), which is then
            // mapped to [-1, 1).
            const float noise = static_cast<float> (state >> 8) * 0x1.0p-24f * 2.0f - 1.0f;
            const float sine = static_cast<float> (std::sin (2.0 * 3.141592653589793 * hz * i / sampleRate));
            float v = 0.6f * sine + 0.3f * noise;
            // Places a full-scale impulse every 4801 samples, staggered per channel: channel 0 at
            // 0, 4801 and so on, and channel 1 first at 4704.
            if ((i + 97 * c) % 4801 == 0)
                v = 1.0f;
            out[i] = amplitude * v;
        }
    }
    return audio;
}

ProcessContext Driver::context() const noexcept
{
    ProcessContext context;
    context.tempoBpm = 120.0;
    // At the fixed 120 bpm there are two beats per second, so position 48000 at 48000 Hz gives
    // beat 2.0.
    context.beatPosition = static_cast<double> (position) / sampleRate * 2.0;
    context.isPlaying = true;
    return context;
}

void Driver::process (Audio& audio, int offset, int numSamples)
{
    const auto ctx = context();
    module.process (audio.at (offset), audio.numChannels(), numSamples, ctx);
    // Negative counts are clamped to zero, so the position never moves backwards.
    position += std::max (numSamples, 0);
}

void Driver::processInBlocks (Audio& audio, int blockSize)
{
    // The last block is clipped: 1000 samples in blocks of 256 gives 256, 256, 256 and 232.
    // blockSize must be positive for the loop to advance.
    for (int offset = 0; offset < audio.numSamples(); offset += blockSize)
        process (audio, offset, std::min (blockSize, audio.numSamples() - offset));
}

void Driver::processPartition (Audio& audio, const std::vector<int>& blockSizes)
{
    int offset = 0;
    for (std::size_t b = 0; offset < audio.numSamples(); ++b)
    {
        // Sizes repeat cyclically and the last one is clipped: {3, 5} over 10 samples gives 3, 5
        // and 2. The list must be non-empty and its sizes positive.
        const int n = std::min (blockSizes[b % blockSizes.size()], audio.numSamples() - offset);
        process (audio, offset, n);
        offset += n;
    }
}

void applyPreset (Module& module, const Preset& preset)
{
    for (const auto& [row, v] : preset)
    {
        // A missing row is a non-fatal failure; the value is still set and the remaining rows are
        // still applied.
        if (! lookup::isRow (module, row))
            ADD_FAILURE() << module.type() << " has no row " << row;
        module.setValue (row, v);
    }
}

float maxDifference (const Audio& a, const Audio& b)
{
    float worst = 0.0f;
    for (int c = 0; c < a.numChannels(); ++c)
        for (int i = 0; i < a.numSamples(); ++i)
        {
            const float d = std::fabs (a.channel (c)[i] - b.channel (c)[i]);
            // std::max ignores a NaN second argument, so a NaN difference is reported as infinity
            // instead, making any tolerance check fail.
            if (std::isnan (d))
                return std::numeric_limits<float>::infinity();
            worst = std::max (worst, d);
        }
    return worst;
}
} // namespace vnt::test
