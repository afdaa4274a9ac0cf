/*
 * Implements the reverb module, registered through a static registrar. Each block, process reads
 * the rows into ramps and smoothers, and works out the predelay (milliseconds, or beats at the
 * host tempo) and the cut corners bent by the filter control. Every 16th sample, controlStep
 * advances the slow smoothers, steps any room-size change, updates the network's decay and
 * redesigns both cut filters. Audio runs through a cubic predelay read, a DC blocker, the network,
 * the early/late blend, mid/side spread, low and high cut and the input gate, and is then added to
 * the scaled dry signal. While awaitingInput is set the network is skipped.
 */
#include "effects/Reverb.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <cmath>
#include <limits>

namespace vnt
{
namespace
{
    constexpr std::string_view offOn[] = { "off", "on" };
    constexpr std::string_view lawOptions[] = { "send", "crossfade" };

    constexpr ParamInfo reverbParams[] = {
        { "mix", "Mix", "", ParamKind::Linear, 0.0f, 1.0f, 0.0f, 1, {} },
        { "tail", "Tail", "s", ParamKind::Time, 0.2f, 20.0f, 1.5f, 1, {} },
        { "spread", "Spread", "", ParamKind::Linear, 0.0f, 2.0f, 1.0f, 1, {} },
        { "filter", "Filter", "", ParamKind::Linear, -1.0f, 1.0f, 0.0f, 1, {} },
        { "freeze", "Freeze", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 1, offOn },
        { "air", "Air", "x", ParamKind::Linear, 0.1f, 1.2f, 0.6f, 0, {} },
        { "body", "Body", "x", ParamKind::Linear, 0.5f, 1.5f, 1.0f, 0, {} },
        { "scale", "Room scale", "x", ParamKind::Linear, 0.3f, 1.6f, 1.0f, 0, {} },
        { "reflections", "Reflections", "", ParamKind::Linear, 0.0f, 1.0f, 0.35f, 0, {} },
        { "predelay", "Pre-delay", "ms", ParamKind::Linear, 0.0f, 80.0f, 0.0f, 0, {} },
        { "predelay_beats", "Pre-delay (beats)", "beats", ParamKind::Beats, 0.0f, 1.0f, 0.0f, 0, {} },
        { "lowcut", "Low cut", "Hz", ParamKind::Frequency, 20.0f, 1000.0f, 20.0f, 0, {} },
        { "highcut", "High cut", "Hz", ParamKind::Frequency, 2000.0f, 20000.0f, 18000.0f, 0, {} },
        { "motion", "Motion", "", ParamKind::Linear, 0.0f, 1.0f, 0.3f, 0, {} },
        { "mix_law", "Mix law", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, lawOptions },
    };

    using R = Reverb::Row;
    static_assert (std::size (reverbParams) == R::count);

    constexpr float threshold = 3.1622778e-05f; // -90 dB
    // Coefficients and slow smoothers are updated once per 16 samples.
    constexpr int controlPeriod = 16;

    // This module's switches are on only above one half.
    bool above (float v) noexcept { return v > 0.5f; }

    // The millisecond predelay as it is used: at most one second; below 0 it is the shortest
    // read anyway, and a huge negative value would overflow once turned into samples.
    double predelayMs (double ms) noexcept { return clampOrLow (ms, 0.0, 1000.0); }


