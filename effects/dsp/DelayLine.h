#pragma once

// The delay line every delay-based module embeds.

#include "effects/dsp/Interpolators.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vnt
{
/** Power-of-two ring of floats; every index is masked. The default line is tiny but valid,
    so a module that has not been prepared still reads and writes inside its buffer. */
struct DelayLine
{
    std::vector<float> buffer = std::vector<float> (8, 0.0f);
    std::size_t mask = 7;
    std::size_t writeIndex = 0;
    int maxDelay = 4;

    void prepare (int maxDelaySamples)
    {
        maxDelay = std::max (maxDelaySamples, 1);
        std::size_t capacity = 1;
        while (capacity < static_cast<std::size_t> (maxDelay) + 4)
            capacity <<= 1;
        buffer.assign (capacity, 0.0f);
        mask = capacity - 1;
        writeIndex = 0;
    }

    void reset() noexcept
    {
        std::fill (buffer.begin(), buffer.end(), 0.0f);
        writeIndex = 0;
    }

    void push (float x) noexcept
    {
        writeIndex = (writeIndex + 1) & mask;
        buffer[writeIndex] = x;
    }

    /** The sample d pushes back, d clamped to [0, maxDelay]; 0 is the newest. */
    float tap (int d) const noexcept
    {
        return buffer[(writeIndex - static_cast<std::size_t> (std::clamp (d, 0, maxDelay))) & mask];
    }

    /** The sample d pushes back, masked but not clamped, for readers that clamp themselves. */
    float at (long d) const noexcept { return buffer[(writeIndex - static_cast<std::size_t> (d)) & mask]; }

    // Fractional reads at n + t; the caller clamps n + t first.
    float readCubic (long n, float t) const noexcept;
    float readLagrange4 (long n, float t) const noexcept;
    float readLagrange6 (int n, double t) const noexcept;
};

inline float DelayLine::readCubic (long n, float t) const noexcept
{
    return interpolateCubic (at (n - 1), at (n), at (n + 1), at (n + 2), t);
}

inline float DelayLine::readLagrange4 (long n, float t) const noexcept
{
    return interpolateLagrange4 (at (n - 1), at (n), at (n + 1), at (n + 2), t);
}

// Each of the six taps is clamped on its own.
inline float DelayLine::readLagrange6 (int n, double t) const noexcept
{
    return interpolateLagrange6 (tap (n - 2), tap (n - 1), tap (n), tap (n + 1), tap (n + 2), tap (n + 3), t);
}
} // namespace vnt
