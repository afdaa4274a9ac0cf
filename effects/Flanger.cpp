/*
 * Runs a stereo flanger one sample at a time. Smoothed controls and an LFO set each channel's
 * delay, and a cubic read from that channel's ring gives the wet signal. The wet is scaled by
 * regeneration, DC-blocked, low-passed by the tone stage, soft-limited, added to the input and
 * pushed back into the ring. A crossover splits both dry and wet so that, with the wet low cut on,
 * the lows stay dry. prepare ends in reset, which snaps every smoother and derives the tone and
 * low-cut coefficients that process refreshes only while their smoothers move.
 */
#include "effects/Flanger.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"
#include "effects/dsp/Conventions.h"
#include "effects/dsp/Interpolators.h"

#include <cmath>
#include <limits>

namespace vnt
{
namespace
{
    using R = Flanger::Row;

    constexpr std::string_view shapeOptions[] = { "sine", "triangle", "ramp_up", "ramp_down" };
    constexpr std::string_view polarityOptions[] = { "positive", "negative" };
    constexpr std::string_view offOn[] = { "off", "on" };
    constexpr std::string_view directionOptions[] = { "fall_first", "rise_first" };

    constexpr ParamInfo flangerParams[] = {
        { "amount", "Amount", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "position_ms", "Position", "ms", ParamKind::Time, 0.05f, 15.0f, 1.0f, 1, {} },
        { "regen", "Regen", "%", ParamKind::Linear, -95.0f, 95.0f, 0.0f, 1, {} },
        { "width", "Width", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "sweep_oct", "Sweep", "oct", ParamKind::Linear, 0.0f, 7.0f, 0.0f, 1, {} },
        { "cycle", "Cycle", "beats", ParamKind::Beats, 0.0f, 64.0f, 1.0f, 1, {} },
        { "speed_hz", "Speed (free)", "Hz", ParamKind::Frequency, 0.01f, 10.0f, 0.25f, 0, {} },
        { "shape", "Shape", "", ParamKind::Choice, 0.0f, 3.0f, 0.0f, 0, shapeOptions },
        { "start_deg", "Start phase", "deg", ParamKind::Linear, 0.0f, 360.0f, 0.0f, 0, {} },
        { "tone_hz", "Tone", "Hz", ParamKind::Frequency, 1000.0f, 20000.0f, 12000.0f, 0, {} },
        { "polarity", "Polarity", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, polarityOptions },
        { "retrig", "Retrigger", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 1, offOn },
        { "direction", "Direction", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, directionOptions },
        { "low_cut_hz", "Wet low cut", "Hz", ParamKind::Frequency, 20.0f, 600.0f, 20.0f, 0, {} },
        { "regen_comp", "Regen compensation", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 0, {} },
    };
    static_assert (std::size (flangerParams) == R::count);

    float polaritySign (float v) noexcept { return isOn (v) ? -1.0f : 1.0f; }
    float lowCutBlend (float hz) noexcept { return hz > 20.0f ? 1.0f : 0.0f; }

    // One section of the crossover: its band and low outputs, and the high output.
    struct Split
    {
        float low, high;
    };

    // low is the section's low-pass output and high is input minus k times band minus low, its
    // high-pass output at the same corner. Two splits in series give fourth-order low and high
    // outputs.
    Split split (const SvfCoefficients& c, float u, SvfState& s) noexcept
    {
        const auto t = c.tick (u, s);
        return { t.lp, u - c.k * t.bp - t.lp };
    }

