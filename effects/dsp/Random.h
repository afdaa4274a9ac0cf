#pragma once

// Published generators.

#include <cstdint>

namespace vnt
{
/** SplitMix64; mix() alone serves users that hash a computed key. */
struct SplitMix64
{
    static constexpr std::uint64_t increment = 0x9E3779B97F4A7C15ull;

    std::uint64_t state = 0;

    static constexpr std::uint64_t mix (std::uint64_t z) noexcept
    {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    std::uint64_t next() noexcept
    {
        state += increment;
        return mix (state);
    }

    /** A uniform double in [0, 1). */
    static constexpr double toUnit (std::uint64_t z) noexcept { return static_cast<double> (z >> 11) * 0x1.0p-53; }
};

/** Marsaglia's xorshift (13, 17, 5). A zero state stays zero, so seeds are non-zero. */
struct XorShift32
{
    std::uint32_t state = 1;

    std::uint32_t next() noexcept
    {
        auto x = state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        state = x;
        return x;
    }

    /** A float in [0, 1). */
    static float toUnitFloat (std::uint32_t x) noexcept { return static_cast<float> (x >> 8) * 0x1.0p-24f; }

    /** A double in [-1, 1). */
    static double toBipolar (std::uint32_t x) noexcept { return static_cast<double> (x) * 0x1.0p-31 - 1.0; }
};
} // namespace vnt
