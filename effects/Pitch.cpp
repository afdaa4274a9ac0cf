/*
 * Shifts pitch by reading each channel's delay line with two heads, or four in grain mode, whose
 * delays change by 1 − rate·ratio per sample and whose raised-cosine weights overlap to a constant
 * sum. A head restarts when its phase wraps. In aligned mode its new delay is chosen by
 * cross-correlating a decimated, lowpassed mono copy of the input against what another head is
 * reading. A change of window or mode crossfades to the second head set, and transpositions above
 * an octave blend in a lowpass before the delay lines. Near zero transposition the module fades to
 * its dry input and stops running heads.
 */
#include "effects/Pitch.h"

#include "effects/Registry.h"
#include "effects/dsp/EqualPower.h"
#include "effects/dsp/PointOfUse.h"

#include <cmath>

namespace vnt
{
namespace
{
    constexpr std::string_view characterOptions[] = { "aligned", "grain" };
    constexpr std::string_view snapOptions[] = { "off", "semitone" };

    constexpr ParamInfo pitchParams[] = {
        { "semis", "Transpose", "st", ParamKind::Semitones, -36.0f, 36.0f, 0.0f, 1, {} },
        { "fine", "Fine", "cents", ParamKind::Linear, -100.0f, 100.0f, 0.0f, 0, {} },
        { "glide", "Glide", "ms", ParamKind::Time, 0.0f, 500.0f, 30.0f, 0, {} },
        { "character", "Character", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, characterOptions },
        { "window", "Window", "ms", ParamKind::Time, 15.0f, 250.0f, 60.0f, 0, {} },
        { "scatter", "Scatter", "", ParamKind::Linear, 0.0f, 1.0f, 0.0f, 0, {} },
        { "snap", "Snap", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, snapOptions },
        { "mix", "Mix", "", ParamKind::Linear, 0.0f, 1.0f, 1.0f, 1, {} },
    };

    static_assert (std::size (pitchParams) == Pitch::Row::count);
    using R = Pitch::Row;

    // Transpositions with a magnitude below 0.02 semitones count as none.
    constexpr float unityThreshold = 0.02f;
    constexpr double antiAliasDamping = 1.4142271248762552; // 1 / 0.7071
    // At most 512 candidate lags per alignment; the scratch size and the check in alignedStart
    // follow from it.
    constexpr int maxLags = 512;

    // lroundf (character) == 1.
    bool isGrain (float character) noexcept { return character >= 0.5f && character < 1.5f; }

    // The scatter hash: SplitMix64's output mix of a key, as a unit double.
    double hashUnit (std::uint64_t key) noexcept { return SplitMix64::toUnit (SplitMix64::mix (key + SplitMix64::increment)); }

