/*
 * Limits up to two channels of audio in 64-sample sub-blocks, each run in three passes. Pass A
 * applies drive and stores per-sample ceiling, trim and clip controls in arrays. Pass B optionally
 * soft-clips the whole sub-block through a 2x or 4x oversampler. Pass C pushes the signal into
 * delay lines and finds the peak from the newest input, either sample-wise or by interpolating
 * between samples. It turns that peak into a reduction in dB, held by a running minimum, released
 * exponentially and smoothed on attack, then applies it with the trim and a final clip to the
 * delayed signal. reset fixes the look-ahead, true-peak delay, oversampler choice and latency from
 * the rows. prepare reallocates the buffers for the sample rate, then calls reset.
 */
#include "effects/Limiter.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vnt
{
/** A two-channel JUCE oversampler (half-band polyphase IIR, maximum quality, integer latency)
    for sub-blocks of up to 64 samples. */
struct LimiterOversampler
{
    // A factor of 4 asks for two doubling stages; any other factor asks for one, i.e. 2x.
    explicit LimiterOversampler (int oversamplingFactor)
        : oversampling (2, oversamplingFactor == 4 ? 2 : 1,
                        juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true),
          factor (oversamplingFactor)
    {
        // Sized for subBlockSize, the most that processSubBlock ever passes in one call.
        oversampling.initProcessing (Limiter::subBlockSize);
    }

    juce::dsp::Oversampling<float> oversampling;
    int factor;
};

namespace
{
    constexpr std::string_view offOn[] = { "off", "on" };

    // Listed in the order of Limiter::Row; the static_assert below ties the counts together.
    constexpr ParamInfo limiterParams[] = {
        { "drive_db", "Drive", "dB", ParamKind::Decibels, -24.0f, 24.0f, 0.0f, 1, {} },
        { "ceiling_db", "Ceiling", "dBFS", ParamKind::Decibels, -24.0f, 0.0f, -0.3f, 0, {} },
        { "trim_db", "Output", "dB", ParamKind::Decibels, -24.0f, 12.0f, 0.0f, 1, {} },
        { "release_ms", "Release", "ms", ParamKind::Time, 1.0f, 1000.0f, 50.0f, 0, {} },
        { "hold_ms", "Hold", "ms", ParamKind::Linear, 0.0f, 50.0f, 2.0f, 0, {} },
        { "lookahead_ms", "Lookahead", "ms", ParamKind::Linear, 0.0f, 5.0f, 1.0f, 0, {} },
        { "true_peak", "True peak", "", ParamKind::Choice, 0.0f, 1.0f, 1.0f, 0, offOn },
        { "soft_clip", "Soft clip", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, offOn },
        { "soft_clip_knee_db", "Softness", "dB", ParamKind::Decibels, 0.0f, 12.0f, 3.0f, 0, {} },
    };

    static_assert (std::size (limiterParams) == Limiter::Row::count);
    using R = Limiter::Row;

    constexpr double maxLookAheadSeconds = 0.005;
    constexpr double maxHoldSeconds = 0.05;
    // NaN compares unequal to every value, so storing it in a last-value cache forces the next
    // gain to be recomputed.
    constexpr float nanSentinel = std::numeric_limits<float>::quiet_NaN();
    constexpr float largestGainDb = 240.0f;

    float releaseTime (float ms) noexcept { return std::max (0.001f, ms); }

    float coefficientFor (float ms, double rate) noexcept
    {
        // For example, 50 ms at 48000 Hz gives exp(-1/2400), about 0.99958.
        return static_cast<float> (std::exp (-1.0 / (releaseTime (ms) * 0.001 * rate)));
    }

    const detail::Registrar<Limiter> registrar;
} // namespace

//==============================================================================
void Limiter::BoxFilter::clear (int newLength) noexcept
{
    // newLength must not exceed ring.size(); only the first newLength slots are used.
    std::fill (ring.begin(), ring.end(), 0.0f);
    length = newLength;
    index = 0;
    nonZero = 0;
    sum = 0.0;
}

float Limiter::BoxFilter::process (float input) noexcept
{
    const float old = ring[static_cast<std::size_t> (index)];
    ring[static_cast<std::size_t> (index)] = input;
    if (++index == length)
        index = 0;
    // nonZero counts the non-zero samples in the window. When it falls to 0, sum is set to exactly
    // 0, dropping rounding residue, so the average returns to exactly 0.
    nonZero += static_cast<int> (input != 0.0f) - static_cast<int> (old != 0.0f);
    sum = nonZero == 0 ? 0.0 : sum + (static_cast<double> (input) - static_cast<double> (old));

    // An infinite reduction (an infinite input sample) would leave inf - inf in the running sum
    // for good: sum the window afresh while that happens.
    if (! std::isfinite (sum))
    {
        sum = 0.0;
        for (int k = 0; k < length; ++k)
            sum += static_cast<double> (ring[static_cast<std::size_t> (k)]);
    }
    // Divides by the window length even while the window is still filling with its initial zeros.
    return static_cast<float> (sum / length);
}

//==============================================================================
Limiter::Limiter()
{
    truePeakTaps = makeTruePeakTaps();
    // Sized here as well as in prepare, so a limiter reset or run before prepare (with up to 5 ms
    // of look-ahead at 48 kHz) stays inside its rings.
    allocate (sampleRate);
    // Two boxes of lengths a and b have a combined response a + b - 1 samples long, here
    // lookAheadSamples + 1; the default 48 gives 25 and 25.
    attackBox1.clear ((lookAheadSamples + 3) / 2);
    attackBox2.clear (lookAheadSamples + 2 - attackBox1.length);
    loadDefaults();
}

Limiter::~Limiter() = default;

std::span<const ParamInfo> Limiter::params() const
{
    return limiterParams;
}

int Limiter::cpuClass() const
{
    // Class 1 when true-peak detection or the soft clipper is switched on, otherwise 0.
    return value (R::truePeak) >= 0.5f || value (R::softClip) >= 0.5f ? 1 : 0;
}

// Above their rows the drive and output trim raise the gain as they are, held only at 240 dB,
// where a gain of 1e12 on a hot input still leaves the detector and the clip level finite. Far
// out, the smoothed rows read as their bounds, where a smoother's difference would overflow.
float Limiter::read (int row) const noexcept
{
    const auto& info = limiterParams[row];
    float v = value (row);
    if (row == R::drive || row == R::ceiling || row == R::trim || row == R::softness)
        v = rowBoundBeyond (v, info);
    if (row == R::drive || row == R::trim)
        v = std::min (v, largestGainDb);
    return v;
}

std::array<std::array<float, Limiter::truePeakTapCount>, 3> Limiter::makeTruePeakTaps()
{
    auto besselI0 = [] (double z)
    {
        // Power series for I0: each term multiplies the last by (z / 2k)^2, summed over 29 terms.
        double term = 1.0, sum = 1.0;
        for (int k = 1; k < 30; ++k)
        {
            const double r = z / (2.0 * k);
            term *= r * r;
            sum += term;
        }
        return sum;
    };

    std::array<std::array<float, truePeakTapCount>, 3> taps {};
    for (int p = 0; p < 3; ++p)
    {
        // Interpolation points at 0.25, 0.5 and 0.75 of a sample.
        const double f = (p + 1) * 0.25;
        std::array<double, truePeakTapCount> h {};
        double total = 0.0;
        for (int j = 0; j < truePeakTapCount; ++j)
        {
            // x is tap j's distance from the interpolated point, which lies between taps 7 and 8.
            // Since f is never a whole number, x and px are never 0 and the sinc needs no special
            // case.
            const double x = f + 7.0 - j;
            const double px = pi * x;
            const double sinc = std::sin (px) / px;
            const double r = (x / 8.5) * (x / 8.5);
            const double w = r < 1.0 ? besselI0 (5.0 * std::sqrt (1.0 - r)) / 27.23987182360445 : 0.0;
            h[static_cast<std::size_t> (j)] = sinc * w;
            total += h[static_cast<std::size_t> (j)];
        }
        // Dividing by the tap sum gives each phase a DC gain of exactly 1.
        for (int j = 0; j < truePeakTapCount; ++j)
            taps[static_cast<std::size_t> (p)][static_cast<std::size_t> (j)] = static_cast<float> (h[static_cast<std::size_t> (j)] / total);
    }
    return taps;
}

void Limiter::allocate (double rate)
{
    maxLookAhead = std::max (1, static_cast<int> (std::lround (maxLookAheadSeconds * rate)));
    // 5 ms at 48000 Hz gives 240 samples. The lines have room for the largest delaySamples, which
    // is maxLookAhead plus the 8-sample true-peak delay.
    for (auto& line : delayLines)
        line.prepare (maxLookAhead + 9);

    std::size_t capacity = 1;
    // A power of two covering the look-ahead plus 50 ms plus 4: 240 + 2400 + 4 at 48000 Hz rounds
    // up to 4096, so holdMask 4095 wraps the queue indices.
    while (capacity < static_cast<std::size_t> (maxLookAhead + std::lround (maxHoldSeconds * rate) + 4))
        capacity <<= 1;
    holdValues.assign (capacity, 0.0f);
    holdIndices.assign (capacity, 0);
    holdMask = capacity - 1;

    // maxLookAhead + 2 is at least the largest box length reset can choose.
    for (auto* box : { &attackBox1, &attackBox2 })
        box->ring.assign (static_cast<std::size_t> (maxLookAhead + 2), 0.0f);
}

void Limiter::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    allocate (sampleRate);

    // Both oversamplers are built here, so reset can switch between them without allocating.
    oversampler2x = std::make_unique<LimiterOversampler> (2);
    oversampler4x = std::make_unique<LimiterOversampler> (4);
    activeOversampler = nullptr;

    // Below 88.2 kHz all three phases are checked; below 176.4 kHz only the half-sample phase;
    // above that none, leaving the sample peaks alone.
    truePeakRatio = sampleRate < 88200.0 ? 4 : (sampleRate < 176400.0 ? 2 : 1);

    for (auto* s : { &driveSmoother, &ceilingSmoother, &trimSmoother, &softnessSmoother })
        s->prepare (sampleRate, 20.0, 1e-5f);
    releaseSmoother.prepare (sampleRate, 20.0, 1e-4f);
    softClipMix.prepare (sampleRate, 10.0);

    // A 0.1 ms time constant: exp(-1/4.8), about 0.812 per sample at 48000 Hz.
    attackCoefficient = static_cast<float> (std::exp (-1.0 / (sampleRate * 0.0001)));
    reset();
}

