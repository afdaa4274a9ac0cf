#pragma once

// Parameter smoothers and the linear ramp.

#include "effects/dsp/Conventions.h"

#include <algorithm>
#include <cmath>

namespace vnt
{
//==============================================================================
/** Exponential approach to a target that snaps once the rest is negligible. Before prepare
    the coefficient is 0, so every new target is reached on the next step. */
struct OnePoleSmoother
{
    double sampleRate = 48000.0;
    float coefficient = 0.0f;
    float snapThreshold = 1e-5f;
    float current = 0.0f;
    float target = 0.0f;
    float difference = 0.0f;
    bool active = false;

    void prepare (double newSampleRate, double timeMs, float newSnapThreshold) noexcept
    {
        sampleRate = newSampleRate;
        snapThreshold = newSnapThreshold;
        coefficient = static_cast<float> (std::exp (-1.0 / (timeMs * 0.001 * newSampleRate)));
    }

    void reset (float v) noexcept
    {
        current = target = v;
        difference = 0.0f;
        active = false;
    }

    // A NaN target compares unequal to everything, so it is always taken.
    void setTarget (float v) noexcept
    {
        if (v == target)
            return;
        target = v;
        settle (current - v);
    }

    void next() noexcept
    {
        if (active)
            settle (difference * coefficient);
    }

    /** n steps at once, for users that update controls every n samples. */
    void advance (int n) noexcept
    {
        if (active)
            settle (difference * std::pow (coefficient, static_cast<float> (n)));
    }

protected:
    void settle (float newDifference) noexcept
    {
        difference = newDifference;
        active = std::fabs (difference) > snapThreshold;
        if (! active)
            difference = 0.0f;
        current = target + difference;
    }
};

/** A OnePoleSmoother working on log2 of the value, so an octave takes equally long anywhere.
    Once settled it hands out targetValue itself, without an exp2. */
struct LogSmoother : OnePoleSmoother
{
    static constexpr float minimumValue = 0.001f;

    float value = 0.0f;
    float targetValue = 0.0f;

    // Callers clamp to the minimum already; holding it here too keeps log2 away from -inf.
    void reset (float v) noexcept
    {
        v = std::max (v, minimumValue);
        OnePoleSmoother::reset (std::log2 (v));
        value = targetValue = v;
    }

    void setTarget (float v) noexcept
    {
        targetValue = v = std::max (v, minimumValue);
        const float logTarget = std::log2 (v);
        if (logTarget != target)
        {
            target = logTarget;
            settle (current - logTarget);
        }
        if (! active)
            value = targetValue;
    }

    void next() noexcept
    {
        if (active)
            update (difference * coefficient);
    }

    void advance (int n) noexcept
    {
        if (active)
            update (difference * std::pow (coefficient, static_cast<float> (n)));
    }

private:
    void update (float newDifference) noexcept
    {
        settle (newDifference);
        value = active ? std::exp2 (current) : targetValue;
    }
};

/** Straight-line move to a target over a fixed number of samples; a new target starts a full
    move from wherever the ramp stands. */
struct LinearRamp
{
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    int length = 1;
    int remaining = 0;

    void prepare (double sampleRate, double timeMs) noexcept
    {
        length = rampLength (sampleRate, timeMs);
        remaining = 0;
        step = 0.0f;
    }

    void reset (float v) noexcept
    {
        current = target = v;
        step = 0.0f;
        remaining = 0;
    }

    void setTarget (float v) noexcept
    {
        if (v == target)
            return;
        target = v;
        remaining = length;
        step = (v - current) / static_cast<float> (length);
    }

    void next() noexcept
    {
        if (remaining <= 0)
            return;
        current += step;
        if (--remaining == 0)
            current = target;
    }
};
} // namespace vnt
