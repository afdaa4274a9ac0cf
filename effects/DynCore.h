#pragma once

// The gain engine of the compressor and the contour: side-chain detection, a static curve of
// compression above one threshold and lift or expansion below another, attack and release in
// decibels, output gain, automatic makeup and a dry/wet blend. No latency: the gain is applied
// to the undelayed input.

#include "effects/dsp/Filters.h"
#include "effects/dsp/Smoothers.h"

#include <array>
#include <cstdint>

namespace vnt::dyn
{
/** What the owning module asks of the core; handed to setTargets before every block. */
struct DynSettings
{
    float upperThresholdDb = 0.0f;
    float upperSlope = 1.0f;        // 1 / ratio, 0 is an infinite ratio; clamped to 0..1
    float lowerThresholdDb = -120.0f;
    float lowerRatio = 1.0f;        // below 1 lifts, above 1 expands, exactly 1 is off; 1/64..64
    float kneeDb = 0.0f;
    float liftMaxDb = 18.0f;
    float liftFloorDb = -65.0f;     // lift acts in full at and above this level
    float expandRangeDb = 60.0f;
    float driveDb = 0.0f;           // added to the detected level and to the output gain
    float outputDb = 0.0f;
    float autoMakeup = 0.0f;        // 0..1
    float autoMakeupRefDb = -12.0f; // input level at which the makeup cancels the curve
    float attackMs = 10.0f;
    float releaseMs = 100.0f;
    std::int32_t releaseShape = 0;  // 0 one pole, else two cascaded poles
    std::int32_t detector = 0;      // 0 peak, 1 RMS, 2 instant (attack at most 0.05 ms)
    float rmsMs = 10.0f;
    std::int32_t link = 0;          // 0 maximum, 1 mean, 2 each channel on its own
    float keyHighPassHz = 0.0f;     // 10 or below: no side-chain filter
    float blend = 1.0f;             // wet share, 0..1
};

/** Attack/release smoothing of the gain in dB, for one channel or the linked pair. */
struct GainFollower
{
    double sampleRate = 48000.0;
    float attackCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;
    float smoothCoefficient = 0.0f;
    float gainDb = 0.0f;
    float stageDb = 0.0f; // first pole of the smooth release
    std::int32_t releaseShape = 0;

    void step (float target) noexcept;
};

class DynCore
{
public:
    DynCore();

    void prepare (double sampleRate, int, int);
    void setTargets (const DynSettings& s) noexcept;
    void reset() noexcept;
    void process (float* const* channels, int numChannels, int numSamples) noexcept;

    /** The static curve at level dB with the current smoothed settings. */
    float staticGainDb (float levelDb) const noexcept;

    static constexpr int controlInterval = 16;

    /** The widest knee whose square in the soft knee stays finite. Settings in decibels stay
        within maxStateMagnitude (dsp/PointOfUse.h) either way; then the curve and the smoothers
        stay finite. */
    static constexpr float maxKneeDb = 1.8e19f;

    double sampleRate = 48000.0;
    DynSettings settings;

    OnePoleSmoother upperThreshold, upperSlope, lowerThreshold, knee, liftMax, liftFloor, expandRange, drive,
        output, autoMakeup, makeupReference;
    LogSmoother lowerRatio, attack, release;
    LinearRamp blendRamp, detectorMix;

    float rmsCoefficient = 0.0f;
    std::array<float, 2> meanSquare {};

    double keySampleRate = 48000.0;
    LogSmoother keyCorner;
    SvfCoefficients keyFilter;
    std::array<SvfState, 2> keyState {};
    bool keyFilterOn = false;

    std::array<GainFollower, 2> followers {};
    std::int32_t controlCounter = 0;

    std::int32_t warmupRemaining = 0;
    std::array<float, 2> peakMax {};
    std::array<double, 2> powerSum {};
    std::int32_t warmupCount = 0;

private:
    bool smoothing = false; // one of the eleven one-pole smoothers or the lower ratio still moves

    template <typename Apply>
    void applySettings (const DynSettings& s, Apply&& apply) noexcept;
    void controlTick() noexcept;
    void designKeyFilter() noexcept;
    float detect (int ch, float x, float mix) noexcept;
};
} // namespace vnt::dyn
