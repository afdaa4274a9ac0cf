/*
 * Drives up to two channels through one of four curves biased for asymmetry, on a native path or a
 * two-times oversampled one, crossfading between curves and between paths when either changes.
 * Each sample runs a pre low cut, drive gain, shaping, a tone low-pass and makeup from a shared
 * table, then a punch gain that moves the wet level toward the dry one, output level, the dry/wet
 * amount and a DC blocker. Rows are read once per block; corner filters are redesigned per sample
 * only while their smoothers move. A wet gate fades the processed signal against the input delayed
 * by the latency, and while the amount is 0 only that delay runs.
 */
#include "effects/Drive.h"

#include "effects/Registry.h"
#include "effects/dsp/MakeupTable.h"
#include "effects/dsp/PointOfUse.h"

#include <algorithm>
#include <cmath>

namespace vnt
{
namespace
{
    constexpr std::string_view modeOptions[] = { "soft", "crunch", "hard", "fold" };
    constexpr std::string_view qualityOptions[] = { "auto", "eco", "high" };

    constexpr ParamInfo driveParams[] = {
        { "mode", "Curve", "", ParamKind::Choice, 0.0f, 3.0f, 0.0f, 0, modeOptions },
        { "drive_db", "Drive", "dB", ParamKind::Decibels, 0.0f, 36.0f, 6.0f, 1, {} },
        { "mix", "Amount", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1, {} },
        { "asym", "Asymmetry", "", ParamKind::Linear, 0.0f, 1.0f, 0.0f, 0, {} },
        { "auto_gain", "Auto level", "", ParamKind::Linear, 0.0f, 1.0f, 1.0f, 0, {} },
        { "punch", "Punch", "", ParamKind::Linear, 0.0f, 1.0f, 0.0f, 0, {} },
        { "tone_hz", "Tone", "Hz", ParamKind::Frequency, 2000.0f, 20000.0f, 20000.0f, 0, {} },
        { "out_db", "Output", "dB", ParamKind::Decibels, -24.0f, 12.0f, 0.0f, 0, {} },
        { "quality", "Quality", "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, qualityOptions },
        { "pre_hp_hz", "Pre low cut", "Hz", ParamKind::Frequency, 20.0f, 500.0f, 20.0f, 0, {} },
    };

    static_assert (std::size (driveParams) == Drive::Row::count);

    using R = Drive::Row;
    // Indices of the quality choice; auto picks the path from the curve and the drive.
    constexpr int qualityAuto = 0;
    constexpr int qualityEco = 1;
    constexpr int qualityHigh = 2;
    // log2(10)/20, so exp2(dB times this) equals 10^(dB/20): 6 dB gives about 1.995.
    constexpr float log2Of10Over20 = 0.1660964f;
    constexpr double log2Of125 = 0.32192808; // fade width of both filters: 1.25 in frequency

    // A level above this would overflow the float path; such values fall back to the row's bound.
    constexpr float largestSafeDb = 120.0f;

    float safeDb (float decibels, float rowBound) noexcept
    {
        // A drive above 120 dB reads as 36 dB and an output above 120 dB as 12 dB.
        return decibels > largestSafeDb ? rowBound : decibels;
    }

    // The amount, asymmetry, auto level and punch as used: beyond a million each reads as its
    // row's bound, since a ramp between two values near the float maximum overflows its step
    // and the amount multiplies gains of up to 120 dB.
    constexpr float largestUsable = 1.0e6f;

    float usable (const Drive& d, int row) noexcept
    {
        return rowBoundBeyond (d, row, largestUsable);
    }

    // Asymmetry of 2 or more would make the crunch's negative scale zero or negative.
    double negativeScaleFor (float asymmetry) noexcept
    {
        // Asymmetry 0 gives 1, the row's top of 1 gives 0.5, and 2 or more falls back to 0.5.
        const double n = 1.0 - 0.5 * static_cast<double> (asymmetry);
        return n > 0.0 ? n : 0.5;
    }

    float fadeAmount (double octavesOverWidth) noexcept
    {
        // Clamps the ratio into 0..1; a ratio of 0 or below, or NaN, gives 0, so the filter is
        // skipped.
        return octavesOverWidth > 0.0 ? static_cast<float> (std::min (octavesOverWidth, 1.0)) : 0.0f;
    }

    // The curve's value at the bias, removed again so silence stays silence.
    double dcTerm (int curve, double h) noexcept
    {
        // Crunch takes no bias (its asymmetry goes only through negativeScale), so it has no term
        // to remove.
        switch (curve)
        {
            case drive::soft: return drive::softCurve (h);
            case drive::hard: return drive::hardCurve (h);
            case drive::fold: return drive::foldCurve (h);
            default: return 0.0;
        }
    }

    void pushRing (std::array<float, 4>& ring, int index, float x) noexcept
    {
        ring[static_cast<std::size_t> (index)] = x;
    }

    // Masked, so a delay larger than the index never reads before the ring.
    float readRing (const std::array<float, 4>& ring, int index, int delay) noexcept
    {
        // The mask wraps into the four entries: index 1 with delay 3 reads entry 2, and a delay of
        // 0 reads the sample just written.
        return ring[static_cast<std::size_t> ((index - delay) & 3)];
    }

    const detail::Registrar<Drive> registrar;
} // namespace

Drive::Drive()
{
    toneHz.reset (1000.0f);
    lowCutHz.reset (1000.0f);
    loadDefaults();
}

Drive::~Drive() = default;

std::span<const ParamInfo> Drive::params() const
{
    return driveParams;
}

void Drive::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    drive::makeupTable();

