#pragma once

// Clamping values that may be NaN at their point of use.

namespace vnt
{
/** v limited to [lo, hi]; NaN gives lo (std::clamp would hand NaN back). */
inline double clampOrLow (double v, double lo, double hi) noexcept
{
    return v >= lo ? (v <= hi ? v : hi) : lo;
}
} // namespace vnt
