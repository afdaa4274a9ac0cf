/*
 * Tempo-synced stereo echo: the row table and choice labels, small mixing helpers, then the Echo
 * methods. prepare sizes both lines and the smoothers for the sample rate and calls reset, which
 * snaps every ramp and smoother to the current row values and picks a starting delay. Each process
 * call reads the rows once, sets ramp targets and a target delay from the host tempo. Then, per
 * sample, it advances the ramps, moves currentDelay by a spring glide or by slew and crossfade,
 * and reads both heads. It feeds the repeats back through rotation and lineChain into the lines,
 * and mixes wet against dry after ducking.
 */
#include "effects/Echo.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <cmath>
#include <limits>

namespace vnt
{
namespace
{
    // Labels in index order; process and computeTargetDelay compare roundChoice of these rows
    // against the same integers, e.g. voicing 3 is tape.
    constexpr std::string_view beatTableOptions[] = { "custom", "dj6", "wide8" };
    constexpr std::string_view clockOptions[] = { "beats", "ms" };
    constexpr std::string_view lawOptions[] = { "linear", "equal_power", "dj" };
    constexpr std::string_view voicingOptions[] = { "straight", "bounce", "dual", "tape", "spiral" };
    constexpr std::string_view offOn[] = { "off", "on" };

    // Entries are indexed by Echo::Row, so their order must follow that enum; the assert below
    // checks only the count.
    constexpr ParamInfo echoParams[] = {
        { "time_select", "Beat", "", ParamKind::Linear, 0.0f, 1.0f, 0.5f, 1, {} },
        { "beat_table", "Beat set", "", ParamKind::Choice, 0.0f, 2.0f, 1.0f, 0, beatTableOptions },
        { "beats", "Beats", "beats", ParamKind::Beats, 0.0625f, 16.0f, 1.0f, 1, {} },
        { "clock", "Clock", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, clockOptions },
        { "time_ms", "Free time", "ms", ParamKind::Time, 1.0f, 4000.0f, 375.0f, 1, {} },
        { "repeats", "Repeats", "x", ParamKind::Linear, 0.0f, 1.1f, 0.5f, 1, {} },
        { "balance", "Balance", "%", ParamKind::Linear, 0.0f, 100.0f, 50.0f, 1, {} },
        { "balance_law", "Balance law", "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, lawOptions },
        { "send", "Send", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1, {} },
        { "voicing", "Voicing", "", ParamKind::Choice, 0.0f, 4.0f, 2.0f, 0, voicingOptions },
        { "cross_feed", "Cross-feed", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 0, {} },
        { "width", "Width", "%", ParamKind::Linear, 0.0f, 100.0f, 50.0f, 0, {} },
        { "skew", "Head skew", "%", ParamKind::Linear, -5.0f, 5.0f, 0.0f, 0, {} },
        { "color", "Colour", "", ParamKind::Linear, -1.0f, 1.0f, 0.0f, 0, {} },
        { "drive", "Drive", "dB", ParamKind::Decibels, 0.0f, 18.0f, 0.0f, 0, {} },
        { "wobble", "Wobble", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 0, {} },
        { "glide_ms", "Glide", "ms", ParamKind::Time, 5.0f, 2000.0f, 300.0f, 0, {} },
        { "jump_fade_ms", "Jump fade", "ms", ParamKind::Time, 5.0f, 200.0f, 40.0f, 0, {} },
        { "ducking", "Ducking", "dB", ParamKind::Decibels, -24.0f, 0.0f, 0.0f, 0, {} },
        { "duck_release_ms", "Duck release", "ms", ParamKind::Time, 50.0f, 1000.0f, 180.0f, 0, {} },
        { "wet_pan", "Wet pan", "", ParamKind::Linear, -1.0f, 1.0f, 0.0f, 1, {} },
        { "freeze", "Freeze", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 1, offOn },
        { "bounce_stereo", "Bounce stereo", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 0, {} },
        { "rotate_deg", "Rotation", "deg", ParamKind::Linear, -90.0f, 90.0f, 0.0f, 0, {} },
    };

    using R = Echo::Row;
    static_assert (std::size (echoParams) == R::count);

    // Beat lengths for beat_table 1 and 2, indexed by beatIndex and clamped to each table's last
    // entry.
    constexpr double dj6[] = { 0.125, 0.25, 0.5, 0.75, 1, 2 };
    constexpr double wide8[] = { 0.0625, 0.125, 0.25, 0.5, 0.75, 1, 2, 4 };

    // Feedback ceilings: only the tape voicing lets the full 1.1 of the repeats row through; at 1
    // or more tailSeconds reports an infinite tail.
    constexpr float tapeCap = 1.1f;
    constexpr float otherCap = 0.98f;

    // lroundf of a choice value, kept inside the range lroundf can represent (NaN as 0).
    long roundChoice (float v) noexcept
    {
        return v == v ? std::lroundf (std::clamp (v, -1.0e6f, 1.0e6f)) : 0L;
    }


    // Two values beyond half the float range differ by more than the range, and a ramp or
    // smoother that took such a step would hold infinity from then on: a value that far out
    // reads as the row's bound on its side, as an infinity does.
    constexpr float largestRampable = std::numeric_limits<float>::max() / 2.0f;

    // The drive gain 10^(dB/20) and its inverse stay normal floats within +-700 dB; a drive
    // beyond reads as the row's bound on its side.
    constexpr float largestDriveDb = 700.0f;

    // Per-voicing weights, ramped in applyVoicingWeights: left and right into line A, right into
    // line B, a fixed cross-feed, a share scaled by the cross_feed row, and on/off weights for the
    // drive and darken stages.
    struct Weights
    {
        float inAL, inAR, inBR, crossFull, crossParam, drive, darken;
    };

    // Bounce with b = 0 feeds A with 0.5 L + 0.5 R, gives B no input and crosses the heads fully;
    // b = 1 gives A = L and B = R. Spiral and any out-of-range value take the default.
    Weights voicingWeights (int voicing, float b) noexcept
    {
        switch (voicing)
        {
            case Echo::straight: return { 1, 0, 1, 0, 0, 0, 0 };
            case Echo::bounce: return { 0.5f + 0.5f * b, 0.5f - 0.5f * b, b, 1, 0, 0, 0 };
            case Echo::dual: return { 1, 0, 1, 0, 1, 0, 0 };
            case Echo::tape: return { 1, 0, 1, 0, 1, 1, 0 };
            default: return { 1, 0, 1, 0, 1, 1, 1 };
        }
    }

    struct Balance
    {
        float wet, dry;
    };

    // Example at 25%: linear gives wet 0.25 and dry 0.75; the dj law gives wet 0.5 and dry 1; at
    // 50% equal power gives both about 0.707.
    Balance balanceGains (int law, float percent) noexcept
    {
        float x = percent / 100.0f;
        if (! std::isfinite (x)) // an infinite or NaN share would make the output non-finite
            x = x > 0.0f ? 1.0f : 0.0f;
        switch (law)
        {
            case 0: return { x, 1.0f - x };
            case 1:
                // An exact zero wet keeps a negative share from producing a negative sine gain.
                if (x <= 0.0f)
                    return { 0.0f, 1.0f };
                return { static_cast<float> (std::sin (x * pi / 2.0)), static_cast<float> (std::cos (x * pi / 2.0)) };
            default: return { std::min (2.0f * x, 1.0f), std::min (2.0f * (1.0f - x), 1.0f) };
        }
    }

    const detail::Registrar<Echo> registrar;
} // namespace

Echo::Echo()
{
    loadDefaults();
}

Echo::~Echo() = default;

std::span<const ParamInfo> Echo::params() const
{
    return echoParams;
}

int Echo::cpuClass() const
{
    // The size test guards the read of row 9; voicing values of 2.5 and up round to tape or
    // spiral, the two voicings that run the glide.
    return params().size() > 9 && value (R::voicing) >= 2.5f ? 1 : 0;
}

// A value headed for a ramp or smoother.
float Echo::rampValue (int row) const noexcept
{
    // Drive gets the tighter 700 dB limit so exp10f in process stays finite.
    return rowBoundBeyond (*this, row, row == R::drive ? largestDriveDb : largestRampable);
}

float Echo::feedbackTarget() const noexcept
{
    // Uses voicingIndex, the voicing already applied, so the cap changes together with the ramped
    // weights.
    const float cap = voicingIndex == tape ? tapeCap : otherCap;
    const float repeats = value (R::repeats);
    return static_cast<float> (clampOrLow (repeats, 0.0, cap));
}

double Echo::tailSeconds() const
{
    double t = targetDelay / sampleRate;
    // Beyond their rows the skew and the wobble carry the heads far past the delay, up to the
    // end of the lines: the tail then counts from the furthest read, interpolation taps
    // included.
    const float skew = rampValue (R::skew);
    const float wobble = rampValue (R::wobble);
    if (skew > echoParams[R::skew].maxValue || wobble > echoParams[R::wobble].maxValue)
    {
        // 0.006 + 0.00025 = 0.00625 is the largest wobble offset as a share of the delay at 100%;
        // e.g. skew 10 with no wobble stretches the delay by 1.1.
        const double stretch = 1.0 + std::max (skew * 0.01, 0.0) + std::max (wobble * 0.01, 0.0) * 0.00625;
        t = std::max (t, (std::min (targetDelay * stretch, maxDelaySamples) + 2.0) / sampleRate);
    }
    // A frozen loop holds its content indefinitely.
    if (value (R::freeze) >= 0.5f)
        return std::numeric_limits<double>::infinity();
    const double f = feedbackTarget();
    if (f >= 1.0)
        return std::numeric_limits<double>::infinity();
    if (f < 1e-6)
        return t;
    // Repeats needed to fall 90 dB: each repeat loses -20 log10 f dB. Example f = 0.5 loses 6.02
    // dB, so about 14.95 repeats and t times 15.95.
    return t * (1.0 + 90.0 / (-20.0 * std::log10 (f)));
}

double Echo::computeTargetDelay (double bpm)
{
    const long r = roundChoice (value (R::beatTable));
    // A negative choice reads as table 0 and uses the beats row; key tracks the table so a change
    // re-picks the slot at once.
    const int key = static_cast<int> (std::clamp (r, 0L, 2L));
    const float s = value (R::timeSelect);
    auto slot = [&] (int n)
    {
        // slot(n) maps the selector to floor(s * n), held within 0..n-1; negative or NaN selectors
        // give 0.
        const float f = std::floor (s * static_cast<float> (n));
        return f >= 0.0f ? static_cast<int> (std::min (f, static_cast<float> (n - 1))) : 0;
    };
    if (key != beatTableKey)
    {
        beatCount = r >= 2 ? 8 : 6;
        beatHysteresis = 0.015f;
        beatIndex = slot (beatCount);
        beatTableKey = key;
    }
    else
    {
        const int n = beatCount;
        const int candidate = slot (n);
        const float nf = static_cast<float> (n);
        // Hysteresis: the index moves only once s leaves its current slot by more than 0.015.
        // Example n = 6 and index 2: s must rise above 0.515 or fall below 0.318.
        if (candidate != beatIndex
            && (s > static_cast<float> (beatIndex + 1) / nf + beatHysteresis || s < static_cast<float> (beatIndex) / nf - beatHysteresis))
            beatIndex = candidate;
    }

    double beats;
    if (r == 1)
        beats = dj6[std::min (std::max (beatIndex, 0), 5)];
    else if (r >= 2)
        beats = wide8[std::min (std::max (beatIndex, 0), 7)];
    else
        beats = value (R::beats);

    double seconds;
    // The beat clock needs clock 0 and a finite tempo above 1 bpm; otherwise the free time in ms
    // applies. At 120 bpm one beat is 0.5 s, 24000 samples at 48 kHz.
    if (roundChoice (value (R::clock)) <= 0 && bpm > 1.0 && std::isfinite (bpm))
        seconds = beats * 60.0 / bpm;
    else
        seconds = value (R::timeMs) * 0.001;
    // NaN seconds take the shortest delay.
    return (seconds >= 0.002 ? std::min (4.2, seconds) : 0.002) * sampleRate;
}

float Echo::readHead (double delaySamples, int head, bool lagrange) const noexcept
{
    const auto& line = head == 0 ? lineA : lineB;
    const double shortest = 0.002 * sampleRate;
    // The delay is held between 2 ms and the line's reach before the one-sample offset is taken.
    const double p = (delaySamples >= shortest ? std::min (maxDelaySamples, delaySamples) : shortest) - 1.0;
    if (lagrange)
    {
        const double n = std::floor (p);
        return line.readLagrange6 (static_cast<int> (n), p - n);
    }
    // The cubic read keeps its position at least 1 and within the line's own maxDelay.
    const double q = p < 1.0 ? 1.0 : std::min (static_cast<double> (line.maxDelay), p);
    const auto n = static_cast<long> (std::floor (q));
    return line.readCubic (n, static_cast<float> (q - static_cast<double> (n)));
}

void Echo::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // 4.41 s is the 4.2 s longest delay stretched by the 5% skew maximum; the other factor and 16
    // samples add margin. At 48 kHz this gives 214236.16 samples and lines of 214245.
    maxDelaySamples = sampleRate * 4.41 * 1.012 + 16.0;
    const int largest = static_cast<int> (std::ceil (maxDelaySamples)) + 8;
    lineA.prepare (largest);
    lineB.prepare (largest);
    for (auto* r : { &balanceRamp, &sendRamp, &crossFeedRamp, &widthRamp, &panRamp })
        r->prepare (sampleRate, 10.0);
    for (auto* r : { &freezeRamp, &inputALRamp, &inputARRamp, &inputBRRamp, &crossFullRamp, &crossParamRamp, &driveWeightRamp,
                     &darkenWeightRamp })
        r->prepare (sampleRate, 30.0);
    feedbackSmoother.prepare (sampleRate, 20.0, 1e-6f);
    colourSmoother.prepare (sampleRate, 10.0, 1e-5f);
    driveSmoother.prepare (sampleRate, 10.0, 1e-4f);
    wobbleSmoother.prepare (sampleRate, 50.0, 1e-4f);
    skewSmoother.prepare (sampleRate, 50.0, 1e-6f);
    // Darken low-pass at 8 kHz, or just under Nyquist at low rates; g / (1 + g) is the coefficient
    // the one-pole stage in lineChain uses.
    const double g = std::tan (pi * std::min (0.499 * sampleRate, 8000.0) / sampleRate);
    darkenCoef = static_cast<float> (g / (1.0 + g));
    // Pole of the DC blocker in lineChain, about 0.99935 at 48 kHz; dcGain (1 + a) / 2 keeps the
    // gain at Nyquist at one.
    const double a = std::exp (-31.41592653589793 / sampleRate);
    dcCoef = static_cast<float> (a);
    dcGain = static_cast<float> ((1.0 + a) / 2.0);
    duckSampleRate = sampleRate;
    duckGainDb = 0.0f;
    // reset snaps states and ramps to the new rate's values.
    reset();
}

void Echo::applyVoicingWeights (int voicing, float b, bool snap) noexcept
{
    const auto w = voicingWeights (voicing, b);
    const std::pair<LinearRamp*, float> targets[] = { { &inputALRamp, w.inAL },       { &inputARRamp, w.inAR },
                                                      { &inputBRRamp, w.inBR },       { &crossFullRamp, w.crossFull },
                                                      { &crossParamRamp, w.crossParam }, { &driveWeightRamp, w.drive },
                                                      { &darkenWeightRamp, w.darken } };
    for (const auto& [ramp, target] : targets)
    {
        // reset snaps so a restart never ramps from old weights; process ramps over the 30 ms set
        // in prepare.
        if (snap)
            ramp->reset (target);
        else
            ramp->setTarget (target);
    }
}

void Echo::updateWidthMatrix() noexcept
{
    // q = 0 makes all four entries about 0.707, both heads equal on both sides; q = 1 gives the
    // identity, A left and B right. At q = 0.5 the matrix is 0.924, 0.383, 0.383, 0.924.
    const double q = clampOrLow (widthRamp.current / 100.0f, 0.0, 1.0);
    widthMatrix[0] = static_cast<float> (std::cos ((1.0 - q) * pi / 4.0));
    widthMatrix[1] = static_cast<float> (std::max (std::sin ((1.0 - q) * pi / 4.0), 0.0));
    widthMatrix[2] = static_cast<float> (std::max (std::cos ((1.0 + q) * pi / 4.0), 0.0));
    widthMatrix[3] = static_cast<float> (std::sin ((1.0 + q) * pi / 4.0));
}

void Echo::updateColour() noexcept
{
    const float c = colourSmoother.current;
    // The stage reaches full strength at |c| = 0.125.
    colourAmount = std::min (8.0f * std::fabs (c), 1.0f);
    colourIsLowPass = c < 0.0f;
    // At zero the amount is zero and lineChain skips the stage, so the old coefficient can stay.
    if (c == 0.0f || c != c)
        return;
    const double mag = std::fabs (static_cast<double> (c));
    // Negative colour lowers a low-pass from 20 kHz, to 1500 Hz at -1; positive raises a high-pass
    // from 20 Hz, to about 110 Hz at 0.5 and 600 Hz at 1.
    double f = c < 0.0f ? std::max (0.001, 20000.0 * std::pow (0.075, mag)) : std::max (0.001, 20.0 * std::pow (30.0, static_cast<double> (c)));
    f = std::min (f, 0.499 * sampleRate);
    const double g = std::tan (pi * f / sampleRate);
    (c < 0.0f ? colourLowCoef : colourHighCoef) = static_cast<float> (g / (1.0 + g));
}

void Echo::reset()
{
    lineA.reset();
    lineB.reset();
    for (auto& s : dcState)
        s = 0.0f;
    flushCounter.reset();
    for (int l = 0; l < 2; ++l)
        colourLowState[l] = colourHighState[l] = darkenState[l] = 0.0f;

    balanceRamp.reset (rampValue (R::balance));
    sendRamp.reset (rampValue (R::send));
    crossFeedRamp.reset (rampValue (R::crossFeed));
    widthRamp.reset (rampValue (R::width));
    panRamp.reset (rampValue (R::wetPan));
    freezeRamp.reset (isOn (value (R::freeze)) ? 1.0f : 0.0f);
    colourSmoother.reset (rampValue (R::color));
    driveSmoother.reset (rampValue (R::drive));
    wobbleSmoother.reset (rampValue (R::wobble));
    skewSmoother.reset (rampValue (R::skew));
    voicingIndex = static_cast<int> (std::clamp (roundChoice (value (R::voicing)), 0L, 4L));
    bounceStereo = value (R::bounceStereo);
    applyVoicingWeights (voicingIndex, bounceStereo / 100.0f, true);
    feedbackSmoother.reset (feedbackTarget());
    updateWidthMatrix();
    updateColour();
    // -1 matches no table, so computeTargetDelay re-picks the beat slot without hysteresis.
    beatTableKey = -1;
    // No tempo is known here; primed = false lets the first process adopt its tempo's delay
    // without glide or fade.
    targetDelay = currentDelay = fadeFromDelay = computeTargetDelay (120.0);
    fading = false;
    fadePhase = 0.0;
    glideVelocity = 0.0;
    glideMode = voicingIndex == tape || voicingIndex == spiral;
    duckGainDb = 0.0f;
    primed = false;
    for (auto& p : wobblePhase)
        p = 0.0;
}

// Colour, darkening, drive with soft clip and DC blocker of one line's input; returns what
// the line stores.
float Echo::lineChain (float x, int l, float m, float z, float U, float g) noexcept
{
    if (m > 0.0f)
    {
        float& s = colourIsLowPass ? colourLowState[l] : colourHighState[l];
        const float G = colourIsLowPass ? colourLowCoef : colourHighCoef;
        // Trapezoidal one-pole: v is the half step, lp the low-pass and s the state for the next
        // sample; x - lp is the high-pass.
        const float v = (x - s) * G;
        const float lp = s + v;
        s = lp + v;
        const float out = colourIsLowPass ? lp : x - lp;
        x += m * (out - x);
    }
    if (z > 0.0f)
    {
        float& s = darkenState[l];
        const float v = (x - s) * darkenCoef;
        const float lp = s + v;
        s = lp + v;
        x += z * (lp - x);
    }
    // Soft clip above U: at U = 0.5 a magnitude of 1 becomes 0.5 + 0.5 tanh(1), about 0.881, and
    // output stays below 1.
    float y = g * x;
    const float magnitude = std::fabs (y);
    if (magnitude > U)
        y = std::copysign (U + (1.0f - U) * std::tanh ((magnitude - U) / (1.0f - U)), y);
    // Dividing by the drive restores the level, so drive changes the shape and not the loudness of
    // what the line stores.
    x = g == 1.0f ? y : y / g;

    float& x1 = dcState[2 * l];
    float& y1 = dcState[2 * l + 1];
    float out = dcGain * (x - x1) + dcCoef * y1;
    x1 = x;
    y1 = out;
    // The floor test also keeps a non-finite sample out of the feedback loop.
    flushDenormal (out);
    return out;
}

void Echo::process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context)
{
    if (numSamples <= 0 || numChannels <= 0)
        return;

    const int v = static_cast<int> (std::clamp (roundChoice (value (R::voicing)), 0L, 4L));
    const float b = value (R::bounceStereo);
    // A voicing or bounce change ramps the weights instead of jumping them.
    if (v != voicingIndex || b != bounceStereo)
    {
        voicingIndex = v;
        bounceStereo = b;
        applyVoicingWeights (v, b / 100.0f, false);
    }
    const bool newGlideMode = v == tape || v == spiral;
    // A leftover spring speed must not carry into a new glide.
    if (newGlideMode != glideMode)
        glideVelocity = 0.0;
    glideMode = newGlideMode;

    balanceRamp.setTarget (rampValue (R::balance));
    sendRamp.setTarget (rampValue (R::send));
    crossFeedRamp.setTarget (rampValue (R::crossFeed));
    widthRamp.setTarget (rampValue (R::width));
    panRamp.setTarget (rampValue (R::wetPan));
    freezeRamp.setTarget (isOn (value (R::freeze)) ? 1.0f : 0.0f);
    feedbackSmoother.setTarget (feedbackTarget());
    colourSmoother.setTarget (rampValue (R::color));
    driveSmoother.setTarget (rampValue (R::drive));
    wobbleSmoother.setTarget (rampValue (R::wobble));
    skewSmoother.setTarget (rampValue (R::skew));

    const int law = static_cast<int> (std::clamp (roundChoice (value (R::balanceLaw)), 0L, 2L));
    const float ducking = value (R::ducking);
    duckAttackCoef = static_cast<float> (std::exp (-1.0 / (duckAttackMs * 0.001 * duckSampleRate)));
    const double release = value (R::duckReleaseMs);
    // A release of zero or less gives coefficient 0: the gain returns at once.
    duckReleaseCoef = release > 0.0 ? static_cast<float> (std::exp (-1.0 / (release * 0.001 * duckSampleRate))) : 0.0f;

    targetDelay = computeTargetDelay (context.tempoBpm);
    // The first block takes its delay directly, with no glide or crossfade from reset's delay.
    if (! primed)
    {
        currentDelay = fadeFromDelay = targetDelay;
        glideVelocity = 0.0;
        fading = false;
        primed = true;
    }

    // A glide time of zero or less (or NaN) would give an infinite or negative spring; it is
    // read as the shortest glide.
    const float glideMs = value (R::glideMs);
    // glideRate k drives a critically damped spring: velocity gains k squared times the gap and
    // loses 2k times itself. 300 ms at 48 kHz gives k of about 3.29e-4.
    glideRate = 4.74 / ((glideMs > 0.0f ? glideMs : 5.0f) * 0.001 * sampleRate);
    const double fadeSamples = value (R::jumpFadeMs) * 0.001 * sampleRate;
    // 40 ms at 48 kHz spans 1920 samples; fades shorter than one sample finish in one step.
    fadeStep = 1.0 / (fadeSamples >= 1.0 ? fadeSamples : 1.0);

    auto [wet, dry] = balanceGains (law, balanceRamp.current);
    auto driveGain = [this]
    {
        // Drive in dB to a linear gain, fading to 1 as freeze rises and 1 in voicings whose drive
        // weight is 0.
        return ::exp10f ((1.0f - freezeRamp.current) * driveSmoother.current * driveWeightRamp.current * 0.05f);
    };
    float g = driveGain();

    const double rotation = value (R::rotateDeg) * pi / 180.0;
    const auto sinR = static_cast<float> (std::sin (rotation));
    const auto cosR = static_cast<float> (std::cos (rotation));
    const double J = 0.002 * sampleRate;
    float* const left = channels[0];
    float* const right = numChannels >= 2 ? channels[1] : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        // States are flushed once per flushCounter period, not every sample.
        if (flushCounter.step())
        {
            flushDenormal (dcState[1]);
            flushDenormal (dcState[3]);
            for (int l = 0; l < 2; ++l)
            {
                flushDenormal (colourLowState[l]);
                flushDenormal (colourHighState[l]);
                flushDenormal (darkenState[l]);
            }
            // One non-finite key sample must not hold the ducker for good.
            clearNonFinite (duckGainDb);
        }

        // Balance gains are recomputed only while their ramp moves.
        if (balanceRamp.remaining > 0)
        {
            balanceRamp.next();
            const auto gains = balanceGains (law, balanceRamp.current);
            wet = gains.wet;
            dry = gains.dry;
        }
        if (widthRamp.remaining > 0)
        {
            widthRamp.next();
            updateWidthMatrix();
        }
        if (colourSmoother.active)
        {
            colourSmoother.next();
            updateColour();
        }

        // freezeRamp advances every sample because send, feedback and colour read it too; the
        // drive gain is recomputed only when one of its three inputs moves.
        const bool driveMoves = driveSmoother.active || freezeRamp.remaining > 0 || driveWeightRamp.remaining > 0;
        freezeRamp.next();
        if (driveMoves)
        {
            driveSmoother.next();
            driveWeightRamp.next();
            g = driveGain();
        }

        sendRamp.next();
        crossFeedRamp.next();
        panRamp.next();
        const float send = sendRamp.current / 100.0f;
        const float cross = crossFeedRamp.current / 100.0f;
        // Beyond its row an infinite pan would make the output NaN.
        const float pan = std::clamp (panRamp.current, -1.0f, 1.0f);
        feedbackSmoother.next();
        wobbleSmoother.next();
        skewSmoother.next();
        const float fb = feedbackSmoother.current;
        const float w = wobbleSmoother.current / 100.0f;
        const float ks = skewSmoother.current * 0.01f;

        for (auto* r : { &inputALRamp, &inputARRamp, &inputBRRamp, &crossFullRamp, &crossParamRamp })
            r->next();
        // Cross amount: 1 in bounce, the cross_feed share in dual, tape and spiral, 0 in straight,
        // capped at 1.
        const float cl = std::min (crossParamRamp.current * cross + crossFullRamp.current, 1.0f);
        darkenWeightRamp.next();

        bool crossfaded = false;
        if (fading)
        {
            // While a fade runs crossfaded stays true, which also blocks a new jump until it ends.
            fadePhase += fadeStep;
            if (fadePhase >= 1.0)
            {
                fading = false;
                fadePhase = 1.0;
            }
            else
            {
                crossfaded = true;
            }
        }

        const double T = targetDelay;
        double& d = currentDelay;
        if (glideMode)
        {
            const double k = glideRate;
            double vel = glideVelocity + k * k * (T - d) - 2.0 * k * glideVelocity;
            // The speed is held within 0.9 samples per sample, so the read position never reverses
            // against the write.
            vel = std::clamp (vel, -0.9, 0.9);
            d += vel;
            // The spring snaps to the target once gap and speed are negligible, ending the
            // approach.
            if (std::fabs (T - d) < 1e-6 && std::fabs (vel) < 1e-9)
            {
                d = T;
                vel = 0.0;
            }
            glideVelocity = vel;
        }
        else if (! crossfaded)
        {
            // A gap above 3% of the delay jumps and crossfades; a smaller one slews at 0.003
            // samples per sample. At 24000 samples the threshold is 720 samples and the slew 144
            // samples per second at 48 kHz.
            if (std::fabs (T - d) > 0.03 * d)
            {
                fadeFromDelay = d;
                d = T;
                fadePhase = 0.0;
                fading = true;
                crossfaded = true;
            }
            else
            {
                d += std::clamp (T - d, -0.003, 0.003);
            }
        }

        double oA = 0.0, oB = 0.0;
        if (w > 0.0f)
        {
            // Slow wobble depth is 0.6% of the delay at 100% and the fast one 0.025%; head B reads
            // the same three sines at offset phases.
            const double Y = w * 0.006 * d;
            const double Q = w * 0.00025 * d;
            const double p0 = wobblePhase[0], p1 = wobblePhase[1], p2 = wobblePhase[2];
            constexpr double twoPi = 2.0 * pi;
            oA = Y * (0.75 * std::sin (twoPi * p0) + 0.25 * std::sin (twoPi * p2)) + Q * std::sin (twoPi * p1);
            oB = Y * (0.75 * std::sin (twoPi * (p0 + 0.25)) + 0.25 * std::sin (twoPi * (p2 + 0.5))) + Q * std::sin (twoPi * (p1 + 0.37));
        }
        // Wobble rates in Hz, turned into per-sample phase steps.
        const double increments[3] = { 0.53, 6.1, 0.17 };
        for (int p = 0; p < 3; ++p)
        {
            double& phase = wobblePhase[p];
            phase += increments[p] / sampleRate;
            phase -= std::floor (phase);
            // floor can leave a phase of exactly 1 after rounding; it is wrapped to 0.
            if (phase >= 1.0)
                phase = 0.0;
        }

        // Six-point Lagrange is used only while the glide shortens the delay faster than 0.01
        // samples per sample.
        const bool lagrange = glideMode && glideVelocity < -0.01;
        float hA = readHead (std::max (oA + d, J), 0, lagrange);
        // Head B's delay is stretched by the skew share; both heads are kept at 2 ms or more.
        float hB = readHead (std::max (d * (1.0 + ks) + oB, J), 1, lagrange);
        if (crossfaded)
        {
            const double D = fadeFromDelay;
            const float oldA = readHead (std::max (oA + D, J), 0, false);
            const float oldB = readHead (std::max (D * (1.0 + ks) + oB, J), 1, false);
            // Raised-cosine fade from reads at the old delay to reads at the new, cubic only.
            const auto u = static_cast<float> (0.5 - 0.5 * std::cos (pi * fadePhase));
            hA = oldA + u * (hA - oldA);
            hB = oldB + u * (hB - oldB);
        }

        const float L = left[i];
        const float Rin = right != nullptr ? right[i] : L;

        const float freeze = freezeRamp.current;
        // Freeze pushes the loop gain from fb toward 1: fb 0.5 at half freeze gives 0.75.
        const float e = freeze < 1.0f ? fb + (1.0f - fb) * freeze : 1.0f;
        const float pA = e * ((1.0f - cl) * hA + cl * hB);
        const float pB = e * ((1.0f - cl) * hB + cl * hA);
        // Input fades out with freeze so nothing new enters a held loop.
        const float sendEff = send * (1.0f - freeze);
        // The two feedback signals are rotated by the rotation angle before they join the new
        // input.
        const float xA = sendEff * (inputALRamp.current * L + inputARRamp.current * Rin) + cosR * pA - sinR * pB;
        const float xB = sendEff * (inputBRRamp.current * Rin) + sinR * pA + cosR * pB;

        const float m = colourAmount * (1.0f - freeze);
        const float z = darkenWeightRamp.current * (1.0f - freeze);
        // Freeze also fades colour and darken out and raises the clip threshold toward 0.99, so
        // held repeats are reshaped less.
        const float U = freeze <= 0.0f ? 0.5f : 0.5f + 0.49f * freeze;
        lineA.push (lineChain (xA, 0, m, z, U, g));
        lineB.push (lineChain (xB, 1, m, z, U, g));

        // Ducker: 4:1 above -30 dBFS of the dry input with a 12 dB soft knee, down to the depth.
        // A silent key lies below the knee and ducks nothing.
        float o = 0.0f;
        // A depth of 0 dB turns the ducker off.
        if (! (ducking >= 0.0f))
        {
            const float key = std::max (std::fabs (L), std::fabs (Rin));
            const float key2 = key * key;
            // l is the key level in dB above -30 dBFS; between -6 and 6 the knee is (l + 6)^2 /
            // 24, which meets l at 6. Example: a key at -20 dBFS gives l = 10 and a gain of -7.5
            // dB.
            float l = key2 <= 1e-12f ? -6.0f : 10.0f * std::log10 (key2) + 30.0f;
            if (l <= -6.0f)
                l = 0.0f;
            else if (l < 6.0f)
                l = (l + 6.0f) * (l + 6.0f) / 24.0f;
            o = std::max (-0.75f * l, ducking);
        }
        // The attack coefficient applies while the gain must fall, the release while it rises.
        duckGainDb = duckGainDb > o ? (duckGainDb - o) * duckAttackCoef + o : (duckGainDb - o) * duckReleaseCoef + o;
        if (std::fabs (duckGainDb - o) <= 1e-5f)
            duckGainDb = o;

        if (wet > 0.0f)
        {
            float oL = widthMatrix[0] * hA + widthMatrix[2] * hB;
            float oR = widthMatrix[1] * hA + widthMatrix[3] * hB;
            if (pan != 0.0f)
            {
                // Panning lowers only the far side: pan 0.5 scales the left by cos(pi/4), about
                // 0.707.
                const auto panGain = static_cast<float> (std::max (std::cos (pan * pi / 2.0), 0.0));
                (pan > 0.0f ? oL : oR) *= panGain;
            }
            // 0.1660964 is log2(10) / 20, so this is 10^(dB/20); -6 dB gives about 0.501.
            const float G = std::exp2 (duckGainDb * 0.1660964f) * wet;
            if (right != nullptr)
            {
                left[i] = L * dry + G * oL;
                right[i] = Rin * dry + G * oR;
            }
            else
            {
                // A mono buffer takes the mean of the two wet sides.
                left[i] = L * dry + (oL + oR) * 0.5f * G;
            }
        }
        else if (dry != 1.0f)
        {
            left[i] = L * dry;
            if (right != nullptr)
                right[i] = Rin * dry;
        }
    }
}
} // namespace vnt