    // One coefficient for a 7 ms time constant, shared by the two level smoothers and the two
    // corner smoothers.
    const auto c = static_cast<float> (std::exp (-1.0 / (0.007 * sampleRate)));
    for (auto* s : { &driveDb, &outputDb })
    {
        s->sampleRate = sampleRate;
        s->coefficient = c;
        s->snapThreshold = 1e-4f;
    }
    for (auto* s : { &toneHz, &lowCutHz })
    {
        s->sampleRate = sampleRate;
        s->coefficient = c;
        s->snapThreshold = 1e-4f;
    }

    mix.prepare (sampleRate, 10.0);
    asym.prepare (sampleRate, 300.0);
    autoLevel.prepare (sampleRate, 20.0);
    punch.prepare (sampleRate, 20.0);
    wetGate.prepare (sampleRate, 10.0);
    curveFade.prepare (sampleRate, 20.0);
    oversampleFade.prepare (sampleRate, 20.0);

    dcBlocker.prepare (sampleRate, 7.0);
    // 5 ms attack and 80 ms release for the punch envelopes.
    envelopeAttack = static_cast<float> (std::exp (-1.0 / (0.005 * sampleRate)));
    envelopeRelease = static_cast<float> (std::exp (-1.0 / (0.08 * sampleRate)));

