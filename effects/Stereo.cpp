/*
 * Widens, balances and offsets a stereo pair, with an optional mono band below a chosen frequency.
 * Each block readTargets turns the rows into Targets that drive the ramps. Per sample, both
 * channels are written to short delay lines, and a delayed tap, crossfaded when the delay changes,
 * either replaces one channel or is added to the side. A crossover keeps the offset and the side
 * out of the low band, mid/side is rebuilt with the spread, and the balance law mixes the
 * channels. reset snaps every ramp through snapTo, and a block with neutral settings only feeds
 * the delay lines.
 */
#include "effects/Stereo.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

namespace vnt
{
namespace
{
    constexpr std::string_view panLawOptions[] = { "balance", "fold" };
    constexpr std::string_view offsetSideOptions[] = { "off", "left", "right" };
    constexpr std::string_view offsetModeOptions[] = { "channel", "side" };

    // Order follows Stereo::Row, checked by the static_assert below.
    constexpr ParamInfo stereoParams[] = {
        { "spread", "Spread", "%", ParamKind::Linear, 0.0f, 200.0f, 100.0f, 1, {} },
        { "balance", "Balance", "%", ParamKind::Linear, -100.0f, 100.0f, 0.0f, 1, {} },
        { "pan_law", "Pan law", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, panLawOptions },
        { "mono_below", "Mono below", "Hz", ParamKind::Frequency, 20.0f, 300.0f, 20.0f, 0, {} },
        { "offset_side", "Offset side", "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, offsetSideOptions },
        { "offset_ms", "Offset", "ms", ParamKind::Linear, 0.0f, 30.0f, 0.0f, 1, {} },
        { "offset_mode", "Offset mode", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, offsetModeOptions },
    };

    static_assert (std::size (stereoParams) == Stereo::Row::count);
    using R = Stereo::Row;

    // The nearest whole number is 1 (a NaN is not).
    bool roundsToOne (float v) noexcept { return v >= 0.5f && v < 1.5f; }

    // True while the ramp still has samples to travel, even if its current value already looks
    // neutral.
    bool moving (const LinearRamp& r) noexcept { return r.remaining > 0; }

    // The spread scales the side: beyond a million percent it reads as its row's bound, so the
    // side it scales cannot overflow.
    constexpr float largestSpread = 1.0e6f;

    // The offset as the delay lines are read: 0 to 30 ms.
    float offsetMsUsed (float ms) noexcept { return ms >= 0.0f ? std::min (ms, 30.0f) : 0.0f; }

    const detail::Registrar<Stereo> registrar;
} // namespace

Stereo::Stereo()
{
    monoHz.value = monoHz.targetValue = 1000.0f;
    updateCrossover (100.0f);
    loadDefaults();
}

Stereo::~Stereo() = default;

std::span<const ParamInfo> Stereo::params() const
{
    return stereoParams;
}

double Stereo::tailSeconds() const
{
    // The offset delays by up to 30 ms, so the output trails the input by at most 0.03 s.
    if (params().size() >= 5 && value (R::offsetSide) >= 0.5f)
        return static_cast<double> (offsetMsUsed (value (R::offsetMs))) / 1000.0;
    return 0.0;
}

Stereo::Targets Stereo::readTargets() const noexcept
{
    Targets t {};
    // Percent to factor: a spread of 150 scales the side by 1.5.
    t.spread = 0.01f * rowBoundBeyond (value (R::spread), stereoParams[R::spread], largestSpread);
    t.balance = std::clamp (0.01f * value (R::balance), -1.0f, 1.0f);
    t.foldLaw = roundsToOne (value (R::panLaw)) ? 1.0f : 0.0f;
    const float mono = value (R::monoBelow);
    // The row's floor of 20 Hz means off.
    t.monoOn = mono > 20.0f;
    t.monoHz = std::max (mono, 20.0f);

    const float sideValue = value (R::offsetSide);
    // Below 0.5 or NaN is off, below 1.5 left, otherwise right.
    const int side = ! (sideValue >= 0.5f) ? 0 : (sideValue < 1.5f ? 1 : 2);
    const bool sideMode = value (R::offsetMode) >= 0.5f;
    const float ms = offsetMsUsed (value (R::offsetMs));
    t.offsetLeft = side == 1 ? 1.0f : 0.0f;
    t.offsetRight = side > 1 ? 1.0f : 0.0f;
    t.channelOffset = side >= 1 && ! sideMode ? 1.0f : 0.0f;
    // In side mode the delayed signal enters the side at −3 dB, positive for left and negative for
    // right; below 1 ms the amount grows with ms, so 0.5 ms gives 0.354.
    t.sideGain = side >= 1 && sideMode ? std::min (ms, 1.0f) * (side == 1 ? 0.70710677f : -0.70710677f) : 0.0f;
    // At 48 kHz the 30 ms ceiling is 1440 samples.
    t.delaySamples = static_cast<double> (ms) * 0.001 * sampleRate;
    return t;
}

void Stereo::updateCrossover (float hz) noexcept
{
    const double fc = SvfCoefficients::clampCorner (hz, sampleRate);
    crossover.design (fc, sampleRate, SvfCoefficients::butterworthDamping, 1.4142135623730951);
    crossover.setLowPassMix();
}

void Stereo::updateBalanceLaw (float b, float f) noexcept
{
    // The far channel falls as cos(theta); with fold f the near one keeps 1 + (r − 1)f and
    // receives r·f·sin(theta) of the far. Example b = 1, f = 1: s = 1, r = 0.7071, so the right
    // output is 0.7071 × (L + R); with f = 0 the near gain stays 1 and nothing crosses.
    const float theta = std::fabs (b) * 1.5707964f;
    const float s = std::sin (theta);
    const float c = std::cos (theta);
    const float r = std::sqrt (s * s + 1.0f) / (s + 1.0f);
    const float nearGain = 1.0f + (r - 1.0f) * f;
    const float cross = r * f * s;
    if (b >= 0.0f)
    {
        gainLL = c;
        gainLR = 0.0f;
        gainRR = nearGain;
        gainRL = cross;
    }
    else
    {
        gainRR = c;
        gainRL = 0.0f;
        gainLL = nearGain;
        gainLR = cross;
    }
    // Cached so that process rebuilds the gains only when a ramp has moved.
    cachedBalance = b;
    cachedFold = f;
}

void Stereo::snapTo (const Targets& t) noexcept
{
    spread.reset (t.spread);
    balance.reset (t.balance);
    foldLaw.reset (t.foldLaw);
    monoAmount.reset (t.monoOn ? 1.0f : 0.0f);
    monoHz.reset (std::max (0.001f, t.monoHz));
    updateCrossover (monoHz.value);
    offsetLeft.reset (t.offsetLeft);
    offsetRight.reset (t.offsetRight);
    channelOffset.reset (t.channelOffset);
    sideGain.reset (t.sideGain);
    // Snapping skips the tap crossfade and marks the delay as already settled.
    tapDelay = tapFadeTarget = tapPending = t.delaySamples;
    tapFading = false;
    tapFadePosition = 0;
    settleCount = tapFadeLength;
    updateBalanceLaw (t.balance, t.foldLaw);
}

float Stereo::readTap (int line, double delay) const noexcept
{
    const auto& l = lines[line];
    delay = std::min (delay, static_cast<double> (l.maxDelay));
    // std::min passes a NaN through, and this negated test turns it into 0.
    if (! (delay >= 0.0))
        delay = 0.0;
    const double i = std::floor (delay);
    const auto n = static_cast<long> (i);
    const auto t = static_cast<float> (delay - i);
    // Under one sample the read is linear between taps n and n + 1; from one sample on it uses
    // four-point Lagrange.
    if (delay < 1.0)
    {
        const float a = l.at (n);
        return a + t * (l.at (n + 1) - a);
    }
    return l.readLagrange4 (n, t);
}

void Stereo::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // Tap crossfades last 20 ms.
    tapFadeLength = rampLength (sampleRate, 20.0);
    spread.prepare (sampleRate, 20.0);
    monoAmount.prepare (sampleRate, 50.0);
    for (auto* r : { &offsetLeft, &offsetRight, &channelOffset, &sideGain, &foldLaw })
        r->prepare (sampleRate, 20.0);
    balance.prepare (sampleRate, 2.0, 1e-6f);
    monoHz.prepare (sampleRate, 50.0, 1e-4f);
    // The lines hold 40 ms plus four samples, 1924 at 48 kHz, above the 30 ms offset.
    const int bound = static_cast<int> (std::ceil (0.04 * sampleRate)) + 4;
    for (auto& l : lines)
        l.prepare (bound);
    reset();
}

void Stereo::reset()
{
    for (auto& l : lines)
        l.reset();
    samplesSinceFlush.reset();
    // Crossover states are zeroed and marked idle, so the first mono block starts from silence.
    for (auto* s : { &splitL, &splitR, &splitTapL, &splitTapR, &splitSide })
        *s = {};
    channelCrossoverRunning = sideCrossoverRunning = false;
    snapTo (readTargets());
}

void Stereo::flushCrossovers() noexcept
{
    // Called whenever samplesSinceFlush.step() reports true in the loop; the bypass path keeps
    // that count advancing modulo 64.
    for (auto* s : { &splitL, &splitR, &splitTapL, &splitTapR, &splitSide })
    {
        s->first.flush();
        s->low.flush();
        s->high.flush();
    }
}

Stereo::Bands Stereo::bands (float x, Split& s) const noexcept
{
    // Each band runs through the section twice: the low band low-passes the first low-pass, and
    // the high band high-passes the first high-pass, each high-pass rebuilt as x − k·bp − lp.
    const auto a = crossover.tick (x, s.first);
    const float hp = x - crossover.k * a.bp - a.lp;
    const float low = crossover.tick (a.lp, s.low).lp;
    const auto h = crossover.tick (hp, s.high);
    return { low, hp - crossover.k * h.bp - h.lp };
}

float Stereo::highBand (float x, Split& s) const noexcept
{
    // The high path of bands without the second low-pass tick, for signals whose low band is
    // dropped.
    const auto a = crossover.tick (x, s.first);
    const float hp = x - crossover.k * a.bp - a.lp;
    const auto h = crossover.tick (hp, s.high);
    return hp - crossover.k * h.bp - h.lp;
}

void Stereo::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    // Mono input and empty blocks pass unchanged.
    if (numSamples < 1 || numChannels < 2)
        return;