    const detail::Registrar<Flanger> registrar;
} // namespace

Flanger::Flanger()
{
    positionSmoother.reset (1000.0f);
    toneSmoother.reset (1000.0f);
    lowCutSmoother.reset (1000.0f);
    loadDefaults();
}

Flanger::~Flanger() = default;

std::span<const ParamInfo> Flanger::params() const
{
    return flangerParams;
}

double Flanger::tailSeconds() const
{
    const double r = std::fabs (static_cast<double> (heldValue (R::regen))) / 100.0;
    // At full regeneration or beyond the soft limiter sustains the loop: the tail has no end.
    if (r >= 1.0)
        return std::numeric_limits<double>::infinity();
    // The magnitude of the loop gain in decibels, divided into 90, is the number of passes needed
    // to fall 90 dB; one more pass covers the first echo. Example: regen 50% is about -6.02 dB per
    // pass, so f is about 15.95, and a 1 ms position gives about 16 ms. A regen near zero gives
    // one delay length.
    const double f = r > 1e-6 ? 1.0 - 90.0 / (20.0 * std::log10 (r)) : 1.0;
    // The position as the delay takes it: at least two samples, at most the 40 ms ceiling.
    const double positionMs = clampOrLow (static_cast<double> (value (R::position_ms)), 2000.0 / sampleRate, 40.0);
    return positionMs / 1000.0 * f;
}

// The linear rows as the smoothers and the wet gain take them: far values read as the row's bound,
// so no smoother's step and no product of gains overflows.
float Flanger::heldValue (int index) const noexcept
{
    return rowBoundBeyond (*this, index, maxFactorMagnitude);
}

void Flanger::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // The delay is capped at 40 ms, which is 1920 samples at 48 kHz; each ring then gets 1924
    // slots, four more than the longest delay.
    maxDelaySamples = static_cast<float> (sampleRate * 0.04);
    for (auto& ring : rings)
        ring.prepare (static_cast<int> (std::ceil (maxDelaySamples)) + 4);

    amountSmoother.prepare (sampleRate, 15.0, 1e-5f);
    regenSmoother.prepare (sampleRate, 20.0, 1e-5f);
    widthSmoother.prepare (sampleRate, 20.0, 1e-5f);
    sweepSmoother.prepare (sampleRate, 20.0, 1e-5f);
    positionSmoother.prepare (sampleRate, 15.0, 1e-4f);
    toneSmoother.prepare (sampleRate, 30.0, 1e-4f);
    lowCutSmoother.prepare (sampleRate, 20.0, 1e-4f);
    polarityRamp.prepare (sampleRate, 10.0);
    lowCutRamp.prepare (sampleRate, 10.0);
    lfo.prepare (sampleRate, 2.0);
    dcCoefficients.a = static_cast<float> (std::exp (-43.982297150257104 / sampleRate));
    dcCoefficients.gain = static_cast<float> ((1.0 + static_cast<double> (dcCoefficients.a)) / 2.0);
    reset();
}

void Flanger::setTone (float hz) noexcept
{
    // One-pole coefficient g / (1 + g), with g = tan(pi fc / fs) taken after clampCorner. process
    // uses it as a trapezoidal one-pole low-pass.
    const double g = std::tan (pi * SvfCoefficients::clampCorner (hz, sampleRate) / sampleRate);
    toneCoefficient = static_cast<float> (g / (1.0 + g));
}

void Flanger::setLowCut (float hz) noexcept
{
    const double g = std::tan (pi * SvfCoefficients::clampCorner (hz, sampleRate) / sampleRate);
    // State-variable terms with damping sqrt 2: a1 = 1 / (1 + g (g + k)), a2 = g a1, a3 = g a2,
    // all worked in double before rounding to float.
    const double a1 = 1.0 / (1.0 + g * (g + 1.4142135623730951));
    const double a2 = g * a1;
    lowCutSection.k = SvfCoefficients::butterworthDamping;
    lowCutSection.a1 = static_cast<float> (a1);
    lowCutSection.a2 = static_cast<float> (a2);
    lowCutSection.a3 = static_cast<float> (g * a2);
    lowCutSection.setLowPassMix();
}

