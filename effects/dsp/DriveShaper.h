#pragma once

// The drive's waveshaping curves and their first-order antiderivative anti-aliasing. All of it
// is double precision: the drive's makeup table is measured through this code at run time.

#include <algorithm>
#include <cmath>

namespace vnt::drive
{
enum Curve : int
{
    soft = 0,
    crunch = 1,
    hard = 2,
    fold = 3,
};

inline constexpr int numCurves = 4;

// A step shorter than this takes the curve at the midpoint instead of a difference quotient.
inline constexpr double adaaMinimumStep = 1e-5;

inline double softCurve (double x) noexcept { return x / std::sqrt (1.0 + x * x); }

// Soft on the positive half; the negative half saturates at -n.
inline double crunchCurve (double x, double n) noexcept
{
    if (x >= 0.0)
        return softCurve (x);
    const double xn = x / n;
    return n * xn / std::sqrt (1.0 + xn * xn);
}

inline double hardCurve (double x) noexcept { return std::clamp (x, -1.0, 1.0); }

// Position within the fold's period of 4, centred: frac((x + 1) / 4) - 0.5.
inline double foldPhase (double x) noexcept
{
    const double t = (x + 1.0) / 4.0;
    return (t - std::floor (t)) - 0.5;
}

// A triangle of period 4 that equals x on [-1, 1].
inline double foldCurve (double x) noexcept { return 1.0 - 4.0 * std::fabs (foldPhase (x)); }

inline double crunchIntegral (double x, double n) noexcept
{
    if (x >= 0.0)
        return x * x / (std::sqrt (1.0 + x * x) + 1.0);
    const double xn = x / n;
    return x * x / (std::sqrt (1.0 + xn * xn) + 1.0);
}

inline double hardIntegral (double x) noexcept
{
    const double magnitude = std::fabs (x);
    return magnitude <= 1.0 ? x * x / 2.0 : magnitude - 0.5;
}

inline double foldIntegral (double x) noexcept
{
    const double v = foldPhase (x);
    return 4.0 * v - 8.0 * v * std::fabs (v);
}

/** The curve itself; n is the crunch curve's negative scale. */
inline double curveValue (int curve, double x, double n) noexcept
{
    switch (curve)
    {
        case soft: return softCurve (x);
        case crunch: return crunchCurve (x, n);
        case hard: return hardCurve (x);
        case fold: return foldCurve (x);
        default: return x;
    }
}

/** Anti-aliased shaper output for the step from xPrevious to x: the mean of the curve over the
    step. Closed forms in the linear and saturated regions avoid the division. */
inline double adaa (int curve, double x, double xPrevious, double n) noexcept
{
    const double step = x - xPrevious;
    switch (curve)
    {
        case soft:
            return (x + xPrevious) / (std::sqrt (1.0 + x * x) + std::sqrt (1.0 + xPrevious * xPrevious));

        case crunch:
            if (x >= 0.0 && xPrevious >= 0.0)
                return (x + xPrevious) / (std::sqrt (1.0 + x * x) + std::sqrt (1.0 + xPrevious * xPrevious));
            if (x < 0.0 && xPrevious < 0.0)
            {
                const double xn = x / n;
                const double pn = xPrevious / n;
                return n * (xn + pn) / (std::sqrt (1.0 + xn * xn) + std::sqrt (1.0 + pn * pn));
            }
            if (std::fabs (step) < adaaMinimumStep)
                return crunchCurve ((x + xPrevious) / 2.0, n);
            return (crunchIntegral (x, n) - crunchIntegral (xPrevious, n)) / step;

        case hard:
            if (std::fabs (x) <= 1.0 && std::fabs (xPrevious) <= 1.0)
                return (x + xPrevious) / 2.0;
            if (x >= 1.0 && xPrevious >= 1.0)
                return 1.0;
            if (x <= -1.0 && xPrevious <= -1.0)
                return -1.0;
            if (std::fabs (step) < adaaMinimumStep)
                return std::clamp ((x + xPrevious) / 2.0, -1.0, 1.0);
            return (hardIntegral (x) - hardIntegral (xPrevious)) / step;

        case fold:
            if (std::fabs (x) <= 1.0 && std::fabs (xPrevious) <= 1.0)
                return (x + xPrevious) / 2.0;
            if (std::fabs (step) < adaaMinimumStep)
                return foldCurve ((x + xPrevious) / 2.0);
            return (foldIntegral (x) - foldIntegral (xPrevious)) / step;

        default:
            return (x + xPrevious) / 2.0;
    }
}
} // namespace vnt::drive
