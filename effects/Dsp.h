#pragma once

// Building blocks the effect modules embed as members and drive from their own prepare, reset
// and process. The arithmetic (float or double) and the order of every step are part of each
// block's contract: modules are expected to produce the same samples on every build, which is
// also why the build never fuses multiply-adds.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <math.h> // exp10f, a GNU extension
#include <vector>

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

//==============================================================================
// Denormals: states are flushed by value rather than by the processor's FTZ mode.

inline constexpr float denormalFloor = 1e-15f;
inline constexpr double denormalFloorDouble = 1e-30;

inline void flushDenormal (float& state) noexcept
{
    if (std::fabs (state) < denormalFloor)
        state = 0.0f;
}

inline void flushDenormal (double& state) noexcept
{
    if (std::fabs (state) < denormalFloorDouble)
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

//==============================================================================
/** Power-of-two ring of floats; every index is masked. The default line is tiny but valid,
    so a module that has not been prepared still reads and writes inside its buffer. */
struct DelayLine
{
    std::vector<float> buffer = std::vector<float> (8, 0.0f);
    std::size_t mask = 7;
    std::size_t writeIndex = 0;
    int maxDelay = 4;

    void prepare (int maxDelaySamples)
    {
        maxDelay = std::max (maxDelaySamples, 1);
        std::size_t capacity = 1;
        while (capacity < static_cast<std::size_t> (maxDelay) + 4)
            capacity <<= 1;
        buffer.assign (capacity, 0.0f);
        mask = capacity - 1;
        writeIndex = 0;
    }

    void reset() noexcept
    {
        std::fill (buffer.begin(), buffer.end(), 0.0f);
        writeIndex = 0;
    }

    void push (float x) noexcept
    {
        writeIndex = (writeIndex + 1) & mask;
        buffer[writeIndex] = x;
    }

    /** The sample d pushes back, d clamped to [0, maxDelay]; 0 is the newest. */
    float tap (int d) const noexcept
    {
        return buffer[(writeIndex - static_cast<std::size_t> (std::clamp (d, 0, maxDelay))) & mask];
    }

    /** The sample d pushes back, masked but not clamped, for readers that clamp themselves. */
    float at (long d) const noexcept { return buffer[(writeIndex - static_cast<std::size_t> (d)) & mask]; }

    // Fractional reads at n + t; the caller clamps n + t first.
    float readCubic (long n, float t) const noexcept;
    float readLagrange4 (long n, float t) const noexcept;
    float readLagrange6 (int n, double t) const noexcept;
};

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

//==============================================================================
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
        const double g = std::tan (pi * cornerHz / sampleRate);
        const double kd = damping;
        const double d1 = 1.0 / ((g + kd) * g + 1.0);
        const double d2 = g * d1;
        k = damping;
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

//==============================================================================
// Fractional-delay interpolators: y arguments are the samples at delays n - 1, n, n + 1, ...
// and t in [0, 1) is the fraction beyond n. At t = 0 each returns the sample at n exactly.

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
    constexpr float sixth = 0.16666667f;
    const float w0 = -t * (t - 1.0f) * (t - 2.0f) * sixth;
    const float w1 = (t + 1.0f) * (t - 1.0f) * (t - 2.0f) * 0.5f;
    const float w2 = -(t + 1.0f) * t * (t - 2.0f) * 0.5f;
    const float w3 = (t + 1.0f) * t * (t - 1.0f) * sixth;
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

inline float DelayLine::readCubic (long n, float t) const noexcept
{
    return interpolateCubic (at (n - 1), at (n), at (n + 1), at (n + 2), t);
}

inline float DelayLine::readLagrange4 (long n, float t) const noexcept
{
    return interpolateLagrange4 (at (n - 1), at (n), at (n + 1), at (n + 2), t);
}

// Each of the six taps is clamped on its own.
inline float DelayLine::readLagrange6 (int n, double t) const noexcept
{
    return interpolateLagrange6 (tap (n - 2), tap (n - 1), tap (n), tap (n + 1), tap (n + 2), tap (n + 3), t);
}

//==============================================================================
// Published generators.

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