void Flanger::reset()
{
    // Snaps every smoother and ramp to its target so a reset starts without glides; percent rows
    // become fractions, so amount 100 becomes 1.0.
    amountSmoother.reset (heldValue (R::amount) * 0.01f);
    regenSmoother.reset (heldValue (R::regen) * 0.01f);
    widthSmoother.reset (heldValue (R::width) * 0.01f);
    sweepSmoother.reset (heldValue (R::sweep_oct));
    // Log smoothers take their values through positiveForLog, since a logarithm needs a positive
    // start.
    positionSmoother.reset (positiveForLog (value (R::position_ms)));
    toneSmoother.reset (positiveForLog (value (R::tone_hz)));
    lowCutSmoother.reset (positiveForLog (value (R::low_cut_hz)));
    polarityRamp.reset (polaritySign (value (R::polarity)));
    lowCutRamp.reset (lowCutBlend (value (R::low_cut_hz)));
    lfo.reset (value (R::speed_hz));
    // process recomputes these only while their smoothers are active, so they must be derived here
    // from the snapped values. Otherwise a tone or low cut already at its target would never be
    // applied.
    setTone (toneSmoother.value);
    setLowCut (lowCutSmoother.value);

    flushCounter.reset();
    for (int c = 0; c < 2; ++c)
    {
        rings[c].reset();
        dcState[c] = {};
        toneState[c] = 0.0f;
        for (int s = 0; s < 3; ++s)
            dryState[c][s] = wetState[c][s] = {};
    }
}