    const detail::Registrar<Pitch> registrar;
} // namespace

Pitch::Pitch()
{
    loadDefaults();
}

Pitch::~Pitch() = default;

std::span<const ParamInfo> Pitch::params() const
{
    return pitchParams;
}

int Pitch::cpuClass() const
{
    // Any character value at or above 0.5 reports class 1.
    return params().size() > 3 && value (R::character) >= 0.5f ? 1 : 0;
}

double Pitch::tailSeconds() const
{
    // Two windows of tail while any wet signal is mixed: the 60 ms default gives 0.12 s, and 32
    // samples is the least.
    if (! (params().size() > 7 && value (R::mix) > 0.0f))
        return 0.0;
    // The window as the heads take it: never shorter than 16 samples.
    return std::max (2.0 * static_cast<double> (safeWindowMs()) / 1000.0, 2.0 * 16.0 / sampleRate);
}

// Beyond the rows' reach the ratio overflows and the head delays turn non-finite, so the
// transposition holds at the rows' combined bound there; NaN reads as none.
float Pitch::requestedTransposition() const noexcept
{
    float semis = value (R::semis);
    // Snap rounds only the semitones; fine is added afterwards, so 12.4 st and 50 cents give 12.5.
    if (isOn (value (R::snap)))
        semis = std::round (semis);
    const float s = semis + value (R::fine) * 0.01f;
    if (std::isnan (s))
        return 0.0f;
    return std::clamp (s, -37.0f, 37.0f);
}

// Mix and scatter go to ramps as they are: a far value reads as the row's bound, so the ramp's
// step does not overflow.
float Pitch::heldValue (int index) const noexcept
{
    return rowBoundBeyond (*this, index, maxFactorMagnitude);
}

// A non-finite window would stop the heads' phase for good.
float Pitch::safeWindowMs() const noexcept
{
    const float w = value (R::window);
    if (std::isnan (w))
        return 15.0f;
    if (std::isinf (w))
        return w > 0.0f ? 250.0f : 15.0f;
    return w;
}

bool Pitch::nearUnity (float semitones) const noexcept
{
    return std::fabs (semitones) < unityThreshold && (! isGrain (value (R::character)) || ! (value (R::scatter) > 0.0f));
}

void Pitch::setGlide (float glide) noexcept
{
    glideMs = glide;
    // A one-pole coefficient with the glide time as its time constant: 30 ms at 48 kHz is 1440
    // samples, giving exp(−1/1440) ≈ 0.99931. Zero or negative glide sets it to 0. glideMs caches
    // the glide so process() recomputes only on a change.
    pitchSmoother.coefficient = glide > 0.0f ? static_cast<float> (std::exp (-1.0 / (static_cast<double> (glide) * 0.001 * sampleRate))) : 0.0f;
}

void Pitch::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    minDelay = 1.0;
    // At 48 kHz: alignRange 576 samples, decimation 4, corrLength 120 decimated samples (10 ms).
    alignRange = 0.012 * sampleRate;
    decimation = static_cast<int> (std::clamp<long> (std::lround (sampleRate / 12000.0), 1, 16));
    corrLength = static_cast<int> (std::max<long> (16, std::lround (0.01 * sampleRate / decimation)));
    // A sum that mirrors restartHead's start: a term scaled by a quarter second of samples (the
    // longest window row), one sample of minimum delay, one window of scatter offset, the
    // alignment range and 64 spare samples. Head delays are clamped to it.
    maxDelaySamples = 7.574187700290347 * sampleRate / 4.0 + 1.0 + sampleRate / 4.0 + 0.012 * sampleRate + 64.0;
    for (auto& line : lines)
        line.prepare (static_cast<int> (std::ceil (maxDelaySamples)) + 8);

    // The ring must hold the longest head delay plus a correlation window and twice the alignment
    // range, in decimated samples, plus 64. It is rounded up to a power of two so that an index
    // wraps with & analysisMask.
    const auto ringMinimum = static_cast<std::size_t> (maxDelaySamples / decimation) + static_cast<std::size_t> (corrLength)
                             + static_cast<std::size_t> (2.0 * alignRange / decimation) + 64;
    std::size_t capacity = 1;
    while (capacity < ringMinimum)
        capacity <<= 1;
    analysisBuffer.assign (capacity, 0.0f);
    analysisMask = capacity - 1;
    analysisWritten = 0;

    // The analysis lowpass sits at a quarter of the rate over decimation, 3 kHz at 48 kHz, which
    // is half the decimated Nyquist, before only every decimation-th sample is kept.
    const double g = std::tan (pi * std::min (0.499 * sampleRate, std::max (0.001, 0.25 * sampleRate / decimation)) / sampleRate);
    analysisLowCoef = static_cast<float> (g / (1.0 + g));
    // Holds reference (corrLength), region (up to corrLength + 511) and scores (512 from
    // 2·corrLength + 512), all within 3·corrLength + 1544.
    scratch.assign (static_cast<std::size_t> (3 * corrLength + 1544), 0.0f);

    pitchSmoother.prepare (sampleRate, 30.0, 1e-4f);
    glideMs = -1.0f;
    mixRamp.prepare (sampleRate, 20.0);
    scatterRamp.prepare (sampleRate, 50.0);
    // Per-sample linear ramp steps: idle fade 20 ms, head-set crossfade 30 ms, anti-alias blend 10
    // ms.
    idleFadeStep = static_cast<float> (1.0 / (0.02 * sampleRate));
    setFadeStep = static_cast<float> (1.0 / (0.03 * sampleRate));
    antiAliasStep = static_cast<float> (1.0 / (0.01 * sampleRate));
    reset();
}

