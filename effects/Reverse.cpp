/*
 * Plays incoming audio backwards in beat slices. Each sample is written into a per-channel delay
 * line of 13.3 s. A beat position comes from the host under grid lock, or else from an own counter
 * advanced at the end of every block; that position is cut into slices of sliceBeats, and each
 * boundary calls onBoundary, which starts a grain through startGrain. A grain at position p reads
 * 2p + 2 samples back, so its read point walks backwards from just before its boundary. Up to
 * three grains overlap with cosine fades, and balanceRamp, gated by the trigger mode, crossfades
 * the dry input with the grains.
 */
#include "effects/Reverse.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <cmath>

namespace vnt
{
namespace
{
    constexpr std::string_view stepOptions[] = { "1", "2", "3", "4", "5", "6" };
    constexpr std::string_view offOn[] = { "off", "on" };
    constexpr std::string_view tailOptions[] = { "cut", "trail" };
    constexpr std::string_view triggerOptions[] = { "continuous", "hold", "latch", "one_shot" };

    // Order follows Reverse::Row, which the static_assert below ties to the count; the six slice
    // rows sit together, so slice1 plus the selection index addresses them.
    constexpr ParamInfo reverseParams[] = {
        { "slice_select", "Slice", "", ParamKind::Linear, 0.0f, 1.0f, 0.5f, 1, {} },
        { "slice_steps", "Slice steps", "", ParamKind::Choice, 1.0f, 6.0f, 6.0f, 0, stepOptions },
        { "slice_1", "Slice 1", "beats", ParamKind::Beats, 0.0625f, 16.0f, 0.125f, 0, {} },
        { "slice_2", "Slice 2", "beats", ParamKind::Beats, 0.0625f, 16.0f, 0.25f, 0, {} },
        { "slice_3", "Slice 3", "beats", ParamKind::Beats, 0.0625f, 16.0f, 0.5f, 0, {} },
        { "slice_4", "Slice 4", "beats", ParamKind::Beats, 0.0625f, 16.0f, 0.75f, 0, {} },
        { "slice_5", "Slice 5", "beats", ParamKind::Beats, 0.0625f, 16.0f, 1.0f, 0, {} },
        { "slice_6", "Slice 6", "beats", ParamKind::Beats, 0.0625f, 16.0f, 2.0f, 0, {} },
        { "balance", "Balance", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "soften", "Soften", "%", ParamKind::Linear, 0.0f, 100.0f, 30.0f, 0, {} },
        { "grid_lock", "Grid lock", "", ParamKind::Choice, 0.0f, 1.0f, 1.0f, 0, offOn },
        { "tail_mode", "Tails", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, tailOptions },
        { "trigger_mode", "Trigger", "", ParamKind::Choice, 0.0f, 3.0f, 0.0f, 0, triggerOptions },
        { "engage", "Engage", "", ParamKind::Linear, 0.0f, 1.0f, 0.0f, 1, {} },
    };

    static_assert (std::size (reverseParams) == Reverse::Row::count);
    using R = Reverse::Row;

    // A grain releases itself at 1.6 slices of at most 4 s, which is a read of 2 × 6.4 s = 12.8 s
    // back; any read beyond the line is clamped to its length.
    constexpr double recordSeconds = 13.3;
    constexpr double maxSliceSeconds = 4.0;
    constexpr float minSliceBeats = 0.0625f;
    constexpr float maxSliceBeats = 16.0f;
    // Caps recordedSamples so the counter cannot overflow; it stays far above any offset + length
    // + 2 compared against it.
    constexpr std::int64_t recordLimit = std::int64_t { 1 } << 40;
    // Slower host tempos (down to denormal ones) would halve a slice to nothing; a grid-locked
    // counter this slow still stays within a thousandth of a beat of the host per block.
    constexpr double slowestSyncBpm = 0.001;

    // floor() as a slice index; beats far outside any musical range saturate instead of
    // overflowing the conversion.
    std::int64_t floorIndex (double x) noexcept
    {
        // 2^62 fits in int64 with headroom, so the cast is defined; a NaN fails the first test and
        // maps to the negative bound.
        constexpr double limit = 0x1.0p62;
        if (! (x > -limit))
            return -(std::int64_t { 1 } << 62);
        if (x >= limit)
            return std::int64_t { 1 } << 62;
        return static_cast<std::int64_t> (std::floor (x));
    }

