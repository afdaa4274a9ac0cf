/*
 * Implements a multi-voice chorus. Each input channel passes through a low-cut section and a
 * one-pole low-pass, then into a ring buffer that voices read back with cubic interpolation at
 * modulated delays. A control tick every controlInterval samples moves the parameter smoothers and
 * advances or tempo-locks the LFO phase. The same tick gives each voice a linear ramp of delay and
 * pan gain, which the per-sample loop follows until the next tick. Two voice banks let a change of
 * mode, voice count or shape crossfade instead of jumping, and a long stretch at zero amount sends
 * the effect idle with cleared buffers.
 */
#include "effects/Chorus.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"
#include "effects/dsp/Conventions.h"
#include "effects/dsp/Lfo.h"
#include "effects/dsp/Random.h"

#include <cmath>
#include <limits>

namespace vnt
{
namespace
{
    using R = Chorus::Row;

    constexpr std::string_view modeOptions[] = { "classic", "rich", "ensemble" };
    constexpr std::string_view shapeOptions[] = { "sine", "triangle", "drift", "strings" };
    constexpr std::string_view intensityOptions[] = { "manual", "1", "2", "3", "4" };

    // Row order here must match Chorus::Row; the static_assert below checks only the count.
    constexpr ParamInfo chorusParams[] = {
        { "mode", "Mode", "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, modeOptions },
        { "amount", "Amount", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "depth", "Depth", "ms", ParamKind::Linear, 0.0f, 10.0f, 2.0f, 1, {} },
        { "detune", "Detune", "ct", ParamKind::Linear, 0.0f, 30.0f, 8.0f, 0, {} },
        { "speed", "Speed", "Hz", ParamKind::Frequency, 0.02f, 8.0f, 0.4f, 1, {} },
        { "width", "Width", "%", ParamKind::Linear, 0.0f, 100.0f, 70.0f, 1, {} },
        { "voices", "Voices", "", ParamKind::Linear, 2.0f, 8.0f, 6.0f, 0, {} },
        { "delay", "Base delay", "ms", ParamKind::Time, 1.0f, 30.0f, 5.0f, 0, {} },
        { "shape", "Shape", "", ParamKind::Choice, 0.0f, 3.0f, 0.0f, 0, shapeOptions },
        { "lowcut", "Low cut", "Hz", ParamKind::Frequency, 20.0f, 600.0f, 120.0f, 0, {} },
        { "tone", "Tone", "Hz", ParamKind::Frequency, 2000.0f, 20000.0f, 12000.0f, 0, {} },
        { "cycle", "Cycle", "beats", ParamKind::Beats, 0.0f, 64.0f, 0.0f, 0, {} },
        { "intensity", "Intensity", "", ParamKind::Choice, 0.0f, 4.0f, 0.0f, 1, intensityOptions },
    };
    static_assert (std::size (chorusParams) == R::count);

    // depth ms, speed Hz, delay ms, width %, detune cents for intensities 1..4
    constexpr float snapshots[4][5] = {
        { 1.0f, 0.25f, 5.0f, 50.0f, 4.0f },
        { 2.0f, 0.4f, 6.0f, 70.0f, 8.0f },
        { 3.0f, 0.6f, 7.0f, 100.0f, 12.0f },
        { 4.0f, 0.8f, 8.0f, 100.0f, 18.0f },
    };

    constexpr float halfPi = 1.5707964f;
    constexpr double twoPi = 6.283185307179586;

    // Wraps x into [0, 1); for a tiny negative x, x - floor(x) can round to exactly 1.0, which the
    // second test maps back to 0.
    double fraction (double x) noexcept
    {
        const double f = x - std::floor (x);
        return f >= 1.0 ? 0.0 : f;
    }

    float sineWave (double t) noexcept { return lfoShape (t, { 0, 0.5f, 0.0f, 0.0f }); }

    const detail::Registrar<Chorus> registrar;
} // namespace

Chorus::Chorus()
{
    for (auto* s : { &speedSmoother, &delaySmoother, &lowCutSmoother, &toneSmoother })
        s->reset (1000.0f);
    loadDefaults();
}

Chorus::~Chorus() = default;

std::span<const ParamInfo> Chorus::params() const
{
    return chorusParams;
}

int Chorus::cpuClass() const
{
    // Only the ensemble mode (choice value 2) reports the higher class; 1.5 splits it from classic
    // and rich.
    return value (R::mode) >= 1.5f ? 1 : 0;
}

double Chorus::tailSeconds() const
{
    // Base delay and depth as the voices take them; a voice reads between one sample and the
    // ring's 100 ms back.
    const double ms = static_cast<double> (positiveForLog (value (R::delay))) + static_cast<double> (heldValue (R::depth));
    // With the default 5 ms delay and 2 ms depth this gives 0.007 s, held between one sample and
    // maxDelaySamples, which prepare sets to 100 ms.
    return clampOrLow (ms / 1000.0, 1.0 / sampleRate, maxDelaySamples / sampleRate);
}

// Depth and detune go to smoothers as they are: far values read as the row's bound, so no
// smoother's step overflows.
float Chorus::heldValue (int index) const noexcept
{
    return rowBoundBeyond (*this, index, maxFactorMagnitude);
}

Chorus::Targets Chorus::currentTargets() const noexcept
{
    const float intensity = value (R::intensity);
    // Intensities 1 to 4 replace the manual rows with a fixed snapshot: 2.6 rounds to 3 and reads
    // snapshots[2], giving 3 ms depth, 0.6 Hz, 7 ms delay, width 1.0 and 12 cents. Values below
    // 0.5 use the manual rows.
    if (intensity >= 0.5f && intensity < 4.5f)
    {
        const auto& s = snapshots[std::lroundf (intensity) - 1];
        return { s[0], s[1], s[2], s[3] / 100.0f, s[4] };
    }
    return { heldValue (R::depth), value (R::speed), value (R::delay), value (R::width) / 100.0f, heldValue (R::detune) };
}

Chorus::Configuration Chorus::configuration() const noexcept
{
    const auto layout = static_cast<Layout> (choiceIndex (value (R::mode), 3));
    const int v = roundedIndex (value (R::voices), 2, 8);
    const auto kind = static_cast<LfoKind> (choiceIndex (value (R::shape), 4));
    // Classic always has two voices, rich has four or six (a voices row of 5 or more gives six),
    // and ensemble takes the voices row rounded into 2..8.
    const int count = layout == Layout::classic ? 2 : (layout == Layout::rich ? (v >= 5 ? 6 : 4) : v);
    return { layout, count, kind };
}

float Chorus::noise (std::uint32_t seed, std::int64_t n) noexcept
{
    // Mixes seed and index so the same pair always gives the same value; the top 24 bits scaled by
    // 2^-23 span [0, 2), and subtracting one leaves [-1, 1).
    std::uint64_t z = static_cast<std::uint64_t> (seed) * 0x100000001ull + static_cast<std::uint64_t> (n) * SplitMix64::increment;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<float> (static_cast<double> (z >> 40) * 0x1.0p-23 - 1.0);
}

float Chorus::smoothNoise (std::uint32_t seed, double x) noexcept
{
    // Beyond 2^62 there is no fraction left and the index would not fit.
    if (! (std::fabs (x) < 0x1.0p62))
        x = 0.0;
    const auto k = static_cast<std::int64_t> (std::floor (x));
    const float f = static_cast<float> (x - static_cast<double> (k));
    const float a = noise (seed, k);
    const float b = noise (seed, k + 1);
    // Smoothstep weighting has zero slope at whole x, so the curve has no corners at lattice
    // points; at f = 0.5 it weighs a and b equally.
    return a + (b - a) * (f * f * (3.0f - 2.0f * f));
}

void Chorus::updateFilters (bool force) noexcept
{
    // Activity is read before advancing, so the tick that brings a smoother to rest still rebuilds
    // its coefficients; force rebuilds both, as reset needs.
    const bool lowCutMoving = lowCutSmoother.active;
    const bool toneMoving = toneSmoother.active;
    lowCutSmoother.advance (controlInterval);
    toneSmoother.advance (controlInterval);

    if (lowCutMoving || force)
    {
        // The low-cut coefficients come from the pre-warped gain g = tan(pi * fc / fs), with the
        // corner first clamped for the sample rate.
        const double g = std::tan (pi * SvfCoefficients::clampCorner (lowCutSmoother.value, sampleRate) / sampleRate);
        const double a1 = 1.0 / (1.0 + g * (g + 1.4142135865763297));
        const double a2 = g * a1;
        lowCutSection.k = SvfCoefficients::butterworthDamping;
        lowCutSection.a1 = static_cast<float> (a1);
        lowCutSection.a2 = static_cast<float> (a2);
        lowCutSection.a3 = static_cast<float> (g * a2);
        lowCutSection.setHighPassMix();
    }
    if (toneMoving || force)
    {
        const double g = std::tan (pi * SvfCoefficients::clampCorner (toneSmoother.value, sampleRate) / sampleRate);
        // The tone coefficient g / (1 + g) feeds the trapezoidal one-pole in process, where
        // toneState is the integrator.
        toneCoefficient = static_cast<float> (g / (1.0 + g));
    }
}

void Chorus::configureBank (Bank& bank, Layout layout, int count, LfoKind kind) const noexcept
{
    bank.layout = layout;
    bank.lfoKind = kind;
    bank.voiceCount = count;
    bank.configured = true;
    bank.pairCount = 0;
    bank.lastWidth = -1.0f;

    const int half = count / 2;
    for (int i = 0; i < count; ++i)
    {
        auto& v = bank.voices[i];
        v = Voice {};
        // Seeds depend only on layout and voice index, so rebuilding a bank reproduces each
        // voice's drift.
        v.seed = 0x5EED0000u + 104729u * static_cast<std::uint32_t> (layout) + 7919u * static_cast<std::uint32_t> (i);
        // g is the fractional part of (i + 1) * 0.618..., spreading delay scales unevenly: i = 0
        // gives 0.618, i = 1 gives 0.236.
        const double g = fraction ((i + 1) * 0.6180339887498949);

        switch (layout)
        {
            case Layout::classic:
                if (i > 0)
                    v.side = 1;
                break;
            case Layout::rich:
                // In rich, the first half sits left and the second half right; within each half
                // the phase steps by 1/half and spread drops a quarter per voice. With six voices
                // this gives offsets 0, 1/3 and 2/3 and spreads 1, 0.75 and 0.5 on each side.
                v.side = i < half ? -1 : 1;
                v.phaseOffset = static_cast<double> (i % half) / half;
                v.spread = 1.0f - 0.25f * static_cast<float> (i % half);
                v.delayScale = static_cast<float> (1.0 + 0.35 * g);
                break;
            case Layout::ensemble:
                v.delayScale = static_cast<float> (1.0 + 0.9 * g);
                // Ensemble pairs neighbouring voices on opposite sides half a cycle apart, and an
                // odd count leaves the last voice centred in a pair of its own. With five voices,
                // 0 and 1 get spread 1, 2 and 3 get 0.5, and voice 4 is pair 2 with spread 0.
                if (count % 2 != 0 && i == count - 1)
                {
                    v.side = 0;
                    v.pairIndex = half;
                    v.spread = 0.0f;
                    v.phaseOffset = 0.0;
                }
                else
                {
                    v.pairIndex = i / 2;
                    v.side = i % 2 == 0 ? -1 : 1;
                    v.phaseOffset = i % 2 == 0 ? 0.0 : 0.5;
                    v.spread = static_cast<float> (half - i / 2) / static_cast<float> (half);
                }
                break;
        }
    }

    if (layout == Layout::ensemble)
    {
        // There is one pair per two voices, plus the lone centre voice for odd counts, so five
        // voices give three pairs. Each pair gets a rate factor in [0.8, 1.2) and a start phase in
        // [0, 1) from noise.
        bank.pairCount = count - half;
        for (int j = 0; j < bank.pairCount; ++j)
        {
            bank.pairRate[j] = 0.8f + 0.4f * static_cast<float> (fraction ((j + 1) * 0.7548776662466927));
            bank.pairPhase[j] = 0.5 + 0.5 * static_cast<double> (noise (0xC0FFEEu, j));
        }
    }
}

double Chorus::rawDelaySamples (const Bank& bank, const Voice& voice) const noexcept
{
    double p, o, amp = 0.0;
    if (bank.layout == Layout::ensemble)
    {
        // Ensemble voices follow their pair's phase, not the shared LFO. amp is a delay swing in
        // seconds that grows with detune and falls with rate, capped at 10 ms: 8 cents gives
        // detuneExcess near 0.00463, and at 0.4 Hz with pairRate 1, amp is about 0.00184 s.
        const int j = voice.pairIndex;
        const double r = std::max (0.001, static_cast<double> (bank.pairRate[j]) * static_cast<double> (speedSmoother.value));
        amp = std::min (0.01, detuneExcess / (r * twoPi));
        p = bank.pairPhase[j] + voice.phaseOffset;
        o = 0.37 * j + voice.phaseOffset;
    }
    else
    {
        // Right-side voices are shifted by half the slow-smoothed width, so at full width they run
        // half a cycle from the left ones without the phase jumping on a width change.
        const double off = voice.side > 0 ? static_cast<double> (widthSlowSmoother.current) * 0.5 : 0.0;
        p = lfoPhase + voice.phaseOffset + off;
        o = off + voice.phaseOffset;
    }

    const double t = p - std::floor (p);
    double m = 0.0;
    switch (bank.lfoKind)
    {
        case LfoKind::sine: m = sineWave (t); break;
        case LfoKind::triangle: m = lfoShape (t, { 1, 0.5f, 0.0f, 0.0f }); break;
        // Drift reads smooth noise at the unwrapped phase scaled into [0, 1), so it reaches a new
        // random level each LFO cycle.
        case LfoKind::drift: m = 0.5 + 0.5 * static_cast<double> (smoothNoise (voice.seed, p)); break;
        // Strings adds a fixed 6 Hz sine at one eighth the level on top of the main sine.
        case LfoKind::strings: m = static_cast<double> (sineWave (t)) + 0.125 * sineWave (fraction (6.0 * timeSeconds + o)); break;
    }

    double d = static_cast<double> (voice.delayScale) * delaySeconds;
    if (bank.layout == Layout::ensemble)
    {
        // Ensemble depth comes from detune through amp, not from the depth row; rich also adds a
        // slow random offset of up to a tenth of the depth.
        d += 2.0 * amp * m;
    }
    else
    {
        d += depthSeconds * m;
        if (bank.layout == Layout::rich)
            d += 0.10000000149011612 * depthSeconds * (0.5 + 0.5 * static_cast<double> (smoothNoise (voice.seed ^ 0xD71Fu, 0.1 * timeSeconds)));
    }

    const double samples = d * sampleRate;
    // The NaN test keeps a non-finite row out of the voice's delay glide.
    return samples >= 1.0 ? std::min (samples, maxDelaySamples) : 1.0;
}

void Chorus::setPan (Voice& voice) const noexcept
{
    // This is equal-power panning: pan -1 gives theta 0, so left 1 and right 0, while pan 0 gives
    // pi/4 and both gains near 0.707. A zero spread or side centres the voice.
    const float pan = std::clamp (static_cast<float> (voice.side) * widthSmoother.current * voice.spread, -1.0f, 1.0f);
    const float theta = (pan + 1.0f) * 0.7853982f;
    voice.panLeft = std::cos (theta);
    voice.panRight = std::sin (theta);
}

// Delays and gains set without a glide.
void Chorus::placeVoices (Bank& bank, float gainScale, bool newPan) const noexcept
{
    for (int i = 0; i < bank.voiceCount; ++i)
    {
        auto& v = bank.voices[i];
        const double d = rawDelaySamples (bank, v);
        if (newPan)
            setPan (v);
        // Start equals target and the step is zero, so the ramps hold still until the next tick.
        v.gainLeftStart = v.gainLeftTarget = v.panLeft * gainScale;
        v.gainRightStart = v.gainRightTarget = v.panRight * gainScale;
        v.gainLeftStep = v.gainRightStep = 0.0f;
        v.smoothedDelay = v.startDelay = v.endDelay = d;
        v.delayStep = 0.0;
    }
}

void Chorus::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // The ring covers 100 ms plus four samples for the cubic read, which at 48 kHz is 4804
    // samples.
    maxDelaySamples = sampleRate * 100.0 * 0.001;
    for (auto& ring : rings)
        ring.prepare (static_cast<int> (std::ceil (maxDelaySamples)) + 4);

