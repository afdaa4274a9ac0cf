/*
 * Shifts every component by the same number of hertz, sample by sample. The input is DC-blocked,
 * optionally high-passed so a downward shift has nothing to push below 0 Hz, and split by two
 * all-pass chains into a quadrature pair. That pair is recombined with the cosine and sine of a
 * running phase. Shift, spread, mix and fold are smoothed per sample, and the cut filters are
 * redesigned every 32 samples. A gate then fades the wet in or out over 10 ms around zero shift
 * before an equal-power mix with the dry.
 */
#include "effects/FreqShifter.h"

#include "effects/Registry.h"
#include "effects/dsp/EqualPower.h"
#include "effects/dsp/PointOfUse.h"

#include <cmath>
#include <limits>

namespace vnt
{
namespace freqshift
{
    const std::array<Family, 2> allpassFamilies { {
        { 48000.0, 30.0, 0.069854, 0.08742354715682607, 0.2957274592896265, 0.5230195454894868, 0.7045767557114578,
          0.826968405350506, 0.9019497712975741, 0.9455011609008932, 0.9700837816444533, 0.9837863276519132,
          0.9914522043330181, 0.9958963206960717, 0.9987852828347792 },
        { 96000.0, 30.0, 0.137208, 0.10288978876277691, 0.3383516116192553, 0.5784232398991513, 0.7555950121197981,
          0.8659334828721309, 0.9286760404340674, 0.9626820367406166, 0.9806670331491905, 0.9900801993997965,
          0.9950224197135495, 0.9977027183013212, 0.9993352648594549 },
    } };
} // namespace freqshift

namespace
{
    constexpr std::string_view foldOptions[] = { "mirror", "cut" };

    constexpr ParamInfo freqShifterParams[] = {
        { "hz", "Shift", "Hz", ParamKind::Linear, -2000.0f, 2000.0f, 0.0f, 1, {} },
        { "spread", "Spread", "", ParamKind::Linear, 0.0f, 1.0f, 0.0f, 0, {} },
        { "fold", "Below zero", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, foldOptions },
        { "mix", "Mix", "", ParamKind::Linear, 0.0f, 1.0f, 1.0f, 1, {} },
    };

    static_assert (std::size (freqShifterParams) == FreqShifter::Row::count);
    using R = FreqShifter::Row;

    // Fourth-order Butterworth as two sections; a1 is computed with the dampings in double.
    constexpr double cutDamping[2] = { 1.8477590655217213, 0.7653668675866948 };
    // Float forms of the same dampings; design receives each damping in both forms.
    constexpr float cutDampingFloat[2] = { 1.847759f, 0.765367f };

    const detail::Registrar<FreqShifter> registrar;
} // namespace

FreqShifter::FreqShifter()
{
    for (auto& section : cutSections)
        section.setHighPassMix();
    loadDefaults();
}

FreqShifter::~FreqShifter() = default;

std::span<const ParamInfo> FreqShifter::params() const
{
    return freqShifterParams;
}

// Far shifts, spreads and mixes read as their row's bound: the steps of the shift smoother and
// the ramps, and the spread's product with the all-pass output, would overflow.
float FreqShifter::shiftTarget() const noexcept
{
    return rowBoundBeyond (*this, R::hz, maxFactorMagnitude);
}

float FreqShifter::spreadTarget() const noexcept
{
    return rowBoundBeyond (*this, R::spread, maxFactorMagnitude);
}

void FreqShifter::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // Rates from 66150 Hz up use family 1, so 48 kHz takes family 0 and 96 kHz family 1. Section i
    // of chain A gets entry 3 + 2i and chain B entry 4 + 2i: A takes 3, 5, ..., 13 and B takes 4,
    // 6, ..., 14.
    const auto& f = freqshift::allpassFamilies[static_cast<std::size_t> (family())];
    for (auto& ch : channelState)
        for (std::size_t i = 0; i < 6; ++i)
        {
            ch.chainA.sections[i].c = f[3 + 2 * i];
            ch.chainB.sections[i].c = f[4 + 2 * i];
        }
    const double a = std::exp (-62.83185307179586 / sampleRate);
    dcBlocker.a = static_cast<float> (a);
    dcBlocker.gain = static_cast<float> ((a + 1.0) * 0.5);
    shift.prepare (sampleRate, 20.0, 1e-4f);
    spread.prepare (sampleRate, 20.0);
    mix.prepare (sampleRate, 20.0);
    fold.prepare (sampleRate, 20.0);
    // The gate moves by gateStep per sample, so it crosses from 0 to 1 in 10 ms, which is 480
    // samples at 48 kHz.
    gateStep = static_cast<float> (1.0 / (sampleRate * 0.01));
    reset();
}

void FreqShifter::reset()
{
    for (auto& ch : channelState)
    {
        ch.chainA.clear();
        ch.chainB.clear();
        ch.delayedInput = 0.0;
        ch.dc = {};
        ch.cut = {};
    }
    phase = 0.0;
    coefficientCounter = 0;
    flushCounter.reset();
    const float h = shiftTarget();
    shift.reset (h);
    spread.reset (spreadTarget());
    mix.reset (rowBoundBeyond (*this, R::mix, maxFactorMagnitude));
    fold.reset (isOn (value (R::fold)) ? 1.0f : 0.0f);
    // The gate starts open for a non-zero shift, so a reset does not fade the wet in.
    gate = h == 0.0f ? 0.0f : 1.0f;
    designCutSections (shift.current, spread.current);
}