    // A slice of no length gives no grid and an infinite one halves forever: such values take
    // the row's nearest bound. Finite lengths above the row are halved like any other.
    double safeSliceBeats (float beats) noexcept
    {
        // Negated test, so a NaN also takes the lower bound.
        if (! (beats >= minSliceBeats))
            return minSliceBeats;
        if (std::isinf (beats))
            return maxSliceBeats;
        return beats;
    }

    const detail::Registrar<Reverse> registrar;
} // namespace

Reverse::Reverse()
{
    loadDefaults();
}

Reverse::~Reverse() = default;

std::span<const ParamInfo> Reverse::params() const
{
    return reverseParams;
}

// A balance below the row mixes the grains in too, with the opposite sign.
double Reverse::tailSeconds() const
{
    // Four seconds matches maxSliceSeconds, the longest slice a grain replays; at zero balance the
    // ramp rests at zero and the signal stays dry.
    return params().size() > 8 && value (R::balance) != 0.0f ? 4.0 : 0.0;
}

// lroundf of the row; anything but 1..3 acts as continuous.
int Reverse::triggerMode() const noexcept
{
    // For example 2.6 rounds to 2 (latch) and 3.4 to 3 (one-shot); 3.5 and above, values below 0.5
    // and NaN give 0.
    const float t = value (R::triggerMode);
    if (! (t >= 0.5f && t < 3.5f))
        return 0;
    return static_cast<int> (std::lroundf (t));
}

float Reverse::gateValue() const noexcept
{
    // Continuous always opens the gate; hold follows the engage state, latch the toggled state,
    // and one-shot stays open only for the slice after its arming boundary.
    switch (triggerMode())
    {
        case 1: return engaged ? 1.0f : 0.0f;
        case 2: return latchOn ? 1.0f : 0.0f;
        case 3: return oneShotActive ? 1.0f : 0.0f;
        default: return 1.0f;
    }
}

void Reverse::prepare (double newSampleRate, int)
{
    // A non-positive or NaN rate falls back to 48 kHz, so slice lengths and line sizes stay
    // finite.
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    // At 48 kHz each line holds ceil(13.3 × 48000) = 638400 samples.
    const int maxDelay = std::max (1, static_cast<int> (std::ceil (recordSeconds * sampleRate)));
    for (auto& line : lines)
        line.prepare (maxDelay);
    balanceRamp.prepare (sampleRate, 10.0);
    reset();
}

void Reverse::reset()
{
    for (auto& line : lines)
        line.reset();
    grains = {};
    sliceBeats = 0.0;
    sliceIndex = 0;
    pendingBeats = 0.0;
    switchBeat = 0.0;
    switchAligned = false;
    gridReady = false;
    ownBeat = 0.0;
    recordedSamples = 0;
    sliceSelection = -1;
    engaged = latchOn = oneShotArmed = oneShotActive = false;
    balanceAmount = value (R::balance) * 0.01f;
    // Continuous mode starts at the balance already; gated modes start fully dry until a boundary
    // opens their gate.
    balanceRamp.reset (triggerMode() == 0 ? balanceAmount : 0.0f);
}

void Reverse::onBoundary (double offsetSamples, double bpm)
{
    // A one-shot armed by a press opens at this boundary and closes at the next, so each press
    // reverses one slice.
    oneShotActive = false;
    if (oneShotArmed)
    {
        oneShotActive = true;
        oneShotArmed = false;
    }
    balanceRamp.setTarget (gateValue() * balanceAmount);
    startGrain (offsetSamples, bpm, false);
}

void Reverse::startGrain (double offsetSamples, double bpm, bool hard)
{
    // Example: at 48 kHz and 120 bpm a 0.5-beat slice is 0.5 × 60 × 48000 / 120 = 12000 samples;
    // soften 30 gives a fade of max(96, 0.3 × 6000) = 1800 samples, capped at half the slice.
    const double length = sliceBeats * 60.0 * sampleRate / bpm;
    const double soften = static_cast<double> (value (R::soften));
    const double fade = std::min (0.5 * length, std::max (0.002 * sampleRate, soften / 100.0 * length * 0.5));

    // Hard starts cut older grains with a 10 ms release from now; soft ones release over the new
    // grain's fade, with releasePos set to the offset so the fade-out lines up with the new
    // grain's fade-in.
    const double release = std::max (hard ? 0.01 * sampleRate : fade, 1.0);
    for (auto& g : grains)
        if (g.active && ! g.releasing)
        {
            g.releasing = true;
            g.releasePos = hard ? 0.0 : offsetSamples;
            g.releaseLength = release;
        }

    // Without offset + length + 2 recorded samples the read would reach before the recording, so
    // older grains still release but no new one starts.
    if (offsetSamples + length + 2.0 > static_cast<double> (recordedSamples))
        return;

    std::size_t slot = 0;
    double mostReleased = -1.0;
    bool found = false;
    for (std::size_t i = 0; i < grains.size() && ! found; ++i)
        if (! grains[i].active)
        {
            slot = i;
            found = true;
        }
    // With all three slots busy, the grain furthest through its release is replaced; every active
    // grain was just marked releasing.
    if (! found)
        for (std::size_t i = 0; i < grains.size(); ++i)
        {
            const auto& g = grains[i];
            const double progress = g.releasing ? g.releasePos / g.releaseLength : 0.0;
            if (progress > mostReleased)
            {
                mostReleased = progress;
                slot = i;
            }
        }

    // Position starts at the offset, so a grain found a few samples late reads as if begun on its
    // boundary; hard starts add a 10 ms fade by age because that position may already be past the
    // fade-in.
    grains[slot] = { true, offsetSamples, 0.0, length, fade, hard ? 0.01 * sampleRate : 0.0, false, 0.0, 0.0 };
}

void Reverse::process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context)
{
    if (numChannels <= 0 || numSamples <= 0)
        return;
    const int numCh = std::min (numChannels, 2);

    // One tempo moves the beats and sizes the slices, or below 20 bpm the grains would end long
    // before their slices do. Locked to the host's grid it is the host's own tempo (else the
    // counter would miss the host at every block outside 20..300); the own counter runs at the
    // tempo clamped to 20..300.
    const double tempo = context.tempoBpm;
    if (! std::isfinite (ownBeat))
        ownBeat = 0.0;
    const bool sync = isOn (value (R::gridLock)) && context.isPlaying && std::isfinite (context.beatPosition);
    const double clamped = std::isfinite (tempo) ? std::clamp (tempo, 20.0, 300.0) : 120.0;
    // For example, a host at 10 bpm under sync keeps 10, while the own counter would run at 20; a
    // non-finite tempo runs the counter at 120.
    const double bpm = sync && std::isfinite (tempo) && tempo > 0.0 ? std::max (tempo, slowestSyncBpm) : clamped;
    const double spb = 60.0 * sampleRate / bpm;
    const double beatsPerSample = bpm / (60.0 * sampleRate);
    const double b0 = sync ? context.beatPosition : ownBeat;
    // A host position more than a thousandth of a beat away from where the last block ended counts
    // as a transport jump.
    const bool relocated = sync && gridReady && std::fabs (b0 - ownBeat) > 0.001;

    balanceAmount = value (R::balance) * 0.01f;

    // Hysteresis between 0.45 and 0.55 keeps a hovering engage value from toggling; rising marks
    // only the upward crossing.
    const float engageValue = value (R::engage);
    bool rising = false;
    if (! engaged && engageValue > 0.55f)
        engaged = rising = true;
    else if (engaged && engageValue < 0.45f)
        engaged = false;

    // Latch flips on each press and clears one-shot state; one-shot arms on a press and fires at
    // the next boundary; other modes clear all three flags.
    const int mode = triggerMode();
    if (mode == 2)
    {
        if (rising)
            latchOn = ! latchOn;
        oneShotArmed = oneShotActive = false;
    }
    else if (mode == 3)
    {
        latchOn = false;
        if (rising)
            oneShotArmed = true;
    }
    else
    {
        latchOn = oneShotArmed = oneShotActive = false;
    }

    // Slice row with hysteresis; a selection outside the rows would read before or past them.
    const float stepsValue = value (R::sliceSteps);
    // Example with 4 steps holding slice 1 (0.25 to 0.5): a selection of 0.51 keeps it, while 0.53
    // passes 0.52 and moves to candidate floor(2.12) = 2.
    const int steps = roundedIndex (stepsValue, 1, 6);
    const float s = value (R::sliceSelect);
    const float stepsF = static_cast<float> (steps);
    const float scaled = s * stepsF;
    const int candidate = scaled >= 0.0f ? static_cast<int> (std::min (scaled, stepsF - 1.0f)) : 0;
    const int i0 = sliceSelection;
    if (i0 < 0 || i0 >= steps || s < static_cast<float> (i0) / stepsF - 0.02f || s > static_cast<float> (i0 + 1) / stepsF + 0.02f)
        sliceSelection = candidate;
    double length = safeSliceBeats (value (R::slice1 + sliceSelection));
    // At 120 bpm a 16-beat slice (8 s) halves to 8 beats, exactly 4 s, which ends the loop.
    while (60.0 * length / bpm > maxSliceSeconds)
        length *= 0.5;

    if (! gridReady)
    {
        // The first block only anchors the grid; no grain starts until the next boundary.
        sliceBeats = length;
        sliceIndex = floorIndex (b0 / length + 1e-9);
        pendingBeats = 0.0;
        gridReady = true;
    }
    else if (relocated)
    {
        // After a jump the grid restarts at the new position at once; within half a sample of a
        // boundary it counts as that boundary, else a hard grain starts mid-slice.
        sliceBeats = length;
        pendingBeats = 0.0;
        sliceIndex = floorIndex (b0 / length + 1e-9);
        const double offset = std::max ((b0 - static_cast<double> (sliceIndex) * length) * spb, 0.0);
        if (offset < 0.5)
            onBoundary (offset, bpm);
        else
            startGrain (offset, bpm, true);
    }
    else if (length == sliceBeats)
    {
        // Returning to the current length cancels a pending switch.
        pendingBeats = 0.0;
    }
    else if (length != pendingBeats)
    {
        // A new length waits for the first upcoming boundary that also lies on the new grid,
        // searched over four of the longer slices. Example: slices of 0.25 at sliceIndex 9 with a
        // new length of 1 test 2.5, 2.75, then 3.0, whose ratio is whole, so the switch is aligned
        // there. Without a match it happens at the next boundary as a hard start.
        pendingBeats = length;
        const double span = 4.0 * std::max (length, sliceBeats);
        const double c0 = static_cast<double> (sliceIndex + 1) * sliceBeats;
        switchBeat = c0;
        switchAligned = false;
        for (int j = 0; j < 4096; ++j)
        {
            const double c = static_cast<double> (sliceIndex + 1 + j) * sliceBeats;
            if (c - c0 > span)
                break;
            const double ratio = c / length;
            if (std::fabs (ratio - std::round (ratio)) < 1e-6)
            {
                switchBeat = c;
                switchAligned = true;
                break;
            }
        }
    }

    const float target = gateValue() * balanceAmount;
    // Trail mode only lets the target rise here; a fall waits for onBoundary, so reversed audio
    // already playing finishes its slice.
    if (! isOn (value (R::tailMode)) || target >= balanceRamp.target)
        balanceRamp.setTarget (target);

    const double releaseLength = 0.01 * sampleRate;
    for (int i = 0; i < numSamples; ++i)
    {
        const double beat = b0 + static_cast<double> (i) * beatsPerSample;
        // The 1e-9 tolerance lets a boundary that rounding leaves just short still count, here and
        // in each floor below.
        if (pendingBeats > 0.0 && beat >= switchBeat - 1e-9)
        {
            sliceBeats = pendingBeats;
            pendingBeats = 0.0;
            sliceIndex = floorIndex (beat / sliceBeats + 1e-9);
            const double offset = std::max ((beat - static_cast<double> (sliceIndex) * sliceBeats) * spb, 0.0);
            if (switchAligned)
                onBoundary (offset, bpm);
            else
                startGrain (offset, bpm, true);
        }
        else
        {
            const auto n = floorIndex (beat / sliceBeats + 1e-9);
            if (n != sliceIndex)
            {
                sliceIndex = n;
                const double offset = std::max ((beat - static_cast<double> (sliceIndex) * sliceBeats) * spb, 0.0);
                // A crossing found up to a sample late is an ordinary boundary; a later one means
                // the beats ran past it, so a hard grain starts at its true offset.
                if (offset < 1.000001)
                    onBoundary (offset, bpm);
                else
                    startGrain (offset, bpm, true);
            }
        }

        for (int c = 0; c < numCh; ++c)
            lines[static_cast<std::size_t> (c)].push (channels[c][i]);
        if (recordedSamples < recordLimit)
            ++recordedSamples;

        std::array<float, 3> gains {};
        std::array<double, 3> delays {};
        bool anyActive = false;
        for (std::size_t k = 0; k < grains.size(); ++k)
        {
            auto& g = grains[k];
            if (! g.active)
                continue;
            anyActive = true;
            const double p = g.position;
            double gain = 1.0;
            // Raised-cosine fade-in by position: at p = fadeIn / 2 the gain is 0.5.
            if (p < g.fadeIn)
                gain = 0.5 - 0.5 * std::cos (pi * std::clamp (p / g.fadeIn, 0.0, 1.0));
            if (g.hardFadeIn > g.age && g.hardFadeIn > 0.0)
                gain *= 0.5 - 0.5 * std::cos (pi * std::clamp (g.age / g.hardFadeIn, 0.0, 1.0));
            // The release falls along the mirrored cosine and reaches zero as releasePos meets
            // releaseLength, where the grain is freed.
            if (g.releasing)
                gain *= 0.5 + 0.5 * std::cos (pi * std::clamp (g.releasePos / g.releaseLength, 0.0, 1.0));
            gains[k] = static_cast<float> (gain);
            // Delay 2p + 2 moves the read point back one sample for each sample written.
            delays[k] = 2.0 * p + 2.0;

            g.position += 1.0;
            g.age += 1.0;
            if (g.releasing)
            {
                g.releasePos += 1.0;
                if (g.releasePos >= g.releaseLength)
                    g.active = false;
            }
            else if (g.position >= 1.6 * g.length)
            {
                // A grain no boundary has released by 1.6 slices releases itself over 10 ms.
                g.releasing = true;
                g.releasePos = 0.0;
                g.releaseLength = releaseLength;
            }
        }

        balanceRamp.next();
        const float w = balanceRamp.current;
        // Once the ramp rests at zero the input is left untouched; the grains were still advanced
        // above, so they stay in time when the wet path returns.
        if (balanceRamp.remaining <= 0 && w == 0.0f)
            continue;

        for (int c = 0; c < numCh; ++c)
        {
            const float x = channels[c][i];
            const auto& line = lines[static_cast<std::size_t> (c)];
            float out;
            if (anyActive)
            {
                float y = 0.0f;
                for (std::size_t k = 0; k < grains.size(); ++k)
                {
                    if (! (gains[k] > 0.0f))
                        continue;
                    // The delay is clamped to 1..maxDelay and split into whole and fractional
                    // parts for cubic interpolation.
                    const double q = delays[k] < 1.0 ? 1.0 : std::min (static_cast<double> (line.maxDelay), delays[k]);
                    const double n = std::floor (q);
                    const auto t = static_cast<float> (q - n);
                    y += gains[k] * line.readCubic (static_cast<long> (n), t);
                }
                // At full balance only the grains are heard; below it, the dry input and the grain
                // sum are crossfaded linearly.
                out = w == 1.0f ? y : x + (y - x) * w;
            }
            else
            {
                // With no grain sounding the wet part is silence, so the dry is only faded down by
                // the balance.
                out = w == 1.0f ? 0.0f : x * (1.0f - w);
            }
            channels[c][i] = out;
        }
    }

    // Where this block ends in beats: the own counter's next start and the reference for detecting
    // jumps.
    ownBeat = b0 + static_cast<double> (numSamples) * beatsPerSample;
}
} // namespace vnt
