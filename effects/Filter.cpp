/*
 * Implements a multi-mode filter effect: a parameter table, a Filter that turns smoothed
 * parameters into FilterFrames, and two FilterVoice objects that each run one fixed
 * FilterVoiceConfig. Filter::process builds either one frame per block or one per sample while
 * anything glides, derives a config, and when it differs from the active voice's config starts the
 * idle voice and smoothstep-crossfades into it. Each voice splits its input into 64-sample chunks
 * and sends each one down one of three paths: a DJ path (lowpass below and highpass above a small
 * dead zone around zero sweep), a clean state-variable path, or a 4x oversampled character path
 * whose last section saturates. After every 64 samples it either resets runaway states or flushes
 * denormals, then delays clean output so it lines up with oversampled output. prepare must run
 * before process; until then process leaves audio untouched.
 */
#include "effects/Filter.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt
{
namespace
{
    // The order of these names gives the integer mode values that configFromParams and cpuClass
    // test as raw numbers: 0 dj, 1 lowpass, 2 highpass, 3 bandpass, 4 bell, 5 allpass, 6 notch.
    constexpr std::string_view modeOptions[] = { "dj", "lowpass", "highpass", "bandpass", "bell", "allpass", "notch" };
    constexpr std::string_view characterOptions[] = { "clean", "warm", "edge" };
    constexpr std::string_view stageOptions[] = { "1", "2", "3", "4", "5", "6", "7", "8",
                                                  "9", "10", "11", "12", "13", "14", "15", "16" };

    // Rows are read by position through Filter::Row, so their order must follow that enum; the
    // static_assert below checks only the count. Slopes come in 12 dB/oct steps because
    // configFromParams divides them by 12 to get section counts.
    constexpr ParamInfo filterParams[] = {
        { "mode", "Mode", "", ParamKind::Choice, 0.0f, 6.0f, 0.0f, 0, modeOptions },
        { "sweep", "Sweep", "", ParamKind::Linear, -1.0f, 1.0f, 0.0f, 1, {} },
        { "freq", "Frequency", "Hz", ParamKind::Frequency, 16.0f, 20000.0f, 1000.0f, 1, {} },
        { "q", "Resonance", "Q", ParamKind::Frequency, 0.3f, 12.0f, 0.70710677f, 1, {} },
        { "gain_db", "Boost/Cut", "dB", ParamKind::Decibels, -24.0f, 24.0f, 0.0f, 1, {} },
        { "slope_lp", "LP slope", "dB/oct", ParamKind::Linear, 12.0f, 36.0f, 24.0f, 0, {} },
        { "slope_hp", "HP slope", "dB/oct", ParamKind::Linear, 12.0f, 36.0f, 24.0f, 0, {} },
        { "lp_floor", "LP floor", "Hz", ParamKind::Frequency, 20.0f, 20000.0f, 40.0f, 0, {} },
        { "lp_top", "LP top", "Hz", ParamKind::Frequency, 20.0f, 20000.0f, 20000.0f, 0, {} },
        { "hp_floor", "HP floor", "Hz", ParamKind::Frequency, 20.0f, 20000.0f, 20.0f, 0, {} },
        { "hp_top", "HP top", "Hz", ParamKind::Frequency, 20.0f, 20000.0f, 8000.0f, 0, {} },
        { "curve", "Sweep curve", "", ParamKind::Linear, 0.5f, 2.0f, 1.0f, 0, {} },
        { "reso_comp", "Resonance comp", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 0, {} },
        { "character", "Character", "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, characterOptions },
        { "drive_db", "Drive", "dB", ParamKind::Decibels, 0.0f, 24.0f, 0.0f, 0, {} },
        { "asym", "Asymmetry", "", ParamKind::Linear, 0.0f, 1.0f, 0.15f, 0, {} },
        { "mod_q_follow", "Q follows mod", "", ParamKind::Linear, 0.0f, 0.2f, 0.0f, 0, {} },
        { "stages", "Stages", "", ParamKind::Choice, 1.0f, 16.0f, 1.0f, 0, stageOptions },
        { "mod_oct", "Cutoff mod", "oct", ParamKind::Linear, -5.0f, 5.0f, 0.0f, 1, {} },
    };

    static_assert (std::size (filterParams) == Filter::Row::count);
    using R = Filter::Row;

    const detail::Registrar<Filter> registrar;

    // Butterworth dampings 2 cos((2i + 1) pi / 4n) for n = 1..3 sections.
    using DampingTable = std::array<std::array<double, FilterVoice::maxSections>, FilterVoice::maxSections + 1>;
    const DampingTable butterworth = []
    {
        DampingTable t {};
        // Row n holds the n dampings of an n-section cascade, and row 0 stays zero. For n = 2 they
        // are 2 cos(pi/8) ≈ 1.848 and 2 cos(3pi/8) ≈ 0.765, so the last entry is the lowest
        // damping, and that is the section designCascade gives the resonance.
        for (int n = 1; n <= FilterVoice::maxSections; ++n)
            for (int i = 0; i < n; ++i)
                t[static_cast<std::size_t> (n)][static_cast<std::size_t> (i)] = 2.0 * std::cos ((2 * i + 1) * pi / (4 * n));
        return t;
    }();

    // Beyond this many decibels a gain leaves the float range on the way through a section.
    constexpr float decibelSafetyLimit = 240.0f;

    // Clamps that also send NaN to the lower bound, so no control value reaches a coefficient
    // as NaN.
    float atLeast (float lower, float v) noexcept { return v >= lower ? v : lower; }
    float clampSafe (float v, float lower, float upper) noexcept { return std::min (upper, atLeast (lower, v)); }

    void designSection (SvfCoefficients& s, double g, double k) noexcept { s.designPrewarped (g, k); }

    // The n-section cascade with the resonance on its last (highest-Q) section.
    void designCascade (std::array<SvfCoefficients, FilterVoice::maxSections>& out, int n, double g, float q, bool highpass) noexcept
    {
        // std::min keeps the row index inside the table, but the loop still runs n times, so
        // callers must pass n no larger than maxSections; start and computeDjModeSections clamp
        // it.
        const auto& k = butterworth[static_cast<std::size_t> (std::min (n, FilterVoice::maxSections))];
        for (int i = 0; i < n; ++i)
        {
            auto& s = out[static_cast<std::size_t> (i)];
            double damping = k[static_cast<std::size_t> (i)];
            if (i == n - 1)
                damping = damping / (static_cast<double> (q) / 0.7071067811865476);
            designSection (s, g, damping);
            if (highpass)
                s.setHighPassMix();
            else
                s.setLowPassMix();
        }
    }

    // Loudness compensation for resonance. At q = 0.7071, log2 q = -0.5, so the exponent is 0 and
    // the gain is 1. With resonanceComp = 1 and q = 4 the exponent is 0.5 × (-2.5) = -1.25, a gain
    // of about 0.42. Lower q gives a positive exponent, which min caps at 1, so this only
    // attenuates.
    float resonanceGain (float resonanceComp, float q) noexcept
    {
        return std::min (1.0f, std::exp2 (resonanceComp * 0.5f * (-0.5f - std::log2 (q))));
    }

    // Written as a negated less-than so that NaN, which fails every comparison, counts as unsafe
    // along with infinities and magnitudes of 1e6 or more.
    bool unsafe (float v) noexcept { return ! (std::fabs (v) < 1e6f); }

    // The clamp is done on the long before narrowing to int. lroundf rounds halves away from zero,
    // so an 18 dB/oct slope gives 1.5 and then 2 sections.
    int roundedClamp (float v, long lower, long upper) noexcept
    {
        return static_cast<int> (std::clamp (std::lroundf (v), lower, upper));
    }
} // namespace

//==============================================================================
FilterVoice::FilterVoice() = default;
FilterVoice::~FilterVoice() = default;

void FilterVoice::prepare (double newSampleRate, int newMaxBlock)
{
    sampleRate = newSampleRate;
    maxBlock = std::max (1, newMaxBlock);
    // Per-sample step for the DJ side-gain fades, so a side fades fully in or out over 0.01 ×
    // sampleRate samples (480 at 48 kHz). The max keeps the step finite at very low rates.
    sideStep = static_cast<float> (1.0 / std::max (0.01 * sampleRate, 1.0));

    // factor 2: two 2x stages.
    oversampler = std::make_unique<juce::dsp::Oversampling<float>> (2, 2, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
                                                                     true, true);
    // Initialised for maxBlock samples, which is why processCharacter never hands it a piece
    // longer than maxBlock.
    oversampler->initProcessing (static_cast<std::size_t> (maxBlock));
    // Rounded and capped at 15 samples. start subtracts this from the latency the Filter asks for
    // to get the voice's alignment delay.
    oversamplingLatency = static_cast<int> (std::min (15L, std::lround (oversampler->getLatencyInSamples())));
    // Zeroed second input for the two-channel oversampler when the voice runs mono.
    scratchChannel.assign (static_cast<std::size_t> (maxBlock), 0.0f);

    // Coefficient of the edge character's one-pole DC blocker. dcGain = (1 + a) / 2 makes its gain
    // exactly 1 at Nyquist: there x - x1 doubles the input and the feedback divides it by 1 + a.
    const double a = std::exp (-43.982297150257104 / sampleRate);
    dcCoefficient = static_cast<float> (a);
    dcGain = static_cast<float> ((1.0 + a) / 2.0);

    // Re-running start applies the clamps and clears every state with no alignment delay.
    start (config, 0, FilterFrame {});
}

// Clears only the filter states. start and the guard in process reset dcState and alignRing
// themselves.
void FilterVoice::clearStates() noexcept
{
    lowpassState = {};
    highpassState = {};
    allpassState = {};
    nonlinearState = {};
}

void FilterVoice::start (const FilterVoiceConfig& newConfig, int latencySamples, const FilterFrame& frame)
{
    config = newConfig;
    // After these clamps the process paths can index state arrays by mode, section count and stage
    // count without further checks.
    config.mode = std::clamp (config.mode, 0, 6);
    config.lowpassSections = std::clamp (config.lowpassSections, 1, maxSections);
    config.highpassSections = std::clamp (config.highpassSections, 1, maxSections);
    config.stages = std::clamp (config.stages, 1, maxStages);
    config.character = std::clamp (config.character, 0, 2);
    // DJ and allpass only run clean, so any character the caller passes is dropped for them.
    if (config.mode == dj || config.mode == allpass)
        config.character = clean;

    clearStates();
    alignRing = {};
    alignIndex = 0;
    dcState = {};
    flushCounter = 0;
    if (oversampler != nullptr)
        oversampler->reset();

    // A clean voice delays its output by the whole latency the Filter reports. A character voice
    // already carries oversamplingLatency and adds only the remainder, so the two voices line up
    // when crossfaded. Example: latency 12 gives alignDelay 12 for a clean config, and 0 for a
    // character config whose oversampling latency is 12.
    alignDelay = std::clamp (latencySamples - (config.character != clean ? oversamplingLatency : 0), 0, maxAlign);
    // Side gains start at the targets set by the first frame's sweep, so the DJ path does not fade
    // in from dry. The ±0.02 dead zone matches processDj.
    lowpassSideGain = frame.sweep < -0.02f ? 1.0f : 0.0f;
    highpassSideGain = frame.sweep > 0.02f ? 1.0f : 0.0f;
    lowpassSideActive = false;
    highpassSideActive = false;
    // Only a clean lowpass primes its states, and it does so from the first input sample of the
    // next processClean call.
    primeLowpass = config.character == clean && config.mode == lowpass;
}

void FilterVoice::computeFixed (const FilterFrame& frame, double rate, Coeffs& out) const
{
    // Modulation shifts the cutoff by modOctaves octaves and Q by modOctaves × qFollow octaves;
    // modOctaves = 5 with qFollow = 0.2 doubles Q.
    float fc = std::exp2 (frame.log2Cutoff + frame.modOctaves);
    float q = std::exp2 (frame.log2Q + frame.modOctaves * frame.qFollow);
    // The limit uses the base sampleRate even when rate is the 4x rate, so the character path's
    // cutoff also stays below 0.45 of the base rate.
    fc = std::min (0.45f * static_cast<float> (sampleRate), atLeast (16.0f, fc));
    q = clampSafe (q, 0.2f, 16.0f);
    // Prewarped integrator gain: fc = 1000 Hz at rate 48000 gives g = tan(0.0654) ≈ 0.0655.
    const double g = std::tan (pi * static_cast<double> (fc) / rate);
    const float c = resonanceGain (frame.resonanceComp, q);

    const int mode = config.mode;
    // Resonance compensation applies only to the lowpass and highpass cascades; the single-section
    // modes start from unity.
    out.outputGain = (mode == lowpass || mode == highpass) ? c : 1.0f;

    switch (mode)
    {
        case lowpass:
            designCascade (out.cascade, config.lowpassSections, g, q, false);
            break;
        case highpass:
            designCascade (out.cascade, config.highpassSections, g, q, true);
            break;
        case bandpass:
        {
            // With m1 = k the band output is scaled by 1/q.
            const double k = 1.0 / q;
            designSection (out.single, g, k);
            out.single.m0 = 0.0f;
            out.single.m1 = static_cast<float> (k);
            out.single.m2 = 0.0f;
            break;
        }
        case bell:
        {
            // a is the square root of the linear bell gain: 12 dB gives a ≈ 1.995 and a² ≈ 3.98.
            // The band is added with weight k(a² - 1), and k = 1/(q·a) shrinks the damping as the
            // boost grows.
            const double a = std::pow (10.0, static_cast<double> (frame.gainDb) / 40.0);
            const double k = 1.0 / (q * a);
            designSection (out.single, g, k);
            out.single.m0 = 1.0f;
            out.single.m1 = static_cast<float> (k * (a * a - 1.0));
            out.single.m2 = 0.0f;
            break;
        }
        case allpass:
        case notch:
        {
            const double k = 1.0 / q;
            designSection (out.single, g, k);
            out.single.m0 = 1.0f;
            // Allpass subtracts twice the damped band output and notch subtracts it once; both
            // keep the dry input at weight 1.
            out.single.m1 = static_cast<float> (mode == allpass ? -2.0 * k : -k);
            out.single.m2 = 0.0f;
            break;
        }
        // Mode dj designs nothing here; processDj computes its own sections.
        default:
            break;
    }

    // Clean voices stop here and leave the drive and saturation fields as they were.
    if (config.character == clean)
        return;

    out.driveGain = decibelsToGain (frame.driveDb);
    if (config.character == warm)
    {
        // Warm blends in saturation before the filter in proportion to drive: 6 dB gives 0.5, and
        // 12 dB or more gives the full curve.
        out.preSaturation = std::clamp (frame.driveDb / 12.0f, 0.0f, 1.0f);
        out.asymmetryShift = 0.0f;
        out.saturationOffset = 0.0f;
        out.saturationSlope = 1.0f;
    }
    else
    {
        // Edge shifts the curve by v = asym / 2. saturationOffset is the shifted curve's value at
        // zero input, so saturate(0) = 0. saturationSlope = (1 + v^4)^-1.25 is the curve's
        // derivative at that point, which saturatingTick uses when the band signal is near zero.
        const float v = 0.5f * clampSafe (frame.asymmetry, 0.0f, 1.0f);
        const float v4 = v * v * v * v;
        out.asymmetryShift = v;
        out.saturationOffset = v / std::sqrt (std::sqrt (1.0f + v4));
        out.saturationSlope = std::pow (1.0f + v4, -1.25f);
        out.preSaturation = 1.0f;
    }
    // Makeup gain that removes 0.6 dB for every dB of drive: 12 dB of drive scales the output by
    // 10^-0.36 ≈ 0.44.
    out.outputGain = ::exp10f (frame.driveDb * -0.6f * 0.05f) * out.outputGain;
}

void FilterVoice::computeDjModeSections (const FilterFrame& frame, bool lowpassSide, int sections,
                                         std::array<SvfCoefficients, maxSections>& out, float& gain) const
{
    // The sign flip lets both sides read a positive sweep. x maps the range beyond the 0.02 dead
    // zone onto 0..1, so a sweep of -0.51 on the lowpass side gives x = 0.5.
    const float s = lowpassSide ? -frame.sweep : frame.sweep;
    const float x = clampSafe ((s - 0.02f) / 0.98f, 0.0f, 1.0f);
    const float c = x > 0.0f ? std::pow (x, frame.curve) : 0.0f;
    const float from = lowpassSide ? frame.log2LowpassTop : frame.log2HighpassFloor;
    const float to = lowpassSide ? frame.log2LowpassFloor : frame.log2HighpassTop;
    // The cutoff moves in log2 between the two ends: the lowpass side goes from its top down to
    // its floor, the highpass side from its floor up to its top. With curve 1, x = 0.5, top 20000
    // and floor 40, fc = sqrt(20000 × 40) ≈ 894 Hz.
    float fc = std::exp2 ((to - from) * c + from + frame.modOctaves);
    fc = atLeast (16.0f, fc);
    // DJ mode is always clean, so g uses the base sampleRate.
    const double g = std::tan (pi * std::min (0.45 * sampleRate, static_cast<double> (fc)) / sampleRate);
    const float q = clampSafe (std::exp2 (frame.modOctaves * frame.qFollow + frame.log2Q), 0.2f, 16.0f);

    if (sections > 0)
        designCascade (out, std::min (sections, maxSections), g, q, ! lowpassSide);
    // The gain is set even when sections is 0, so callers can always multiply by it.
    gain = resonanceGain (frame.resonanceComp, q);
}

//==============================================================================
float FilterVoice::saturate (float x) const noexcept
{
    // Warm uses the symmetric x / sqrt(x² + 1). Edge uses a softer fourth-root curve, shifted by
    // asymmetryShift to make it asymmetric and offset so zero input gives zero output.
    if (config.character == warm)
        return x / std::sqrt (x * x + 1.0f);
    const float y = x + coeffs.asymmetryShift;
    const float y2 = y * y;
    return y / std::sqrt (std::sqrt (y2 * y2 + 1.0f)) - coeffs.saturationOffset;
}

float FilterVoice::saturatingTick (float x, const SvfCoefficients& s, NonlinearState& st) const noexcept
{
    const float g = s.a2 / s.a1;
    // r linearises the saturator around the previous sample as the ratio of its last output to its
    // last input. When the last band value is about zero it falls back to saturationSlope instead
    // of dividing by it.
    const float r = std::fabs (st.lastBand) <= 1e-6f ? coeffs.saturationSlope : st.lastSaturated / st.lastBand;
    const float kg = s.k + g;
    // Solves the trapezoidal state-variable equations for the band output with the saturator
    // replaced by the gain r, so the feedback loop needs no one-sample delay. The exact saturation
    // is applied afterwards.
    const float bp = g * (x - r * kg * st.ic1 - st.ic2) / (1.0f + g * r * kg) + st.ic1;
    const float sat = saturate (bp);
    const float lp = g * sat + st.ic2;
    // Trapezoidal integrator update: each state becomes twice the new output minus the old state.
    st.ic1 = 2.0f * bp - st.ic1;
    st.ic2 = 2.0f * lp - st.ic2;
    st.lastBand = bp;
    st.lastSaturated = sat;
    // m1 weights the saturated band, so in every mode the band contribution passes through the
    // nonlinearity. outputGain carries both drive makeup and, for cascades, resonance
    // compensation.
    return (s.m0 * x + s.m1 * sat + s.m2 * lp) * coeffs.outputGain;
}

void FilterVoice::process (float* const* channels, int numChannels, int numSamples, const FilterFrame* frames, bool perSampleFrames)
{
    if (numSamples < 1 || numChannels < 1)
        return;
    // At most two channels are filtered; any further channels are left as they are.
    const int n = numChannels >= 2 ? 2 : 1;

    for (int pos = 0; pos < numSamples;)
    {
        // Chunks end on 64-sample boundaries counted across calls. With flushCounter 40 and 100
        // samples the chunks are 24, 64 and 12, so the guard and flush run once every 64 samples.
        const int length = std::min (64 - flushCounter, numSamples - pos);
        if (config.mode == dj)
            processDj (channels, n, pos, length, frames, perSampleFrames);
        else if (config.character != clean && oversampler != nullptr)
            processCharacter (channels, n, pos, length, frames, perSampleFrames);
        else
            processClean (channels, n, pos, length, frames, perSampleFrames);

        pos += length;
        flushCounter += length;
        if (flushCounter >= 64)
        {
            flushCounter = 0;
            // On a runaway state, every recursive state is reset and everything this call has
            // output so far (samples 0 to pos) is silenced.
            if (guardTripped (n))
            {
                clearStates();
                dcState = {};
                alignRing = {};
                if (oversampler != nullptr)
                    oversampler->reset();
                for (int c = 0; c < n; ++c)
                    std::fill (channels[c], channels[c] + pos, 0.0f);
            }
            else
            {
                flushStates();
            }
        }
    }

    // Alignment delay: each sample swaps places with the ring slot written alignDelay samples
    // earlier, so the output lags by exactly alignDelay. Every channel starts from the same
    // alignIndex, which keeps the channels in step.
    if (alignDelay >= 1)
    {
        int index = alignIndex;
        for (int c = 0; c < n; ++c)
        {
            auto& ring = alignRing[static_cast<std::size_t> (c)];
            index = alignIndex;
            float* x = channels[c];
            for (int i = 0; i < numSamples; ++i)
            {
                std::swap (x[i], ring[static_cast<std::size_t> (index)]);
                if (++index == alignDelay)
                    index = 0;
            }
        }
        alignIndex = index;
    }
}

bool FilterVoice::guardTripped (int numChannels) const noexcept
{
    bool bad = false;
    // Both channels' states are scanned whatever numChannels is, and so are all maxSections
    // lowpass and highpass sections. Allpass stages count only in allpass mode.
    for (int c = 0; c < 2; ++c)
    {
        const auto ch = static_cast<std::size_t> (c);
        for (int s = 0; s < maxSections; ++s)
        {
            const auto& lp = lowpassState[ch][static_cast<std::size_t> (s)];
            const auto& hp = highpassState[ch][static_cast<std::size_t> (s)];
            bad = bad || unsafe (lp.ic1) || unsafe (lp.ic2) || unsafe (hp.ic1) || unsafe (hp.ic2);
        }
        if (config.mode == allpass)
            for (int s = 0; s < config.stages; ++s)
            {
                const auto& ap = allpassState[ch][static_cast<std::size_t> (s)];
                bad = bad || unsafe (ap.ic1) || unsafe (ap.ic2);
            }
        const auto& nl = nonlinearState[ch];
        bad = bad || unsafe (nl.ic1) || unsafe (nl.ic2) || unsafe (nl.lastBand);
    }
    // The edge character's DC blocker is recursive too: left out, one NaN would stay in it.
    for (int c = 0; c < numChannels; ++c)
    {
        const auto& dc = dcState[static_cast<std::size_t> (c)];
        bad = bad || unsafe (dc.x1) || unsafe (dc.y1);
    }
    return bad;
}

void FilterVoice::flushStates() noexcept
{
    for (int c = 0; c < 2; ++c)
    {
        const auto ch = static_cast<std::size_t> (c);
        for (auto& s : lowpassState[ch])
            s.flush();
        for (auto& s : highpassState[ch])
            s.flush();
        if (config.mode == allpass)
            for (int s = 0; s < config.stages; ++s)
                allpassState[ch][static_cast<std::size_t> (s)].flush();
        auto& nl = nonlinearState[ch];
        flushDenormal (nl.ic1);
        flushDenormal (nl.ic2);
        // lastBand and lastSaturated are cleared together, so saturatingTick falls back to
        // saturationSlope instead of dividing two tiny values.
        if (std::fabs (nl.lastBand) < denormalFloor)
            nl.lastBand = nl.lastSaturated = 0.0f;
        flushDenormal (dcState[ch].x1);
        flushDenormal (dcState[ch].y1);
    }
}

void FilterVoice::processClean (float* const* ch, int numChannels, int offset, int length, const FilterFrame* frames, bool perSample)
{
    const int mode = config.mode;
    // Sets each configured lowpass section's second state to the chunk's first input sample, once
    // per start.
    if (primeLowpass)
    {
        for (int c = 0; c < numChannels; ++c)
            for (int s = 0; s < config.lowpassSections; ++s)
                lowpassState[static_cast<std::size_t> (c)][static_cast<std::size_t> (s)] = { 0.0f, ch[c][offset] };
        primeLowpass = false;
    }

    // Highpass mode also keeps its cascade in lowpassState, and the single-section modes use
    // section 0 of it.
    const int sections = mode == lowpass ? config.lowpassSections : config.highpassSections;
    const int stages = config.stages;

    auto filterSample = [&] (float x, int c) noexcept
    {
        const auto cc = static_cast<std::size_t> (c);
        switch (mode)
        {
            case lowpass:
            case highpass:
            {
                for (int s = 0; s < sections; ++s)
                    x = coeffs.cascade[static_cast<std::size_t> (s)].process (x, lowpassState[cc][static_cast<std::size_t> (s)]);
                return x * coeffs.outputGain;
            }
            case allpass:
                for (int s = 0; s < stages; ++s)
                    x = coeffs.single.process (x, allpassState[cc][static_cast<std::size_t> (s)]);
                return x;
            default:
                return coeffs.single.process (x, lowpassState[cc][0]);
        }
    };

    // While smoothers move, coefficients are redesigned for every sample from that sample's frame;
    // otherwise frames[0] serves the whole chunk.
    if (perSample)
    {
        for (int i = offset; i < offset + length; ++i)
        {
            computeFixed (frames[i], sampleRate, coeffs);
            for (int c = 0; c < numChannels; ++c)
                ch[c][i] = filterSample (ch[c][i], c);
        }
        return;
    }

    computeFixed (frames[0], sampleRate, coeffs);
    for (int c = 0; c < numChannels; ++c)
    {
        float* x = ch[c];
        for (int i = offset; i < offset + length; ++i)
            x[i] = filterSample (x[i], c);
    }
}

void FilterVoice::processCharacter (float* const* ch, int numChannels, int offset, int length, const FilterFrame* frames, bool perSample)
{
    // All filtering runs at four times the base rate, matching the two 2x stages set up in
    // prepare.
    const double rate = 4.0 * sampleRate;
    if (! perSample)
        computeFixed (frames[0], rate, coeffs);

    const int mode = config.mode;
    const int sections = mode == lowpass ? config.lowpassSections : config.highpassSections;
    const bool cascade = mode == lowpass || mode == highpass;

    for (int piece = 0; piece < length;)
    {
        // Pieces are capped at maxBlock because the oversampler was initialised for that size.
        const int pieceLength = std::min (maxBlock, length - piece);
        const int start = offset + piece;
        // The oversampler always takes two channels, so in mono the zeroed scratch buffer is
        // passed as the second one.
        float* pointers[2] = { ch[0] + start, numChannels == 2 ? ch[1] + start : scratchChannel.data() };
        if (numChannels < 2)
            std::fill (scratchChannel.begin(), scratchChannel.begin() + pieceLength, 0.0f);

        const juce::dsp::AudioBlock<float> block (pointers, 2, static_cast<std::size_t> (pieceLength));
        auto up = oversampler->processSamplesUp (block);
        float* upPointers[2] = { up.getChannelPointer (0), up.getChannelPointer (1) };

        for (int m = 0; m < 4 * pieceLength; ++m)
        {
            // Per-sample frames are refreshed once every four oversampled samples, one per
            // base-rate sample: m = 4 to 7 all use frames[start + 1].
            if (perSample && (m & 3) == 0)
                computeFixed (frames[start + m / 4], rate, coeffs);
            for (int c = 0; c < numChannels; ++c)
            {
                const auto cc = static_cast<std::size_t> (c);
                float x = upPointers[c][m] * coeffs.driveGain;
                // preSaturation blends the two signals: 0 leaves x as it is and 1 replaces it with
                // saturate(x).
                if (coeffs.preSaturation > 0.0f)
                    x = x + coeffs.preSaturation * (saturate (x) - x);
                if (cascade)
                {
                    // Only the last cascade section, the one carrying the resonance, saturates;
                    // the others stay linear.
                    for (int s = 0; s < sections - 1; ++s)
                        x = coeffs.cascade[static_cast<std::size_t> (s)].process (x, lowpassState[cc][static_cast<std::size_t> (s)]);
                    x = saturatingTick (x, coeffs.cascade[static_cast<std::size_t> (sections - 1)], nonlinearState[cc]);
                }
                else
                {
                    x = saturatingTick (x, coeffs.single, nonlinearState[cc]);
                }
                upPointers[c][m] = x;
            }
        }

        juce::dsp::AudioBlock<float> out (pointers, 2, static_cast<std::size_t> (pieceLength));
        // Downsampling writes the result back into the caller's channel memory through the same
        // pointers.
        oversampler->processSamplesDown (out);
        piece += pieceLength;
    }

    // The DC blocker runs at the base rate on the downsampled edge output.
    if (config.character == edge)
        for (int c = 0; c < numChannels; ++c)
        {
            auto& dc = dcState[static_cast<std::size_t> (c)];
            float* x = ch[c];
            for (int i = offset; i < offset + length; ++i)
            {
                const float y = dcGain * (x[i] - dc.x1) + dcCoefficient * dc.y1;
                dc.x1 = x[i];
                dc.y1 = y;
                x[i] = y;
            }
        }
}

void FilterVoice::processDj (float* const* ch, int numChannels, int offset, int length, const FilterFrame* frames, bool perSample)
{
    // In either mode this is the chunk's first frame; the fast path takes its targets and
    // coefficients from it.
    const FilterFrame& chunkFrame = perSample ? frames[offset] : frames[0];
    const int lowSections = config.lowpassSections;
    const int highSections = config.highpassSections;

    auto runCascade = [] (const std::array<SvfCoefficients, maxSections>& cs, std::array<SvfState, maxSections>& st, int n, float x) noexcept
    {
        for (int s = 0; s < n; ++s)
            x = cs[static_cast<std::size_t> (s)].process (x, st[static_cast<std::size_t> (s)]);
        return x;
    };
    // Priming sets the second state of every lowpass section, all maxSections of them, to the
    // input sample at index i.
    auto primeLowSide = [&] (int i) noexcept
    {
        for (int c = 0; c < numChannels; ++c)
            for (auto& s : lowpassState[static_cast<std::size_t> (c)])
                s = { 0.0f, ch[c][i] };
    };
    // Moves a side gain linearly toward 0 or 1 by at most sideStep per call, without overshooting.
    auto moveTowards = [this] (float& gain, float target) noexcept
    {
        if (gain < target)
            gain = std::min (target, gain + sideStep);
        else if (gain > target)
            gain = std::max (target, gain - sideStep);
    };

    const float lowTarget = chunkFrame.sweep < -0.02f ? 1.0f : 0.0f;
    const float highTarget = chunkFrame.sweep > 0.02f ? 1.0f : 0.0f;

    // The slow path runs per sample while frames move or either side gain is still fading. The
    // fast path below needs both gains settled on their targets.
    if (perSample || lowpassSideGain != lowTarget || highpassSideGain != highTarget)
    {
        float gL = 1.0f, gH = 1.0f;
        for (int i = offset; i < offset + length; ++i)
        {
            const FilterFrame& f = perSample ? frames[i] : chunkFrame;
            moveTowards (lowpassSideGain, f.sweep < -0.02f ? 1.0f : 0.0f);
            moveTowards (highpassSideGain, f.sweep > 0.02f ? 1.0f : 0.0f);

            // A side whose gain has reached zero drops its state, so the next activation starts
            // fresh and the lowpass side is primed again.
            if (lowpassSideGain == 0.0f && lowpassSideActive)
            {
                lowpassSideActive = false;
                lowpassState = {};
            }
            if (highpassSideGain == 0.0f)
            {
                if (highpassSideActive)
                {
                    highpassSideActive = false;
                    highpassState = {};
                }
                // With both gains at zero the sample passes through unchanged.
                if (lowpassSideGain == 0.0f)
                    continue;
            }
            if (lowpassSideGain > 0.0f)
            {
                computeDjModeSections (f, true, lowSections, coeffs.cascade, gL);
                if (! lowpassSideActive)
                    primeLowSide (i);
                lowpassSideActive = true;
            }
            if (highpassSideGain > 0.0f)
            {
                computeDjModeSections (f, false, highSections, coeffs.highpassSide, gH);
                highpassSideActive = true;
            }

            // Smoothstep weights 3g² - 2g³, with the dry share taking what the two sides leave. A
            // lowpass gain of 0.5 gives wL = 0.5 and dry 0.5.
            const float wL = (3.0f - 2.0f * lowpassSideGain) * lowpassSideGain * lowpassSideGain;
            const float wH = (3.0f - 2.0f * highpassSideGain) * highpassSideGain * highpassSideGain;
            const float dry = 1.0f - wL - wH;
            for (int c = 0; c < numChannels; ++c)
            {
                const auto cc = static_cast<std::size_t> (c);
                const float x = ch[c][i];
                float y = dry * x;
                if (lowpassSideGain > 0.0f)
                    y += wL * gL * runCascade (coeffs.cascade, lowpassState[cc], lowSections, x);
                if (highpassSideGain > 0.0f)
                    y += wH * gH * runCascade (coeffs.highpassSide, highpassState[cc], highSections, x);
                ch[c][i] = y;
            }
        }
        return;
    }

    // Fast path: both gains sit at their targets, so any side whose target is zero is reset.
    if (lowTarget == 0.0f && lowpassSideActive)
    {
        lowpassSideActive = false;
        lowpassState = {};
    }
    if (highTarget == 0.0f && highpassSideActive)
    {
        highpassSideActive = false;
        highpassState = {};
    }
    // Inside the dead zone the chunk passes through unchanged.
    if (lowTarget == 0.0f && highTarget == 0.0f)
        return;

    // At most one target is 1, since the sweep cannot lie on both sides, so a single cascade runs
    // over the whole chunk at full weight.
    const bool lowSide = chunkFrame.sweep < -0.02f;
    float gain = 1.0f;
    if (lowSide)
    {
        computeDjModeSections (chunkFrame, true, lowSections, coeffs.cascade, gain);
        if (! lowpassSideActive)
            primeLowSide (offset);
    }
    else
    {
        computeDjModeSections (chunkFrame, false, highSections, coeffs.highpassSide, gain);
    }

    const auto& cs = lowSide ? coeffs.cascade : coeffs.highpassSide;
    const int n = lowSide ? lowSections : highSections;
    for (int c = 0; c < numChannels; ++c)
    {
        auto& st = (lowSide ? lowpassState : highpassState)[static_cast<std::size_t> (c)];
        float* x = ch[c];
        for (int i = offset; i < offset + length; ++i)
            x[i] = gain * runCascade (cs, st, n, x[i]);
    }
    (lowSide ? lowpassSideActive : highpassSideActive) = true;
}

//==============================================================================
Filter::Filter()
{
    // Gives the log-domain smoothers a positive value before loadDefaults runs, because makeFrame
    // takes log2 of their values.
    for (auto* s : { &cutoffSmoother, &qSmoother, &lowpassFloorSmoother, &lowpassTopSmoother, &highpassFloorSmoother,
                     &highpassTopSmoother })
        s->reset (1000.0f);
    loadDefaults();
}

Filter::~Filter() = default;

std::span<const ParamInfo> Filter::params() const
{
    return filterParams;
}

int Filter::cpuClass() const
{
    // trunc(x + 0.5) rounds the choice value to the nearest mode. Class 2 is a non-clean character
    // on a fixed mode, allpass counts as 1 above 6 stages, and everything else is 0.
    const float m = std::trunc (value (R::mode) + 0.5f);
    const bool fixed = m == 1.0f || m == 2.0f || m == 3.0f || m == 4.0f || m == 6.0f;
    if (value (R::character) >= 0.5f && fixed)
        return 2;
    if (m == 5.0f)
        return value (R::stages) > 6.5f ? 1 : 0;
    return 0;
}

FilterVoiceConfig Filter::configFromParams() const
{
    FilterVoiceConfig c;
    c.mode = roundedClamp (value (R::mode), 0, 6);
    // Slope divided by 12 and rounded: 12 dB/oct gives 1 section, 24 gives 2 and 36 gives 3.
    c.lowpassSections = roundedClamp (value (R::slopeLp) / 12.0f, 1, 3);
    c.highpassSections = roundedClamp (value (R::slopeHp) / 12.0f, 1, 3);
    const bool fixed = (c.mode >= 1 && c.mode <= 4) || c.mode == 6;
    c.character = fixed ? roundedClamp (value (R::character), 0, 2) : 0;
    c.stages = roundedClamp (value (R::stages), 1, 16);
    // Fields a mode ignores are pinned to fixed values, so Filter::process, which crossfades
    // whenever the config changes, does not crossfade for a parameter with no effect. Lowpass
    // sections matter only in dj and lowpass, highpass sections only in dj and highpass, stages
    // only in allpass, and character only in the fixed modes.
    if (c.mode >= 2)
        c.lowpassSections = 2;
    if (c.mode != 0 && c.mode != 2)
        c.highpassSections = 2;
    if (c.mode != 5)
        c.stages = 1;
    return c;
}

void Filter::prepare (double newSampleRate, int maxBlockSize)
{
    sampleRate = newSampleRate;
    maxBlock = std::max (1, maxBlockSize);

    for (auto* s : { &sweepSmoother, &gainSmoother, &resonanceCompSmoother, &curveSmoother })
        s->prepare (sampleRate, 20.0, 1e-6f);
    driveSmoother.prepare (sampleRate, 30.0, 1e-5f);
    asymmetrySmoother.prepare (sampleRate, 30.0, 1e-6f);
    for (auto* s : { &cutoffSmoother, &qSmoother, &lowpassFloorSmoother, &lowpassTopSmoother, &highpassFloorSmoother,
                     &highpassTopSmoother })
        s->prepare (sampleRate, 20.0, 1e-5f);
    modOctavesRamp.prepare (sampleRate, 32000.0 / sampleRate);

    const auto size = static_cast<std::size_t> (maxBlock);
    // Frames and the four crossfade buffers each hold maxBlock samples, which is why process
    // splits every call into pieces of at most maxBlock.
    frames.assign (size, FilterFrame {});
    for (auto* b : { &oldLeft, &oldRight, &newLeft, &newRight })
        b->assign (size, 0.0f);

    for (auto& v : voices)
        v.prepare (sampleRate, maxBlock);
    reset();
}

// A new target glides; on a reset every smoother lands on it at once.
void Filter::setTargets (bool snap) noexcept
{
    auto put = [snap] (auto& smoother, float v) noexcept
    {
        if (snap)
            smoother.reset (v);
        else
            smoother.setTarget (v);
    };
    put (sweepSmoother, rowBoundBeyond (*this, R::sweep));
    // Decibel targets are clamped to ±decibelSafetyLimit.
    put (gainSmoother, std::clamp (value (R::gainDb), -decibelSafetyLimit, decibelSafetyLimit));
    put (resonanceCompSmoother, rowBoundBeyond (*this, R::resoComp) * 0.01f);
    put (curveSmoother, rowBoundBeyond (*this, R::curve));
    put (driveSmoother, std::clamp (value (R::driveDb), -decibelSafetyLimit, decibelSafetyLimit));
    put (asymmetrySmoother, rowBoundBeyond (*this, R::asym));
    // atLeast keeps the log-domain targets positive and turns NaN into 0.001, so the log2 calls in
    // makeFrame stay finite.
    put (cutoffSmoother, atLeast (0.001f, value (R::freq)));
    put (qSmoother, atLeast (0.001f, value (R::q)));
    put (lowpassFloorSmoother, atLeast (0.001f, value (R::lpFloor)));
    put (lowpassTopSmoother, atLeast (0.001f, value (R::lpTop)));
    put (highpassFloorSmoother, atLeast (0.001f, value (R::hpFloor)));
    put (highpassTopSmoother, atLeast (0.001f, value (R::hpTop)));
    put (modOctavesRamp, rowBoundBeyond (*this, R::modOct));
}

// True while any smoother or the modulation ramp still has work left; Filter::process then builds
// one frame per sample.
bool Filter::anyMoving() const noexcept
{
    for (const OnePoleSmoother* s : { &sweepSmoother, &gainSmoother, &resonanceCompSmoother, &curveSmoother, &driveSmoother,
                                      &asymmetrySmoother })
        if (s->active)
            return true;
    for (const LogSmoother* s : { &cutoffSmoother, &qSmoother, &lowpassFloorSmoother, &lowpassTopSmoother,
                                  &highpassFloorSmoother, &highpassTopSmoother })
        if (s->active)
            return true;
    return modOctavesRamp.remaining > 0;
}

void Filter::advance() noexcept
{
    // Steps every smoother once. process calls this once per sample, before makeFrame.
    for (auto* s : { &sweepSmoother, &gainSmoother, &resonanceCompSmoother, &curveSmoother, &driveSmoother, &asymmetrySmoother })
        s->next();
    for (auto* s : { &cutoffSmoother, &qSmoother, &lowpassFloorSmoother, &lowpassTopSmoother, &highpassFloorSmoother,
                     &highpassTopSmoother })
        s->next();
    modOctavesRamp.next();
}

FilterFrame Filter::makeFrame() const noexcept
{
    FilterFrame f;
    f.sweep = sweepSmoother.current;
    f.log2Cutoff = std::log2 (cutoffSmoother.value);
    f.log2Q = std::log2 (qSmoother.value);
    f.gainDb = gainSmoother.current;
    f.resonanceComp = resonanceCompSmoother.current;
    f.driveDb = driveSmoother.current;
    f.asymmetry = asymmetrySmoother.current;
    f.modOctaves = modOctavesRamp.current;
    // qFollow is read straight from its parameter, with no smoothing.
    f.qFollow = value (R::modQFollow);
    f.log2LowpassFloor = std::log2 (lowpassFloorSmoother.value);
    f.log2LowpassTop = std::log2 (lowpassTopSmoother.value);
    f.log2HighpassFloor = std::log2 (highpassFloorSmoother.value);
    f.log2HighpassTop = std::log2 (highpassTopSmoother.value);
    f.curve = curveSmoother.current;
    return f;
}

void Filter::reset()
{
    setTargets (true);

    const auto config = configFromParams();
    // The reported latency is fixed here from the config at reset time. Later voices are started
    // with the same figure, and a clean voice pads its output up to it through alignDelay.
    latency = config.character != FilterVoice::clean ? voices[0].oversamplingLatency : 0;
    activeVoice = 0;
    crossfading = false;
    crossfadePosition = 0;
    voices[0].start (config, latency, makeFrame());
}

void Filter::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    // Never prepared: no frames to fill and no oversampler, so the audio passes untouched.
    if (numChannels < 1 || numSamples < 1 || frames.empty())
        return;
    const bool stereo = numChannels >= 2;
    const int n = stereo ? 2 : 1;

    for (int offset = 0; offset < numSamples;)
    {
        // Pieces never exceed maxBlock, the size of frames and the crossfade buffers.
        const int length = std::min (maxBlock, numSamples - offset);
        float* block[2] = { channels[0] + offset, stereo ? channels[1] + offset : nullptr };

        setTargets (false);
        // With nothing moving only frames[0] is refreshed, and the voices then read only that
        // entry.
        const bool perSample = anyMoving();
        if (perSample)
            for (int i = 0; i < length; ++i)
            {
                advance();
                frames[static_cast<std::size_t> (i)] = makeFrame();
            }
        else
            frames[0] = makeFrame();

        const auto config = configFromParams();
        auto& active = voices[static_cast<std::size_t> (activeVoice)];
        auto& other = voices[static_cast<std::size_t> (1 - activeVoice)];
        if (! crossfading)
        {
            // Same config: the active voice filters the block in place.
            if (config == active.config)
            {
                active.process (block, n, length, frames.data(), perSample);
                offset += length;
                continue;
            }
            const bool sameCharacter = config.character == active.config.character;
            // The idle voice starts from the block's first frame. rampLength is given 20 instead
            // of 10 when the character changes.
            other.start (config, latency, frames[0]);
            crossfadeLength = rampLength (sampleRate, sameCharacter ? 10.0 : 20.0);
            crossfadePosition = 0;
            crossfading = true;
        }

        // During a crossfade both voices filter separate copies of the input. A config change
        // arriving now is compared only after the fade ends, against the new active voice.
        float* oldBlock[2] = { oldLeft.data(), oldRight.data() };
        float* newBlock[2] = { newLeft.data(), newRight.data() };
        for (int c = 0; c < n; ++c)
        {
            std::copy (block[c], block[c] + length, oldBlock[c]);
            std::copy (block[c], block[c] + length, newBlock[c]);
        }
        active.process (oldBlock, n, length, frames.data(), perSample);
        other.process (newBlock, n, length, frames.data(), perSample);

        for (int j = 0; j < length; ++j)
        {
            // p is the fade position of sample j. With crossfadeLength 480 and 256-sample blocks,
            // samples 0 to 479 are blended, the new voice alone is used from 480 on, and the
            // voices swap once crossfadePosition reaches 512.
            const int p = std::min (crossfadePosition + j, crossfadeLength);
            if (p < crossfadeLength)
            {
                float w = static_cast<float> (p) / static_cast<float> (crossfadeLength);
                // Smoothstep turns the linear position into an S-shaped weight that starts and
                // ends with zero slope.
                w = (3.0f - 2.0f * w) * w * w;
                for (int c = 0; c < n; ++c)
                    block[c][j] = (1.0f - w) * oldBlock[c][j] + w * newBlock[c][j];
            }
            else
            {
                for (int c = 0; c < n; ++c)
                    block[c][j] = newBlock[c][j];
            }
        }

        crossfadePosition += length;
        if (crossfadePosition >= crossfadeLength)
        {
            // The faded-in voice becomes active; the old voice stays idle until the next config
            // change restarts it.
            activeVoice = 1 - activeVoice;
            crossfading = false;
            crossfadePosition = crossfadeLength;
        }
        offset += length;
    }
}
} // namespace vnt