void Pitch::reset()
{
    flushCounter.reset();
    for (auto& line : lines)
        line.reset();
    std::fill (analysisBuffer.begin(), analysisBuffer.end(), 0.0f);
    analysisWritten = 0;
    analysisLowState = 0.0f;
    antiAliasState = {};
    sampleCounter = 0;
    restartCounter = 0;

    // Runs after pitchSmoother.prepare in prepare(), so the glide row, not prepare's 30 ms, sets
    // the coefficient.
    setGlide (value (R::glide));

    const float s = requestedTransposition();
    requestedSemitones = s;
    pitchSmoother.reset (s);
    appliedSemitones = s;
    ratio = std::exp2 (static_cast<double> (s) / 12.0);

    mixRamp.reset (heldValue (R::mix));
    scatterRamp.reset (heldValue (R::scatter));

    grainMode = isGrain (value (R::character)) ? 1 : 0;
    windowMs = safeWindowMs();
    activeSet = 0;
    setFading = false;
    setFade = 0.0f;
    for (auto& set : headSets)
        configure (set);

    // The anti-alias blend starts fully on above an octave up and fully off otherwise, with no
    // ramp.
    antiAliasEnable = ratio > 2.0 ? 1.0f : 0.0f;
    designAntiAlias();

    // At unity the module starts idle and fully dry with no heads set up; otherwise the first set
    // starts as if each head had run since its last restart.
    if (nearUnity (s))
    {
        idleFade = 1.0f;
        idle = true;
    }
    else
    {
        idleFade = 0.0f;
        idle = false;
        initialiseHeads (headSets[0], ratio);
    }
}

void Pitch::designAntiAlias() noexcept
{
    // Cutoff is 0.45 of the rate divided by the ratio, never above half of that; ratio 3 at 48 kHz
    // gives 7200 Hz. The coefficients follow the trapezoidal state-variable form.
    const double fc = std::clamp (0.45 * sampleRate / std::max (2.0, ratio), 0.001, 0.499 * sampleRate);
    const double g = std::tan (pi * fc / sampleRate);
    const double a1 = 1.0 / (1.0 + g * (g + antiAliasDamping));
    const double a2 = g * a1;
    antiAliasCoefs.k = static_cast<float> (antiAliasDamping);
    antiAliasCoefs.a1 = static_cast<float> (a1);
    antiAliasCoefs.a2 = static_cast<float> (a2);
    antiAliasCoefs.a3 = static_cast<float> (g * a2);
    antiAliasCoefs.setLowPassMix();
}

void Pitch::configure (HeadSet& set) const noexcept
{
    set.grain = grainMode;
    // Two heads, or four in grain mode. The raised-cosine weights in runHeads add to count/2, so
    // norm = 2/count makes the summed gain 1.
    set.count = grainMode == 1 ? 4 : 2;
    set.window = std::max (static_cast<double> (windowMs) * 0.001 * sampleRate, 16.0);
    set.invWindow = 1.0 / set.window;
    set.norm = 2.0f / static_cast<float> (set.count);
}

void Pitch::initialiseHeads (HeadSet& set, double r) const noexcept
{
    set.phase = 0.0;
    for (int k = 0; k < set.count; ++k)
    {
        const double share = static_cast<double> (k) / set.count;
        const auto i = static_cast<std::size_t> (k);
        set.headPhase[i] = share;
        set.rate[i] = 1.0;
        // Head k, at phase k/count, gets the delay it would reach k/count of a window after a
        // restart at max(r − 1, 0)·window + minDelay. r = 2 and a 2880-sample window give 2881 for
        // head 0 and 1441 for head 1.
        set.delay[i] = std::clamp (share * (1.0 - r) * set.window + std::max (r - 1.0, 0.0) * set.window + minDelay, minDelay, maxDelaySamples);
    }
    set.quietCount = 0;
}