void Flanger::process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context)
{
    if (numSamples < 1 || numChannels < 1)
        return;
    // Only the first two channels are processed; any others pass through unchanged.
    const int numToProcess = std::min (numChannels, 2);

    amountSmoother.setTarget (heldValue (R::amount) * 0.01f);
    regenSmoother.setTarget (heldValue (R::regen) * 0.01f);
    widthSmoother.setTarget (heldValue (R::width) * 0.01f);
    sweepSmoother.setTarget (heldValue (R::sweep_oct));
    positionSmoother.setTarget (positiveForLog (value (R::position_ms)));
    toneSmoother.setTarget (positiveForLog (value (R::tone_hz)));
    lowCutSmoother.setTarget (positiveForLog (value (R::low_cut_hz)));
    polarityRamp.setTarget (polaritySign (value (R::polarity)));
    lowCutRamp.setTarget (lowCutBlend (value (R::low_cut_hz)));

    FlangerLfoSettings settings;
    settings.cycleBeats = value (R::cycle);
    settings.shape = static_cast<FlangerLfoShape> (choiceIndex (value (R::shape), 4));
    // Degrees become a fraction of a cycle, so 90 becomes 0.25.
    settings.startPhase = static_cast<double> (value (R::start_deg)) / 360.0;
    settings.invert = isOn (value (R::direction));
    settings.retrigger = isOn (value (R::retrig));
    lfo.beginBlock (context, settings, value (R::speed_hz), widthSmoother.current * 0.5f);

    const float msToSamples = static_cast<float> (sampleRate * 0.001);
    // comp is -0.5 at full compensation. With regen 80% the wet factor is then 1 - 0.8 * 0.5 =
    // 0.6; at 0% compensation it stays 1.
    const float comp = -0.005f * heldValue (R::regen_comp);

    for (int i = 0; i < numSamples; ++i)
    {
        amountSmoother.next();
        regenSmoother.next();
        widthSmoother.next();
        sweepSmoother.next();
        positionSmoother.next();
        polarityRamp.next();
        if (toneSmoother.active)
        {
            toneSmoother.next();
            setTone (toneSmoother.value);
        }
        if (lowCutSmoother.active)
        {
            lowCutSmoother.next();
            setLowCut (lowCutSmoother.value);
        }
        lowCutRamp.next();

        const float width = widthSmoother.current;
        float lfoOut[2];
        lfo.next (width * 0.5f, lfoOut);

        const float regen = regenSmoother.current;
        const float sweep = sweepSmoother.current;
        // Half the amount sets the blend: at 100% dry and wet each get 0.5. The polarity ramp
        // carries the wet sign through zero over 10 ms rather than flipping it.
        const float m = amountSmoother.current * 0.5f;
        const float dryGain = 1.0f - m;
        const float wetGain = (std::fabs (regen) * comp + 1.0f) * m * polarityRamp.current;
        const float blend = lowCutRamp.current;

        for (int c = 0; c < numToProcess; ++c)
        {
            float* const sample = channels[c] + i;
            const float x = *sample;
            auto& ring = rings[c];

            // The sum in the exponent is treated as log2 of milliseconds: LFO times sweep, plus
            // the smoothed position, plus half the width on the right channel. So width 100%
            // lengthens the right delay by 2^0.5, about 1.41 times; msToSamples is 48 at 48 kHz.
            float delay = std::exp2 (lfoOut[c] * sweep + positionSmoother.current + (c == 1 ? width * 0.5f : 0.0f)) * msToSamples;
            // The NaN test keeps a non-finite row from reaching the read index.
            delay = delay >= 2.0f ? std::min (delay, maxDelaySamples) : 2.0f;
            // The read offset is one less than the delay, kept between 1 and the ring's maxDelay.
            // Its floor and fraction feed the cubic read, so 47.3 reads offset 47 with fraction
            // 0.3.
            const float back = delay - 1.0f < 1.0f ? 1.0f : std::min (delay - 1.0f, static_cast<float> (ring.maxDelay));
            const float whole = std::floor (back);
            const float y = ring.readCubic (static_cast<long> (whole), back - whole);

            // Negative regen inverts the feedback. The tone stage is a trapezoidal one-pole
            // low-pass whose state advances to low + t.
            const float v = dcCoefficients.process (regen * y, dcState[c]);
            const float t = (v - toneState[c]) * toneCoefficient;
            const float low = toneState[c] + t;
            toneState[c] = low + t;
            float feedback = softLimit (low);
            // The loop is flushed only every 64 samples: a NaN must not circulate in the ring.
            clearNonFinite (feedback);

            float stored = x + feedback;
            // Values below denormalFloor are stored as zero, so decaying echoes leave no denormals
            // in the ring.
            if (std::fabs (stored) < denormalFloor)
                stored = 0.0f;
            ring.push (stored);

            // The crossover runs on every sample, even at zero amount, so its states are current
            // when the amount rises. Low-of-low and high-of-high give fourth-order bands at the
            // low-cut corner.
            const auto dryA = split (lowCutSection, x, dryState[c][0]);
            const float lowDry = split (lowCutSection, dryA.low, dryState[c][1]).low;
            const float highDry = split (lowCutSection, dryA.high, dryState[c][2]).high;
            const auto wetA = split (lowCutSection, y, wetState[c][0]);
            split (lowCutSection, wetA.low, wetState[c][1]);
            const float highWet = split (lowCutSection, wetA.high, wetState[c][2]).high;

            // At zero amount the input sample is left as it was.
            if (m == 0.0f)
                continue;
            // blend 0 gives the plain mix; blend 1 keeps the lows dry at unity and mixes only the
            // highs. lowCutBlend targets 1 only above 20 Hz, so at the lowest setting the
            // crossover is bypassed, and switching it fades over 10 ms.
            const float plain = x * dryGain + y * wetGain;
            *sample = blend != 0.0f ? plain + (lowDry + highDry * dryGain + highWet * wetGain - plain) * blend : plain;
        }

        // On each flushCounter period, the recursive states of both channels are cleared of
        // denormals.
        if (flushCounter.step())
        {
            for (int c = 0; c < 2; ++c)
            {
                flushDenormal (dcState[c].x1);
                flushDenormal (dcState[c].y1);
                flushDenormal (toneState[c]);
                for (int s = 0; s < 3; ++s)
                {
                    dryState[c][s].flush();
                    wetState[c][s].flush();
                }
            }
        }
    }
}
} // namespace vnt