// The hold window must fit the queue, which holds the largest look-ahead plus 50 ms.
void Limiter::setHold (float ms) noexcept
{
    holdMs = ms;
    // A negative or NaN hold gives 0, and the cap is 50 ms: 2 ms at 48000 Hz gives 96 samples.
    const double clamped = ms >= 0.0f ? std::min (static_cast<double> (ms), maxHoldSeconds * 1000.0) : 0.0;
    holdSamples = static_cast<int> (std::lround (clamped * 0.001 * sampleRate));
}

void Limiter::reset()
{
    const float look = read (R::lookAhead);
    // Under 0.125 ms, or NaN, look-ahead is off, and true-peak detection with its 8-sample delay
    // goes off with it.
    if (! (look >= 0.125f))
    {
        lookAheadSamples = 0;
        truePeakOn = false;
        truePeakDelay = 0;
    }
    else
    {
        // The row is in milliseconds.
        const double ms = look < 0.25f ? 0.25 : std::min (static_cast<double> (look), 5.0);
        // 1 ms at 48000 Hz gives 48 samples; a request under 0.25 ms is raised to 0.25 ms, 12
        // samples at that rate.
        lookAheadSamples = std::clamp (static_cast<int> (std::lround (sampleRate * ms * 0.001)), 1, maxLookAhead);
        truePeakOn = read (R::truePeak) > 0.5f;
        // The interpolation centre lags the newest input by 8 samples, so the audio is delayed to
        // match.
        truePeakDelay = truePeakOn ? 8 : 0;
    }
    delaySamples = lookAheadSamples + truePeakDelay;

    activeOversampler = nullptr;
    // Soft clipping uses 4x oversampling when the drive exceeds 6 dB and 2x otherwise.
    if (read (R::softClip) > 0.5f && oversampler2x != nullptr && oversampler4x != nullptr)
        activeOversampler = read (R::drive) > 6.0f ? oversampler4x.get() : oversampler2x.get();

    // Reported latency is the delay-line delay plus the active oversampler's latency, rounded.
    latency = delaySamples
            + (activeOversampler != nullptr
                   ? static_cast<int> (std::lround (activeOversampler->oversampling.getLatencyInSamples()))
                   : 0);

    for (auto* os : { oversampler2x.get(), oversampler4x.get() })
        if (os != nullptr)
            os->oversampling.reset();
    for (auto& line : delayLines)
        line.reset();
    for (auto& h : peakHistory)
        h.fill (0.0f);
    peakIndex = 0;
    previousPeak = 0.0f;
    holdHead = holdTail = 0;
    sampleCounter = 0;
    releaseDb = 0.0f;

    // Box lengths are clipped to the rings' size, with the second box at least 1. Combined they
    // span lookAheadSamples + 1, so a step in the reduction is fully reached just as the delayed
    // peak reaches the output.
    const int ringSize = static_cast<int> (attackBox1.ring.size());
    const int first = std::min ((lookAheadSamples + 3) / 2, ringSize);
    attackBox1.clear (first);
    attackBox2.clear (std::clamp (lookAheadSamples + 2 - first, 1, ringSize));
    attackStage1 = attackStage2 = 0.0f;

    lastClip = {};
    clipped = {};

    // The smoothers jump to the present rows, and the NaN stored below forces every cached gain to
    // be recomputed on the first sample.
    driveSmoother.reset (read (R::drive));
    ceilingSmoother.reset (read (R::ceiling));
    trimSmoother.reset (read (R::trim));
    softnessSmoother.reset (read (R::softness));
    const float release = releaseTime (read (R::release));
    releaseSmoother.reset (release);
    releaseCoefficient = coefficientFor (release, sampleRate);
    softClipMix.reset (read (R::softClip) > 0.5f ? 1.0f : 0.0f);
    setHold (read (R::hold));

    lastDriveDb = lastTrimDb = lastClipDb = nanSentinel;
}

