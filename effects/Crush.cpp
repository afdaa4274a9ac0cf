/*
 * Crushes the first two channels: a smoothed rate drives a phase accumulator that fires a hold
 * between samples, and the held value is interpolated back to the crossing, quantised with
 * envelope-scaled triangular dither, then blended through low-passes, a thin high-pass and the
 * dry/wet amount. Rows are read once per block into smoothers and ramps, whose per-sample values
 * feed the filters and quantiser. prepare sets the smoothing times and ends in reset, which snaps
 * every smoother to the rows. While the amount and its ramp are 0 the audio is left untouched, and
 * wake restarts from cleared state.
 */
#include "effects/Crush.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

namespace vnt
{
namespace
{
    constexpr ParamInfo crushParams[] = {
        { "rate_hz", "Rate", "Hz", ParamKind::Frequency, 100.0f, 24000.0f, 4000.0f, 1, {} },
        { "bits", "Bits", "bits", ParamKind::Linear, 1.0f, 16.0f, 8.0f, 1, {} },
        { "dither", "Dither", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "pre_filter", "Pre-filter", "%", ParamKind::Linear, 0.0f, 100.0f, 50.0f, 0, {} },
        { "post_smooth", "Smooth", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "thin_hz", "Thin", "Hz", ParamKind::Frequency, 20.0f, 2000.0f, 20.0f, 0, {} },
        { "mix", "Amount", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1, {} },
    };

    // Keeps the table and the Row enum the same length.
    static_assert (std::size (crushParams) == Crush::Row::count);
    using R = Crush::Row;

    // Restored by every wake, so the dither sequence after each wake is the same.
    constexpr std::uint32_t ditherSeed = 0x9E3779B9u;

    // Step of the quantiser. Far beyond the row the step would underflow to 0 (and be divided
    // by) or overflow to infinity: there the row's own ends are used.
    float quantiserStep (float bitDepth) noexcept
    {
        // The step is 2^(1 - bits): 8 bits gives 2^-7 = 0.0078125, 1 bit gives 1 and 16 bits gives
        // 2^-15.
        const float s = ::exp2f (1.0f - bitDepth);
        if (s > 0x1p100f)
            return 1.0f;        // 1 bit
        if (! (s >= 0x1p-100f)) // underflow, or a NaN depth
            return 0x1p-15f;    // 16 bits
        return s;
    }

    // The bit depth and the four amounts as used: the amounts multiply one another along the
    // chain, and a ramp or smoother between two values near the float maximum would overflow, so
    // beyond a million each reads as its row's bound.
    constexpr float largestUsable = 1.0e6f;

    float usable (const Crush& crush, int row) noexcept
    {
        return rowBoundBeyond (crush, row, largestUsable);
    }

    const detail::Registrar<Crush> registrar;
} // namespace

Crush::Crush()
{
    rate.value = rate.targetValue = 1000.0f;
    thin.value = thin.targetValue = 1000.0f;
    loadDefaults();
}

Crush::~Crush() = default;

std::span<const ParamInfo> Crush::params() const
{
    return crushParams;
}

void Crush::updateRateSections() noexcept
{
    // The pre low-pass sits at 0.45 times the rate and the post low-pass at half of it: a 4000 Hz
    // rate gives 1800 Hz and 2000 Hz. Called per sample only while the rate smoother moves.
    const double r = rate.value;
    preSection.design (SvfCoefficients::clampCorner (0.45 * r, sampleRate), sampleRate, SvfCoefficients::butterworthDamping);
    preSection.setLowPassMix();
    postSection.design (SvfCoefficients::clampCorner (0.5 * r, sampleRate), sampleRate, SvfCoefficients::butterworthDamping);
    postSection.setLowPassMix();
}

void Crush::updateThinSection() noexcept
{
    const double t = thin.value;
    thinSection.design (SvfCoefficients::clampCorner (t, sampleRate), sampleRate, SvfCoefficients::butterworthDamping);
    thinSection.setHighPassMix();
    // 0.321928084 is log2 1.25, so the high-pass fades in between 20 and 25 Hz: 20 Hz gives 0 (the
    // section is then skipped), about 22.4 Hz gives 0.5, 25 Hz and above give 1. A NaN also gives
    // 0.
    const float amount = std::log2 (thin.value / 20.0f) / 0.321928084f;
    thinAmount = amount > 0.0f ? std::min (amount, 1.0f) : 0.0f;
}

double Crush::holdIncrement() const noexcept
{
    // Phase advance per sample with the rate capped at half the sample rate, so a hold fires at
    // most every other sample: 4000 Hz at 48 kHz gives 1/12, a hold every 12 samples.
    return std::min (0.5 * sampleRate, static_cast<double> (rate.value)) / sampleRate;
}

void Crush::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    rate.prepare (sampleRate, 7.0, 1e-4f);
    thin.prepare (sampleRate, 7.0, 1e-4f);
    bits.prepare (sampleRate, 7.0, 1e-4f);
    dither.prepare (sampleRate, 20.0);
    preFilter.prepare (sampleRate, 20.0);
    postSmooth.prepare (sampleRate, 20.0);
    mix.prepare (sampleRate, 10.0);
    // One-pole coefficients for 1 ms attack and 50 ms release of the peak envelope that scales the
    // dither.
    envelopeAttack = static_cast<float> (std::exp (-1.0 / (0.001 * sampleRate)));
    envelopeRelease = static_cast<float> (std::exp (-1.0 / (0.05 * sampleRate)));
    reset();
}