    const auto t = readTargets();
    spread.setTarget (t.spread);
    balance.setTarget (t.balance);
    foldLaw.setTarget (t.foldLaw);
    offsetLeft.setTarget (t.offsetLeft);
    offsetRight.setTarget (t.offsetRight);
    channelOffset.setTarget (t.channelOffset);
    sideGain.setTarget (t.sideGain);

    if (t.monoOn)
    {
        const float hz = std::max (0.001f, t.monoHz);
        // While the mono band is audible or fading, the corner glides; otherwise it jumps, and the
        // crossover is redesigned at once since nothing hears the change.
        if (monoAmount.current > 0.0f || moving (monoAmount))
        {
            monoHz.setTarget (hz);
        }
        else
        {
            monoHz.reset (hz);
            updateCrossover (monoHz.value);
        }
        monoAmount.setTarget (1.0f);
    }
    else
    {
        monoAmount.setTarget (0.0f);
    }

    // A new offset restarts the settle count, so small steps wait until the row holds still.
    if (t.delaySamples != tapPending)
    {
        tapPending = t.delaySamples;
        settleCount = 0;
    }

    const bool offsetsActive = channelOffset.current != 0.0f || moving (channelOffset) || sideGain.current != 0.0f
                               || moving (sideGain);

    float* left = channels[0];
    float* right = channels[1];