    reset();
}

void Drive::reset()
{
    // Latency is set only here: eco adds none, while auto and high delay the dry signal 3 samples
    // and the native path 2, so a quality change in process keeps the latency until the next
    // reset.
    const int q = choiceIndex (value (R::quality), 3);
    latency = q == qualityEco ? 0 : 3;
    nativeDelay = q == qualityEco ? 0 : 2;

    driveDb.reset (safeDb (value (R::drive), 36.0f));
    outputDb.reset (safeDb (value (R::outDb), 12.0f));
    mix.reset (0.01f * usable (*this, R::mix));
    asym.reset (usable (*this, R::asym));
    autoLevel.reset (usable (*this, R::autoGain));
    punch.reset (usable (*this, R::punch));
    toneHz.reset (std::max (0.001f, value (R::tone)));
    lowCutHz.reset (std::max (0.001f, value (R::preLowCut)));

    curve = nextCurve = choiceIndex (value (R::mode), drive::numCurves);
    curveFading = false;
    curveFade.reset (0.0f);

    // Auto starts oversampled for hard or fold or for drive above 18 dB; after reset exactly one
    // path runs and no fade is under way.
    const bool oversampled = q == qualityHigh
                             || (q == qualityAuto && (curve >= drive::hard || driveDb.current > 18.0f));
    oversampleWanted = oversampledActive = oversampled;
    nativeActive = ! oversampled;
    oversampleFade.reset (oversampled ? 1.0f : 0.0f);

    // A zero amount starts asleep with the gate closed.
    wetActive = mix.current > 0.0f;
    wetGate.reset (wetActive ? 1.0f : 0.0f);

    // Clears every channel including the latency rings, unlike clearProcessing.
    channels = {};
    previousAsym = asym.current;
    dryEnvelope = wetEnvelope = 0.0f;
    flushCounter.reset();
    curveFadePosition = 0.0;
    negativeScale = negativeScaleFor (asym.current);

    updateTone();
    updateLowCut();
}

void Drive::updateTone() noexcept
{
    const float hz = toneHz.value;
    // The corner is capped at 0.49 of the rate so tan(pi f / rate) stays finite; g/(1+g) is the
    // gain of a trapezoidal one-pole low-pass that process applies as t = (in - s)G, out = s + t,
    // s = out + t.
    const float capped = std::min (static_cast<float> (0.49 * sampleRate), hz);
    const double f = SvfCoefficients::clampCorner (static_cast<double> (capped), sampleRate);
    const double g = std::tan (pi * f / sampleRate);
    toneCoefficient = static_cast<float> (g / (1.0 + g));
    // Fades the low-pass in from 20 kHz down to 16 kHz: 20 kHz gives 0, about 17.9 kHz gives 0.5,
    // 16 kHz and below give 1.
    toneAmount = fadeAmount (std::log2 (20000.0 / static_cast<double> (hz)) / log2Of125);
    // Remembered so process can tell when a smoother that snapped needs a redesign.
    toneDesignedHz = hz;
}

void Drive::updateLowCut() noexcept
{
    const float hz = lowCutHz.value;
    const double f = SvfCoefficients::clampCorner (static_cast<double> (hz), sampleRate);
    // Designed with this damping in double; the section filters with the float k.
    lowCut.design (f, sampleRate, SvfCoefficients::butterworthDamping, 1.4142135865763297);
    lowCut.setHighPassMix();
    // Fades the high-pass in from 20 to 25 Hz: 20 Hz gives 0 and the section is skipped, 25 Hz and
    // above give 1.
    lowCutAmount = fadeAmount (std::log2 (static_cast<double> (hz) / 20.0) / log2Of125);
    lowCutDesignedHz = hz;
}

double Drive::shapeCurve (int c, double x, double xPrevious, double asymNow, double asymPrevious) const noexcept
{
    const bool crunch = c == drive::crunch;
    // The bias is half the asymmetry, so 0.6 lifts both points by 0.3; the previous point takes
    // the previous sample's asymmetry, so each point keeps the bias it had, and dcTerm subtracts
    // the curve at the current bias so zero input stays zero.
    const double h = crunch ? 0.0 : asymNow / 2.0;
    const double hp = crunch ? 0.0 : asymPrevious / 2.0;
    return drive::adaa (c, x + h, xPrevious + hp, negativeScale) - dcTerm (c, asymNow / 2.0);
}

double Drive::shape (double x, double xPrevious, double asymNow, double asymPrevious) const noexcept
{
    double y = shapeCurve (curve, x, xPrevious, asymNow, asymPrevious);
    if (curveFading)
    {
        const double y2 = shapeCurve (nextCurve, x, xPrevious, asymNow, asymPrevious);
        // Linear crossfade of the two curves' outputs, by a position that runs from 0 to 1 over
        // the curve fade.
        y = y + curveFadePosition * (y2 - y);
    }
    return y;
}

void Drive::passThroughLatency (float* const* io, int numChannels, int start, int end) noexcept
{
    // Keeps writing and reading the latency ring while the wet path sleeps, so the output stays
    // delayed by the same amount and the ring holds recent input when the module wakes.
    for (int i = start; i < end; ++i)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            auto& ring = channels[static_cast<std::size_t> (c)].latencyRing;
            pushRing (ring, ringIndex, io[c][i]);
            io[c][i] = readRing (ring, ringIndex, latency);
        }
        ringIndex = (ringIndex + 1) & 3;
    }
}

void Drive::primeOversampled() noexcept
{
    // Seeds the up- and down-sampling filters and the odd-point history from the last input and
    // driven values, and the wet filter from the curve at that driven value, before the
    // oversampled path is blended in.
    for (auto& ch : channels)
    {
        ch.drivenUp.prime (static_cast<float> (ch.previousDriven));
        ch.rawUp.prime (ch.previousInput);
        ch.dryDown.prime (ch.previousInput);
        ch.previousOddDry = ch.previousInput;
        ch.previousOddWet = ch.previousDriven;
        const double v = shape (ch.previousDriven, ch.previousDriven, previousAsym, previousAsym);
        ch.wetDown.prime (static_cast<float> (v));
    }
    oversampledActive = true;
}

void Drive::primeNative() noexcept
{
    for (auto& ch : channels)
    {
        // Fills both delay rings with the last shaped and last input values, so the delayed reads
        // start from those rather than zeros.
        ch.nativeWetRing.fill (static_cast<float> (shape (ch.previousDriven, ch.previousDriven, previousAsym, previousAsym)));
        ch.nativeDryRing.fill (ch.previousInput);
    }
    nativeActive = true;
}

