/*
 * Runs the phaser registered by this file: per channel, a chain of first-order allpass stages, two
 * per notch, whose coefficients follow an LFO-swept centre, with signed feedback and a dry/wet
 * mix. Each process call reads the rows once and hands them to smoothers and the LFO, then works
 * sample by sample. Every 16th sample, counted across blocks, the stage targets are recomputed and
 * the coefficients glide to them linearly. A change of the notch count copies the active chains'
 * state into the idle set and crossfades to it over crossfadeLength samples.
 */
#include "effects/Phaser.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"
#include "effects/dsp/Conventions.h"

#include <cmath>
#include <limits>

namespace vnt
{
namespace
{
    using R = Phaser::Row;

    constexpr std::string_view shapeOptions[] = { "sine", "triangle", "exp_triangle" };
    constexpr std::string_view notchOptions[] = { "1", "2", "3", "4", "5", "6" };
    constexpr std::string_view polarityOptions[] = { "positive", "negative" };

    // Rows must stay in Row's order, since value(R::x) reads values[x]; the static_assert below
    // checks only the count. Notches runs 1..6, so a chain has 2 to 12 stages, which is maxStages.
    constexpr ParamInfo phaserParams[] = {
        { "amount", "Amount", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1, {} },
        { "center_hz", "Center", "Hz", ParamKind::Frequency, 40.0f, 8000.0f, 700.0f, 1, {} },
        { "range_oct", "Range", "oct", ParamKind::Linear, 0.0f, 5.0f, 2.0f, 1, {} },
        { "cycle", "Cycle", "beats", ParamKind::Beats, 0.0f, 64.0f, 2.0f, 1, {} },
        { "speed_hz", "Speed (free)", "Hz", ParamKind::Frequency, 0.02f, 12.0f, 0.5f, 0, {} },
        { "shape", "Shape", "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, shapeOptions },
        { "notches", "Notches", "", ParamKind::Choice, 1.0f, 6.0f, 3.0f, 0, notchOptions },
        { "spacing", "Spacing", "x", ParamKind::Frequency, 1.0f, 3.0f, 1.3f, 0, {} },
        { "feedback", "Feedback", "%", ParamKind::Linear, -90.0f, 90.0f, 0.0f, 1, {} },
        { "stereo_deg", "Stereo offset", "deg", ParamKind::Linear, 0.0f, 180.0f, 0.0f, 1, {} },
        { "start_deg", "Start phase", "deg", ParamKind::Linear, 0.0f, 360.0f, 0.0f, 0, {} },
        { "polarity", "Polarity", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, polarityOptions },
    };
    static_assert (std::size (phaserParams) == R::count);

    // What isOn reads as set, option "negative", gives -1; the sign then goes through a 10 ms ramp
    // in process().
    float polaritySign (float v) noexcept { return isOn (v) ? -1.0f : 1.0f; }

    FlangerLfoShape lfoShapeFor (float v) noexcept
    {
        // Any index below 1 picks sine, 1 picks triangle and 2 the exponential triangle.
        const int r = roundedIndex (v, -1, 2);
        return r == 1 ? FlangerLfoShape::triangle : (r >= 2 ? FlangerLfoShape::expTriangle : FlangerLfoShape::sine);
    }

    const detail::Registrar<Phaser> registrar;
} // namespace

Phaser::Phaser()
{
    // Gives the two log smoothers positive start values; loadDefaults only fills the value slots.
    centerSmoother.reset (1000.0f);
    spacingSmoother.reset (1000.0f);
    loadDefaults();
}

Phaser::~Phaser() = default;

std::span<const ParamInfo> Phaser::params() const
{
    return phaserParams;
}

// The range goes to its smoother in octaves as it is: a far range reads as the row's bound, so
// the smoother's step does not overflow.
float Phaser::rangeTarget() const noexcept
{
    return rowBoundBeyond (*this, R::range_oct, maxFactorMagnitude);
}

int Phaser::notchCount() const noexcept
{
    // Rounded and held to 1..6; each notch takes two stages.
    return params().size() > R::notches ? roundedIndex (value (R::notches), 1, 6) : 1;
}

// Spreads the stages evenly in log frequency around centreHz, the outermost log2(spacing)/2
// octaves either side. With 6 stages, spacing 2 and 1000 Hz they sit at 707, 812, 933, 1072, 1231
// and 1414 Hz. Each frequency becomes the coefficient g/(1+g) with g = tan(pi f / rate). A stage
// count of at least 2 keeps n - 1 from being zero.
void Phaser::aimStages (AllpassChain& chain, float centreHz, bool snap) const noexcept
{
    const int n = chain.stageCount;
    // Spacings below 1 count as 1, which puts every stage on the centre.
    const double s = std::log2 (std::max (1.0, static_cast<double> (spacingSmoother.value)));
    const double c = centreHz;
    const double ceiling = 0.45f * sampleRate;
    for (int i = 0; i < n; ++i)
    {
        double f = c * std::exp2 (((i - 0.5 * (n - 1)) / (n - 1)) * s);
        f = f < 10.0 ? 10.0 : std::min (f, ceiling);
        // After the 10 Hz floor and 0.45-of-rate ceiling, this keeps f where tan stays positive
        // and finite.
        f = std::min (0.499 * sampleRate, std::max (0.001, f));
        const double g = std::tan (pi * f / sampleRate);
        const float target = static_cast<float> (g / (1.0 + g));
        if (snap)
        {
            chain.coefficient[i] = target;
            chain.coefficientStep[i] = 0.0f;
        }
        else
        {
            // One sixteenth of the gap per sample, so the target is reached just as process()
            // retargets 16 samples later.
            chain.coefficientStep[i] = (target - chain.coefficient[i]) * 0.0625f;
        }
    }
}

void Phaser::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    for (auto* s : { &amountSmoother, &rangeSmoother, &feedbackSmoother, &stereoSmoother })
        s->prepare (sampleRate, 20.0, 1e-5f);
    centerSmoother.prepare (sampleRate, 20.0, 1e-4f);
    spacingSmoother.prepare (sampleRate, 20.0, 1e-4f);
    polarityRamp.prepare (sampleRate, 10.0);
    lfo.prepare (sampleRate, 0.0);
    // The crossfade length in samples for 20 ms; 960 at 48 kHz.
    crossfadeLength = rampLength (sampleRate, 20.0);
    reset();
}

void Phaser::reset()
{
    amountSmoother.reset (value (R::amount) * 0.01f);
    rangeSmoother.reset (rangeTarget());
    feedbackSmoother.reset (value (R::feedback) * 0.01f);
    stereoSmoother.reset (value (R::stereo_deg) / 360.0f);
    centerSmoother.reset (positiveForLog (value (R::center_hz)));
    spacingSmoother.reset (positiveForLog (value (R::spacing)));
    polarityRamp.reset (polaritySign (value (R::polarity)));
    lfo.reset (value (R::speed_hz));

    activeSet = 0;
    crossfadeRemaining = 0;
    sampleCounter = 0;
    flushCounter.reset();
    // Coefficients are not cleared; this flag makes the first 16-sample update, which falls on the
    // first sample because sampleCounter is zero, set them outright.
    snapCoefficients = true;

    const int n = notchCount();
    // Both sets of both channels get the stage count, so the next block starts no crossfade.
    for (auto& channel : chains)
        for (auto& chain : channel)
        {
            chain.stageCount = 2 * n;
            std::fill (std::begin (chain.state), std::end (chain.state), 0.0f);
            std::fill (std::begin (chain.coefficientStep), std::end (chain.coefficientStep), 0.0f);
            chain.lastOutput = 0.0f;
        }
}

void Phaser::process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context)
{
    if (numSamples < 1 || numChannels < 1)
        return;
    const int numToProcess = std::min (numChannels, 2);

    amountSmoother.setTarget (value (R::amount) * 0.01f);
    rangeSmoother.setTarget (rangeTarget());
    feedbackSmoother.setTarget (value (R::feedback) * 0.01f);
    stereoSmoother.setTarget (value (R::stereo_deg) / 360.0f);
    centerSmoother.setTarget (positiveForLog (value (R::center_hz)));
    spacingSmoother.setTarget (positiveForLog (value (R::spacing)));
    polarityRamp.setTarget (polaritySign (value (R::polarity)));

    FlangerLfoSettings settings;
    settings.cycleBeats = value (R::cycle);
    settings.shape = lfoShapeFor (value (R::shape));
    settings.startPhase = static_cast<double> (value (R::start_deg)) / 360.0;
    // The LFO gets the stereo offset at its block-start value; lfo.next follows the smoothed
    // offset per sample.
    lfo.beginBlock (context, settings, value (R::speed_hz), stereoSmoother.current);

    const int n = notchCount();
    // Starts only when no crossfade runs; a count change during a fade waits for it to end and is
    // picked up by a later block. Channel 0's active set stands for both channels.
    if (crossfadeRemaining == 0 && 2 * n != chains[0][activeSet].stageCount)
    {
        const int other = 1 - activeSet;
        for (int c = 0; c < 2; ++c)
        {
            auto& from = chains[c][activeSet];
            auto& to = chains[c][other];
            // The new set starts from the old set's state and last output, with coefficients
            // snapped to the last centre each side used, so the fade begins from a matching
            // signal.
            std::copy (std::begin (from.state), std::end (from.state), std::begin (to.state));
            to.lastOutput = from.lastOutput;
            to.stageCount = 2 * n;
            aimStages (to, sideCenterHz[c], true);
        }
        crossfadeRemaining = crossfadeLength;
    }

    const float centreCeiling = static_cast<float> (sampleRate) * 0.45f;

    for (int i = 0; i < numSamples; ++i)
    {
        amountSmoother.next();
        rangeSmoother.next();
        feedbackSmoother.next();
        stereoSmoother.next();
        centerSmoother.next();
        spacingSmoother.next();
        polarityRamp.next();

        float lfoOut[2];
        lfo.next (stereoSmoother.current, lfoOut);

        const bool fading = crossfadeRemaining > 0;
        // sampleCounter runs across blocks, so the 16-sample grid does not restart with each call.
        if (sampleCounter % 16 == 0)
        {
            for (int k = 0; k < 2; ++k)
            {
                // The exponent adds (2·lfo − 1) times the range in octaves to the centre
                // smoother's current value; the result is held to 20 Hz up to 0.45 of the rate, 21
                // 600 Hz at 48 kHz.
                float c = std::exp2 ((2.0f * lfoOut[k] - 1.0f) * rangeSmoother.current + centerSmoother.current);
                // The NaN test keeps a non-finite row out of the stage coefficients.
                c = c >= 20.0f ? std::min (c, centreCeiling) : 20.0f;
                sideCenterHz[k] = c;
                aimStages (chains[k][activeSet], c, snapCoefficients);
                // During a fade both sets follow the same centre.
                if (fading)
                    aimStages (chains[k][1 - activeSet], c, snapCoefficients);
            }
            snapCoefficients = false;
        }
        ++sampleCounter;

        // m is half the amount: at 100% dry and wet each weigh 0.5, so where the stages' output is
        // opposite in phase to the input the two cancel. Polarity flips the wet sign.
        const float m = amountSmoother.current * 0.5f;
        const float dryGain = 1.0f - m;
        const float wetGain = polarityRamp.current * m;
        const float feedback = feedbackSmoother.current;
        // Rises from 0 toward 1 as the crossfade counts down: with 960 samples and 480 left,
        // fadeIn is 0.5.
        const float fadeIn = fading ? 1.0f - static_cast<float> (crossfadeRemaining) / static_cast<float> (crossfadeLength) : 0.0f;

        for (int ch = 0; ch < numToProcess; ++ch)
        {
            float* const sample = channels[ch] + i;
            const float x = *sample;
            float outputs[2] = { 0.0f, 0.0f };
            for (int run = 0; run < (fading ? 2 : 1); ++run)
            {
                auto& chain = chains[ch][run == 0 ? activeSet : 1 - activeSet];
                // Each set feeds back its own last output, passed through softLimit.
                float u = x + softLimit (chain.lastOutput * feedback);
                for (int s = 0; s < chain.stageCount; ++s)
                {
                    chain.coefficient[s] += chain.coefficientStep[s];
                    // One trapezoidal one-pole step: low is the lowpass output and 2·low − u turns
                    // it into the allpass output.
                    const float t = (u - chain.state[s]) * chain.coefficient[s];
                    const float low = chain.state[s] + t;
                    chain.state[s] = low + t;
                    u = 2.0f * low - u;
                }
                chain.lastOutput = u;
                outputs[run] = u;
            }
            const float y = fading ? fadeIn * outputs[1] + (1.0f - fadeIn) * outputs[0] : outputs[0];
            // At zero amount the buffer is left as it is, yet the chains still run so their state
            // is current when the amount rises.
            if (m != 0.0f)
                *sample = x * dryGain + y * wetGain;
        }

        // The sets swap once the last crossfade sample is done.
        if (fading && --crossfadeRemaining == 0)
            activeSet = 1 - activeSet;

        // Every chain is flushed, the idle set included.
        if (flushCounter.step())
            for (auto& channel : chains)
                for (auto& chain : channel)
                {
                    for (auto& s : chain.state)
                        flushDenormal (s);
                    flushDenormal (chain.lastOutput);
                }
    }
}
} // namespace vnt