    const detail::Registrar<Reverb> registrar;
} // namespace

Reverb::Reverb()
{
    for (auto* s : { &tailSmoother, &airSmoother, &bodySmoother, &lowCutSmoother, &highCutSmoother })
        s->reset (1000.0f);
    loadDefaults();
}

Reverb::~Reverb() = default;

std::span<const ParamInfo> Reverb::params() const
{
    return reverbParams;
}

// With the defaults, tail 1.5 s, air 0.6 and body 1.0 give 1.5 × 1.0 × 1.5 = 2.25 s plus a zero
// predelay; a beat predelay is counted as at most one second.
double Reverb::tailSeconds() const
{
    if (value (R::freeze) >= 0.5f)
        return std::numeric_limits<double>::infinity();
    // The times as process uses them: tail, air and body unbounded above (a tail of 60 s decays
    // for 60 s), the predelay at most one second. Below its row the tail still reports the
    // shortest row value: the first pass through the network lasts that long whatever the decay.
    const double tail = std::max (static_cast<double> (value (R::tail)), 0.2);
    const double air = value (R::air);
    const double body = value (R::body);
    const float beats = value (R::predelayBeats);
    const double p = beats > 0.0f ? std::min (static_cast<double> (beats), 1.0) : predelayMs (value (R::predelay)) / 1000.0;
    return tail * std::max (air, std::max (body, 1.0)) * 1.5 + p;
}

void Reverb::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // One second of delay plus 8 samples of headroom; 48008 samples at 48 kHz.
    for (auto& line : predelay)
        line.prepare (static_cast<int> (std::lround (sampleRate)) + 8);
    network.prepare (sampleRate);
    dcBlocker.a = static_cast<float> (std::exp (-62.83185307179586 / sampleRate));
    dcBlocker.gain = static_cast<float> ((1.0 + static_cast<double> (dcBlocker.a)) / 2.0);
    dcState[0] = dcState[1] = {};
    for (auto* f : { &lowCut, &highCut })
    {
        f->sampleRate = sampleRate;
        f->state[0] = f->state[1] = {};
    }
    for (auto* r : { &mixRamp, &spreadRamp, &reflectionsRamp })
        r->prepare (sampleRate, 20.0);
    freezeRamp.prepare (sampleRate, 15.0);
    inputGate.prepare (sampleRate, 15.0);
    predelaySmoother.prepare (sampleRate, 50.0, 0.001f);
    motionSmoother.prepare (sampleRate, 100.0, 1e-5f);
    tailSmoother.prepare (sampleRate, 30.0, 1e-4f);
    airSmoother.prepare (sampleRate, 50.0, 1e-4f);
    bodySmoother.prepare (sampleRate, 50.0, 1e-4f);
    lowCutSmoother.prepare (sampleRate, 20.0, 1e-4f);
    highCutSmoother.prepare (sampleRate, 20.0, 1e-4f);
    lowCutResonance.prepare (sampleRate, 20.0, 1e-5f);
    highCutResonance.prepare (sampleRate, 20.0, 1e-5f);
    // 100 ms of quiet, at least one sample: 4800 samples at 48 kHz.
    idleHoldSamples = static_cast<int> (std::max (1L, std::lround (0.1 * sampleRate)));
    reset();
}

// Clears only the audio memory (predelay, network, DC blocker and cut filters); ramps and
// smoothers keep their values. Used when the module goes idle and when the room size is swapped.
void Reverb::clearState() noexcept
{
    for (auto& line : predelay)
        line.reset();
    network.clearState();
    dcState[0] = dcState[1] = {};
    for (auto* f : { &lowCut, &highCut })
        f->state[0] = f->state[1] = {};
}

void Reverb::reset()
{
    sampleCounter = 0;
    awaitingInput = true;
    quietSamples = 0;
    scaleChangeActive = scaleFadeInStarted = false;
    pendingScale = value (R::scale);
    // After a reset there is no tail to fade, so the network takes the row's scale at once.
    network.configure (pendingScale);
    clearState();
    crossfadeLaw = above (value (R::mixLaw));
    // Targets of the ramps and the motion smoother: far outside their rows the step towards
    // them (and the spread's product with the side signal) would overflow, so they are held at
    // the rows' bounds. The mix laws use 0..1 anyway.
    mixRamp.reset (withinRow (*this, R::mix));
    spreadRamp.reset (withinRow (*this, R::spread));
    reflectionsRamp.reset (withinRow (*this, R::reflections));
    freezeRamp.reset (above (value (R::freeze)) ? 1.0f : 0.0f);
    inputGate.reset (1.0f);
    motionSmoother.reset (withinRow (*this, R::motion));
    tailSmoother.reset (std::max (0.001f, value (R::tail)));
    airSmoother.reset (std::max (0.001f, value (R::air)));
    bodySmoother.reset (std::max (0.001f, value (R::body)));
    lowCutSmoother.reset (std::max (0.001f, value (R::lowcut)));
    highCutSmoother.reset (std::max (0.001f, value (R::highcut)));
    // The first block's predelay jumps straight to its target, since process resets this smoother
    // while sampleCounter is 0.
    predelaySmoother.reset (0.0f);
    lowCutResonance.reset (0.7071f);
    highCutResonance.reset (0.7071f);
    network.resetDesign();
    applyMixLaw();
    applyReflectionsLaw();
}