void Limiter::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    if (numChannels < 1 || numSamples < 1)
        return;
    const int n = std::min (numChannels, 2);

    // Targets are set once per block; the smoothers then step one sample at a time inside the
    // sub-blocks.
    driveSmoother.setTarget (read (R::drive));
    ceilingSmoother.setTarget (read (R::ceiling));
    trimSmoother.setTarget (read (R::trim));
    softnessSmoother.setTarget (read (R::softness));
    releaseSmoother.setTarget (releaseTime (read (R::release)));
    softClipMix.setTarget (read (R::softClip) > 0.5f ? 1.0f : 0.0f);
    const float hold = read (R::hold);
    if (hold != holdMs)
        setHold (hold);

    // For example, 150 samples run as sub-blocks of 64, 64 and 22.
    for (int offset = 0; offset < numSamples; offset += subBlockSize)
        processSubBlock (channels, n, offset, std::min (subBlockSize, numSamples - offset));
}

void Limiter::processSubBlock (float* const* channels, int numChannels, int offset, int n) noexcept
{
    // Pass A: drive and the per-sample controls.
    for (int i = 0; i < n; ++i)
    {
        driveSmoother.next();
        // decibelsToGain runs only when the smoothed drive has changed since the last sample.
        if (driveSmoother.current != lastDriveDb)
        {
            lastDriveDb = driveSmoother.current;
            driveGain = decibelsToGain (lastDriveDb);
        }
        if (driveGain != 1.0f)
            for (int ch = 0; ch < numChannels; ++ch)
                channels[ch][offset + i] *= driveGain;

        ceilingSmoother.next();
        // These per-sample arrays are indexed by position in the sub-block and read again in
        // passes B and C.
        ceilingDb[static_cast<std::size_t> (i)] = ceilingSmoother.current;
        ceilingGain[static_cast<std::size_t> (i)] = decibelsToGain (ceilingSmoother.current);

        trimSmoother.next();
        trimDb[static_cast<std::size_t> (i)] = trimSmoother.current;

        if (activeOversampler != nullptr)
        {
            softnessSmoother.next();
            // Far outside its row the softness gain overflows or vanishes; 0 x inf would leave
            // no threshold.
            const float softness = std::clamp (decibelsToGain (-softnessSmoother.current),
                                               std::numeric_limits<float>::min(), std::numeric_limits<float>::max());
            // The clip threshold sits softness dB below the ceiling, so the knee runs from there
            // up to the ceiling.
            clipThreshold[static_cast<std::size_t> (i)] = ceilingGain[static_cast<std::size_t> (i)] * softness;
            // The mix ramp advances only while the soft clipper is active.
            softClipMix.next();
            clipMix[static_cast<std::size_t> (i)] = softClipMix.current;
        }
    }

    // Pass B: the oversampled soft clip.
    if (activeOversampler != nullptr)
        softClip (channels, numChannels, offset, n);

    // Pass C: look-ahead, detection, hold, release, attack, trim and the safety clip.
    for (int i = 0; i < n; ++i)
    {
        // The release coefficient's exp is recomputed only while its smoother is still moving.
        if (releaseSmoother.active)
        {
            releaseSmoother.next();
            releaseCoefficient = coefficientFor (releaseSmoother.value, sampleRate);
        }

        for (int ch = 0; ch < numChannels; ++ch)
            delayLines[static_cast<std::size_t> (ch)].push (channels[ch][offset + i]);

        // The peak is taken from the newest, undelayed input after drive and soft clip.
        float peak = 0.0f;
        if (truePeakOn)
            peak = truePeak (numChannels);
        else
            for (int ch = 0; ch < numChannels; ++ch)
                peak = std::max (peak, std::fabs (channels[ch][offset + i]));

        const auto k = static_cast<std::size_t> (i);
        // With a ceiling of -0.3 dB, a peak of 1.5 (about +3.52 dB) gives g of about -3.82 dB.
        float g = peak > ceilingGain[k] ? ceilingDb[k] - 20.0f * std::log10 (peak) : 0.0f;
        g = std::min (g, 0.0f);

        const float held = holdMinimum (g);

        clearNonFinite (releaseDb);
        // A deeper held reduction is taken at once, leaving its smoothing to the attack stage. A
        // shallower one is approached exponentially and snapped to once within 1e-5 dB.
        if (releaseDb >= held)
        {
            releaseDb = held;
        }
        else
        {
            releaseDb = (releaseDb - held) * releaseCoefficient + held;
            if (held - releaseDb < 1e-5f)
                releaseDb = held;
        }

        const float smoothed = attackSmoothing (releaseDb);
        // Exactly 0 dB of reduction gives a gain of exactly 1, which skips the multiply below.
        const float gain = smoothed < 0.0f ? decibelsToGain (smoothed) : 1.0f;

        if (trimDb[k] != lastTrimDb)
        {
            lastTrimDb = trimDb[k];
            trimGain = decibelsToGain (lastTrimDb);
        }
        // The safety clip sits at ceiling plus trim: -0.3 dB with +2 dB of trim clips at 1.7 dB.
        const float clipDb = ceilingDb[k] + trimDb[k];
        if (clipDb != lastClipDb)
        {
            lastClipDb = clipDb;
            clipLevel = decibelsToGain (clipDb);
        }

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto c = static_cast<std::size_t> (ch);
            float y = delayLines[c].tap (delaySamples);
            if (gain != 1.0f)
                y *= gain;
            if (trimGain != 1.0f)
                y *= trimGain;
            // A sample over the level is hard-clipped and remembered. The next unclipped sample is
            // blended 3:1 with that clipped value and kept within the level, softening the step
            // out of the clip.
            if (std::fabs (y) > clipLevel)
            {
                y = std::copysign (clipLevel, y);
                lastClip[c] = y;
                clipped[c] = true;
            }
            else if (clipped[c])
            {
                y = std::clamp (0.75f * y + 0.25f * lastClip[c], -clipLevel, clipLevel);
                clipped[c] = false;
            }
            channels[ch][offset + i] = y;
        }
    }
}

