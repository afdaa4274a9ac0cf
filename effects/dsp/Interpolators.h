#pragma once

// Fractional-delay interpolators: y arguments are the samples at delays n - 1, n, n + 1, ...
// and t in [0, 1) is the fraction beyond n. At t = 0 each returns the sample at n exactly.

namespace vnt
{
/** Catmull-Rom through the samples at n - 1, n, n + 1, n + 2. */
inline float interpolateCubic (float y0, float y1, float y2, float y3, float t) noexcept
{
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * t + c2) * t + c1) * t + y1;
}

/** Four-point Lagrange through nodes -1, 0, 1, 2. */
inline float interpolateLagrange4 (float ym1, float y0, float y1, float y2, float t) noexcept
{
    const float w0 = -t * (t - 1.0f) * (t - 2.0f) / 6.0f;
    const float w1 = (t + 1.0f) * (t - 1.0f) * (t - 2.0f) * 0.5f;
    const float w2 = -(t + 1.0f) * t * (t - 2.0f) * 0.5f;
    const float w3 = (t + 1.0f) * t * (t - 1.0f) / 6.0f;
    return w0 * ym1 + w1 * y0 + w2 * y1 + w3 * y2;
}

/** Six-point Lagrange through nodes -2 .. 3, weights and sum in double. */
inline float interpolateLagrange6 (float ym2, float ym1, float y0, float y1, float y2, float y3, double t) noexcept
{
    const double w0 = -(t + 1.0) * t * (t - 1.0) * (t - 2.0) * (t - 3.0) / 120.0;
    const double w1 = (t + 2.0) * t * (t - 1.0) * (t - 2.0) * (t - 3.0) / 24.0;
    const double w2 = -(t + 2.0) * (t + 1.0) * (t - 1.0) * (t - 2.0) * (t - 3.0) / 12.0;
    const double w3 = (t + 2.0) * (t + 1.0) * t * (t - 2.0) * (t - 3.0) / 12.0;
    const double w4 = -(t + 2.0) * (t + 1.0) * t * (t - 1.0) * (t - 3.0) / 24.0;
    const double w5 = (t + 2.0) * (t + 1.0) * t * (t - 1.0) * (t - 2.0) / 120.0;
    return static_cast<float> (w0 * ym2 + w1 * ym1 + w2 * y0 + w3 * y1 + w4 * y2 + w5 * y3);
}
} // namespace vnt