    amountRamp.prepare (sampleRate, 15.0);
    widthSmoother.prepare (sampleRate, 15.0, 1e-5f);
    widthSlowSmoother.prepare (sampleRate, 250.0, 1e-5f);
    depthSmoother.prepare (sampleRate, 30.0, 1e-5f);
    detuneSmoother.prepare (sampleRate, 100.0, 1e-4f);
    speedSmoother.prepare (sampleRate, 50.0, 1e-4f);
    delaySmoother.prepare (sampleRate, 80.0, 1e-4f);
    lowCutSmoother.prepare (sampleRate, 30.0, 1e-4f);
    toneSmoother.prepare (sampleRate, 30.0, 1e-4f);

    // These per-tick rates are computed for eight samples per tick: delayGlide is a 2 ms one-pole
    // and phaseLock a 0.25 s one. fadeStep completes a fade in 25 ms, which at 48 kHz is about
    // 0.00667 per tick, or 150 ticks.
    delayGlide = static_cast<float> (1.0 - std::exp (-(8.0 / sampleRate) / 0.002));
    phaseLock = static_cast<float> (1.0 - std::exp (-4.0 * 8.0 / sampleRate));
    fadeStep = static_cast<float> ((8.0 / sampleRate) / 0.025);
    idleLength = rampLength (sampleRate, 50.0);
    reset();
}

void Chorus::reset()
{
    // Smoothers snap to the current targets before updateFilters(true), so the coefficients match
    // the reset values.
    const auto t = currentTargets();
    amountRamp.reset (value (R::amount) * 0.01f);
    depthSmoother.reset (t.depthMs);
    speedSmoother.reset (positiveForLog (t.speedHz));
    delaySmoother.reset (positiveForLog (t.delayMs));
    widthSmoother.reset (t.width);
    widthSlowSmoother.reset (t.width);
    detuneSmoother.reset (t.detuneCents);
    lowCutSmoother.reset (positiveForLog (value (R::lowcut)));
    toneSmoother.reset (positiveForLog (value (R::tone)));
    updateFilters (true);

    for (int c = 0; c < 2; ++c)
    {
        rings[c].reset();
        lowCutState[c] = {};
        toneState[c] = 0.0f;
    }
    lfoPhase = 0.0;
    phaseUnset = true;
    controlTicks = 0;
    controlCountdown = 0;
    flushCounter.reset();
    silentSamples = 0;
    idle = false;

    banks[0] = Bank {};
    banks[1] = Bank {};
    activeBank = 0;

    const auto cfg = configuration();
    configureBank (banks[0], cfg.layout, cfg.count, cfg.kind);
    // Bank 0 starts fully in and bank 1 unconfigured, so only bank 0 counts toward voiceNorm.
    banks[0].fade = banks[0].fadeTarget = 1.0f;
    // Six voices give 1/sqrt(6), about 0.408.
    voiceNorm = 1.0f / std::sqrt (static_cast<float> (cfg.count));
    snapVoices = false;

    timeSeconds = 8.0 / sampleRate;
    delaySeconds = static_cast<double> (delaySmoother.value) * 0.001;
    depthSeconds = static_cast<double> (depthSmoother.current) * 0.001;
    detuneExcess = std::exp2 (static_cast<double> (detuneSmoother.current) / 1200.0) - 1.0;

    banks[0].lastWidth = widthSmoother.current;
    placeVoices (banks[0], voiceNorm, true);
}

void Chorus::controlTick (int sampleIndex, const ProcessContext& context, double beatsPerSample, bool transportFinite) noexcept
{
    // beatAhead is the beat at the end of the coming interval, so the locked phase aims where the
    // LFO should be when this interval's ramps finish.
    const double beatAhead = context.beatPosition + (sampleIndex + controlInterval) * beatsPerSample;

    const auto t = currentTargets();
    depthSmoother.setTarget (t.depthMs);
    speedSmoother.setTarget (positiveForLog (t.speedHz));
    delaySmoother.setTarget (positiveForLog (t.delayMs));
    widthSmoother.setTarget (t.width);
    widthSlowSmoother.setTarget (t.width);
    detuneSmoother.setTarget (t.detuneCents);
    lowCutSmoother.setTarget (positiveForLog (value (R::lowcut)));
    toneSmoother.setTarget (positiveForLog (value (R::tone)));

    depthSmoother.advance (controlInterval);
    delaySmoother.advance (controlInterval);
    widthSmoother.advance (controlInterval);
    widthSlowSmoother.advance (controlInterval);
    detuneSmoother.advance (controlInterval);
    updateFilters (false);

    // A transport that is not finite counts as no tempo: the LFO runs free rather than taking a
    // NaN phase into every voice's delay.
    const float cycle = value (R::cycle);
    // As an example of sync, 120 BPM with a 4-beat cycle gives 120 / 240 = 0.5 Hz; tempo is
    // floored at 1 BPM.
    if (params().size() > R::cycle && cycle > 0.0f && transportFinite)
    {
        const double cycleBeats = cycle;
        speedSmoother.setTarget (positiveForLog (static_cast<float> (std::max (1.0, context.tempoBpm) / (cycleBeats * 60.0))));
        speedSmoother.advance (controlInterval);
        const double target = beatAhead / cycleBeats;
        if (phaseUnset)
        {
            lfoPhase = target;
        }
        else
        {
            // With the transport stopped the prediction does not advance, so the phase only eases
            // toward the target.
            const double predicted = lfoPhase + (context.isPlaying ? controlInterval * beatsPerSample / cycleBeats : 0.0);
            double e = target - predicted;
            // The error is wrapped into half a cycle so the lock takes the short way round: a
            // target of 3.02 against a predicted 3.98 gives -0.96, which wraps to 0.04, and the
            // phase moves only phaseLock of that per tick.
            e -= std::floor (e + 0.5);
            lfoPhase = predicted + static_cast<double> (phaseLock) * e;
        }
    }
    else
    {
        speedSmoother.advance (controlInterval);
        // Running free, the phase advances by rate in Hz times the seconds in one interval.
        lfoPhase += static_cast<double> (speedSmoother.value) * controlInterval / sampleRate;
    }
    phaseUnset = false;

    // Bank switch: a new configuration goes to the other bank once that one is silent.
    const auto cfg = configuration();
    auto& active = banks[activeBank];
    auto& other = banks[1 - activeBank];
    // A bank matches only on layout, count and shape; width, depth and rates are read live, so
    // they need no rebuild.
    const bool activeMatches = active.configured && active.layout == cfg.layout && active.voiceCount == cfg.count && active.lfoKind == cfg.kind;
    if (! activeMatches)
    {
        bool reconfigure = false, doSwitch = false;
        // If the other bank has this layout and count and the same shape, it switches at once,
        // crossfading back. Otherwise that bank is rebuilt only once fully faded out, so no
        // audible voice is reconfigured, and later ticks retry until then.
        if (other.configured && other.layout == cfg.layout && other.voiceCount == cfg.count)
        {
            if (other.lfoKind == cfg.kind)
                doSwitch = true;
            else if (other.fade <= 0.0f)
                reconfigure = doSwitch = true;
        }
        else if (other.fade <= 0.0f)
        {
            reconfigure = doSwitch = true;
        }

        if (reconfigure)
        {
            configureBank (other, cfg.layout, cfg.count, cfg.kind);
            other.lastWidth = widthSmoother.current;
            // Gains take the bank's current fade, which is zero after a full fade-out, so the
            // rebuilt bank enters silently.
            placeVoices (other, std::sin (other.fade * halfPi) * voiceNorm, true);
        }
        if (doSwitch)
        {
            active.fadeTarget = 0.0f;
            other.fadeTarget = 1.0f;
            activeBank = 1 - activeBank;
        }
    }

    timeSeconds = static_cast<double> (controlTicks + 1) * controlInterval / sampleRate;
    delaySeconds = static_cast<double> (delaySmoother.value) * 0.001;
    depthSeconds = static_cast<double> (depthSmoother.current) * 0.001;
    detuneExcess = std::exp2 (static_cast<double> (detuneSmoother.current) / 1200.0) - 1.0;

    for (auto& bank : banks)
    {
        // Fades move linearly by fadeStep toward their targets without overshooting; the sine
        // below turns them into equal-power gains.
        bank.fade = bank.fade < bank.fadeTarget ? std::min (bank.fade + fadeStep, bank.fadeTarget)
                                                : std::max (bank.fade - fadeStep, bank.fadeTarget);
        if (bank.configured && bank.layout == Layout::ensemble)
            for (int j = 0; j < bank.pairCount; ++j)
                bank.pairPhase[j] += static_cast<double> (bank.pairRate[j]) * static_cast<double> (speedSmoother.value)
                                     * (1.0 + 0.05 * static_cast<double> (smoothNoise (856823u + static_cast<std::uint32_t> (j), timeSeconds * 0.05)))
                                     * controlInterval / sampleRate;
    }

    // voiceNorm keeps the summed power steady through a crossfade. One six-voice bank at full
    // gives a weight of 6, while a four-to-six crossfade at fade 0.5 each gives 4 * 0.5 + 6 * 0.5
    // = 5, so 1/sqrt(5).
    float weight = 0.0f;
    for (const auto& bank : banks)
    {
        const float s = std::sin (bank.fade * halfPi);
        weight += static_cast<float> (bank.voiceCount) * s * s;
    }
    voiceNorm = weight > 1e-9f ? 1.0f / std::sqrt (weight) : 0.0f;

    if (! idle)
    {
        for (auto& bank : banks)
        {
            // A bank with no fade and no pending fade-in gets all-zero gains and steps.
            if (! bank.configured || (bank.fade <= 0.0f && bank.fadeTarget <= 0.0f))
            {
                for (auto& v : bank.voices)
                    v.gainLeftStart = v.gainLeftStep = v.gainLeftTarget = v.gainRightStart = v.gainRightStep = v.gainRightTarget = 0.0f;
                continue;
            }

            const float width = widthSmoother.current;
            // A NaN width compares unequal, so its pan gains are made again once it is finite.
            const bool changed = width != bank.lastWidth;
            bank.lastWidth = width;
            const float s = std::sin (bank.fade * halfPi) * voiceNorm;
            // After waking from idle, voices jump to their positions instead of gliding from stale
            // delays.
            if (snapVoices)
            {
                placeVoices (bank, s, changed);
                continue;
            }
            for (int i = 0; i < bank.voiceCount; ++i)
            {
                auto& v = bank.voices[i];
                const double d = rawDelaySamples (bank, v);
                if (changed)
                    setPan (v);
                // Each ramp starts from the last end point toward a glided target, and the 0.125
                // steps cover one eighth of the span per sample.
                v.startDelay = v.endDelay;
                v.smoothedDelay += static_cast<double> (delayGlide) * (d - v.smoothedDelay);
                v.endDelay = v.smoothedDelay;
                v.delayStep = (v.endDelay - v.startDelay) * 0.125;
                v.gainLeftStart = v.gainLeftTarget;
                v.gainLeftTarget = v.panLeft * s;
                v.gainLeftStep = (v.gainLeftTarget - v.gainLeftStart) * 0.125f;
                v.gainRightStart = v.gainRightTarget;
                v.gainRightTarget = v.panRight * s;
                v.gainRightStep = (v.gainRightTarget - v.gainRightStart) * 0.125f;
            }
        }
        snapVoices = false;
    }

    ++controlTicks;
}

void Chorus::process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context)
{
    if (numSamples < 1 || numChannels < 1)
        return;
    const bool stereo = numChannels >= 2;
    float* const left = channels[0];
    float* const right = stereo ? channels[1] : nullptr;

    const float amountTarget = value (R::amount) * 0.01f;
    amountRamp.setTarget (amountTarget);
    if (idle && amountTarget > 0.0f)
    {
        idle = false;
        snapVoices = true;
        silentSamples = 0;
    }
    const bool transportFinite = std::isfinite (context.tempoBpm) && std::isfinite (context.beatPosition);
    const double beatsPerSample = context.isPlaying && transportFinite ? context.tempoBpm / (sampleRate * 60.0) : 0.0;

    const DelayLine& leftRing = rings[0];
    const DelayLine& rightRing = stereo ? rings[1] : rings[0];

    for (int i = 0; i < numSamples; ++i)
    {
        // A periodic flush of the filter states keeps denormals out during long quiet input.
        if (flushCounter.step())
            for (int c = 0; c < 2; ++c)
            {
                lowCutState[c].flush();
                flushDenormal (toneState[c]);
            }

        if (controlCountdown == 0)
        {
            controlTick (i, context, beatsPerSample, transportFinite);
            controlCountdown = controlInterval;
        }
        // k is 1 on the first sample after a tick and counts up, indexing the ramps set there.
        const int k = controlInterval + 1 - controlCountdown;
        --controlCountdown;

        // Control ticks run even while idle, so smoothers and LFO stay current; only the audio
        // work is skipped, leaving the input untouched.
        if (idle)
            continue;

        amountRamp.next();
        const float m = amountRamp.current;
        const float xL = left[i];
        const float xR = stereo ? right[i] : xL;

        for (int c = 0; c < (stereo ? 2 : 1); ++c)
        {
            const float u = lowCutSection.process (c == 0 ? xL : xR, lowCutState[c]);
            const float t = (u - toneState[c]) * toneCoefficient;
            const float low = toneState[c] + t;
            toneState[c] = low + t;
            // The rings are fed even at zero amount, so voices have history when the wet signal
            // fades in.
            rings[c].push (low);
        }

        if (m == 0.0f)
        {
            // Going idle needs the amount and its target at zero for idleLength samples, and it
            // clears the rings and filters for a clean restart.
            if (amountRamp.target == 0.0f && ++silentSamples >= idleLength)
            {
                idle = true;
                for (int c = 0; c < 2; ++c)
                {
                    rings[c].reset();
                    lowCutState[c] = {};
                    toneState[c] = 0.0f;
                }
            }
            continue;
        }
        silentSamples = 0;

        float accL = 0.0f, accR = 0.0f;
        const float kf = static_cast<float> (k);
        for (const auto& bank : banks)
        {
            // Banks that are faded out with no fade-in pending are skipped.
            if (! bank.configured || ! (bank.fade > 0.0f || bank.fadeTarget > 0.0f))
                continue;
            for (int v = 0; v < bank.voiceCount; ++v)
            {
                const auto& voice = bank.voices[v];
                const double delay = voice.startDelay + voice.delayStep * k;
                const auto read = [delay] (const DelayLine& ring)
                {
                    // The delay is clamped between one sample and the ring's maximum before
                    // splitting it into whole and fractional parts for the cubic read.
                    const double back = delay < 1.0 ? 1.0 : std::min (delay, static_cast<double> (ring.maxDelay));
                    const double whole = std::floor (back);
                    return ring.readCubic (static_cast<long> (whole), static_cast<float> (back - whole));
                };
                float y;
                // A negative side reads the left ring, a positive side the right ring, and centre
                // averages both; in mono both rings are ring 0.
                if (voice.side < 0)
                    y = read (leftRing);
                else if (voice.side > 0)
                    y = read (rightRing);
                else
                    y = 0.5f * (read (leftRing) + read (rightRing));
                accL += y * (voice.gainLeftStart + voice.gainLeftStep * kf);
                accR += y * (voice.gainRightStart + voice.gainRightStep * kf);
            }
        }

        // At full amount the dry signal drops to half and the wet is added at full level; at
        // amount 0.5 the dry is 0.75.
        const float dry = 1.0f - 0.5f * m;
        if (stereo)
        {
            left[i] = xL * dry + accL * m;
            right[i] = xR * dry + accR * m;
        }
        else
        {
            // Mono folds both pan sums into one at 0.707, about -3 dB.
            left[i] = xL * dry + m * (accL + accR) * 0.70710677f;
        }
    }
}
} // namespace vnt