// Turns the mix ramp into dry and wet gains. A mix at or below 0, or NaN, gives dry only; at or
// above 1, wet only. The crossfade law is equal power, so at 0.5 both are about 0.707. The send
// law brings wet to full by 0.5 with dry held at 1, then lowers dry: 0.25 gives wet 0.707 and dry
// 1, and 0.75 gives wet 1 and dry 0.707.
void Reverb::applyMixLaw() noexcept
{
    const float raw = mixRamp.current;
    const double m = raw > 0.0f ? std::min (static_cast<double> (raw), 1.0) : 0.0;
    double dry, wet;
    if (m <= 0.0)
    {
        dry = 1.0;
        wet = 0.0;
    }
    else if (m >= 1.0)
    {
        dry = 0.0;
        wet = 1.0;
    }
    else if (crossfadeLaw)
    {
        dry = std::cos (m * pi / 2.0);
        wet = std::sin (m * pi / 2.0);
    }
    else
    {
        wet = m < 0.5 ? std::sin (pi * m) : 1.0;
        dry = m <= 0.5 ? 1.0 : std::cos ((2.0 * m - 1.0) * pi / 2.0);
    }
    dryGain = static_cast<float> (dry);
    // Freeze and the input gate scale only the send into the network, not the dry path; a full
    // freeze sends nothing.
    sendGain = (1.0f - freezeRamp.current) * static_cast<float> (wet) * inputGate.current;
}

// Equal-power split between early and late: 0 is all late, and the default 0.35 gives early about
// 0.52 and late about 0.85. From 1 up the gains are exact, so no cosine residue is left.
void Reverb::applyReflectionsLaw() noexcept
{
    const float r = reflectionsRamp.current;
    if (r >= 1.0f)
    {
        earlyGain = 1.0f;
        lateGain = 0.0f;
        return;
    }
    earlyGain = static_cast<float> (std::sin (static_cast<double> (r) * pi / 2.0));
    lateGain = static_cast<float> (std::cos (static_cast<double> (r) * pi / 2.0));
}

// Steps the room-size change once per control period. While idle, the network is reconfigured at
// once. Otherwise a change first fades the input gate to 0; once that ramp has finished, the
// network is reconfigured and cleared and the gate fades back up; once the second ramp has
// finished, the change is over. A scale that moves before the swap is taken by it, while one that
// moves later starts a new change.
void Reverb::handleRoomSize() noexcept
{
    const double q = ReverbNetwork::limitScale (pendingScale);
    // Compared after limitScale, so row values that limit to the network's current scale start no
    // change.
    const bool differs = std::fabs (q - static_cast<double> (network.roomScale)) > 1e-4;
    if (awaitingInput)
    {
        if (differs)
            network.configure (pendingScale);
    }
    else if (scaleChangeActive)
    {
        if (inputGate.remaining > 0)
            return;
        if (scaleFadeInStarted)
        {
            scaleChangeActive = false;
        }
        else
        {
            network.configure (pendingScale);
            clearState();
            inputGate.setTarget (1.0f);
            scaleFadeInStarted = true;
        }
    }
    else if (differs)
    {
        scaleChangeActive = true;
        scaleFadeInStarted = false;
        inputGate.setTarget (0.0f);
    }
}

void Reverb::controlStep() noexcept
{
    // Each smoother advances 16 samples' worth at once, so its time stays as set though it is
    // stepped once per period.
    for (auto* s : { &tailSmoother, &airSmoother, &bodySmoother, &lowCutSmoother, &highCutSmoother })
        s->advance (controlPeriod);
    lowCutResonance.advance (controlPeriod);
    highCutResonance.advance (controlPeriod);

    handleRoomSize();
    network.updateDecay (tailSmoother.value, airSmoother.value, bodySmoother.value, freezeRamp.current);

    // A decaying tail can keep the module running long after its input stopped: the DC blocker
    // and output filter states are flushed here too, or they would sink into subnormals (and a
    // non-finite input sample would stay in them).
    for (auto& s : dcState)
    {
        flushDenormal (s.x1);
        flushDenormal (s.y1);
    }
    for (auto* f : { &lowCut, &highCut })
        for (auto& s : f->state)
            s.flush();

    // Coefficients come from g = tan(π·fc/fs) and k = 1/Q; the corner is held below 0.499 of the
    // rate so tan stays finite. At fc = fs/4 and Q 0.7071, g is 1, k is about 1.414, and a1, a2
    // and a3 are all about 0.293.
    auto design = [this] (FilterSection& f, const LogSmoother& corner, const OnePoleSmoother& resonance)
    {
        const double k = 1.0 / std::max (0.001, static_cast<double> (resonance.current));
        const double fc = std::min (std::max (0.001, static_cast<double> (corner.value)), 0.499 * sampleRate);
        const double g = std::tan (pi * fc / sampleRate);
        const double a1 = 1.0 / (1.0 + g * (g + k));
        const double a2 = g * a1;
        f.coefficients.k = static_cast<float> (k);
        f.coefficients.a1 = static_cast<float> (a1);
        f.coefficients.a2 = static_cast<float> (a2);
        f.coefficients.a3 = static_cast<float> (g * a2);
    };
    design (lowCut, lowCutSmoother, lowCutResonance);
    lowCut.coefficients.setHighPassMix();
    design (highCut, highCutSmoother, highCutResonance);
    highCut.coefficients.setLowPassMix();
}

