/*
 * Applies a level-dependent gain to one or two channels, sample by sample. Each sample goes
 * through an optional key high-pass and a detector that mixes smoothed mean square with
 * instantaneous power. The result becomes a dB level, and a static curve turns it into a target
 * gain: compression above the upper threshold, plus either lift or expansion below the lower one.
 * GainFollowers glide toward that target before output, makeup and the dry blend are applied.
 * prepare must run first; it calls setTargets and then reset, which starts a warm-up during which
 * the followers jump straight to their targets.
 */
#include "effects/DynCore.h"

#include "effects/dsp/Flush.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace vnt::dyn
{
namespace
{
    // Snap thresholds handed in prepare to the linear-domain smoothers and to the log-domain ones.
    constexpr float smootherSnap = 1e-5f;
    constexpr float logSnap = 1e-4f;
    // A key high-pass at or below this corner counts as off, and the corner never targets anything
    // lower.
    constexpr float keyOffHz = 10.0f;
    // Level reported for detector power at or below 1e-12.
    constexpr float silenceDb = -120.0f;

    // Decibels to gain as the core converts: exp2 of dB x log2(10) / 20.
    float dbToGain (float decibels) noexcept { return std::exp2 (decibels * 0.1660964f); }

    float clampUnit (float v) noexcept { return std::clamp (v, 0.0f, 1.0f); }

    float clampLowerRatio (float v) noexcept
    {
        // Kept at or above LogSmoother::minimumValue because lowerRatio is smoothed in the log
        // domain.
        return std::max (std::clamp (v, 1.0f / 64.0f, 64.0f), LogSmoother::minimumValue);
    }

    float clampAttack (const DynSettings& s) noexcept
    {
        const float a = std::max (s.attackMs, 0.001f);
        // Detector mode 2 caps attack at 0.05 ms; every mode floors it at 0.001 ms.
        return s.detector == 2 ? std::min (a, 0.05f) : a;
    }

    float clampRelease (const DynSettings& s) noexcept { return std::max (s.releaseMs, 0.001f); }

    float keyCornerTarget (const DynSettings& s) noexcept
    {
        // An off setting targets keyOffHz, so the corner glides down to 10 Hz before controlTick
        // switches the filter off.
        return std::max (s.keyHighPassHz > keyOffHz ? s.keyHighPassHz : keyOffHz, LogSmoother::minimumValue);
    }

    float coefficient (double timeMs, double sampleRate) noexcept
    {
        // Gives a one-pole coefficient for a time constant in samples, e.g. 10 ms at 48 kHz is 480
        // samples, giving exp(-1/480) ≈ 0.99792.
        return static_cast<float> (std::exp (-1.0 / (timeMs * 0.001 * sampleRate)));
    }

    // Quadratic soft knee over an overshoot d.
    float softKnee (float d, float width) noexcept
    {
        const float h = width * 0.5f;
        // With width 0, h is 0 and every finite d takes one of the two early returns, so the
        // division is never reached; with width 6, d = 0 gives 36/... no, 9/12 = 0.75 and d = 3
        // gives 36/12 = 3, meeting the straight line.
        if (d <= -h)
            return 0.0f;
        if (d >= h)
            return d;
        return (d + h) * (d + h) / (2.0f * width);
    }
} // namespace

void GainFollower::step (float target) noexcept
{
    // Gain above target means more reduction is needed, so the attack coefficient is used; stageDb
    // is kept equal so a later two-stage release starts from the current gain.
    if (gainDb > target)
    {
        gainDb = (gainDb - target) * attackCoefficient + target;
        stageDb = gainDb;
    }
    else if (releaseShape == 0)
    {
        gainDb = (gainDb - target) * releaseCoefficient + target;
        stageDb = gainDb;
    }
    else
    {
        // A nonzero releaseShape cascades two one-poles with the shorter smoothCoefficient, giving
        // a rounded release curve.
        stageDb = (stageDb - target) * smoothCoefficient + target;
        gainDb = (gainDb - stageDb) * smoothCoefficient + stageDb;
    }
    // Snaps both stages once they are within 1e-5 dB of the target.
    if (std::fabs (gainDb - target) < 1e-5f && std::fabs (stageDb - target) < 1e-5f)
        gainDb = stageDb = target;
}

DynCore::DynCore()
{
    keyFilter.setHighPassMix();
}

void DynCore::prepare (double newSampleRate, int, int)
{
    sampleRate = newSampleRate;
    // Every smoothed setting glides with a 20 ms time constant.
    const float a = static_cast<float> (std::exp (-1.0 / (0.02 * sampleRate)));
    for (auto* s : { &upperThreshold, &upperSlope, &lowerThreshold, &knee, &liftMax, &liftFloor, &expandRange, &drive,
                     &output, &autoMakeup, &makeupReference })
    {
        s->sampleRate = sampleRate;
        s->coefficient = a;
        s->snapThreshold = smootherSnap;
    }
    for (auto* s : { &lowerRatio, &attack, &release, &keyCorner })
    {
        s->sampleRate = sampleRate;
        s->coefficient = a;
        s->snapThreshold = logSnap;
    }

    blendRamp.prepare (sampleRate, 20.0);
    detectorMix.prepare (sampleRate, 5.0);

    rmsCoefficient = static_cast<float> (std::exp (-1.0 / (0.01 * sampleRate)));
    meanSquare = {};

    keySampleRate = sampleRate;
    keyCorner.reset (keyOffHz);
    keyState = {};
    keyFilterOn = false;
    keyFilter.design (std::min (0.499 * sampleRate, static_cast<double> (keyOffHz)), sampleRate,
                      SvfCoefficients::butterworthDamping);
    keyFilter.setHighPassMix();

    for (auto& f : followers)
    {
        f.sampleRate = sampleRate;
        // Defaults only; the first controlTick replaces all three. The 0.0466 s smooth time is 0.1
        // s divided by the same 2.146 used in controlTick.
        f.attackCoefficient = static_cast<float> (std::exp (-1.0 / (0.01 * sampleRate)));
        f.releaseCoefficient = static_cast<float> (std::exp (-1.0 / (0.1 * sampleRate)));
        f.smoothCoefficient = static_cast<float> (std::exp (-1.0 / (0.04659832382202148 * sampleRate)));
        f.gainDb = f.stageDb = 0.0f;
    }

    // A copy is passed so setTargets does not read from the member it overwrites; reset then snaps
    // every smoother to the new targets.
    const DynSettings stored = settings;
    setTargets (stored);
    reset();
}

// Every smoothed setting with its clamp, handed to setTarget or reset.
template <typename Apply>
void DynCore::applySettings (const DynSettings& s, Apply&& apply) noexcept
{
    apply (upperThreshold, s.upperThresholdDb);
    apply (upperSlope, clampUnit (s.upperSlope));
    apply (lowerThreshold, s.lowerThresholdDb);
    apply (knee, std::max (s.kneeDb, 0.0f));
    apply (liftMax, std::max (s.liftMaxDb, 0.0f));
    apply (liftFloor, s.liftFloorDb);
    apply (expandRange, std::max (s.expandRangeDb, 0.0f));
    apply (drive, s.driveDb);
    apply (output, s.outputDb);
    apply (autoMakeup, clampUnit (s.autoMakeup));
    apply (makeupReference, s.autoMakeupRefDb);
    apply (lowerRatio, clampLowerRatio (s.lowerRatio));
    apply (attack, clampAttack (s));
    apply (release, clampRelease (s));
    apply (blendRamp, clampUnit (s.blend));
    apply (detectorMix, s.detector == 1 ? 1.0f : 0.0f);
}

void DynCore::setTargets (const DynSettings& s) noexcept
{
    // The RMS time is not smoothed and takes effect at once, floored at 0.01 ms.
    rmsCoefficient = coefficient (std::max (s.rmsMs, 0.01f), sampleRate);
    settings = s;

    applySettings (s, [] (auto& target, float v) { target.setTarget (v); });

    // Switching the filter on clears its state. Switching it off waits for controlTick, once the
    // corner has glided down to keyOffHz.
    if (s.keyHighPassHz > keyOffHz && ! keyFilterOn)
    {
        keyState = {};
        keyFilterOn = true;
    }
    keyCorner.setTarget (keyCornerTarget (s));

    for (auto& f : followers)
        f.releaseShape = s.releaseShape;
    // Tells process to advance the per-sample smoothers again until they all settle.
    smoothing = true;
}

void DynCore::reset() noexcept
{
    const auto& s = settings;
    applySettings (s, [] (auto& target, float v) { target.reset (v); });

    meanSquare = {};
    keyState = {};
    keyCorner.reset (keyCornerTarget (s));
    keyFilterOn = s.keyHighPassHz > keyOffHz;
    designKeyFilter();

    for (auto& f : followers)
    {
        f.gainDb = f.stageDb = 0.0f;
        f.releaseShape = s.releaseShape;
    }
    controlCounter = 0;
    smoothing = false;

    // max(2 x RMS time, 10 ms); a time beyond any real setting is capped rather than overflowing.
    const double warmupMs = s.rmsMs * 2.0f > 10.0f ? static_cast<double> (s.rmsMs * 2.0f) : 10.0;
    const double samples = std::min (warmupMs * 0.001 * sampleRate, static_cast<double> (INT_MAX / 2));
    warmupRemaining = std::max (1, static_cast<int> (std::lround (samples)));
    peakMax = {};
    powerSum = {};
    warmupCount = 0;
}

void DynCore::designKeyFilter() noexcept
{
    keyFilter.design (SvfCoefficients::clampCorner (keyCorner.value, keySampleRate), keySampleRate,
                      SvfCoefficients::butterworthDamping);
}

float DynCore::staticGainDb (float levelDb) const noexcept
{
    // A slope of 0.25 with 8 dB of overshoot and no knee gives (0.25 - 1) x 8 = -6 dB.
    const float upper = (upperSlope.current - 1.0f) * softKnee (levelDb - upperThreshold.current, knee.current);
    const float r = lowerRatio.value;
    if (r == 1.0f)
        return upper;

    // The lower threshold is capped at the upper one, so the two regions do not overlap.
    const float t = std::min (upperThreshold.current, lowerThreshold.current);
    float lower = (1.0f - r) * softKnee (t - levelDb, knee.current);
    if (lower > 0.0f)
    {
        // Smoothstep that fades lift in from zero at liftFloor - 6 dB to full at liftFloor, so
        // quiet material below the floor is not raised.
        const float u = std::clamp ((levelDb - (liftFloor.current - 6.0f)) * 0.16666667f, 0.0f, 1.0f);
        const float w = (3.0f - 2.0f * u) * u * u;
        lower = std::min (lower, liftMax.current) * w;
    }
    else
    {
        // A ratio above 1 makes lower negative, an expansion whose depth is capped at expandRange.
        lower = std::max (lower, -expandRange.current);
    }
    return upper + lower;
}

void DynCore::controlTick() noexcept
{
    // Attack and release are log-smoothed only once per control tick, moving controlInterval
    // samples at a time.
    attack.advance (controlInterval);
    release.advance (controlInterval);

    const double a = attack.value;
    const double r = release.value;
    // The two-stage release runs each stage at the release time divided by 2.146.
    const double r2 = release.value / 2.1459999f;
    const float attackC = coefficient (a, sampleRate);
    const float releaseC = coefficient (r, sampleRate);
    const float smoothC = coefficient (r2, sampleRate);
    for (auto& f : followers)
    {
        f.attackCoefficient = attackC;
        f.releaseCoefficient = releaseC;
        f.smoothCoefficient = smoothC;
        // A non-finite level (an infinite input sample) must not hold the gain for good.
        clearNonFinite (f.gainDb);
        clearNonFinite (f.stageDb);
    }

    if (keyFilterOn)
    {
        if (keyCorner.active)
        {
            keyCorner.advance (controlInterval);
            designKeyFilter();
        }
        if (! keyCorner.active && keyCorner.targetValue <= keyOffHz)
            keyFilterOn = false;
    }

    // Flushes filter state once per tick rather than every sample.
    for (auto& s : keyState)
        s.flush();
    for (auto& m : meanSquare)
        clearNonFinite (m);
}

float DynCore::detect (int ch, float x, float mix) noexcept
{
    if (keyFilterOn)
        x = keyFilter.process (x, keyState[static_cast<std::size_t> (ch)]);
    const float p = x * x;
    auto& m = meanSquare[static_cast<std::size_t> (ch)];

    // warmupCount is incremented in process before detect runs, so the divisor is at least 1.
    // During warm-up, the running mean power and the peak power stand in for the not yet settled
    // one-pole.
    if (warmupRemaining > 0)
    {
        auto& peak = peakMax[static_cast<std::size_t> (ch)];
        auto& sum = powerSum[static_cast<std::size_t> (ch)];
        peak = std::max (p, peak);
        sum += static_cast<double> (p);
        m = static_cast<float> (sum / warmupCount);
        return (m - peak) * mix + peak;
    }

    m = (m - p) * rmsCoefficient + p;
    if (std::fabs (m) < 1e-15f)
        m = 0.0f;
    // A mix of 1 returns the smoothed mean square and a mix of 0 returns instantaneous power;
    // detectorMix targets 1 only for detector 1.
    if (mix == 1.0f)
        return m;
    if (mix == 0.0f)
        return p;
    return (m - p) * mix + p;
}

void DynCore::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    if (numSamples <= 0 || numChannels <= 0)
        return;

    const bool stereo = numChannels >= 2;
    // Link 2 with stereo runs each channel on its own. Otherwise one follower drives both channels
    // from the average (link 1) or the larger detector value. Mono reuses the left input for the
    // right.
    const bool linked = ! (settings.link == 2 && stereo);
    float* const left = channels[0];
    float* const right = stereo ? channels[1] : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        if (controlCounter == 0)
            controlTick();
        // The counter persists across blocks, so ticks stay evenly spaced whatever the block size.
        controlCounter = (controlCounter + 1) % controlInterval;

        if (smoothing)
        {
            // The flag is cleared first and raised again if any smoother is still moving.
            smoothing = false;
            for (auto* s : { &upperThreshold, &upperSlope, &lowerThreshold, &knee, &liftMax, &liftFloor, &expandRange,
                             &drive, &output, &autoMakeup, &makeupReference })
            {
                s->next();
                smoothing = smoothing || s->active;
            }
            lowerRatio.next();
            smoothing = smoothing || lowerRatio.active;
        }

        float effectiveOutput = output.current;
        if (autoMakeup.current != 0.0f)
        {
            // Makeup cancels the curve's gain at the reference level, e.g. -6 dB there with amount
            // 0.5 adds +3 dB.
            const float m = std::clamp (-staticGainDb (makeupReference.current), -24.0f, 24.0f);
            effectiveOutput = output.current + autoMakeup.current * m;
        }

        blendRamp.next();
        detectorMix.next();
        const float b = blendRamp.current;
        const float d = detectorMix.current;

        if (warmupRemaining > 0)
            ++warmupCount;

        const float x0 = left[i];
        const float x1 = stereo ? right[i] : x0;
        const float det0 = detect (0, x0, d);
        const float det1 = stereo ? detect (1, x1, d) : det0;

        // The detector value is power, so 10 log10 gives dB; drive shifts the level fed to the
        // curve.
        auto level = [this] (float det) { return (det > 1e-12f ? 10.0f * std::log10 (det) : silenceDb) + drive.current; };
        const bool warming = warmupRemaining > 0;
        auto follow = [warming] (GainFollower& f, float target)
        {
            if (warming)
                f.gainDb = f.stageDb = target;
            else
                f.step (target);
        };

        if (linked)
        {
            const float det = settings.link == 1 ? (det0 + det1) * 0.5f : std::max (det0, det1);
            follow (followers[0], staticGainDb (level (det)));
        }
        else
        {
            follow (followers[0], staticGainDb (level (det0)));
            follow (followers[1], staticGainDb (level (det1)));
        }
        if (warmupRemaining > 0)
            --warmupRemaining;

        auto gainOf = [&] (const GainFollower& f)
        {
            // Drive is also added to the applied gain, alongside the follower gain and output.
            const float db = f.gainDb + drive.current + effectiveOutput;
            // Exactly 0 dB skips exp2 and returns unity.
            return db == 0.0f ? 1.0f : dbToGain (db);
        };
        const float g0 = gainOf (followers[0]);
        const float g1 = linked ? g0 : gainOf (followers[1]);

        auto apply = [b] (float x, float g)
        {
            float y = g == 1.0f ? x : g * x;
            // Blend mixes processed and dry; values 0 and 1 take exact shortcuts.
            if (b != 1.0f)
                y = b == 0.0f ? x : y * b + (1.0f - b) * x;
            return y;
        };
        left[i] = apply (x0, g0);
        if (stereo)
            right[i] = apply (x1, g1);
    }
}
} // namespace vnt::dyn
