/*
 * Two-sided level shaper built on DynCore. settingsFromParams maps the eighteen rows onto the
 * core's settings. The amount row scales both the upper slope and the lower factor from no effect
 * up to their full values. The time row multiplies attack and release. reset and every process
 * call push fresh settings to the core, so changes apply once per block. prepare sizes the core,
 * then resets it.
 */
#include "effects/Contour.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <algorithm>
#include <cmath>

namespace vnt
{
namespace
{
    constexpr std::string_view lowerModeOptions[] = { "off", "lift", "expand" };
    constexpr std::string_view releaseShapeOptions[] = { "fast", "smooth" };
    constexpr std::string_view detectorOptions[] = { "rms", "peak" };

    constexpr ParamInfo contourParams[] = {
        { "drive_db", "Drive", "dB", ParamKind::Decibels, -24.0f, 24.0f, 0.0f, 1, {} },
        { "upper_db", "Squash level", "dBFS", ParamKind::Decibels, -60.0f, 0.0f, -18.0f, 0, {} },
        { "upper_ratio", "Squash ratio", ":1", ParamKind::Linear, 1.0f, 100.0f, 3.0f, 1, {} },
        { "lower_db", "Lift / expand level", "dBFS", ParamKind::Decibels, -80.0f, 0.0f, -40.0f, 0, {} },
        { "lower_mode", "Lower mode", "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, lowerModeOptions },
        { "lower_ratio", "Lower ratio", ":1", ParamKind::Linear, 1.0f, 30.0f, 2.0f, 1, {} },
        { "lift_max_db", "Max lift", "dB", ParamKind::Decibels, 0.0f, 36.0f, 18.0f, 0, {} },
        { "lift_floor_db", "Lift floor", "dBFS", ParamKind::Decibels, -90.0f, -30.0f, -65.0f, 0, {} },
        { "expand_range_db", "Max expansion", "dB", ParamKind::Decibels, 0.0f, 90.0f, 60.0f, 0, {} },
        { "knee_db", "Knee", "dB", ParamKind::Decibels, 0.0f, 24.0f, 6.0f, 0, {} },
        { "attack_ms", "Attack", "ms", ParamKind::Time, 0.1f, 1000.0f, 10.0f, 0, {} },
        { "release_ms", "Release", "ms", ParamKind::Time, 5.0f, 3000.0f, 150.0f, 1, {} },
        { "release_shape", "Release shape", "", ParamKind::Choice, 0.0f, 1.0f, 1.0f, 0, releaseShapeOptions },
        { "detector", "Detector", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, detectorOptions },
        { "output_db", "Output", "dB", ParamKind::Decibels, -24.0f, 24.0f, 0.0f, 1, {} },
        { "blend", "Blend", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1, {} },
        { "amount", "Amount", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1, {} },
        { "time", "Time", "x", ParamKind::Time, 0.1f, 10.0f, 1.0f, 1, {} },
    };

    static_assert (std::size (contourParams) == Contour::Row::count);
    using R = Contour::Row;

    // Beyond their rows these raise the gain without bound: held at the row's top.
    float atMostRowTop (float v, int row) noexcept { return std::min (v, contourParams[row].maxValue); }

    const detail::Registrar<Contour> registrar;
} // namespace

Contour::Contour()
{
    loadDefaults();
}

Contour::~Contour() = default;

std::span<const ParamInfo> Contour::params() const
{
    return contourParams;
}

dyn::DynSettings Contour::settingsFromParams() const
{
    const float a = 0.01f * value (R::amount);
    const float t = value (R::time);

    float lowerFactor = 1.0f;
    // The mode is rounded and clamped to 0..2. Mode 0 (off) leaves the lower factor at 1.
    const float mode = std::clamp (std::round (value (R::lowerMode)), 0.0f, 2.0f);
    if (mode == 1.0f || mode == 2.0f)
    {
        const float r = std::max (1.0f, value (R::lowerRatio));
        // Lift uses 1/r and expand uses r, so one ratio row drives both directions.
        const float f = mode == 1.0f ? 1.0f / r : r;
        // These exact cases skip the log/exp round trip. A zero or negative amount disables the
        // lower stage.
        if (a == 1.0f || f == 1.0f)
            lowerFactor = f;
        else if (a <= 0.0f)
            lowerFactor = 1.0f;
        else
            lowerFactor = std::exp2 (std::log2 (f) * a);
    }

    const float ratio = value (R::upperRatio);
    // As in the compressor: 100:1 or more gives slope 0, and a ratio below 1 gives slope 1.
    const float s0 = ratio >= 100.0f ? 0.0f : 1.0f / std::max (1.0f, ratio);

    dyn::DynSettings s;
    s.upperThresholdDb = rowBoundBeyond (*this, R::upperLevel);
    // Amount blends the slope linearly from 1 (no squash) toward s0. Ratio 3 at 50% gives 1 -
    // 0.667 * 0.5 = 0.667, which is 1.5:1.
    s.upperSlope = a == 1.0f ? s0 : 1.0f - (1.0f - s0) * a;
    // The lower threshold is kept at or below the upper one, so the two stages never overlap.
    s.lowerThresholdDb = std::min (rowBoundBeyond (*this, R::upperLevel), rowBoundBeyond (*this, R::lowerLevel));
    s.lowerRatio = lowerFactor;
    s.kneeDb = rowBoundBeyond (*this, R::knee, dyn::DynCore::maxKneeDb);
    s.liftMaxDb = atMostRowTop (rowBoundBeyond (*this, R::liftMax), R::liftMax);
    s.liftFloorDb = rowBoundBeyond (*this, R::liftFloor);
    s.expandRangeDb = rowBoundBeyond (*this, R::expandRange);
    // Drive, output and maximum lift pass through the local helper, which caps them at each row's
    // top.
    s.driveDb = atMostRowTop (rowBoundBeyond (*this, R::drive), R::drive);
    s.outputDb = atMostRowTop (rowBoundBeyond (*this, R::output), R::output);
    s.autoMakeup = 0.0f;
    s.autoMakeupRefDb = -12.0f;
    // Far out, the product of time and factor would overflow to infinity before its log2.
    s.attackMs = positiveForLog (value (R::attack) * t);
    s.releaseMs = positiveForLog (value (R::release) * t);
    // Release shape 0 is fast. Any other rounded value is smooth.
    s.releaseShape = std::round (value (R::releaseShape)) != 0.0f ? 1 : 0;
    // The row lists rms first and peak second, while the core uses 1 for rms and 0 for peak, so
    // the mapping is inverted here.
    s.detector = std::round (value (R::detector)) == 1.0f ? 0 : 1;
    // The RMS window, auto makeup and key filter are fixed here, not taken from rows.
    s.rmsMs = 10.0f;
    s.link = 0;
    s.keyHighPassHz = 0.0f;
    s.blend = 0.01f * value (R::blend);
    return s;
}

void Contour::prepare (double sampleRate, int maxBlockSize)
{
    core.prepare (sampleRate, maxBlockSize, 2);
    reset();
}

void Contour::reset()
{
    core.setTargets (settingsFromParams());
    core.reset();
}

void Contour::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    core.setTargets (settingsFromParams());
    core.process (channels, numChannels, numSamples);
}
} // namespace vnt
