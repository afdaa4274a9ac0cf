/*
 * Gates up to two channels of audio against a level read from their peak power, keeping a closed,
 * opening or open state per sample and scaling the signal between a floor gain and unity. Each
 * block, process sets smoother targets from the rows and derives the opening step and hold length.
 * Every 16 samples it refreshes the open and close power thresholds and the close coefficient. The
 * largest squared sample across channels then drives the state machine, and the envelope mixed
 * with the floor gives the gain. prepare must run first: it fixes the sample rate and the
 * look-ahead length, then calls reset, which sets the warm-up count from them.
 */
#include "effects/Gate.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <climits>

namespace vnt
{
namespace
{
    // Index 0 turns look-ahead off and index 1 sets it automatically; prepare treats a stored
    // value in [0.5, 1.5) as the second.
    constexpr std::string_view lookaheadOptions[] = { "off", "auto" };

    // Listed in the order of Gate::Row, so each row's index matches its entry; the static_assert
    // below ties the counts together.
    constexpr ParamInfo gateParams[] = {
        { "open_db", "Open level", "dBFS", ParamKind::Decibels, -90.0f, 0.0f, -50.0f, 0, {} },
        { "hyst_db", "Close hysteresis", "dB", ParamKind::Decibels, 0.0f, 20.0f, 3.0f, 0, {} },
        { "attack_ms", "Open time", "ms", ParamKind::Time, 0.1f, 50.0f, 2.0f, 0, {} },
        { "hold_ms", "Hold", "ms", ParamKind::Linear, 0.0f, 1000.0f, 30.0f, 0, {} },
        { "release_ms", "Close time", "ms", ParamKind::Time, 2.0f, 4000.0f, 100.0f, 0, {} },
        { "floor_db", "Floor", "dB", ParamKind::Decibels, -90.0f, 0.0f, -90.0f, 0, {} },
        { "lookahead", "Look-ahead", "", ParamKind::Choice, 0.0f, 1.0f, 1.0f, 0, lookaheadOptions },
    };

    static_assert (std::size (gateParams) == Gate::Row::count);
    using R = Gate::Row;

    constexpr float pif = 3.1415927f;
    constexpr float invPi = 0.31830987f;

    // Sample counts from a time in ms, kept inside int; a negative or NaN time gives 0.
    int samplesFor (double ms, double sampleRate) noexcept
    {
        // For example, 30 ms at 48000 Hz gives 1440 samples.
        const double samples = ms * 0.001 * sampleRate;
        // The negated test also sends NaN here, since NaN > 0 is false.
        if (! (samples > 0.0))
            return 0;
        return static_cast<int> (std::lround (std::min (samples, static_cast<double> (INT_MAX / 2))));
    }

    const detail::Registrar<Gate> registrar;
} // namespace

Gate::Gate()
{
    loadDefaults();
}

Gate::~Gate() = default;

std::span<const ParamInfo> Gate::params() const
{
    return gateParams;
}

// Above 0 dB the floor would boost a closed gate; far above it the gain overflows.
float Gate::floorTarget() const noexcept
{
    const float floorDb = value (R::floorDb);
    // The row's lower bound means full silence: the target is exactly 0 rather than the small gain
    // -90 dB would give.
    if (floorDb <= -90.0f)
        return 0.0f;
    return decibelsToGain (floorDb > 0.0f ? 0.0f : floorDb);
}

float Gate::closeTarget() const noexcept
{
    // A release of 0 would divide by zero in the close coefficient exp(-1 / (ms * 0.001 * rate)).
    return std::max (0.001f, value (R::releaseMs));
}

void Gate::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // The delay lines hold 10 ms, e.g. ceil(480) = 480 samples at 48000 Hz, which bounds the
    // automatic look-ahead below.
    const int c = static_cast<int> (std::ceil (0.01 * sampleRate));
    maxLookAheadSamples = std::max (0, c);
    for (auto& line : lines)
        line.prepare (c);

    const float choice = value (R::lookahead);
    // Look-ahead is decided only here, so a change to the row takes effect at the next prepare;
    // latencySamples reports the result.
    if (choice >= 0.5f && choice < 1.5f)
    {
        const float attack = value (R::attackMs);
        // The look-ahead equals the attack time, capped at 10 ms: 2 ms at 48000 Hz gives 96
        // samples. The opening ramp then ends about when the sample that set it off reaches the
        // output.
        lookAheadSamples = std::min (samplesFor (std::min (attack, 10.0f), sampleRate), maxLookAheadSamples);
    }
    else
    {
        lookAheadSamples = 0;
    }

    openLevel.prepare (sampleRate, 20.0, 1e-5f);
    hysteresis.prepare (sampleRate, 20.0, 1e-5f);
    floorGain.prepare (sampleRate, 20.0, 1e-7f);
    closeTime.prepare (sampleRate, 20.0, 1e-4f);
    // reset must come after lookAheadSamples is set, because the warm-up count is derived from it.
    reset();
}

void Gate::reset()
{
    for (auto& line : lines)
        line.reset();
    // The smoothers jump straight to the present rows, so nothing glides after a reset.
    openLevel.reset (rowBoundBeyond (*this, R::openDb));
    hysteresis.reset (rowBoundBeyond (*this, R::hystDb));
    floorGain.reset (floorTarget());
    closeTime.reset (closeTarget());

    state = closed;
    envelope = 0.0f;
    phase = 0.0f;
    holdCounter = 0;
    controlCounter = 0;
    // The warm-up lasts at least 5 ms (240 samples at 48000 Hz), or the look-ahead if longer.
    // While it runs, a loud sample opens the gate at once instead of ramping.
    warmupRemaining = std::max (lookAheadSamples, static_cast<int> (std::lround (0.005 * sampleRate)));
}

