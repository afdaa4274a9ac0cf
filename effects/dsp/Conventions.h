#pragma once

// How modules read their values: decibels, switches, choices, ramp lengths.

#include <algorithm>
#include <cmath>
#include <math.h> // exp10f, a GNU extension

namespace vnt
{
inline constexpr double pi = 3.141592653589793;

//==============================================================================
// Parameter conventions

/** Decibels to gain, the way every module but the dynamics core converts. */
inline float decibelsToGain (float decibels) noexcept { return ::exp10f (decibels * 0.05f); }

/** A switch or two-option choice. */
inline bool isOn (float value) noexcept { return value >= 0.5f; }

/** The nearest option index, clamped to [0, numOptions - 1]; NaN gives 0. */
inline int choiceIndex (float value, int numOptions) noexcept
{
    if (! (value >= 0.5f))
        return 0;
    if (value >= static_cast<float> (numOptions) - 0.5f)
        return std::max (numOptions - 1, 0);
    return static_cast<int> (value + 0.5f);
}

/** Samples in a ramp of timeMs, at least one. */
inline int rampLength (double sampleRate, double timeMs) noexcept
{
    const auto samples = std::lround (timeMs * 0.001 * sampleRate);
    return static_cast<int> (std::clamp<long> (samples, 1, 1L << 30));
}
} // namespace vnt
