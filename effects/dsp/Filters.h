#pragma once

// The state-variable filter section and the DC blocker.

#include "effects/dsp/Conventions.h"
#include "effects/dsp/Flush.h"

#include <algorithm>
#include <cmath>

namespace vnt
{
/** State of one trapezoidal SVF section on one channel. */
struct SvfState
{
    float ic1 = 0.0f;
    float ic2 = 0.0f;

    void flush() noexcept
    {
        flushDenormal (ic1);
        flushDenormal (ic2);
    }
};

/** Coefficients of one second-order topology-preserving state-variable section. */
struct SvfCoefficients
{
    static constexpr float butterworthDamping = 1.4142135f;

    float k = butterworthDamping;
    float a1 = 1.0f;
    float a2 = 0.0f;
    float a3 = 0.0f;
    float m0 = 0.0f;
    float m1 = 0.0f;
    float m2 = 1.0f;

    /** The usual corner clamp: 0.001 Hz up to 0.499 of the rate. */
    static double clampCorner (double cornerHz, double sampleRate) noexcept
    {
        return std::min (0.499 * sampleRate, std::max (0.001, cornerHz));
    }

    /** k_i of an n-section Butterworth cascade. */
    static float cascadeDamping (int numSections, int section) noexcept
    {
        return static_cast<float> (2.0 * std::cos ((2 * section + 1) * pi / (4 * numSections)));
    }

    /** Sets k and a1..a3 for a corner the caller has already clamped. */
    void design (double cornerHz, double sampleRate, float damping) noexcept
    {
        design (cornerHz, sampleRate, damping, damping);
    }

    /** The same, with a1..a3 worked out from a damping given in double precision (some users
        design with a finer square root of 2 than the k they filter with). */
    void design (double cornerHz, double sampleRate, float damping, double designDamping) noexcept
    {
        designPrewarped (std::tan (pi * cornerHz / sampleRate), designDamping);
        k = damping;
    }

    /** Sets k and a1..a3 from the prewarped gain g = tan (pi fc / fs), for callers that
        derive g themselves (cascades, modulated corners). */
    void designPrewarped (double g, double damping) noexcept
    {
        const double d1 = 1.0 / ((g + damping) * g + 1.0);
        const double d2 = g * d1;
        k = static_cast<float> (damping);
        a1 = static_cast<float> (d1);
        a2 = static_cast<float> (d2);
        a3 = static_cast<float> (g * d2);
    }

    void setLowPassMix() noexcept { m0 = 0.0f; m1 = 0.0f; m2 = 1.0f; }
    void setHighPassMix() noexcept { m0 = 1.0f; m1 = -k; m2 = -1.0f; }

    struct Taps
    {
        float bp;
        float lp;
    };

    /** One sample through the section: the band-pass and low-pass values, state updated. */
    Taps tick (float x, SvfState& s) const noexcept
    {
        const float d = x - s.ic2;
        const float bp = a1 * s.ic1 + a2 * d;
        const float lp = s.ic2 + a2 * s.ic1 + a3 * d;
        s.ic1 = 2.0f * bp - s.ic1;
        s.ic2 = 2.0f * lp - s.ic2;
        return { bp, lp };
    }

    /** One sample through the section, mixed with m0, m1, m2. */
    float process (float x, SvfState& s) const noexcept
    {
        const auto t = tick (x, s);
        return m0 * x + m1 * t.bp + m2 * t.lp;
    }
};

//==============================================================================
/** First-order DC-blocking high-pass. */
struct DcBlocker
{
    float a = 0.999f;
    float gain = 0.9995f;

    struct State
    {
        float x1 = 0.0f;
        float y1 = 0.0f;
    };

    void prepare (double sampleRate, double cornerHz) noexcept
    {
        const double ad = std::exp (-2.0 * pi * cornerHz / sampleRate);
        a = static_cast<float> (ad);
        gain = static_cast<float> ((1.0 + ad) / 2.0);
    }

    float process (float x, State& s) const noexcept
    {
        const float y = gain * (x - s.x1) + a * s.y1;
        s.x1 = x;
        s.y1 = y;
        return y;
    }
};
} // namespace vnt
