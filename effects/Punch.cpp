/*
 * Implements the transient shaper, registered through a static registrar. Per sample, process
 * advances the parameter smoothers and recomputes follower or filter coefficients only while
 * response or focus moves. It takes the largest absolute value across up to two channels and keeps
 * its maximum over the last windowLength samples in a monotonic queue. The dB level of that peak
 * drives four followers whose gaps give the onset and sustain measures; the resulting gain is
 * clamped, smoothed in dB, then slew-limited. prepare sizes the rings and ends with reset.
 */
#include "effects/Punch.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <limits>

namespace vnt
{
namespace
{
    constexpr ParamInfo punchParams[] = {
        { "punch_db", "Punch", "dB", ParamKind::Decibels, -24.0f, 18.0f, 0.0f, 1, {} },
        { "body_db", "Body", "dB", ParamKind::Decibels, -24.0f, 18.0f, 0.0f, 1, {} },
        { "response", "Response", "x", ParamKind::Time, 0.25f, 4.0f, 1.0f, 0, {} },
        { "focus_hz", "Focus", "Hz", ParamKind::Frequency, 20.0f, 2000.0f, 20.0f, 0, {} },
    };

    static_assert (std::size (punchParams) == Punch::Row::count);
    using R = Punch::Row;

    constexpr double fastAttackMs = 0.30000001192092896;

    // One-pole coefficient for a time constant of ms scaled by h; at 48 kHz, 60 ms with h at 1
    // spans 2880 samples, giving about 0.99965.
    float coefficientFor (double ms, double h, double sampleRate) noexcept
    {
        return static_cast<float> (std::exp (-1.0 / (ms * h * 0.001 * sampleRate)));
    }

    void follow (Punch::Follower& f, float level) noexcept
    {
        f.levelDb = level + (f.levelDb - level) * (f.levelDb < level ? f.attack : f.release);
    }

    const detail::Registrar<Punch> registrar;
} // namespace

Punch::Punch()
{
    response.value = response.targetValue = 1000.0f;
    focusHz.value = focusHz.targetValue = 1000.0f;
    // The smallest rings a window of one sample needs, so process before prepare stays inside.
    sizeWindow (windowLength);
    loadDefaults();
}

Punch::~Punch() = default;

std::span<const ParamInfo> Punch::params() const
{
    return punchParams;
}

// Rings are the smallest power of two of at least length + 2, so the mask wraps indices; 576
// samples needs 578 and gets 1024.
void Punch::sizeWindow (int length)
{
    windowLength = length;
    std::size_t size = 1;
    while (size < static_cast<std::size_t> (length) + 2)
        size <<= 1;
    peakValues.assign (size, 0.0f);
    peakIndices.assign (size, 0);
    peakMask = size - 1;
}

void Punch::updateFollowers() noexcept
{
    const double rho = response.value;
    const double h = rho < 0.25 ? 4.0 : 1.0 / std::min (4.0, rho);
    // Both punch followers release in 60 ms, but fast attacks in 0.3 ms and slow in 15 ms, so
    // their gap opens on onsets. The body pair shares the fast attack and releases in 40 versus
    // 300 ms, so slow stays above fast as a sound decays.
    punchFast.attack = coefficientFor (fastAttackMs, h, sampleRate);
    punchFast.release = coefficientFor (60.0, h, sampleRate);
    punchSlow.attack = coefficientFor (15.0, h, sampleRate);
    punchSlow.release = coefficientFor (60.0, h, sampleRate);
    bodyFast.attack = coefficientFor (fastAttackMs, h, sampleRate);
    bodyFast.release = coefficientFor (40.0, h, sampleRate);
    bodySlow.attack = coefficientFor (fastAttackMs, h, sampleRate);
    bodySlow.release = coefficientFor (300.0, h, sampleRate);
}

void Punch::updateFocus() noexcept
{
    const double f = focusHz.value;
    // At the 20 Hz bottom of its row focus is bypassed, though the filter is still designed at 20
    // Hz.
    focusOn = f > 20.0;
    const double fc = SvfCoefficients::clampCorner (std::max (20.0, f), sampleRate);
    focus.design (fc, sampleRate, SvfCoefficients::butterworthDamping, 1.41421356474619);
    focus.setHighPassMix();
}

void Punch::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    punchDb.prepare (sampleRate, 20.0, 1e-5f);
    bodyDb.prepare (sampleRate, 20.0, 1e-5f);
    response.prepare (sampleRate, 20.0, 1e-4f);
    focusHz.prepare (sampleRate, 20.0, 1e-4f);
    gainSmoothing = static_cast<float> (std::exp (-1.0 / (0.0002 * sampleRate)));
    // At 48 kHz this is 0.009 of linear gain per sample, the member's default, so a change of 1.0
    // takes about 111 samples.
    slewPerSample = static_cast<float> (431.99999999999994 / sampleRate);
    sizeWindow (static_cast<int> (std::max (1L, std::lround (0.012 * sampleRate))));
    reset();
}

