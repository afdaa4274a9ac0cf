#pragma once

// Clamps a module applies where it uses a finite value that may lie far outside its row, and the
// soft limiter of the feedback paths. Values reach modules finite already (Module::value).

#include "effects/Module.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vnt
{
/** v limited to [lo, hi]; NaN gives lo (std::clamp would hand NaN back). */
inline double clampOrLow (double v, double lo, double hi) noexcept
{
    return v >= lo ? (v <= hi ? v : hi) : lo;
}

/** A frequency, time or speed headed for log2: at least 0.001 (NaN too) and finite. */
inline float positiveForLog (float v) noexcept
{
    return std::min (std::max (0.001f, v), std::numeric_limits<float>::max());
}

/** lroundf clamped to lo..hi, without converting a NaN or huge value to an integer. */
inline int roundedIndex (float v, int lo, int hi) noexcept
{
    if (! (v > static_cast<float> (lo)))
        return lo;
    if (v >= static_cast<float> (hi))
        return hi;
    return static_cast<int> (std::lroundf (v));
}

/** Largest magnitude a smoothed value may keep. Beyond it the difference of two values in a
    smoother, or a sum of a few of them, would overflow. */
inline constexpr float maxStateMagnitude = 1.0e30f;

/** Largest magnitude of a value that is multiplied with a few others of its kind (gains, depths,
    feedback): a product of three or four, or the difference of two, stays finite. */
inline constexpr float maxFactorMagnitude = 1.0e9f;

/** v as it is up to limit either way; beyond, the row's bound on its side. */
inline float rowBoundBeyond (float v, const ParamInfo& row, float limit = maxStateMagnitude) noexcept
{
    if (v > limit)
        return row.maxValue;
    if (v < -limit)
        return row.minValue;
    return v;
}

/** Row index of m as value() reads it, through rowBoundBeyond with that row. */
inline float rowBoundBeyond (const Module& m, int index, float limit = maxStateMagnitude) noexcept
{
    return rowBoundBeyond (m.value (index), m.params()[static_cast<std::size_t> (index)], limit);
}

/** Row index of m as value() reads it, held inside the row: for a target whose every use clamps
    there anyway. */
inline float withinRow (const Module& m, int index) noexcept
{
    const auto& row = m.params()[static_cast<std::size_t> (index)];
    return std::min (std::max (m.value (index), row.minValue), row.maxValue);
}

/** Above magnitude 1 the magnitude becomes 1 + (|v| - 1) / |v|, approaching 2; sign kept. */
inline float softLimit (float v) noexcept
{
    const float a = std::fabs (v);
    if (a <= 1.0f)
        return v;
    const float limited = 1.0f + (a - 1.0f) / a;
    return v < 0.0f ? -limited : limited;
}
} // namespace vnt