void Limiter::softClip (float* const* channels, int numChannels, int offset, int n) noexcept
{
    auto& os = activeOversampler->oversampling;
    const int factor = activeOversampler->factor;

    // The lowest threshold, the highest mix and the largest magnitude in the sub-block decide
    // whether to shape at all; the shaping itself uses per-sample values.
    float threshold = clipThreshold[0], mix = clipMix[0], peak = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        threshold = std::min (threshold, clipThreshold[static_cast<std::size_t> (i)]);
        mix = std::max (mix, clipMix[static_cast<std::size_t> (i)]);
        for (int ch = 0; ch < numChannels; ++ch)
            peak = std::max (peak, std::fabs (channels[ch][offset + i]));
    }

    // The oversampler is built for two channels; a mono limiter feeds it silence beside channel 0.
    silentChannel.fill (0.0f);
    float* pointers[2] = { channels[0] + offset, numChannels > 1 ? channels[1] + offset : silentChannel.data() };
    juce::dsp::AudioBlock<float> block (pointers, 2, static_cast<std::size_t> (n));
    // Up- and downsampling always run, even when no shaping follows, so the filter state stays
    // continuous and the latency fixed.
    auto up = os.processSamplesUp (block);

    // Skips shaping when the mix is 0 or the sub-block's peak stays below 0.7 of the lowest
    // threshold.
    if (mix > 0.0f && peak > 0.7f * threshold)
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            float* u = up.getChannelPointer (static_cast<std::size_t> (ch));
            for (int j = 0; j < n * factor; ++j)
            {
                // Oversampled index j maps to base sample j / factor: with factor 4, j = 9 reads
                // the controls of sample 2.
                const auto i = static_cast<std::size_t> (j / factor);
                const float t = clipThreshold[i], c = ceilingGain[i], d = c - t;
                const float magnitude = std::fabs (u[j]);
                if (magnitude <= t)
                    continue;
                float s;
                // Beyond t + 2d, or with no knee, the output is the ceiling. Inside, s = t + d * q
                // * (2 - q), whose slope falls from 1 at t to 0 at the ceiling. With t 0.7, c 1
                // and magnitude 1.0: q 0.5, s 0.925.
                if (2.0f * d <= 1e-9f || magnitude >= t + 2.0f * d)
                {
                    s = c;
                }
                else
                {
                    const float q = (magnitude - t) / (2.0f * d);
                    s = (2.0f - q) * d * q + t;
                }
                s = std::copysign (s, u[j]);
                // Crossfades from the input toward the shaped value by the sample's mix.
                u[j] = (s - u[j]) * clipMix[i] + u[j];
            }
        }
    }

    // Downsampling writes back through the block's pointers into the channel buffers.
    os.processSamplesDown (block);

    // The oversampler's filters are recursive and out of reach of the flush: one non-finite
    // sample would silence the soft clip until the next reset.
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < n; ++i)
            if (! std::isfinite (channels[ch][offset + i]))
            {
                os.reset();
                return;
            }
}

