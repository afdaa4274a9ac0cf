#pragma once

// Denormals: states are flushed by value rather than by the processor's FTZ mode.

#include <cmath>
#include <limits>

namespace vnt
{
inline constexpr float denormalFloor = 1e-15f;
inline constexpr double denormalFloorDouble = 1e-30;

// A state that went non-finite (one NaN from upstream is enough) is cleared at the same check,
// or a recursive filter would stay silent until the next reset. Finite states are untouched
// above the floor.
inline void flushDenormal (float& state) noexcept
{
    const float magnitude = std::fabs (state);
    if (! (magnitude >= denormalFloor && magnitude <= std::numeric_limits<float>::max()))
        state = 0.0f;
}

inline void flushDenormal (double& state) noexcept
{
    const double magnitude = std::fabs (state);
    if (! (magnitude >= denormalFloorDouble && magnitude <= std::numeric_limits<double>::max()))
        state = 0.0;
}

/** Clears a state that is not finite, for states the modules do not flush for size. */
inline void clearNonFinite (float& state) noexcept
{
    if (! std::isfinite (state))
        state = 0.0f;
}

inline void clearNonFinite (double& state) noexcept
{
    if (! std::isfinite (state))
        state = 0.0;
}

/** Counts samples 0..63; step() is true on the sample where the module flushes. */
struct FlushCounter
{
    int count = 0;

    bool step() noexcept
    {
        if (count == 63)
        {
            count = 0;
            return true;
        }
        ++count;
        return false;
    }

    void reset() noexcept { count = 0; }
};
} // namespace vnt