void FreqShifter::designCutSections (float s, float p) noexcept
{
    const double magnitude = std::fabs (static_cast<double> (s));
    const double pd = s < 0.0f ? 1.0 - static_cast<double> (p) : static_cast<double> (p);
    // Channel 0 cuts at |s| + 20 Hz only when shifting down, otherwise at 20 Hz. Channel 1's
    // corner scales with pd, which is the spread for an upward shift and 1 - spread for a downward
    // one, reaching full |s| from pd 0.125. Example: s = 500, p = 0.05 gives a factor of 0.4 and a
    // 220 Hz corner.
    const double corners[2] = { magnitude * (s < 0.0f ? 1.0 : 0.0) + 20.0, magnitude * std::min (8.0 * pd, 1.0) + 20.0 };
    for (int c = 0; c < 2; ++c)
    {
        const double fc = SvfCoefficients::clampCorner (corners[c], sampleRate);
        for (int k = 0; k < 2; ++k)
        {
            // Two cascaded sections per channel, with the two Butterworth dampings, make a
            // fourth-order high-pass.
            auto& section = cutSections[static_cast<std::size_t> (2 * c + k)];
            section.design (fc, sampleRate, cutDampingFloat[k], cutDamping[k]);
            section.setHighPassMix();
        }
    }
}

void FreqShifter::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    if (numChannels < 1 || numSamples < 1)
        return;
    const int n = std::min (numChannels, 2);

    const float h = shiftTarget();
    shift.setTarget (h);
    spread.setTarget (spreadTarget());
    mix.setTarget (rowBoundBeyond (*this, R::mix, maxFactorMagnitude));
    fold.setTarget (isOn (value (R::fold)) ? 1.0f : 0.0f);

    for (int i = 0; i < numSamples; ++i)
    {
        if (flushCounter.step())
            for (auto& ch : channelState)
            {
                ch.chainA.flush();
                ch.chainB.flush();
                flushDenormal (ch.delayedInput);
                flushDenormal (ch.dc.y1);
                for (auto& st : ch.cut)
                    st.flush();
            }

        shift.next();
        const float s = shift.current;
        spread.next();
        mix.next();
        fold.next();
        const float p = spread.current;
        const float m = mix.current;
        const float f = fold.current;

        // The gate closes only once both the target and the smoothed shift are zero. At zero shift
        // the chains still output a phase-shifted copy, so the wet must fade out for the dry to
        // return.
        if (h != 0.0f || s != 0.0f)
            gate = std::min (1.0f, gate + gateStep);
        else
            gate = std::max (0.0f, gate - gateStep);

        // The first sample after reset redesigns too, since the counter starts at 0.
        if (coefficientCounter % 32 == 0)
            designCutSections (s, p);
        ++coefficientCounter;

        // The oscillator uses the phase before it advances, and floor wraps it into [0, 1) for
        // either sign: 0.01 - 0.02 becomes 0.99.
        const double angle = 2.0 * pi * phase;
        const double sn = std::sin (angle);
        const double cs = std::cos (angle);
        phase += static_cast<double> (s) / sampleRate;
        phase -= std::floor (phase);

        float wet[2] {};
        for (int c = 0; c < n; ++c)
        {
            auto& ch = channelState[static_cast<std::size_t> (c)];
            const float x = channels[c][i];
            float y = dcBlocker.process (x, ch.dc);
            // With fold at 0 the cut sections are skipped; between 0 and 1 the signal crossfades
            // toward their high-pass output.
            if (f > 0.0f)
            {
                float hp = cutSections[static_cast<std::size_t> (2 * c)].process (y, ch.cut[0]);
                hp = cutSections[static_cast<std::size_t> (2 * c + 1)].process (hp, ch.cut[1]);
                y = y + (hp - y) * f;
            }
            const double v = y;
            const double a = ch.chainA.process (v);
            // Chain B runs on the previous input, then the current input is stored for the next
            // sample.
            const double b = ch.chainB.process (ch.delayedInput);
            ch.delayedInput = v;
            // Channel 1's sine term is scaled by d = 1 - 2p. At p 0 it shifts like channel 0, at p
            // 0.5 the sine term drops out, and at p 1 it gives the mirror shift.
            const double d = c == 0 ? 1.0 : 1.0 - 2.0 * static_cast<double> (p);
            wet[c] = static_cast<float> (a * cs - d * b * sn);
        }

        // The mix amount is mix times gate; when gains.touches is false the samples are left as
        // they are.
        const auto gains = equalPowerGains (m * gate);
        if (! gains.touches)
            continue;
        for (int c = 0; c < n; ++c)
            channels[c][i] = channels[c][i] * gains.dry + wet[c] * gains.wet;
    }
}
} // namespace vnt