void Pitch::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    if (numSamples <= 0 || numChannels <= 0)
        return;
    const int numCh = std::min (numChannels, 2);

    const float glide = value (R::glide);
    if (glide != glideMs)
        setGlide (glide);

    const float s = requestedTransposition();
    requestedSemitones = s;
    pitchSmoother.setTarget (s);
    mixRamp.setTarget (heldValue (R::mix));
    scatterRamp.setTarget (heldValue (R::scatter));

    const bool unity = nearUnity (s);
    // quietCount counts restarts made at unity; any block away from unity clears it, so the idle
    // fade waits again for a full round of quiet restarts.
    if (! unity)
        for (auto& set : headSets)
            set.quietCount = 0;

    grainMode = isGrain (value (R::character)) ? 1 : 0;
    windowMs = safeWindowMs();
    const double wantedWindow = std::max (static_cast<double> (windowMs) * 0.001 * sampleRate, 16.0);
    const auto& current = headSets[static_cast<std::size_t> (setFading ? 1 - activeSet : activeSet)];
    // Compared with the set being faded to while a fade runs; the window counts as changed when it
    // differs by more than 0.5%.
    bool reconfigure = current.grain != grainMode || std::fabs (current.window - wantedWindow) > 0.005 * wantedWindow;

    // Before prepare() the ring is empty; alignedStart then keeps the plain start.
    const bool analysing = ! analysisBuffer.empty(); // nothing to write into before prepare
    const auto dec = static_cast<std::uint64_t> (decimation);

    for (int i = 0; i < numSamples; ++i)
    {
        if (flushCounter.step())
        {
            for (auto& st : antiAliasState)
                st.flush();
            flushDenormal (analysisLowState);
        }

        pitchSmoother.next();
        const float st = pitchSmoother.current;
        // ratio is recomputed only while the smoothed semitones move, which saves an exp2 per
        // sample.
        if (st != appliedSemitones)
        {
            appliedSemitones = st;
            ratio = std::exp2 (static_cast<double> (st) / 12.0);
        }

        mixRamp.next();
        scatterRamp.next();

        // Redesigned every 32 samples so the cutoff follows a gliding ratio.
        if (sampleCounter % 32 == 0)
            designAntiAlias();

        if (ratio > 2.0)
            antiAliasEnable = std::min (1.0f, antiAliasEnable + antiAliasStep);
        else
            antiAliasEnable = std::max (0.0f, antiAliasEnable - antiAliasStep);

        float in[2] {};
        for (int c = 0; c < numCh; ++c)
        {
            const float x = channels[c][i];
            in[c] = x;
            const float y = antiAliasCoefs.process (x, antiAliasState[static_cast<std::size_t> (c)]);
            const float e = antiAliasEnable;
            // The line receives the input blended toward its lowpassed copy by antiAliasEnable.
            lines[static_cast<std::size_t> (c)].push (e <= 0.0f ? x : x + e * (y - x));
        }

        // A mono sum of the first two inputs is lowpassed, and every decimation-th sample goes to
        // the ring: with decimation 4, samples 3, 7, 11 and so on, with analysisWritten counting
        // them.
        const float m = numChannels >= 2 ? (in[0] + in[1]) / 2.0f : in[0];
        const float v = (m - analysisLowState) * analysisLowCoef;
        const float lp = analysisLowState + v;
        analysisLowState = lp + v;
        if (analysing && sampleCounter % dec == dec - 1)
        {
            analysisBuffer[static_cast<std::size_t> (analysisWritten) & analysisMask] = lp;
            ++analysisWritten;
        }
        ++sampleCounter;

        const int a = activeSet;
        auto& active = headSets[static_cast<std::size_t> (a)];
        // Four cases. Idle at unity keeps fading to dry. Running at unity fades to dry only once
        // the glide has arrived, no set fade runs and every head has restarted quietly; otherwise
        // the wet signal fades back. Leaving unity from idle reconfigures if needed and restarts
        // the heads at the current ratio. Away from unity while running, the wet signal fades
        // back.
        if (unity && idle)
        {
            idleFade = std::min (idleFade + idleFadeStep, 1.0f);
        }
        else if (unity)
        {
            if (std::fabs (st) < unityThreshold && ! setFading && active.quietCount >= active.count)
                idleFade = std::min (idleFade + idleFadeStep, 1.0f);
            else
                idleFade = std::max (idleFade - idleFadeStep, 0.0f);
        }
        else if (idle)
        {
            if (reconfigure)
            {
                configure (active);
                reconfigure = false;
            }
            initialiseHeads (active, ratio);
            idle = false;
            idleFade = std::max (idleFade - idleFadeStep, 0.0f);
        }
        else
        {
            idleFade = std::max (idleFade - idleFadeStep, 0.0f);
        }

        // Fully dry: the sample is left as it came and no heads run, though the delay lines and
        // the analysis ring keep filling.
        if (idleFade >= 1.0f)
        {
            idle = true;
            continue;
        }

        // A pending change starts a 30 ms crossfade to the other set, configured and initialised
        // at the current ratio. While a fade runs it waits, since reconfigure stays set for later
        // samples of this block.
        if (reconfigure && ! setFading)
        {
            auto& next = headSets[static_cast<std::size_t> (1 - a)];
            configure (next);
            initialiseHeads (next, ratio);
            setFading = true;
            setFade = 0.0f;
            reconfigure = false;
        }

        const float scatter = scatterRamp.current;
        float out[2] {};
        runHeads (active, ratio, st, unity, scatter, numCh, out);
        if (setFading)
        {
            float out2[2] {};
            runHeads (headSets[static_cast<std::size_t> (1 - a)], ratio, st, unity, scatter, numCh, out2);
            setFade = std::min (setFade + setFadeStep, 1.0f);
            for (int c = 0; c < numCh; ++c)
                out[c] = out[c] + (out2[c] - out[c]) * setFade;
            if (setFade >= 1.0f)
            {
                activeSet = 1 - a;
                setFading = false;
            }
        }

        // Dry and wet gains come from the mix ramp; when the returned gains mark the sample as
        // untouched, it is left as it came.
        const auto gains = equalPowerGains (mixRamp.current);
        if (! gains.touches)
            continue;
        const float f = idleFade;
        // idleFade lifts the dry gain toward 1 and lowers the wet gain toward 0: at 0.5 with both
        // gains 0.7071, the output is 0.854·in + 0.354·heads.
        for (int c = 0; c < numCh; ++c)
            channels[c][i] = in[c] * (gains.dry + (1.0f - gains.dry) * f) + gains.wet * (1.0f - f) * out[c];
    }
}

