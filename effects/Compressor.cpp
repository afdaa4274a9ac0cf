/*
 * Compressor that turns its twelve rows into a DynCore settings struct and leaves all audio work
 * to the core. settingsFromParams runs on reset and at the start of every block, so a parameter
 * change reaches the core's targets once per block. prepare sizes the core and then calls reset,
 * which sets targets before resetting the core state. Fields the rows do not cover are fixed
 * values.
 */
#include "effects/Compressor.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <algorithm>
#include <cmath>

namespace vnt
{
namespace
{
    constexpr std::string_view detectorOptions[] = { "peak", "rms", "instant" };

    constexpr ParamInfo compressorParams[] = {
        { "thr_db", "Threshold", "dBFS", ParamKind::Decibels, -60.0f, 0.0f, -18.0f, 1, {} },
        { "ratio", "Ratio", ":1", ParamKind::Linear, 1.0f, 100.0f, 3.0f, 1, {} },
        { "knee_db", "Knee", "dB", ParamKind::Decibels, 0.0f, 18.0f, 3.0f, 0, {} },
        { "att_ms", "Attack", "ms", ParamKind::Time, 0.05f, 1000.0f, 10.0f, 1, {} },
        { "rel_ms", "Release", "ms", ParamKind::Time, 1.0f, 2000.0f, 120.0f, 1, {} },
        { "detector", "Detector", "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, detectorOptions },
        { "rms_ms", "RMS window", "ms", ParamKind::Time, 1.0f, 50.0f, 10.0f, 0, {} },
        { "makeup_db", "Makeup", "dB", ParamKind::Decibels, -12.0f, 24.0f, 0.0f, 1, {} },
        { "auto_mk", "Auto makeup", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 0, {} },
        { "auto_ref_db", "Auto-makeup reference", "dBFS", ParamKind::Decibels, -30.0f, 0.0f, -12.0f, 0, {} },
        { "key_hp_hz", "Key high-pass", "Hz", ParamKind::Frequency, 10.0f, 16000.0f, 10.0f, 0, {} },
        { "blend", "Blend", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1, {} },
    };

    static_assert (std::size (compressorParams) == Compressor::Row::count);
    using R = Compressor::Row;

    const detail::Registrar<Compressor> registrar;
} // namespace

Compressor::Compressor()
{
    loadDefaults();
}

Compressor::~Compressor() = default;

std::span<const ParamInfo> Compressor::params() const
{
    return compressorParams;
}

dyn::DynSettings Compressor::settingsFromParams() const
{
    dyn::DynSettings s;
    s.upperThresholdDb = rowBoundBeyond (*this, R::threshold);
    const float ratio = value (R::ratio);
    // A ratio of 100 or more gives slope 0, so nothing rises above the threshold. Otherwise the
    // slope is 1/ratio: 3:1 gives 0.333. A ratio below 1, or NaN, falls to slope 1 through
    // std::max.
    s.upperSlope = ratio >= 100.0f ? 0.0f : 1.0f / std::max (1.0f, ratio);
    // A lower ratio of 1 at -120 dB sets the core's lower stage to a factor of 1, so this module
    // only compresses downward.
    s.lowerThresholdDb = -120.0f;
    s.lowerRatio = 1.0f;
    // The knee passes through rowBoundBeyond with the core's maximum knee as its extra argument.
    s.kneeDb = rowBoundBeyond (*this, R::knee, dyn::DynCore::maxKneeDb);
    s.liftMaxDb = 18.0f;
    s.liftFloorDb = -65.0f;
    s.expandRangeDb = 60.0f;
    s.driveDb = 0.0f;
    // Beyond its row a makeup could overflow the gain: held at the row's top.
    s.outputDb = std::min (rowBoundBeyond (*this, R::makeup), compressorParams[R::makeup].maxValue);
    // Percent rows become 0..1 fractions for the core.
    s.autoMakeup = 0.01f * value (R::autoMakeup);
    s.autoMakeupRefDb = rowBoundBeyond (*this, R::autoMakeupReference);
    s.attackMs = value (R::attack);
    s.releaseMs = value (R::release);
    s.releaseShape = 0;
    // Only exactly 1 (rms) or 2 (instant) after rounding select those detectors. Every other
    // value, including NaN or one out of range, selects peak (0).
    const float n = std::round (value (R::detector));
    s.detector = n == 1.0f ? 1 : (n == 2.0f ? 2 : 0);
    s.rmsMs = value (R::rmsWindow);
    s.link = 0;
    const float key = value (R::keyHighPass);
    // 10 Hz is the row's minimum. At or below it the key high-pass is passed as 0 Hz.
    s.keyHighPassHz = key > 10.0f ? key : 0.0f;
    s.blend = 0.01f * value (R::blend);
    return s;
}

void Compressor::prepare (double sampleRate, int maxBlockSize)
{
    core.prepare (sampleRate, maxBlockSize, 2);
    reset();
}

void Compressor::reset()
{
    core.setTargets (settingsFromParams());
    core.reset();
}

void Compressor::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    // Settings are rebuilt from the rows every block before the core runs.
    core.setTargets (settingsFromParams());
    core.process (channels, numChannels, numSamples);
}
} // namespace vnt