void Crush::reset()
{
    // The 0.001 floor keeps the log smoothers positive; std::max also returns 0.001 for a NaN row,
    // which never compares greater.
    rate.reset (std::max (0.001f, value (R::rateHz)));
    thin.reset (std::max (0.001f, value (R::thinHz)));
    bits.reset (usable (*this, R::bits));
    dither.reset (0.01f * usable (*this, R::dither));
    preFilter.reset (0.01f * usable (*this, R::preFilter));
    postSmooth.reset (0.01f * usable (*this, R::postSmooth));
    mix.reset (0.01f * usable (*this, R::mix));
    updateRateSections();
    updateThinSection();
    wake();
    // A zero amount starts asleep, so process returns at once until the amount is raised.
    active = mix.target > 0.0f;
}

void Crush::wake() noexcept
{
    for (auto& s : channelState)
        s = {};
    envelope = 0.0f;
    rng.state = ditherSeed;
    // One increment below 1, the first processed sample's phase reaches exactly 1, so the held
    // value starts from real input rather than the cleared 0.
    phase = 1.0 - holdIncrement(); // the first sample holds
    active = true;
}

void Crush::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    if (numChannels < 1 || numSamples < 1)
        return;
    // Only two channel states exist; channels past the second pass through untouched.
    const int n = std::min (numChannels, 2);

    const float m = 0.01f * usable (*this, R::mix);
    rate.setTarget (std::max (0.001f, value (R::rateHz)));
    thin.setTarget (std::max (0.001f, value (R::thinHz)));
    bits.setTarget (usable (*this, R::bits));
    dither.setTarget (0.01f * usable (*this, R::dither));
    preFilter.setTarget (0.01f * usable (*this, R::preFilter));
    postSmooth.setTarget (0.01f * usable (*this, R::postSmooth));
    mix.setTarget (m);

    // Asleep with a zero amount costs nothing; a raised amount wakes with cleared state before the
    // first sample.
    if (! active)
    {
        if (m <= 0.0f)
            return;
        wake();
    }

    for (int i = 0; i < numSamples; ++i)
    {
        if (rate.active)
        {
            rate.next();
            updateRateSections();
        }
        if (thin.active)
        {
            thin.next();
            updateThinSection();
        }
        bits.next();
        dither.next();
        preFilter.next();
        postSmooth.next();
        mix.next();

        // A NaN sample never wins the comparison.
        float p = 0.0f;
        for (int c = 0; c < n; ++c)
        {
            const float a = std::fabs (channels[c][i]);
            if (a > p)
                p = a;
        }
        // One-pole peak follower over the channels, using the attack coefficient while the peak
        // rises and release while it falls.
        envelope = (envelope - p) * (p > envelope ? envelopeAttack : envelopeRelease) + p;

        const double inc = holdIncrement();
        const double next = phase + inc;
        const bool hold = next >= 1.0;
        float step = 1.0f, since = 0.0f, offset = 0.0f;
        if (hold)
        {
            phase = next - 1.0;
            step = quantiserStep (bits.current);
            // since is how far past the crossing this sample lies, in samples: phase 0.9 with
            // increment 0.25 gives next 1.15 and since 0.6.
            since = static_cast<float> ((next - 1.0) / inc);
            const float r1 = XorShift32::toUnitFloat (rng.next());
            const float r2 = XorShift32::toUnitFloat (rng.next());
            // The difference of two draws is triangular, scaled to one step and faded by
            // envelope/step so quiet input gets less dither: a step of 1/128 under an envelope of
            // 1/512 uses a quarter.
            const float u = r1 - r2;
            offset = dither.current * (u * step) * std::min (1.0f, envelope / step);
        }
        else
        {
            phase = next;
        }

        for (int c = 0; c < n; ++c)
        {
            auto& s = channelState[c];
            const float x = channels[c][i];
            const float pre = x + preFilter.current * (preSection.process (x, s.pre) - x);
            // The value is moved back toward the previous pre-filtered sample by since, to the
            // instant the phase crossed 1, then dithered and rounded to the nearest step.
            if (hold)
                s.held = std::rint ((pre - since * (pre - s.previous) + offset) / step) * step;
            s.previous = pre;
            float post = s.held + postSmooth.current * (postSection.process (s.held, s.post) - s.held);
            // With no thin amount the high-pass is skipped and its state does not advance.
            if (thinAmount > 0.0f)
                post = post + thinAmount * (thinSection.process (post, s.thin) - post);
            channels[c][i] = (post - x) * mix.current + x;
        }

        // Sleeps only when both the target and the ramp have reached 0; the rest of the block
        // keeps its input, as a 0 amount would give anyway.
        if (m <= 0.0f && mix.current <= 0.0f)
        {
            active = false;
            break;
        }
    }

    // Denormals are flushed once per block rather than per sample.
    for (auto& s : channelState)
    {
        s.pre.flush();
        s.post.flush();
        s.thin.flush();
    }
    flushDenormal (envelope);
}
} // namespace vnt