void Punch::reset()
{
    samplesSinceFlush.reset();
    punchDb.reset (rowBoundBeyond (*this, R::punchDb));
    bodyDb.reset (rowBoundBeyond (*this, R::bodyDb));
    response.reset (std::max (0.001f, value (R::response)));
    focusHz.reset (std::max (0.001f, value (R::focusHz)));
    updateFollowers();
    updateFocus();

    for (auto* f : { &punchFast, &punchSlow, &bodyFast, &bodySlow })
        f->levelDb = -100.0f;
    for (auto& s : focusState)
        s = {};
    gainDb = 0.0f;
    gain = 1.0f;
    peakHead = peakTail = 0;
    sampleCount = 0;
}

void Punch::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    if (numChannels < 1 || numSamples < 1)
        return;
    // Only the first two channels are detected and gained; any further channels pass through
    // unchanged.
    const int n = std::min (numChannels, 2);

    punchDb.setTarget (rowBoundBeyond (*this, R::punchDb));
    bodyDb.setTarget (rowBoundBeyond (*this, R::bodyDb));
    response.setTarget (std::max (0.001f, value (R::response)));
    focusHz.setTarget (std::max (0.001f, value (R::focusHz)));

    for (int i = 0; i < numSamples; ++i)
    {
        if (samplesSinceFlush.step())
            for (auto& s : focusState)
                s.flush();

        if (response.active)
        {
            response.next();
            updateFollowers();
        }
        if (focusHz.active)
        {
            focusHz.next();
            updateFocus();
        }
        punchDb.next();
        bodyDb.next();
        const float p = punchDb.current;
        const float b = bodyDb.current;

        // A NaN input never wins the comparison, so it reads as silence.
        float d = 0.0f;
        for (int c = 0; c < n; ++c)
        {
            const float x = channels[c][i];
            const float filtered = focus.process (x, focusState[c]);
            const float detected = std::fabs (focusOn ? filtered : x);
            if (detected > d)
                d = detected;
        }

        // Values in the queue fall from head to tail: an entry no larger than d can never again be
        // the maximum, so it is dropped before d is pushed.
        while (peakTail != peakHead && peakValues[static_cast<std::size_t> (peakTail - 1) & peakMask] <= d)
            --peakTail;
        peakValues[static_cast<std::size_t> (peakTail) & peakMask] = d;
        peakIndices[static_cast<std::size_t> (peakTail) & peakMask] = sampleCount;
        ++peakTail;
        // Entries older than the last windowLength samples leave from the head; the entry just
        // pushed has index sampleCount, so the loop always stops.
        while (peakIndices[static_cast<std::size_t> (peakHead) & peakMask] <= sampleCount - windowLength)
            ++peakHead;
        ++sampleCount;

        // An infinite peak is held at the largest float, so the followers stay finite.
        const float peak = std::min (windowPeak(), std::numeric_limits<float>::max());
        const float level = peak > 1e-5f ? 20.0f * std::log10 (peak) : -100.0f;
        follow (punchFast, level);
        follow (punchSlow, level);
        follow (bodyFast, level);
        follow (bodySlow, level);

        float g = 0.0f;
        if (p != 0.0f)
        {
            // Onset excess in units of 12 dB, squashed by u/(u+1): fast 12 dB above slow gives u
            // of 1, so a punch of +12 dB adds +6 dB, and the full amount is only approached.
            const float u = std::max (0.0f, punchFast.levelDb - punchSlow.levelDb) * 0.083333336f;
            g += p * u / (u + 1.0f);
        }
        if (b != 0.0f)
        {
            const float v = std::max (0.0f, bodySlow.levelDb - bodyFast.levelDb) * 0.083333336f;
            g += b * v / (v + 1.0f);
        }
        // A non-finite amount (NaN, or infinity times a zero measure) must not enter the smoothing.
        if (! (g >= -24.0f))
            g = std::isnan (g) ? 0.0f : -24.0f;
        else if (g > 18.0f)
            g = 18.0f;

        // One-pole smoothing in dB that snaps to g within 1e-6, so it settles exactly and 0 dB
        // gives an exact unity target.
        float s = g + (gainDb - g) * gainSmoothing;
        if (std::fabs (s - g) < 1e-6f)
            s = g;
        gainDb = s;
        const float target = s != 0.0f ? decibelsToGain (s) : 1.0f;

        if (target != gain)
        {
            const float diff = target - gain;
            if (std::fabs (diff) <= slewPerSample)
                gain = target;
            else
                gain += diff > 0.0f ? slewPerSample : -slewPerSample;
        }

        // At unity the samples are left untouched.
        if (gain != 1.0f)
            for (int c = 0; c < n; ++c)
                channels[c][i] *= gain;
    }
}
} // namespace vnt