// Starts on the raised cosine where it equals the present envelope, then steps as usual.
void Gate::startOpening() noexcept
{
    state = opening;
    // Inverts envelope = 0.5 - 0.5 cos(pi * phase): an envelope of 0.5 gives acos(0) / pi = 0.5.
    // The clamp keeps the acos argument valid, and the step below means this sample already moves
    // on.
    phase = std::acos (std::clamp (1.0f - 2.0f * envelope, -1.0f, 1.0f)) * invPi;
    openingStep();
}

void Gate::openingStep() noexcept
{
    // phase runs from 0 to 1 over the attack time; reaching 1 snaps to fully open.
    phase += phaseIncrement;
    if (phase >= 1.0f)
    {
        state = open;
        envelope = 1.0f;
    }
    else
    {
        envelope = 0.5f - 0.5f * std::cos (pif * phase);
    }
}

void Gate::closeStep() noexcept
{
    if (envelope > 0.0f)
    {
        // The envelope decays geometrically and snaps to exactly 0 below 1e-7, so it stops rather
        // than shrinking without end.
        envelope *= closeCoefficient;
        if (envelope < 1e-7f)
            envelope = 0.0f;
    }
}

void Gate::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    if (numChannels < 1 || numSamples < 1)
        return;
    // Only the first two channels are detected and gated; any further channels pass unchanged.
    const int n = std::min (numChannels, 2);

    openLevel.setTarget (rowBoundBeyond (*this, R::openDb));
    hysteresis.setTarget (rowBoundBeyond (*this, R::hystDb));
    floorGain.setTarget (floorTarget());
    closeTime.setTarget (closeTarget());

    const double attackSamples = static_cast<double> (value (R::attackMs)) * 0.001 * sampleRate;
    // For example, 2 ms at 48000 Hz gives 96 samples, so the increment is 1/96. An attack shorter
    // than one sample gives 1 and opens in a single step.
    phaseIncrement = static_cast<float> (1.0 / std::max (1.0, attackSamples));
    // A negative hold would never count down to 0 and keep an open gate open for good.
    holdSamples = samplesFor (value (R::holdMs), sampleRate);

    for (int i = 0; i < numSamples; ++i)
    {
        if (controlCounter == 0)
        {
            // The smoothers advance 16 steps at once, matching the 16-sample control period. The
            // dB levels become power thresholds: -50 dB open with 3 dB hysteresis gives 1e-5 to
            // open and 10^-5.3 to stay open.
            openLevel.advance (16);
            hysteresis.advance (16);
            openPower = ::exp10f (openLevel.current * 0.1f);
            closePower = ::exp10f ((openLevel.current - hysteresis.current) * 0.1f);
            closeTime.advance (16);
            // A 100 ms close at 48000 Hz gives exp(-1/4800), about 0.99979 per sample.
            const double coefficient = std::exp (-1.0 / (static_cast<double> (closeTime.value) * 0.001 * sampleRate));
            // A close time that went non-finite holds the envelope rather than poisoning it.
            closeCoefficient = std::isfinite (coefficient) ? static_cast<float> (coefficient) : 1.0f;
        }
        controlCounter = (controlCounter + 1) & 15;

        float p = 0.0f;
        // p is the largest squared sample over the channels, so both channels share one gate and
        // no square root is needed.
        for (int c = 0; c < n; ++c)
        {
            const float x = channels[c][i];
            p = std::max (p, x * x);
        }

        // w keeps the count from before the decrement, so the last warm-up sample still counts as
        // warm-up.
        const int w = warmupRemaining;
        if (warmupRemaining > 0)
            --warmupRemaining;

        // Three bands: at or above the open level, in the hysteresis band down to the close level,
        // and below it.
        if (p >= openPower)
        {
            holdCounter = holdSamples;
            if (state == closed)
            {
                if (w > 0)
                {
                    state = open;
                    envelope = 1.0f;
                }
                else
                {
                    startOpening();
                }
            }
            else if (state == opening)
            {
                openingStep();
            }
        }
        else if (p >= closePower)
        {
            // In the hysteresis band a closed gate keeps closing, while an opening or open gate
            // has its hold refreshed and so cannot close.
            if (state == closed)
            {
                closeStep();
            }
            else
            {
                holdCounter = holdSamples;
                if (state == opening)
                    openingStep();
            }
        }
        else
        {
            // Below the close level the hold counts down. An opening gate still finishes its ramp,
            // and an open gate switches to closed only once the hold reaches 0; its envelope then
            // decays from the next sample.
            if (holdCounter > 0)
                --holdCounter;
            if (state == closed)
                closeStep();
            else if (state == opening)
                openingStep();
            else if (holdCounter == 0)
                state = closed;
        }

        floorGain.next();
        // An envelope of 0 gives the floor gain and 1 gives unity: with a floor of 0.1 and an
        // envelope of 0.5, g = 1 - 0.5 * 0.9 = 0.55.
        const float g = 1.0f - (1.0f - envelope) * (1.0f - floorGain.current);

        // With look-ahead, the gain from the current input scales the sample delayed by
        // lookAheadSamples.
        if (lookAheadSamples != 0)
        {
            for (int c = 0; c < n; ++c)
            {
                lines[c].push (channels[c][i]);
                const float delayed = lines[c].tap (lookAheadSamples);
                channels[c][i] = g == 1.0f ? delayed : delayed * g;
            }
        }
        else if (g != 1.0f)
        {
            // Without look-ahead a unity gain leaves the samples untouched.
            for (int c = 0; c < n; ++c)
                channels[c][i] *= g;
        }
    }
}
} // namespace vnt