    // With neutral settings the output equals the input, so the block only feeds the delay lines,
    // keeping offset history ready, and snaps the ramps that have no audible effect here.
    if (! offsetsActive && spread.current == 1.0f && ! moving (spread) && balance.current == 0.0f && ! balance.active
        && monoAmount.current == 0.0f && ! moving (monoAmount))
    {
        for (int i = 0; i < numSamples; ++i)
        {
            lines[0].push (left[i]);
            lines[1].push (right[i]);
        }
        offsetLeft.reset (offsetLeft.target);
        offsetRight.reset (offsetRight.target);
        foldLaw.reset (foldLaw.target);
        tapDelay = tapFadeTarget = tapPending;
        tapFading = false;
        // The settle count advances as if the loop had run, capped at the fade length.
        settleCount = std::min (settleCount + std::min (numSamples, tapFadeLength), tapFadeLength);
        channelCrossoverRunning = sideCrossoverRunning = false;
        samplesSinceFlush.count = (samplesSinceFlush.count + numSamples % 64) % 64;
        return;
    }

    // 0.05 ms, which is 2.4 samples at 48 kHz.
    const double smallChange = 0.00005 * sampleRate;

    for (int i = 0; i < numSamples; ++i)
    {
        if (samplesSinceFlush.step())
            flushCrossovers();

        float L = left[i];
        float Rv = right[i];
        lines[0].push (L);
        lines[1].push (Rv);

        if (! tapFading)
        {
            const double d = tapPending - tapDelay;
            // A delay change moves once it exceeds smallChange or once it has held for a whole
            // fade length; at 48 kHz a 1-sample change waits 960 samples. With offsets active the
            // move is a crossfade, else a jump.
            if (std::fabs (d) > smallChange || (d != 0.0 && settleCount >= tapFadeLength))
            {
                if (offsetsActive)
                {
                    tapFadeTarget = tapPending;
                    tapFading = true;
                    tapFadePosition = 0;
                }
                else
                {
                    tapDelay = tapPending;
                }
            }
            settleCount = std::min (settleCount + 1, tapFadeLength);
        }

        channelOffset.next();
        offsetLeft.next();
        offsetRight.next();
        sideGain.next();
        monoAmount.next();
        spread.next();
        const float c = channelOffset.current;
        const float oL = offsetLeft.current;
        const float oR = offsetRight.current;
        const float g = sideGain.current;
        const float m = monoAmount.current;
        const float w = spread.current;

        // The crossover is redesigned every sample while the corner glides.
        if (monoHz.active)
        {
            monoHz.next();
            updateCrossover (monoHz.value);
        }

        float tapL = 0.0f, tapR = 0.0f;
        // Taps are read only when the channel offset or the side gain uses them.
        const bool tapsUsed = c != 0.0f || g != 0.0f;
        if (tapsUsed)
        {
            tapL = readTap (0, tapDelay);
            tapR = readTap (1, tapDelay);
        }
        if (tapFading)
        {
            ++tapFadePosition;
            if (tapsUsed)
            {
                const float p = static_cast<float> (tapFadePosition) / static_cast<float> (tapFadeLength);
                // Smoothstep 3p² − 2p³ crossfades the old and new delays; at p = 0.5 each
                // contributes half.
                const float s = (3.0f - 2.0f * p) * p * p;
                tapL = (1.0f - s) * tapL + s * readTap (0, tapFadeTarget);
                tapR = (1.0f - s) * tapR + s * readTap (1, tapFadeTarget);
            }
            if (tapFadePosition >= tapFadeLength)
            {
                tapDelay = tapFadeTarget;
                tapFading = false;
            }
        }

        if (c != 0.0f)
        {
            // oR and oL choose which channel takes its delayed tap.
            float a = (1.0f - oR) * Rv + oR * tapR;
            float b = (1.0f - oL) * L + oL * tapL;
            if (m != 0.0f)
            {
                // Split states are zeroed when the crossover starts, so filter memory from an
                // earlier run is not heard.
                if (! channelCrossoverRunning)
                    for (auto* s : { &splitL, &splitR, &splitTapL, &splitTapR })
                        *s = {};
                channelCrossoverRunning = true;
                const auto bandsL = bands (L, splitL);
                const auto bandsR = bands (Rv, splitR);
                const float highTapL = highBand (tapL, splitTapL);
                const float highTapR = highBand (tapR, splitTapR);
                // Only the high band takes the offset; the low band comes from the undelayed
                // channel, so the lows keep their timing.
                const float a2 = (1.0f - oR) * bandsR.high + oR * highTapR + bandsR.low;
                const float b2 = (1.0f - oL) * bandsL.high + oL * highTapL + bandsL.low;
                a = (1.0f - m) * a + m * a2;
                b = (1.0f - m) * b + m * b2;
            }
            else
            {
                channelCrossoverRunning = false;
            }
            // c fades the whole channel offset in and out.
            Rv = (1.0f - c) * Rv + c * a;
            L = (1.0f - c) * L + c * b;
        }
        else
        {
            channelCrossoverRunning = false;
        }

        if (w != 1.0f || m != 0.0f || g != 0.0f)
        {
            // Mid/side: a spread of 0 collapses to mono and 2 doubles the side.
            float S = (L - Rv) / 2.0f;
            if (g != 0.0f)
                S = S + g * (tapL + tapR) / 2.0f;
            if (m != 0.0f)
            {
                if (! sideCrossoverRunning)
                    splitSide = {};
                sideCrossoverRunning = true;
                // Blending in the high-passed side removes the side below the corner, making the
                // lows mono.
                S = (1.0f - m) * S + m * highBand (S, splitSide);
            }
            else
            {
                sideCrossoverRunning = false;
            }
            const float M = (L + Rv) / 2.0f;
            L = M + w * S;
            Rv = M - w * S;
        }
        else
        {
            sideCrossoverRunning = false;
        }

        if (balance.active)
            balance.next();
        // The fold ramp always advances, while balance advances only while active.
        foldLaw.next();
        if (balance.current != cachedBalance || foldLaw.current != cachedFold)
            updateBalanceLaw (balance.current, foldLaw.current);
        // At zero balance the law is the identity (cos 0 = 1, r = 1, no cross), so skipping the
        // mix is exact.
        if (balance.current != 0.0f)
        {
            const float outL = gainLL * L + gainLR * Rv;
            const float outR = gainRR * Rv + gainRL * L;
            L = outL;
            Rv = outR;
        }

        left[i] = L;
        right[i] = Rv;
    }
}
} // namespace vnt
