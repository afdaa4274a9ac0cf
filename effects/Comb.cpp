/*
 * Feed-forward comb: a static Registrar instance registers the module, and each sample is pushed
 * into a per-channel delay line and mixed with a cubic read taken one spacing period back. Each
 * block the rows are read into a linear amount ramp, a log-smoothed spacing and four sign ramps.
 * The spacing becomes a delay in samples again only while its smoother moves. The sign ramps
 * choose between each channel's own delayed copy and the delayed mid of both channels. prepare
 * sizes the lines and ramps, then calls reset, which snaps every smoother to its target.
 */
#include "effects/Comb.h"

#include "effects/Registry.h"

namespace vnt
{
namespace
{
    constexpr std::string_view rootOptions[] = { "peak", "notch" };
    constexpr std::string_view stereoOptions[] = { "mono", "complementary" };

    constexpr ParamInfo combParams[] = {
        { "amount", "Amount", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "spacing", "Spacing", "Hz", ParamKind::Frequency, 20.0f, 20000.0f, 500.0f, 1, {} },
        { "root", "Root", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, rootOptions },
        { "stereo", "Stereo", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, stereoOptions },
    };

    // Row indices passed to value() must follow this table's order, so the table and the Row enum
    // have to stay the same length.
    static_assert (std::size (combParams) == Comb::Row::count);
    using R = Comb::Row;

    const detail::Registrar<Comb> registrar;
} // namespace

Comb::Comb()
{
    // The smoother starts at 1000 Hz. reset, reached through prepare, snaps it to the row's own
    // value.
    spacing.value = spacing.targetValue = 1000.0f;
    loadDefaults();
}

Comb::~Comb() = default;

std::span<const ParamInfo> Comb::params() const
{
    return combParams;
}

double Comb::tailSeconds() const
{
    // Any amount but 0 mixes in the delayed copy, a negative one too.
    if (value (R::amount) == 0.0f)
        return 0.0;
    // The tail is one spacing period, at most 50 ms because the spacing is floored at 20 Hz. For
    // example, 500 Hz gives 2 ms. A NaN spacing fails the comparison inside std::max, so it also
    // gives the 50 ms bound.
    return 1.0 / std::max (20.0, static_cast<double> (value (R::spacing)));
}

void Comb::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // The longest delay is one period at 20 Hz: 48000 / 20 = 2400 samples. Each line holds a few
    // samples more than that.
    maxDelaySamples = sampleRate / 20.0;
    const int bound = static_cast<int> (std::ceil (sampleRate / 20.0)) + 4;
    lineLeft.prepare (bound);
    lineRight.prepare (bound);
    amount.prepare (sampleRate, 15.0);
    spacing.prepare (sampleRate, 20.0, 1e-4f);
    for (auto* ramp : { &ownWetLeft, &ownWetRight, &midWetLeft, &midWetRight })
        ramp->prepare (sampleRate, 10.0);
    reset();
}

void Comb::reset()
{
    // Amount is kept as a 0..1 fraction. The spacing is kept above zero because it goes through a
    // log smoother.
    amount.reset (0.01f * value (R::amount));
    spacing.reset (std::max (0.001f, value (R::spacing)));
    updateSignTargets();
    for (auto* ramp : { &ownWetLeft, &ownWetRight, &midWetLeft, &midWetRight })
        ramp->reset (ramp->target);
    lineLeft.reset();
    lineRight.reset();
}

void Comb::updateSignTargets() noexcept
{
    // A root below 0.5 adds the delayed copy, giving peaks at multiples of the spacing. Any other
    // value subtracts it, giving notches there.
    const float sign = value (R::root) < 0.5f ? 1.0f : -1.0f;
    const bool complementary = isOn (value (R::stereo));
    // Mono mode uses each channel's own delayed copy. Complementary mode adds the delayed mid with
    // opposite signs, so the left gets peaks where the right gets notches.
    ownWetLeft.setTarget (complementary ? 0.0f : sign);
    ownWetRight.setTarget (complementary ? 0.0f : sign);
    midWetLeft.setTarget (complementary ? sign : 0.0f);
    midWetRight.setTarget (complementary ? -sign : 0.0f);
}

// A spacing that went non-finite reads like one above half the rate: the shortest delay.
double Comb::delayFor (float spacingHz) const noexcept
{
    // At 48 kHz, 500 Hz gives 96 samples and 10 Hz gives 4800, held at 2400. 30 kHz gives 1.6,
    // raised to the 2-sample minimum. A NaN fails both comparisons and also lands on the minimum.
    double d = sampleRate / static_cast<double> (spacingHz);
    if (d > maxDelaySamples)
        d = maxDelaySamples;
    if (! (d >= minDelaySamples))
        d = minDelaySamples;
    return d;
}

void Comb::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    if (numChannels < 1 || numSamples < 1)
        return;
    const bool stereo = numChannels >= 2;

    amount.setTarget (0.01f * value (R::amount));
    spacing.setTarget (std::max (0.001f, value (R::spacing)));
    updateSignTargets();
    // The delay is computed once from the current smoothed value, so samples where the smoother is
    // idle skip the division.
    double d = delayFor (spacing.value);

    auto read = [&d] (const DelayLine& line)
    {
        // The delay is clamped to the line's capacity and split into a whole and a fractional
        // part: 96.4 reads index 96 with fraction 0.4.
        const double r = std::clamp (d, 1.0, static_cast<double> (line.maxDelay));
        const double n = std::floor (r);
        return line.readCubic (static_cast<long> (n), static_cast<float> (r - n));
    };

    float* left = channels[0];
    float* right = stereo ? channels[1] : nullptr;
    for (int i = 0; i < numSamples; ++i)
    {
        if (spacing.active)
        {
            spacing.next();
            d = delayFor (spacing.value);
        }
        amount.next();
        ownWetLeft.next();
        midWetLeft.next();
        ownWetRight.next();
        midWetRight.next();

        // Input is pushed before the zero-amount skip, so the line still holds recent input when
        // the amount rises again.
        lineLeft.push (left[i]);
        if (stereo)
            lineRight.push (right[i]);

        const float a = amount.current;
        // At zero amount the sample passes unchanged, but every ramp has already advanced, so they
        // stay in step.
        if (a == 0.0f)
            continue;
        // Full amount gives dry 0.5 and wet 0.5. With a positive sign that is unity gain at the
        // peaks and full cancellation at the notches.
        const float dry = 1.0f - a / 2.0f;
        const float wet = a / 2.0f;
        const float wetLeft = read (lineLeft);
        if (stereo)
        {
            const float wetRight = read (lineRight);
            const float mid = (wetLeft + wetRight) * 0.5f;
            left[i] = left[i] * dry + (midWetLeft.current * mid + ownWetLeft.current * wetLeft) * wet;
            right[i] = right[i] * dry + (ownWetRight.current * wetRight + midWetRight.current * mid) * wet;
        }
        else
        {
            // In mono both ramp sets apply to the one delayed signal. Complementary mode therefore
            // still carries the sign through midWetLeft.
            left[i] = left[i] * dry + (ownWetLeft.current + midWetLeft.current) * wet * wetLeft;
        }
    }
}
} // namespace vnt
