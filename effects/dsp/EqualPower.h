#pragma once

// The equal-power dry/wet crossfade of the pitch modules.

#include "effects/dsp/Conventions.h"

#include <cmath>

namespace vnt
{
struct EqualPowerGains
{
    bool touches = false; // false: leave the sample as it is
    float wet = 1.0f;
    float dry = 0.0f;
};

/** Gains for a wet amount w: none at or below 0, wet alone from 1, sin/cos between. */
inline EqualPowerGains equalPowerGains (float w) noexcept
{
    if (! (w > 0.0f))
        return {};
    if (w >= 1.0f)
        return { true, 1.0f, 0.0f };
    const float wet = std::sin (w * static_cast<float> (pi * 0.5));
    return { wet > 0.0f, wet, std::cos (w * static_cast<float> (pi * 0.5)) };
}
} // namespace vnt