float Limiter::truePeak (int numChannels) noexcept
{
    // peakIndex wraps over 0..15. Each sample is written at peakIndex and at peakIndex + 16, so
    // the 16 entries after peakIndex always hold the last 16 inputs in order.
    peakIndex = (peakIndex + 1) & 15;
    float current = 0.0f;
    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto& h = peakHistory[static_cast<std::size_t> (ch)];
        const float x = delayLines[static_cast<std::size_t> (ch)].tap (0);
        h[static_cast<std::size_t> (peakIndex)] = x;
        h[static_cast<std::size_t> (peakIndex + truePeakTapCount)] = x;
        const float* w = h.data() + peakIndex + 1; // x[n-15] .. x[n]

        // w[7] is the sample 8 before the newest; the phases estimate points between w[7] and
        // w[8].
        float estimate = std::fabs (w[7]);
        const int firstPhase = truePeakRatio == 4 ? 0 : 1;
        const int lastPhase = truePeakRatio == 4 ? 2 : (truePeakRatio == 2 ? 1 : 0);
        for (int p = firstPhase; p <= lastPhase; ++p)
        {
            const auto& taps = truePeakTaps[static_cast<std::size_t> (p)];
            float s = 0.0f;
            for (int j = 0; j < truePeakTapCount; ++j)
                s += taps[static_cast<std::size_t> (j)] * w[j];
            estimate = std::max (estimate, std::fabs (s));
        }
        current = std::max (current, estimate);
    }
    // The result is the larger of this sample's and the previous sample's estimates.
    const float p = std::max (previousPeak, current);
    previousPeak = current;
    return p;
}