void Pitch::runHeads (HeadSet& set, double r, float semitones, bool unity, float scatter, int numCh, float* out)
{
    out[0] = out[1] = 0.0f;
    // The shared phase covers one cycle per window; a head whose own phase, offset by k/count,
    // wraps is restarted before it is read.
    set.phase += set.invWindow;
    if (set.phase >= 1.0)
        set.phase -= 1.0;

    const bool quiet = std::fabs (semitones) < unityThreshold && unity;
    const bool scatterOn = set.grain == 1 && scatter > 0.0f;

    for (int k = 0; k < set.count; ++k)
    {
        double ph = set.phase + static_cast<double> (k) / set.count;
        if (ph >= 1.0)
            ph -= 1.0;
        const auto i = static_cast<std::size_t> (k);
        const double previous = set.headPhase[i];
        set.headPhase[i] = ph;
        if (previous > ph)
            restartHead (set, k, r, semitones, quiet, scatterOn, scatter);
    }

    float g = set.norm;
    // Blends, fully by scatter 0.25, toward √(2/3) ≈ 0.8165, which holds the summed power of the
    // four weights at one: their squares add to 1.5, and 0.8165² × 1.5 = 1.
    if (set.grain == 1 && scatter > 0.0f)
        g += std::min (4.0f * scatter, 1.0f) * (std::sqrt (8.0f / (3.0f * static_cast<float> (set.count))) - g);

    const double p = set.phase;
    const auto c = static_cast<float> (std::cos (2.0 * pi * p));
    std::array<float, 4> w {};
    // Each head's weight is zero where it restarts: the second of two heads wraps at phase 0.5,
    // where 0.5 + 0.5·cos π = 0.
    if (set.count == 2)
    {
        w[0] = 0.5f - 0.5f * c;
        w[1] = 0.5f + 0.5f * c;
    }
    else
    {
        const auto s = static_cast<float> (std::sin (2.0 * pi * p));
        w = { 0.5f - 0.5f * c, 0.5f + 0.5f * s, 0.5f + 0.5f * c, 0.5f - 0.5f * s };
    }

    for (int k = 0; k < set.count; ++k)
    {
        const auto i = static_cast<std::size_t> (k);
        const double d = set.delay[i];
        for (int ch = 0; ch < numCh; ++ch)
        {
            const auto& line = lines[static_cast<std::size_t> (ch)];
            // Delays are read between 1 and the line's maxDelay, with cubic interpolation at the
            // fractional part.
            const double q = d < 1.0 ? 1.0 : std::min (static_cast<double> (line.maxDelay), d);
            const double n = std::floor (q);
            out[ch] += line.readCubic (static_cast<long> (n), static_cast<float> (q - n)) * w[i] * g;
        }
        // Each sample the delay grows by 1 and shrinks by rate·ratio: at ratio 2 it falls by one,
        // so the head reads two input samples per output sample.
        set.delay[i] = std::clamp (d + 1.0 - set.rate[i] * r, minDelay, maxDelaySamples);
    }
}

