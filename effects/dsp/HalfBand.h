#pragma once

// The 2x polyphase IIR half-band oversampler: two chains of first-order allpass sections, one
// per polyphase branch. Single precision throughout, section order fixed.

#include "effects/dsp/Flush.h"

#include <array>

namespace vnt::drive
{
inline constexpr std::array<float, 3> halfBandA { 0.068204075f, 0.44867623f, 0.79999757f };
inline constexpr std::array<float, 3> halfBandB { 0.24027036f, 0.64112234f, 0.9344822f };

/** Three first-order allpass sections in cascade. */
struct HalfBandChain
{
    std::array<float, 3> c;
    std::array<float, 3> x1 {};
    std::array<float, 3> y1 {};

    explicit constexpr HalfBandChain (const std::array<float, 3>& coefficients) noexcept : c (coefficients) {}

    float process (float x) noexcept
    {
        for (std::size_t s = 0; s < 3; ++s)
        {
            const float y = c[s] * (x - y1[s]) + x1[s];
            x1[s] = x;
            y1[s] = y;
            x = y;
        }
        return x;
    }

    void clear() noexcept { prime (0.0f); }

    // Every state at v is the chain's steady state for a constant input v.
    void prime (float v) noexcept
    {
        x1.fill (v);
        y1.fill (v);
    }

    void flush() noexcept
    {
        for (std::size_t s = 0; s < 3; ++s)
        {
            flushDenormal (x1[s]);
            flushDenormal (y1[s]);
        }
    }
};

/** One base-rate sample in, the even and the odd sample of the 2x stream out. */
struct HalfBandUpsampler
{
    HalfBandChain a { halfBandA };
    HalfBandChain b { halfBandB };

    struct Pair
    {
        float even;
        float odd;
    };

    Pair process (float u) noexcept { return { a.process (u), b.process (u) }; }

    void clear() noexcept
    {
        a.clear();
        b.clear();
    }

    void prime (float v) noexcept
    {
        a.prime (v);
        b.prime (v);
    }

    void flush() noexcept
    {
        a.flush();
        b.flush();
    }
};

/** Two 2x samples in, one base-rate sample out: the even sample of this step meets the odd
    sample kept from the previous one. */
struct HalfBandDownsampler
{
    HalfBandChain a { halfBandA };
    HalfBandChain b { halfBandB };
    float odd = 0.0f;

    float process (float even, float nextOdd) noexcept
    {
        const float out = 0.5f * (a.process (even) + b.process (odd));
        odd = nextOdd;
        return out;
    }

    void clear() noexcept
    {
        a.clear();
        b.clear();
        odd = 0.0f;
    }

    void prime (float v) noexcept
    {
        a.prime (v);
        b.prime (v);
        odd = v;
    }

    void flush() noexcept
    {
        a.flush();
        b.flush();
        flushDenormal (odd);
    }
};
} // namespace vnt::drive