// Running minimum over the look-ahead plus one plus the hold, as a monotonic queue.
float Limiter::holdMinimum (float g) noexcept
{
    const std::int64_t window = std::max (0, lookAheadSamples) + 1 + holdSamples;
    // Tail entries at or above g can never again be the minimum, so they are dropped; the head
    // always holds the minimum. With a window of 3, inputs 0, -2, -1, 0, 0 give 0, -2, -2, -2, -1.
    while (holdTail != holdHead && holdValues[(holdTail - 1) & holdMask] >= g)
        --holdTail;
    holdValues[holdTail & holdMask] = g;
    holdIndices[holdTail & holdMask] = sampleCounter;
    ++holdTail;
    // Entries older than the window leave from the head. The loop always stops at the newest
    // entry, since the window is at least 1.
    while (holdIndices[holdHead & holdMask] <= sampleCounter - window)
        ++holdHead;
    ++sampleCounter;
    return holdValues[holdHead & holdMask];
}

float Limiter::attackSmoothing (float r) noexcept
{
    // The two boxes average the reduction over lookAheadSamples + 1 samples, ramping into a
    // reduction ahead of the delayed peak.
    if (lookAheadSamples >= 1)
        return attackBox2.process (attackBox1.process (r));

    clearNonFinite (attackStage1);
    clearNonFinite (attackStage2);
    // Without look-ahead, two cascaded one-pole stages with the 0.1 ms coefficient smooth the
    // reduction, each snapping to its input within 1e-5 dB.
    attackStage1 = (attackStage1 - r) * attackCoefficient + r;
    if (std::fabs (attackStage1 - r) < 1e-5f)
        attackStage1 = r;
    attackStage2 = (attackStage2 - attackStage1) * attackCoefficient + attackStage1;
    if (std::fabs (attackStage2 - attackStage1) < 1e-5f)
        attackStage2 = attackStage1;
    return attackStage2;
}
} // namespace vnt