// Sets a new delay and rate for head k as it wraps. With scatter, two hash values from
// restartCounter and scatterSeed give a detune of up to ±20 cents times scatter and an offset of
// up to scatter windows. restartCounter advances on each restart so later restarts draw new
// values.
void Pitch::restartHead (HeadSet& set, int k, double r, float semitones, bool quiet, bool scatterOn, float scatter) noexcept
{
    double detune = 1.0;
    double offset = 0.0;
    if (scatterOn)
    {
        const std::uint64_t h = restartCounter * 0x2545F4914F6CDD1Dull;
        const std::uint64_t seed = scatterSeed;
        const double u1 = hashUnit (h ^ seed);
        const double u2 = hashUnit ((seed + 0x632BE59BD9B4E019ull) ^ h);
        detune = std::exp2 ((2.0 * u1 - 1.0) * static_cast<double> (scatter) * 20.0 / 1200.0);
        offset = u2 * static_cast<double> (scatter) * set.window;
    }
    ++restartCounter;

    // The start uses the larger of the current and requested ratios, so a head restarting during
    // an upward glide already holds the delay the target ratio uses up in a window; ratio 2 and a
    // 2880-sample window start at 2881.
    const double requested = std::exp2 (static_cast<double> (std::max (requestedSemitones, semitones)) / 12.0);
    double start = std::max (std::max (r, requested) * detune - 1.0, 0.0) * set.window + minDelay;
    // Alignment is skipped at unity and when the offset or scatter·window exceeds four alignment
    // ranges.
    if (! (quiet || 4.0 * alignRange < offset || 4.0 * alignRange < static_cast<double> (scatter) * set.window))
        start = alignedStart (set, k, start);

    const auto i = static_cast<std::size_t> (k);
    set.delay[i] = std::clamp (start + offset, minDelay, maxDelaySamples);
    set.rate[i] = detune;
    // These quiet restarts are what process() waits for before fading to idle.
    if (quiet)
        ++set.quietCount;
}

