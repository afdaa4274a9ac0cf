#pragma once

// The modulation LFOs: a stateless waveform and the two-output LFO of the flanger and phaser.

#include "effects/Module.h"
#include "effects/dsp/Smoothers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vnt
{
struct LfoShapeParams
{
    std::int32_t kind = 0; // 0 raised cosine, 1 triangle, 2 ramp up, 3 ramp down, 4 pulse
    float width = 0.5f;    // pulse width, 0.05..0.95
    float skew = 0.0f;     // moves the half-cycle point of kinds 0-3, -1..1
    float fold = 0.0f;     // folds the top of the wave, 0..1
};

/** The waveform at a phase (only its fractional part counts), in 0..1; unknown kinds give 0. */
inline float lfoShape (double phase, const LfoShapeParams& params) noexcept
{
    float value = 0.0f;
    if (static_cast<std::uint32_t> (params.kind) <= 4u)
    {
        double t = phase - std::floor (phase);
        if (t >= 1.0)
            t = 0.0;

        if (params.kind == 4)
        {
            const float w = std::clamp (params.width, 0.05f, 0.95f);
            value = t < static_cast<double> (w) ? 1.0f : 0.0f;
        }
        else
        {
            const double e = (std::clamp (static_cast<double> (params.skew), -1.0, 1.0) + 1.0) * 0.5;
            const double u = t < e ? 0.5 * t / e : 0.5 + 0.5 * (t - e) / (1.0 - e);
            double v = 0.0;
            switch (params.kind)
            {
                case 0: v = 0.5 - 0.5 * std::cos (6.283185307179586 * u); break;
                case 1: v = u < 0.5 ? 2.0 * u : 2.0 - 2.0 * u; break;
                case 2: v = u; break;
                default: v = 1.0 - u; break;
            }
            value = static_cast<float> (v);
        }
    }

    const float d = 1.0f - 0.5f * std::clamp (params.fold, 0.0f, 1.0f);
    if (value > d)
        value = 2.0f * d - value;
    return value;
}

enum class FlangerLfoShape : std::int32_t
{
    sine = 0,
    triangle = 1,
    rampUp = 2,
    rampDown = 3,
    expTriangle = 4,
};

struct FlangerLfoSettings
{
    double cycleBeats = 1.0; // above 0 asks for beat lock
    FlangerLfoShape shape = FlangerLfoShape::sine;
    double startPhase = 0.0; // cycles
    bool invert = false;
    bool retrigger = false;
};

/** Two-output LFO, locked to the transport's beats or free-running, that hides every jump of its
    output behind a decaying offset. The owner prepares and resets it by writing the members. */
struct FlangerLfo
{
    double sampleRate = 48000.0;
    FlangerLfoSettings settings;
    LogSmoother speed = initialSpeed();
    bool beatLocked = false;
    double lockedCycleBeats = 1.0;
    double blockStartBeat = 0.0;
    double beatsPerSample = 0.0;
    double retriggerBeat = 0.0;
    double freePhase = 0.0;
    bool retriggerHeld = false;
    bool primed = false;
    std::int32_t sampleInBlock = 0;
    float outputCoefficient = 1.0f;
    float offsetDecay = 0.0f;
    float shapeOffset[2] {};
    float smoothed[2] {};

    static float shapeValue (FlangerLfoShape shape, bool invert, double phase) noexcept
    {
        const auto kind = static_cast<std::int32_t> (shape);
        float v = 0.0f;
        if (kind >= 0 && kind <= 3)
        {
            v = lfoShape (phase, { kind, 0.5f, 0.0f, 0.0f });
        }
        else if (kind == 4)
        {
            const float t = lfoShape (phase, { 1, 0.5f, 0.0f, 0.0f });
            v = (std::exp2 (2.0f * t) - 1.0f) / 3.0f;
        }
        return invert ? 1.0f - v : v;
    }

    /** Owner's prepare: rate, 50 ms speed glide, 30 ms jump decay, output smoothing time
        (0 for none). Clears the phase state. */
    void prepare (double newSampleRate, double outputSmoothingMs) noexcept
    {
        sampleRate = newSampleRate;
        speed.prepare (newSampleRate, 50.0, 1e-4f);
        speed.reset (1.0f);
        offsetDecay = static_cast<float> (std::exp (-1.0 / (0.03 * newSampleRate)));
        outputCoefficient = outputSmoothingMs > 0.0
                                ? static_cast<float> (1.0 - std::exp (-1.0 / (outputSmoothingMs * 0.001 * newSampleRate)))
                                : 1.0f;
        clearPhase();
    }

    /** Owner's reset: the speed snaps to the free speed, the phase state clears. */
    void reset (float speedHz) noexcept
    {
        speed.reset (clampSpeed (speedHz));
        clearPhase();
    }

    void beginBlock (const ProcessContext& context, const FlangerLfoSettings& newSettings, float speedHz, float phaseOffset) noexcept
    {
        const double previousPhase = runningPhase();
        const auto previousShape = settings.shape;
        const bool previousInvert = settings.invert;
        const bool wasPrimed = primed;

        settings = newSettings;
        speed.setTarget (clampSpeed (speedHz));

        // A transport that is not finite counts as no tempo: the LFO runs free rather than
        // carrying a NaN phase into its owner's delay lines.
        const bool transportFinite = std::isfinite (context.tempoBpm) && std::isfinite (context.beatPosition);
        beatLocked = settings.cycleBeats > 0.0 && context.tempoBpm > 0.0 && transportFinite;
        lockedCycleBeats = settings.cycleBeats < 0.0625 ? 0.0625 : settings.cycleBeats;
        blockStartBeat = transportFinite ? context.beatPosition : 0.0;
        beatsPerSample = context.isPlaying && transportFinite ? context.tempoBpm / (sampleRate * 60.0) : 0.0;
        sampleInBlock = 0;

        if (settings.retrigger && ! retriggerHeld)
        {
            retriggerBeat = blockStartBeat;
            freePhase = 0.0;
        }
        else if (! settings.retrigger)
        {
            retriggerBeat = 0.0;
        }
        retriggerHeld = settings.retrigger;

        const double p = runningPhase();
        const double offsets[2] = { 0.0, static_cast<double> (phaseOffset) };
        for (int k = 0; k < 2; ++k)
        {
            if (wasPrimed)
            {
                const float jump = shapeValue (previousShape, previousInvert, previousPhase + offsets[k])
                                   - shapeValue (settings.shape, settings.invert, p + offsets[k]);
                if (std::fabs (jump) > 1e-4f)
                    shapeOffset[k] += jump;
            }
            else
            {
                smoothed[k] = shapeValue (settings.shape, settings.invert, p + offsets[k]);
            }
        }
        primed = true;
    }

    void next (float phaseOffset, float* out) noexcept
    {
        const double p = runningPhase();
        ++sampleInBlock;

        if (! beatLocked)
        {
            speed.next();
            freePhase = wrap (freePhase + static_cast<double> (speed.value) / sampleRate);
        }

        const double offsets[2] = { 0.0, static_cast<double> (phaseOffset) };
        for (int k = 0; k < 2; ++k)
        {
            float v = shapeValue (settings.shape, settings.invert, p + offsets[k]);
            float& o = shapeOffset[k];
            if (o != 0.0f)
            {
                v += o;
                o *= offsetDecay;
                if (std::fabs (o) < 1e-6f)
                    o = 0.0f;
            }
            float& m = smoothed[k];
            m += (v - m) * outputCoefficient;
            // A NaN phase offset from the owner must not stay in the smoothing state.
            if (! std::isfinite (m))
                m = 0.0f;
            out[k] = std::clamp (m, 0.0f, 1.0f);
        }
    }

    double runningPhase() const noexcept
    {
        const double base = beatLocked
                                ? (sampleInBlock * beatsPerSample + blockStartBeat - retriggerBeat) / lockedCycleBeats
                                : freePhase;
        return wrap (base + settings.startPhase);
    }

    /** 0 <= p < 1; a phase that is not finite restarts at 0. */
    static double wrap (double p) noexcept
    {
        p -= std::floor (p);
        return p >= 0.0 && p < 1.0 ? p : 0.0;
    }

private:
    static LogSmoother initialSpeed() noexcept
    {
        LogSmoother s;
        s.reset (1000.0f);
        return s;
    }

    // At least 0.001 Hz (NaN too); an infinite speed would make the phase NaN.
    static float clampSpeed (float hz) noexcept
    {
        return std::min (std::max (0.001f, hz), std::numeric_limits<float>::max());
    }

    void clearPhase() noexcept
    {
        sampleInBlock = 0;
        retriggerBeat = 0.0;
        freePhase = 0.0;
        shapeOffset[0] = shapeOffset[1] = 0.0f;
        smoothed[0] = smoothed[1] = 0.0f;
        retriggerHeld = false;
        primed = false;
    }
};
} // namespace vnt