// Everything but the latency rings, which keep carrying the dry signal.
void Drive::clearProcessing() noexcept
{
    for (auto& ch : channels)
    {
        const auto ring = ch.latencyRing;
        ch = {};
        ch.latencyRing = ring;
    }
}

void Drive::flush() noexcept
{
    for (auto& ch : channels)
    {
        ch.lowCutState.flush();
        ch.drivenUp.flush();
        ch.rawUp.flush();
        ch.wetDown.flush();
        ch.dryDown.flush();
        flushDenormal (ch.toneState);
        flushDenormal (ch.dc.x1);
        flushDenormal (ch.dc.y1);
    }
    flushDenormal (dryEnvelope);
    flushDenormal (wetEnvelope);
}

void Drive::process (float* const* io, int numChannels, int numSamples, const ProcessContext&)
{
    if (numChannels < 1 || numSamples < 1)
        return;
    // Only two channel states exist; further channels are untouched.
    const int numProcessed = std::min (numChannels, 2);
    const auto& table = drive::makeupTable();

    // Block reads.
    const float modeValue = value (R::mode);
    const int curveTarget = choiceIndex (modeValue, drive::numCurves);
    const bool hardOrFold = curveTarget >= drive::hard;
    const int q = choiceIndex (value (R::quality), 3);
    const float driveTarget = value (R::drive);
    const float mixTarget = 0.01f * usable (*this, R::mix);

    driveDb.setTarget (safeDb (driveTarget, 36.0f));
    outputDb.setTarget (safeDb (value (R::outDb), 12.0f));
    mix.setTarget (mixTarget);
    asym.setTarget (usable (*this, R::asym));
    autoLevel.setTarget (usable (*this, R::autoGain));
    punch.setTarget (usable (*this, R::punch));
    toneHz.setTarget (std::max (0.001f, value (R::tone)));
    lowCutHz.setTarget (std::max (0.001f, value (R::preLowCut)));
    // A corner that snapped to a new value (a tiny move, or out of a non-finite one) is designed
    // here; moving corners are designed per sample below.
    if (! toneHz.active && ! (toneHz.value == toneDesignedHz))
        updateTone();
    if (! lowCutHz.active && ! (lowCutHz.value == lowCutDesignedHz))
        updateLowCut();

    // Auto has hysteresis: once on, the oversampled path stays until drive falls to 16 dB, and
    // when off it needs more than 18 dB, so 17 dB keeps either state. Hard and fold always want
    // it.
    if (q == qualityHigh)
        oversampleWanted = true;
    else if (q == qualityEco)
        oversampleWanted = false;
    else
        oversampleWanted = hardOrFold || (oversampleWanted ? driveTarget > 16.0f : driveTarget > 18.0f);
    oversampleFade.setTarget (oversampleWanted ? 1.0f : 0.0f);

    // Sleep and wake.
    if (! wetActive && mixTarget <= 0.0f)
    {
        if (latency > 0)
            passThroughLatency (io, numProcessed, 0, numSamples);
        return;
    }
    // Waking clears the filters but keeps the latency rings, snaps curve and path to their targets
    // with no fade, and opens the wet gate from 0 over its full length.
    if (! wetActive && mixTarget > 0.0f)
    {
        clearProcessing();
        curve = nextCurve = curveTarget;
        curveFading = false;
        curveFade.reset (0.0f);
        oversampledActive = oversampleWanted;
        nativeActive = ! oversampleWanted;
        oversampleFade.reset (oversampleWanted ? 1.0f : 0.0f);
        previousAsym = asym.current;
        dryEnvelope = wetEnvelope = 0.0f;
        flushCounter.reset();
        wetActive = true;
        wetGate.current = 0.0f;
        wetGate.target = 1.0f;
        wetGate.remaining = wetGate.length;
        wetGate.step = 1.0f / static_cast<float> (wetGate.length);
    }
    else if (mixTarget > 0.0f && wetGate.target != 1.0f)
    {
        wetGate.target = 1.0f;
        wetGate.remaining = wetGate.length;
        wetGate.step = (1.0f - wetGate.current) / static_cast<float> (wetGate.length);
    }

    for (int i = 0; i < numSamples; ++i)
    {
        // The gate can finish closing partway through a block; the rest of that block only runs
        // the latency ring.
        if (! wetActive)
        {
            passThroughLatency (io, numProcessed, i, i + 1);
            continue;
        }

        // Curve crossfade.
        if (! curveFading && curveTarget != curve)
        {
            nextCurve = curveTarget;
            curveFading = true;
            curveFade.current = 0.0f;
            curveFade.target = 1.0f;
            curveFade.remaining = curveFade.length;
            curveFade.step = 1.0f / static_cast<float> (curveFade.length);
        }
        if (curveFading)
            curveFade.next();
        curveFadePosition = curveFading ? static_cast<double> (curveFade.current) : 0.0;

        // Paths.
        oversampleFade.next();
        const float o = oversampleFade.current;
        // A path starts, primed, when the fade is on its side or heading there; both run while the
        // fade is between 0 and 1.
        if ((o > 0.0f || oversampleFade.target > 0.0f) && ! oversampledActive)
            primeOversampled();
        if ((o < 1.0f || oversampleFade.target < 1.0f) && ! nativeActive)
            primeNative();

        // Controls.
        driveDb.next();
        const float driveGain = std::exp2 (driveDb.current * log2Of10Over20);
        asym.next();
        negativeScale = negativeScaleFor (asym.current);
        mix.next();
        wetGate.next();
        autoLevel.next();
        punch.next();
        outputDb.next();

        if (toneHz.active)
        {
            toneHz.next();
            updateTone();
        }
        if (lowCutHz.active)
        {
            lowCutHz.next();
            updateLowCut();
        }

        // Automatic level.
        float m = drive::makeupDb (table, curve, driveDb.current);
        if (curveFading)
            m = m + static_cast<float> (curveFadePosition) * (drive::makeupDb (table, nextCurve, driveDb.current) - m);
        float makeup = autoLevel.current * m;
        if (makeup > largestSafeDb)
            makeup = m;
        const float makeupGain = std::exp2 (makeup * log2Of10Over20);

        const double asymNow = static_cast<double> (asym.current);
        float dryOut[2] {};
        float wetOut[2] {};
        float dryDelayed[2] {};
        float sumDry = 0.0f;
        float sumWet = 0.0f;

        for (int c = 0; c < numProcessed; ++c)
        {
            auto& ch = channels[static_cast<std::size_t> (c)];
            const float x = io[c][i];

            pushRing (ch.latencyRing, ringIndex, x);
            // Input delayed by the latency, used only by the wet gate at the end.
            dryDelayed[c] = readRing (ch.latencyRing, ringIndex, latency);

            float xf = x;
            if (lowCutAmount > 0.0f)
            {
                const float hp = lowCut.process (x, ch.lowCutState);
                xf = x + (hp - x) * lowCutAmount;
            }
            // Kept in double, and stored as previousDriven for the next sample's shaping.
            const double driven = static_cast<double> (xf) * static_cast<double> (driveGain);

            float osDry = 0.0f, osWet = 0.0f;
            if (oversampledActive)
            {
                // Each input becomes two upsampled points a and b: the first is shaped against the
                // previous sample's last point with the previous asymmetry, the second against a
                // with the current one.
                const auto [a, b] = ch.drivenUp.process (static_cast<float> (driven));
                const auto [ad, bd] = ch.rawUp.process (x);
                const double s0 = shape (static_cast<double> (a), ch.previousOddWet, asymNow, previousAsym);
                const double s1 = shape (static_cast<double> (b), static_cast<double> (a), asymNow, asymNow);
                ch.previousOddWet = static_cast<double> (b);
                // Dry points are averaged in the same pairs as the wet ones are shaped, before
                // each is downsampled.
                const float d0 = 0.5f * (ch.previousOddDry + ad);
                const float d1 = 0.5f * (ad + bd);
                ch.previousOddDry = bd;
                osWet = ch.wetDown.process (static_cast<float> (s0), static_cast<float> (s1));
                osDry = ch.dryDown.process (d0, d1);
            }

            float nativeWet = 0.0f, nativeDry = 0.0f;
            if (nativeActive)
            {
                nativeWet = static_cast<float> (shape (driven, ch.previousDriven, asymNow, previousAsym));
                // The native dry averages the same pair of samples the native wet is shaped from;
                // in auto and high both are then delayed nativeDelay samples.
                nativeDry = 0.5f * (ch.previousInput + x);
                if (nativeDelay > 0)
                {
                    pushRing (ch.nativeWetRing, ringIndex, nativeWet);
                    pushRing (ch.nativeDryRing, ringIndex, nativeDry);
                    nativeWet = readRing (ch.nativeWetRing, ringIndex, nativeDelay);
                    nativeDry = readRing (ch.nativeDryRing, ringIndex, nativeDelay);
                }
            }

            // Stored after both paths so each reads the previous sample's values.
            ch.previousDriven = driven;
            ch.previousInput = x;

            float dry, wet;
            // While both paths run they are blended by the fade position o; otherwise only the
            // running one is used.
            if (oversampledActive && nativeActive)
            {
                dry = nativeDry + (osDry - nativeDry) * o;
                wet = nativeWet + (osWet - nativeWet) * o;
            }
            else if (oversampledActive)
            {
                dry = osDry;
                wet = osWet;
            }
            else
            {
                dry = nativeDry;
                wet = nativeWet;
            }

            // The trapezoidal low-pass from updateTone, skipped while the tone sits at 20 kHz.
            if (toneAmount > 0.0f)
            {
                const float t = (wet - ch.toneState) * toneCoefficient;
                const float lp = ch.toneState + t;
                ch.toneState = lp + t;
                wet = wet + (lp - wet) * toneAmount;
            }

            dryOut[c] = dry;
            wetOut[c] = wet * makeupGain;
            sumDry += dry * dry;
            sumWet += wetOut[c] * wetOut[c];
        }

        // Updated after every channel, so all channels shaped this sample against the same
        // previous asymmetry.
        previousAsym = asymNow;

        // Punch: the wet signal's short-term level follows the dry one's.
        const float msDry = sumDry / static_cast<float> (numProcessed);
        const float msWet = sumWet / static_cast<float> (numProcessed);
        dryEnvelope = (dryEnvelope < msDry ? envelopeAttack : envelopeRelease) * (dryEnvelope - msDry) + msDry;
        wetEnvelope = (wetEnvelope < msWet ? envelopeAttack : envelopeRelease) * (wetEnvelope - msWet) + msWet;

        float punchDb = 0.0f;
        // The punch gain is the dry-to-wet power ratio in dB times the amount, clamped to 12 dB
        // either way: dry 0.01 against wet 0.1 gives -10 dB at full punch. The 1e-12 keeps silence
        // away from the log of 0.
        if (punch.current > 0.0f)
            punchDb = std::clamp (10.0f * std::log10 ((dryEnvelope + 1e-12f) / (wetEnvelope + 1e-12f)) * punch.current,
                                  -12.0f, 12.0f);
        const float outGain = std::exp2 ((outputDb.current + punchDb) * log2Of10Over20);

        for (int c = 0; c < numProcessed; ++c)
        {
            auto& ch = channels[static_cast<std::size_t> (c)];
            // The mix blends the averaged dry with the scaled wet; the gate then blends the
            // DC-blocked result against the delayed input, so at gate 0 the output is the delayed
            // input alone.
            const float y = dryOut[c] + (wetOut[c] * outGain - dryOut[c]) * mix.current;
            const float z = dcBlocker.process (y, ch.dc);
            io[c][i] = dryDelayed[c] + (z - dryDelayed[c]) * wetGate.current;
        }

        // One index per sample, shared by the latency and native rings of both channels.
        ringIndex = (ringIndex + 1) & 3;

        // At the end of a fade the target curve becomes the only one shaped.
        if (curveFading && curveFade.remaining <= 0)
        {
            curve = nextCurve;
            curveFading = false;
            curveFadePosition = 0.0;
        }

        // At the end of a path fade the unused path stops, and is primed again if the fade later
        // heads back to it.
        if (oversampleFade.remaining <= 0)
        {
            if (oversampleFade.current >= 1.0f)
                nativeActive = false;
            else if (oversampleFade.current <= 0.0f)
                oversampledActive = false;
        }

        // Once the amount ramp has reached 0 with a zero target, the gate closes from its current
        // value; when it has finished, the wet path sleeps.
        if (mixTarget <= 0.0f && mix.current <= 0.0f && wetGate.target > 0.0f)
        {
            wetGate.target = 0.0f;
            wetGate.remaining = wetGate.length;
            wetGate.step = -wetGate.current / static_cast<float> (wetGate.length);
        }
        if (wetGate.target <= 0.0f && wetGate.remaining <= 0)
            wetActive = false;

        // Denormals are flushed on the counter's schedule rather than every sample.
        if (flushCounter.step())
            flush();
    }
}
} // namespace vnt