// The start delay, within [start, start + alignRange], whose waveform best matches the reference
// head's, by normalised cross-correlation on the decimated analysis copy.
double Pitch::alignedStart (const HeadSet& set, int k, double start) noexcept
{
    const auto L = static_cast<std::int64_t> (corrLength);
    const auto D = static_cast<double> (decimation);
    // Without the ring or enough scratch the start is kept.
    if (analysisBuffer.empty() || scratch.size() < static_cast<std::size_t> (2 * L + 2 * maxLags))
        return start;

    // The reference is, among the other heads, the one with the smallest phase.
    int ref = k == 0 ? 1 : 0;
    for (int j = ref + 1; j < set.count; ++j)
        if (j != k && set.headPhase[static_cast<std::size_t> (j)] < set.headPhase[static_cast<std::size_t> (ref)])
            ref = j;
    const double refDelay = set.delay[static_cast<std::size_t> (ref)];
    if (! std::isfinite (refDelay) || ! std::isfinite (start))
        return start;

    const auto N = static_cast<std::int64_t> (analysisWritten);
    const std::int64_t o = std::max<std::int64_t> (N - static_cast<std::int64_t> (analysisMask), 0);
    if (N <= L)
        return start;
    // The ring index of the decimated sample the reference head is reading now. Decimated sample j
    // was taken at input sample j·D + D − 1, hence the D − 1: sampleCounter 10000, refDelay 1000.5
    // and D 4 give round(8995.5/4) = 2249.
    const auto c0 = static_cast<std::int64_t> (std::llround ((static_cast<double> (sampleCounter) - 1.0 - refDelay - (D - 1.0)) / D));
    // The L-sample reference ending at c0 must still be in the ring; o stays one slot clear of the
    // oldest entry.
    if (! (c0 < N && c0 - L + 1 >= o))
        return start;

    // A lag ℓ means a candidate delay refDelay + D·ℓ. lo and hi keep it within [start, start +
    // alignRange], keep the candidate window inside the ring, and allow at most maxLags lags.
    const auto lo = std::max (static_cast<std::int64_t> (std::ceil ((start - refDelay) / D)), c0 - N + 1);
    const auto hi = std::min ({ static_cast<std::int64_t> (std::floor ((start + alignRange - refDelay) / D)), c0 - o - L + 1,
                                lo + (maxLags - 1) });
    if (hi < lo)
        return start;

    const auto ringAt = [this] (std::int64_t index) { return analysisBuffer[static_cast<std::size_t> (index) & analysisMask]; };
    float* reference = scratch.data();
    float* region = reference + L;
    float* scores = reference + 2 * L + maxLags;
    const std::int64_t lags = hi - lo + 1;
    for (std::int64_t m = 0; m < L; ++m)
        reference[m] = ringAt (c0 - L + 1 + m);
    // region[j..j+L−1] ends at c0 − (hi − j), so j = 0 is lag hi, the longest delay, and the last
    // j is lag lo.
    for (std::int64_t m = 0; m < lags - 1 + L; ++m)
        region[m] = ringAt (c0 - hi - L + 1 + m);

    float energyRef = 0.0f;
    for (std::int64_t m = 0; m < L; ++m)
        energyRef += reference[m] * reference[m];
    // A near-silent reference has no shape to match.
    if (energyRef < 1e-9f)
        return start;

    double energy = 0.0;
    for (std::int64_t m = 0; m < L; ++m)
        energy += static_cast<double> (region[m]) * region[m];
    std::int64_t best = 0;
    float bestScore = -2.0f;
    // The candidate energy slides by one sample per lag in double. Each score is a normalised
    // correlation in −1..1, so the −2 start is beaten by the first lag.
    for (std::int64_t j = 0; j < lags; ++j)
    {
        if (j > 0)
        {
            const double newest = region[j + L - 1];
            const double oldest = region[j - 1];
            energy += newest * newest - oldest * oldest;
        }
        float dot = 0.0f;
        for (std::int64_t m = 0; m < L; ++m)
            dot += reference[m] * region[j + m];
        const auto score = static_cast<float> (dot / std::sqrt (std::max (energy, 0.0) * energyRef + 1e-20));
        scores[j] = score;
        if (score > bestScore)
        {
            bestScore = score;
            best = j;
        }
    }

    double frac = 0.0;
    // A parabola through the peak and its neighbours refines it when the peak is a maximum: scores
    // 0.8, 0.9 and 0.85 give den −0.15 and frac 0.167.
    if (best > 0 && best < lags - 1)
    {
        const float y0 = scores[best - 1];
        const float y1 = scores[best];
        const float y2 = scores[best + 1];
        const float den = y0 - 2.0f * y1 + y2;
        if (den < 0.0f)
            frac = std::clamp (0.5 * static_cast<double> (y0 - y2) / den, -0.5, 0.5);
    }
    // Delay falls as j rises, so frac is subtracted; the result is held to [start, start +
    // alignRange].
    return std::clamp (refDelay + D * (static_cast<double> (hi - best) - frac), start, start + alignRange);
}
} // namespace vnt