void Reverb::process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context)
{
    if (numSamples < 1 || numChannels < 1)
        return;

    const bool newLaw = above (value (R::mixLaw));
    mixRamp.setTarget (withinRow (*this, R::mix));
    freezeRamp.setTarget (above (value (R::freeze)) ? 1.0f : 0.0f);
    spreadRamp.setTarget (withinRow (*this, R::spread));
    reflectionsRamp.setTarget (withinRow (*this, R::reflections));
    motionSmoother.setTarget (withinRow (*this, R::motion));
    tailSmoother.setTarget (std::max (0.001f, value (R::tail)));
    airSmoother.setTarget (std::max (0.001f, value (R::air)));
    bodySmoother.setTarget (std::max (0.001f, value (R::body)));
    pendingScale = value (R::scale);

    double ms = value (R::predelay);
    const float beats = value (R::predelayBeats);
    // Beats replace milliseconds only while the host tempo is above 1 BPM: half a beat at 120 BPM
    // is 250 ms. Otherwise the millisecond row applies.
    if (beats > 0.0f && context.tempoBpm > 1.0)
        ms = beats * 60000.0 / context.tempoBpm;
    ms = predelayMs (ms);
    const auto predelaySamples = static_cast<float> (ms * 0.001 * sampleRate);
    if (sampleCounter == 0)
        predelaySmoother.reset (predelaySamples);
    else
        predelaySmoother.setTarget (predelaySamples);

    const float f = value (R::filter);
    const float amount = static_cast<float> (clampOrLow ((std::fabs (f) - 0.02f) / 0.98f, 0.0, 1.0));
    float low = value (R::lowcut);
    float high = value (R::highcut);
    float qLow = 0.7071f;
    float qHigh = 0.7071f;
    // A negative filter pulls the high cut down and raises its Q: amount 0.5 gives 20000 × 0.1 =
    // 2000 Hz with Q about 1.11, and amount 1 gives 200 Hz. A positive filter pushes the low cut
    // up, to 5000 Hz at amount 1. Each only tightens the row's own corner, never loosens it.
    if (f < 0.0f && amount > 0.0f)
    {
        high = std::min (20000.0f * std::pow (0.01f, amount), high);
        qHigh = 0.8f * amount + 0.7071f;
    }
    else if (f > 0.0f && amount > 0.0f)
    {
        low = std::max (20.0f * std::pow (250.0f, amount), low);
        qLow = 0.8f * amount + 0.7071f;
    }
    lowCutSmoother.setTarget (std::max (0.001f, low));
    highCutSmoother.setTarget (std::max (0.001f, std::min (high, 0.45f * static_cast<float> (sampleRate))));
    lowCutResonance.setTarget (qLow);
    highCutResonance.setTarget (qHigh);

    if (newLaw != crossfadeLaw)
    {
        crossfadeLaw = newLaw;
        applyMixLaw();
    }

    float* const left = channels[0];
    // Mono input feeds the right path from the left channel and gets the average of the two wet
    // sides back.
    float* const right = numChannels >= 2 ? channels[1] : nullptr;
    const double maxPredelay = predelay[0].maxDelay;

    for (int i = 0; i < numSamples; ++i)
    {
        const int phase = static_cast<int> (sampleCounter % controlPeriod);
        if (phase == 0)
            controlStep();

        const float mixBefore = mixRamp.current, freezeBefore = freezeRamp.current, gateBefore = inputGate.current;
        mixRamp.next();
        freezeRamp.next();
        inputGate.next();
        if (mixRamp.current != mixBefore || freezeRamp.current != freezeBefore || inputGate.current != gateBefore)
            applyMixLaw();
        const float reflectionsBefore = reflectionsRamp.current;
        reflectionsRamp.next();
        if (reflectionsRamp.current != reflectionsBefore)
            applyReflectionsLaw();
        spreadRamp.next();
        predelaySmoother.next();
        motionSmoother.next();
        network.advanceDecay (phase == controlPeriod - 1);

        const float L = left[i];
        const float Rin = right != nullptr ? right[i] : L;

        // While idle only the dry gain is applied: nothing is pushed into the predelay, but
        // sampleCounter still advances so the control period keeps its place.
        if (awaitingInput)
        {
            if (std::max (std::fabs (L), std::fabs (Rin)) * sendGain < threshold)
            {
                if (dryGain != 1.0f)
                {
                    left[i] = L * dryGain;
                    if (right != nullptr)
                        right[i] = Rin * dryGain;
                }
                ++sampleCounter;
                continue;
            }
            awaitingInput = false;
            quietSamples = 0;
        }

        predelay[0].push (L);
        predelay[1].push (Rin);
        // Reads at least one sample back, as the current sample was just pushed; 10.3 samples of
        // predelay give d of 11.3, so n is 11 and the fraction t is 0.3 for the cubic read.
        const double d = clampOrLow (static_cast<double> (predelaySmoother.current) + 1.0, 1.0, maxPredelay);
        const auto n = static_cast<long> (std::floor (d));
        const auto t = static_cast<float> (d - static_cast<double> (n));
        const float delayedL = predelay[0].readCubic (n, t);
        const float delayedR = predelay[1].readCubic (n, t);

        const float blockedL = dcBlocker.process (delayedL, dcState[0]);
        const float blockedR = dcBlocker.process (delayedR, dcState[1]);
        const float sendL = blockedL * sendGain * 0.5f;
        const float sendR = blockedR * sendGain * 0.5f;

        // Motion sets a depth of 0.8 ms per unit: 0.3 gives 11.52 samples at 48 kHz.
        const double depth = motionSmoother.current > 0.0f ? motionSmoother.current * 0.0008 * sampleRate : 0.0;
        const auto out = network.process (sendL, sendR, depth, sampleCounter);

        float wetL = 0.48f * earlyGain * out.earlyL + lateGain * network.lateNormCurrent * out.lateL;
        float wetR = 0.48f * earlyGain * out.earlyR + lateGain * network.lateNormCurrent * out.lateR;

        // Spread scales the side signal: 0 gives mono wet, 1 leaves it as is, and 2 doubles the
        // width.
        const float mid = (wetL + wetR) * 0.5f;
        const float side = (wetL - wetR) * 0.5f * spreadRamp.current;
        wetL = mid + side;
        wetR = mid - side;

        wetL = highCut.coefficients.process (lowCut.coefficients.process (wetL, lowCut.state[0]), highCut.state[0]);
        wetR = highCut.coefficients.process (lowCut.coefficients.process (wetR, lowCut.state[1]), highCut.state[1]);
        // The gate also mutes the wet output, so the network swap during a room-size change
        // happens while the wet output is muted.
        wetL *= inputGate.current;
        wetR *= inputGate.current;

        if (right != nullptr)
        {
            left[i] = dryGain * L + wetL;
            right[i] = dryGain * Rin + wetR;
        }
        else
        {
            left[i] = dryGain * L + 0.5f * (wetL + wetR);
        }

        // A room-size change in progress counts as loud, so the module cannot go idle mid-change.
        const bool loud = std::max (std::fabs (L), std::fabs (Rin)) * sendGain >= threshold
                          || std::max (std::fabs (wetL), std::fabs (wetR)) >= threshold || scaleChangeActive;
        if (loud)
        {
            quietSamples = 0;
        }
        else
        {
            // The hold is the current predelay in whole samples plus 100 ms. With no predelay at
            // 48 kHz, just over 4800 quiet samples in a row clear the state and make the module
            // wait for input again.
            const double hold = std::trunc (clampOrLow (predelaySmoother.current, 0.0, maxPredelay)) + idleHoldSamples;
            if (quietSamples > hold)
            {
                clearState();
                awaitingInput = true;
                quietSamples = 0;
            }
            else
            {
                ++quietSamples;
            }
        }
        ++sampleCounter;
    }
}
} // namespace vnt
