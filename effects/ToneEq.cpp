/*
 * Builds the eight-band equalizer's parameter table at compile time and runs the bands in series,
 * in place, over the first one or two channels, followed by an output gain. process cuts each call
 * into chunks that fit the prepared buffers and end on every 64th sample, where flushState is
 * called on the active filter states. processBlock moves the shared shift, depth and output
 * smoothers, then processBand steps each band's own smoothers and calls design to rebuild its
 * state-variable sections whenever something that shapes them has moved. A change of type,
 * steepness or channel fades the band out over 5 ms, swaps the shape at zero weight and fades it
 * back in. Frequency and Q glide in log2 units, so shift adds octaves to every band that follows
 * it. prepare must run before process, since it sizes the buffers and ends by calling reset.
 */
#include "effects/ToneEq.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <algorithm>
#include <cmath>

namespace vnt
{
namespace
{
    using R = ToneEq::Row;
    using B = ToneEq::BandRow;

    constexpr std::string_view kindOptions[] = { "off", "bell", "low_shelf", "high_shelf", "low_cut", "high_cut", "notch", "tilt" };
    constexpr std::string_view steepOptions[] = { "1", "2", "3", "4" };
    constexpr std::string_view channelOptions[] = { "both", "mid", "side" };
    constexpr std::string_view offOn[] = { "off", "on" };
    // Default centre of each band's frequency row, indexed by band.
    constexpr float bandFrequencies[ToneEq::numBands] = { 50.0f, 120.0f, 300.0f, 700.0f, 1500.0f, 3500.0f, 7500.0f, 14000.0f };

    // Ids and names of bands 2 to 8 are band 1's with the band's digit in place of the 1.
    constexpr std::string_view idSuffixes[B::count] = { "_kind", "_freq", "_gain", "_q", "_steep", "_chan", "_follow" };
    constexpr std::string_view nameSuffixes[B::count] = { " Type", " Freq", " Gain", " Q", " Steepness", " Channel", " Follows shift" };

    // Fixed-size text that a constexpr table can hold, so parameter ids and names can be built
    // without allocation. 24 chars covers the longest result, "B8 Follows shift" at 16.
    struct Text
    {
        std::array<char, 24> chars {};
        std::size_t size = 0;

        constexpr std::string_view view() const { return { chars.data(), size }; }
    };

    // Writes the initial letter, the band digit and the suffix. Band 1 (index 1) with "_q" gives
    // "b2_q". There is no bounds check, so the suffix must fit in the 22 remaining chars.
    constexpr Text bandText (char initial, int band, std::string_view suffix)
    {
        Text t;
        t.chars[t.size++] = initial;
        t.chars[t.size++] = static_cast<char> ('1' + band);
        for (char c : suffix)
            t.chars[t.size++] = c;
        return t;
    }

    struct BandTexts
    {
        std::array<std::array<Text, B::count>, ToneEq::numBands> ids, names;
    };

    // Kept in static storage so the string_views that toneEqParams takes from it stay valid for
    // the whole program.
    constexpr BandTexts bandTexts = []
    {
        BandTexts t;
        for (int b = 0; b < ToneEq::numBands; ++b)
            for (int f = 0; f < B::count; ++f)
            {
                t.ids[static_cast<std::size_t> (b)][static_cast<std::size_t> (f)] = bandText ('b', b, idSuffixes[f]);
                t.names[static_cast<std::size_t> (b)][static_cast<std::size_t> (f)] = bandText ('B', b, nameSuffixes[f]);
            }
        return t;
    }();

    // Row layout is shift, depth and out first, then seven rows per band at R::of(b, field). The
    // asserts below pin this: band index 1's kind row lands at 10, and band index 7's kind and
    // follow rows land at 52 and 58.
    constexpr std::array<ParamInfo, R::count> toneEqParams = []
    {
        std::array<ParamInfo, R::count> rows {};
        rows[R::shift] = { "shift", "Shift", "oct", ParamKind::Linear, -4.0f, 4.0f, 0.0f, 1, {} };
        rows[R::depth] = { "depth", "Depth", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1, {} };
        rows[R::out] = { "out", "Output", "dB", ParamKind::Decibels, -24.0f, 12.0f, 0.0f, 0, {} };
        for (int b = 0; b < ToneEq::numBands; ++b)
        {
            const auto& ids = bandTexts.ids[static_cast<std::size_t> (b)];
            const auto& names = bandTexts.names[static_cast<std::size_t> (b)];
            // Fetches the band's row for a field and fills in its generated id and name before set
            // writes the rest.
            auto row = [&] (int field) -> ParamInfo&
            {
                auto& r = rows[static_cast<std::size_t> (R::of (b, field))];
                r.id = ids[static_cast<std::size_t> (field)].view();
                r.name = names[static_cast<std::size_t> (field)].view();
                return r;
            };
            auto set = [] (ParamInfo& r, std::string_view unit, ParamKind kind, float lo, float hi, float def,
                           std::uint32_t flag, std::span<const std::string_view> options)
            {
                r.unit = unit;
                r.kind = kind;
                r.minValue = lo;
                r.maxValue = hi;
                r.defaultValue = def;
                r.flag = flag;
                r.options = options;
            };
            set (row (B::kind), "", ParamKind::Choice, 0.0f, 7.0f, 0.0f, 0, kindOptions);
            set (row (B::freq), "Hz", ParamKind::Frequency, 20.0f, 20000.0f, bandFrequencies[b], 1, {});
            set (row (B::gain), "dB", ParamKind::Decibels, -24.0f, 24.0f, 0.0f, 1, {});
            set (row (B::q), "", ParamKind::Frequency, 0.1f, 20.0f, 0.71f, 1, {});
            set (row (B::steep), "sections", ParamKind::Choice, 1.0f, 4.0f, 1.0f, 0, steepOptions);
            set (row (B::chan), "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, channelOptions);
            set (row (B::follow), "", ParamKind::Choice, 0.0f, 1.0f, 1.0f, 0, offOn);
        }
        return rows;
    }();

    // These checks run at compile time, so a change to the row count, the band layout or the
    // suffix texts fails the build rather than producing wrong ids.
    static_assert (toneEqParams.size() == ToneEq::Row::count && R::count == 59);
    static_assert (toneEqParams[10].id == "b2_kind" && toneEqParams[52].name == "B8 Type");
    static_assert (toneEqParams[58].id == "b8_follow" && toneEqParams[58].name == "B8 Follows shift");

    // cos((2i + 1) pi / (4n)) for the sections of an n-section Butterworth cascade.
    constexpr double butterworthCos[4][4] = {
        { 0.7071067811865476, 0.0, 0.0, 0.0 },
        { 0.9238795325112867, 0.3826834323650898, 0.0, 0.0 },
        { 0.9659258262890683, 0.7071067811865476, 0.25881904510252074, 0.0 },
        { 0.9807852804032304, 0.8314696123025452, 0.5555702330196022, 0.19509032201612825 },
    };

    // A level beyond this falls back to the row's bounds: eight bands and the output in series,
    // each at most 72 dB, raise a full-scale signal to about 1e32, inside the float range.
    constexpr float largestSafeDb = 72.0f;

    // Kinds whose response depends on the band gain. Only for these kinds do gain glides and depth
    // changes force a redesign.
    bool gainDependent (int kind) noexcept
    {
        return kind == ToneEq::bell || kind == ToneEq::lowShelf || kind == ToneEq::highShelf || kind == ToneEq::tilt;
    }

    // NaN fails the first test and yields lo. With lo 0 and hi 7, 6.7 gives 7 and 2.4 gives 2. The
    // bounds are tested before lround is called, so it only ever sees values strictly inside the
    // range.
    int roundedIn (float value, int lo, int hi) noexcept
    {
        // Rounds to the nearest whole number like lroundf, without its undefined cases.
        if (! (value >= static_cast<float> (lo) + 0.5f))
            return lo;
        if (value >= static_cast<float> (hi) - 0.5f)
            return hi;
        return static_cast<int> (std::lround (value));
    }

    // Prewarps the corner and damping, then stores the three output mixes in float.
    void setSection (SvfCoefficients& s, double w, double k, double m0, double m1, double m2) noexcept
    {
        s.designPrewarped (w, k);
        s.m0 = static_cast<float> (m0);
        s.m1 = static_cast<float> (m1);
        s.m2 = static_cast<float> (m2);
    }

    const detail::Registrar<ToneEq> registrar;
} // namespace

ToneEq::ToneEq()
{
    loadDefaults();
}

ToneEq::~ToneEq() = default;

std::span<const ParamInfo> ToneEq::params() const
{
    return toneEqParams;
}

// An output level above 72 dB falls back to the row's 12 dB maximum; anything up to that is
// converted as is.
float ToneEq::outputGain() const noexcept
{
    const float decibels = value (R::out);
    return decibelsToGain (decibels > largestSafeDb ? 12.0f : decibels);
}

// At least one sample is kept, so the per-sample shift and depth buffers always have room.
void ToneEq::prepare (double newSampleRate, int maxBlockSize)
{
    sampleRate = newSampleRate;
    maxBlock = std::max (1, maxBlockSize);
    shiftBuffer.assign (static_cast<std::size_t> (maxBlock), 0.0f);
    depthBuffer.assign (static_cast<std::size_t> (maxBlock), 1.0f);

    // A shape crossfade spans 5 ms: at 48 kHz that is 240 samples, a step of about 0.00417.
    const float fadeSamples = 5.0f * static_cast<float> (sampleRate) * 0.001f;
    fadeStep = 1.0f / std::max (fadeSamples, 1.0f);

    // One-pole coefficients for 5 and 10 ms time constants. At 48 kHz, fiveMs = exp(-1/240) ≈
    // 0.9958.
    const auto fiveMs = static_cast<float> (std::exp (-1.0 / (0.005 * sampleRate)));
    const auto tenMs = static_cast<float> (std::exp (-1.0 / (0.01 * sampleRate)));
    auto setUp = [this] (OnePoleSmoother& s, float coefficient)
    {
        s.sampleRate = sampleRate;
        s.coefficient = coefficient;
        s.snapThreshold = 1e-4f;
    };
    setUp (shiftSmoother, fiveMs);

    // Depth and output ramps run for 20 ms, 960 samples at 48 kHz, and never fewer than one
    // sample.
    const int rampSamples = static_cast<int> (std::max (1L, std::lround (20.0 * sampleRate * 0.001)));
    for (auto* ramp : { &depthRamp, &outputRamp })
    {
        ramp->length = rampSamples;
        ramp->step = 0.0f;
        ramp->remaining = 0;
    }

    // Frequency and follow move with the 5 ms constant; gain and Q move with the slower 10 ms one.
    for (auto& band : bands)
    {
        setUp (band.frequencySmoother, fiveMs);
        setUp (band.followSmoother, fiveMs);
        setUp (band.gainSmoother, tenMs);
        setUp (band.qSmoother, tenMs);
    }

    reset();
}

// Jumps every value to its current row setting with no glide or fade, and clears filter memory.
void ToneEq::reset()
{
    shiftSmoother.reset (rowBoundBeyond (*this, R::shift));
    depthRamp.reset (value (R::depth) * 0.01f);
    outputRamp.reset (outputGain());
    flushCounter.reset();

    for (int b = 0; b < numBands; ++b)
    {
        auto& band = bands[static_cast<std::size_t> (b)];
        setBandTargets (b);
        // The requested shape is applied straight away instead of crossfaded. An active band
        // starts at full weight, an off band at zero.
        band.appliedKind = band.requestedKind;
        band.appliedSteep = band.requestedSteep;
        band.appliedChannel = band.requestedChannel;
        band.fade = band.appliedKind != off ? 1.0f : 0.0f;
        for (auto* s : { &band.frequencySmoother, &band.gainSmoother, &band.qSmoother, &band.followSmoother })
            s->reset (s->target);
        // Zeroes the band's filter states. With no active sections and needsUpdate set, the band's
        // next sample runs design first.
        band.state = {};
        band.activeSections = 0;
        band.needsUpdate = true;
    }
}

// Reads the band's rows into the requested shape and the smoother targets. The shape is only
// applied later, by processBand's crossfade.
void ToneEq::setBandTargets (int b) noexcept
{
    auto& band = bands[static_cast<std::size_t> (b)];
    band.requestedKind = roundedIn (value (R::of (b, B::kind)), 0, 7);
    band.requestedSteep = roundedIn (value (R::of (b, B::steep)), 1, 4);
    band.requestedChannel = roundedIn (value (R::of (b, B::chan)), 0, 2);

    // A target that snaps moves the smoother as much as a step does.
    auto retarget = [&band] (OnePoleSmoother& s, float target)
    {
        const float before = s.current;
        s.setTarget (target);
        if (! (s.current == before))
            band.needsUpdate = true;
    };
    // Frequency is smoothed as log2 of hertz, floored at 1 Hz so the log stays finite. A glide
    // from 100 to 400 Hz therefore moves evenly through 200 Hz.
    retarget (band.frequencySmoother, std::log2 (std::max (1.0f, value (R::of (b, B::freq)))));
    // Beyond the safe level the row's bound, so the smoother never glides back through gains
    // no band could give.
    const float gain = value (R::of (b, B::gain));
    // A gain within 72 dB is kept even past the row's ±24. Beyond that, the sign picks +24 or -24.
    retarget (band.gainSmoother, std::fabs (gain) <= largestSafeDb ? gain : (gain > 0.0f ? 24.0f : -24.0f));
    retarget (band.qSmoother, std::log2 (std::max (0.01f, value (R::of (b, B::q)))));
    retarget (band.followSmoother, isOn (value (R::of (b, B::follow))) ? 1.0f : 0.0f);
}

// Skips work when there are no channels, no samples, or no prepared room in the buffers. Channels
// past the second are never touched.
void ToneEq::process (float* const* io, int numChannels, int numSamples, const ProcessContext&)
{
    if (numChannels < 1 || numSamples < 1 || maxBlock < 1)
        return;
    const int numProcessed = std::min (numChannels, 2);

    float* chunk[2] = { io[0], numProcessed > 1 ? io[1] : nullptr };
    for (int done = 0; done < numSamples;)
    {
        // Each chunk is capped by the buffer size and by the samples left before the next flush.
        // With the counter at 40, the chunk is at most 24 samples.
        const int n = std::min ({ maxBlock, numSamples - done, 64 - flushCounter.count });
        float* const at[2] = { chunk[0] + done, chunk[1] != nullptr ? chunk[1] + done : nullptr };
        processBlock (at, numProcessed, n);
        done += n;
        flushCounter.count += n;
        if (flushCounter.count >= 64)
        {
            flushCounter.count = 0;
            flushState();
        }
    }
}

void ToneEq::processBlock (float* const* io, int numChannels, int n) noexcept
{
    // Remembers the old target so a change that snaps without gliding can still be detected.
    const float previousShift = shiftSmoother.target;
    shiftSmoother.setTarget (rowBoundBeyond (*this, R::shift));
    depthRamp.setTarget (value (R::depth) * 0.01f);
    outputRamp.setTarget (outputGain());

    // A shift that snapped to a new value moves the bands that follow it.
    if (! shiftSmoother.active && ! (shiftSmoother.target == previousShift))
        for (auto& band : bands)
            if (band.followSmoother.current > 0.0f)
                band.needsUpdate = true;

    // The per-sample buffers are filled only while a value moves; otherwise its current value is
    // used for the whole block.
    shiftMoving = shiftSmoother.active;
    if (shiftMoving)
        for (int i = 0; i < n; ++i)
        {
            shiftSmoother.next();
            shiftBuffer[static_cast<std::size_t> (i)] = shiftSmoother.current;
        }

    depthMoving = depthRamp.remaining > 0;
    if (depthMoving)
        for (int i = 0; i < n; ++i)
        {
            depthRamp.next();
            depthBuffer[static_cast<std::size_t> (i)] = depthRamp.current;
        }

    // Targets are re-read every block, so parameter changes take effect at chunk boundaries.
    for (int b = 0; b < numBands; ++b)
    {
        setBandTargets (b);
        processBand (b, io[0], numChannels > 1 ? io[1] : nullptr, n);
    }

    // While the ramp runs, gain is applied per sample. Once it settles, a unity gain skips the
    // multiply altogether.
    if (outputRamp.remaining > 0)
    {
        for (int i = 0; i < n; ++i)
        {
            outputRamp.next();
            for (int c = 0; c < numChannels; ++c)
                io[c][i] *= outputRamp.current;
        }
    }
    else if (outputRamp.current != 1.0f)
    {
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < n; ++i)
                io[c][i] *= outputRamp.current;
    }
}

// Steps the band's crossfade and smoothers sample by sample and redesigns when needed. It then
// filters both channels separately, the mid, or the side, blending the result in by the fade
// weight.
void ToneEq::processBand (int b, float* left, float* right, int n) noexcept
{
    auto& band = bands[static_cast<std::size_t> (b)];
    auto snapSmoothers = [&band]
    {
        for (auto* s : { &band.frequencySmoother, &band.gainSmoother, &band.qSmoother, &band.followSmoother })
            s->reset (s->target);
    };

    // An off band with nothing pending costs no filtering. Its smoothers are held at their
    // targets, so a band switched on later starts at its settings instead of gliding toward them.
    if (band.appliedKind == off && band.fade == 0.0f && band.shapeRequested())
    {
        snapSmoothers();
        return;
    }

    for (int i = 0; i < n; ++i)
    {
        // Shape: fade out, switch at zero weight, fade in.
        if (band.fade == 0.0f && ! band.shapeRequested())
        {
            // Coming from off, the smoothers jump to their targets and the old sections are
            // dropped, so no stale glide is heard while the band fades in.
            const bool wasOff = band.appliedKind == off;
            band.appliedKind = band.requestedKind;
            band.appliedSteep = band.requestedSteep;
            band.appliedChannel = band.requestedChannel;
            band.needsUpdate = true;
            if (wasOff)
            {
                snapSmoothers();
                band.activeSections = 0;
            }
            if (band.appliedKind == off)
            {
                band.activeSections = 0;
                snapSmoothers();
                return;
            }
        }
        // The fade rises toward 1 while shapeRequested() holds for an active band, and falls
        // toward 0 otherwise. A falling fade hits zero on the sample before the swap.
        if (band.shapeRequested() && band.appliedKind != off)
            band.fade = std::min (1.0f, band.fade + fadeStep);
        else
            band.fade = std::max (0.0f, band.fade - fadeStep);

        // Smoothers.
        const bool gainKind = gainDependent (band.appliedKind);
        // Any movement of frequency, Q or follow reshapes every kind, so it always forces a
        // redesign.
        for (auto* s : { &band.frequencySmoother, &band.qSmoother, &band.followSmoother })
            if (s->active)
            {
                s->next();
                band.needsUpdate = true;
            }
        if (band.gainSmoother.active)
        {
            band.gainSmoother.next();
            if (gainKind)
                band.needsUpdate = true;
        }

        const auto at = static_cast<std::size_t> (i);
        // Depth scales gains, so while it ramps, gain-dependent bands are redesigned on every
        // sample.
        const bool depthMatters = gainKind && depthMoving;
        // A gliding shift only matters to bands that follow it, that is, those whose follow
        // smoother is above zero.
        const bool recompute = depthMatters || band.needsUpdate
                               || (shiftMoving && band.followSmoother.current > 0.0f);
        if (recompute)
            design (band, depthMoving ? depthBuffer[at] : depthRamp.current,
                    shiftMoving ? shiftBuffer[at] : shiftSmoother.current);

        // Filtering.
        const int sections = band.activeSections;
        // Runs x through the active sections in series, keeping state column c for each channel.
        auto run = [&band, sections] (float x, int c)
        {
            for (int s = 0; s < sections; ++s)
                x = band.sections[static_cast<std::size_t> (s)].process (
                    x, band.state[static_cast<std::size_t> (s)][static_cast<std::size_t> (c)]);
            return x;
        };
        const float fade = band.fade;
        const int mode = band.appliedChannel;
        if (right == nullptr || mode == both)
        {
            // A mono input has no side to filter. In mid mode, a mono input falls into this branch
            // and filters the single channel directly.
            if (right == nullptr && mode == side)
                continue;
            const float x = left[i];
            const float y = run (x, 0);
            // Linear blend of dry and filtered signal by the fade weight; the multiply is skipped
            // at full weight.
            left[i] = fade == 1.0f ? y : x + fade * (y - x);
            if (right != nullptr)
            {
                const float xr = right[i];
                const float yr = run (xr, 1);
                right[i] = fade == 1.0f ? yr : xr + fade * (yr - xr);
            }
        }
        else if (mode == mid)
        {
            // The same change d goes to both channels, so only the mid moves and the side is
            // unchanged.
            const float m = (left[i] + right[i]) * 0.5f;
            const float d = fade * (run (m, 0) - m);
            left[i] += d;
            right[i] += d;
        }
        else
        {
            // Adding d to left and subtracting it from right alters the side by d and leaves the
            // mid unchanged.
            const float s = (left[i] - right[i]) * 0.5f;
            const float d = fade * (run (s, 0) - s);
            left[i] += d;
            right[i] -= d;
        }
    }
}

void ToneEq::design (Band& band, float depth, float shift) noexcept
{
    ++coefficientUpdates;

    // Depth scales the smoothed gain: 50 % depth with a 12 dB gain designs for 6 dB. If the
    // product passes 72 dB, each factor is clamped to its row range instead.
    float g = depth * band.gainSmoother.current;
    // A gain this large has no finite response; the rows' own bounds apply instead.
    if (! (std::fabs (g) <= largestSafeDb))
        g = std::clamp (depth, 0.0f, 1.0f) * std::clamp (band.gainSmoother.current, -24.0f, 24.0f);
    const double gain = static_cast<double> (g);

    // The centre frequency in hertz is 2 to the power of log2 frequency plus shift times follow. A
    // 1000 Hz band with follow 1 and a +1 octave shift lands at 2000 Hz.
    double fc = std::exp2 (static_cast<double> (band.frequencySmoother.current)
                           + static_cast<double> (shift) * static_cast<double> (band.followSmoother.current));
    double q = std::exp2 (static_cast<double> (band.qSmoother.current));
    // The comparison form also sends a NaN frequency or Q to the lower bound, because the failed
    // test picks it.
    fc = std::min (fc >= 10.0 ? fc : 10.0, 0.45 * sampleRate);
    q = std::min (q >= 0.05 ? q : 0.05, 50.0);
    const int n = std::clamp (band.appliedSteep, 1, 4);
    const double w = std::tan (pi * SvfCoefficients::clampCorner (fc, sampleRate) / sampleRate);

    // Butterworth damping for section i. Only the last section is scaled by 0.7071/q. With n = 1
    // this makes k = 1/q, and q ≈ 0.71 gives the plain Butterworth value of about 1.41.
    auto damping = [n, q] (int i)
    {
        double k = 2.0 * butterworthCos[n - 1][i];
        if (i == n - 1)
            k *= 0.7071067811865476 / q;
        return k;
    };

    // Most kinds use n sections. The bell always uses one, and off or an unknown kind uses none.
    int count = n;
    switch (band.appliedKind)
    {
        case bell:
        {
            count = 1;
            auto& s = band.sections[0];
            // A zero gain skips the matched design and leaves one section with m0 = 1 and the
            // other mixes at zero.
            if (gain == 0.0)
            {
                setSection (s, w, 1.0 / q, 1.0, 0.0, 0.0);
                break;
            }
            // Matched second-order peaking filter (M. Vicanek, 2016) as a state-variable section.
            const double omega = 2.0 * pi * fc / sampleRate;
            const double A = std::pow (10.0, gain / 40.0);
            const double zeta = 1.0 / (2.0 * q * A);
            const double e = std::exp (-zeta * omega);
            const double p1 = zeta < 1.0 ? -2.0 * e * std::cos (omega * std::sqrt (1.0 - zeta * zeta))
                                          : -2.0 * e * std::cosh (omega * std::sqrt (zeta * zeta - 1.0));
            const double p2 = e * e;
            const double A0 = (1.0 + p1 + p2) * (1.0 + p1 + p2);
            const double A1 = (1.0 - p1 + p2) * (1.0 - p1 + p2);
            const double A2 = -4.0 * p2;
            const double sinHalf = std::sin (omega / 2.0);
            const double phi1 = sinHalf * sinHalf;
            const double phi0 = 1.0 - phi1;
            const double A4 = A * A * A * A;
            const double R1 = (phi0 * A0 + phi1 * A1 + 4.0 * phi0 * phi1 * A2) * A4;
            const double R2 = (A1 - A0 + 4.0 * (phi0 - phi1) * A2) * A4;
            const double B0 = A0;
            const double B2 = (R1 - phi1 * R2 - B0) / (4.0 * phi1 * phi1);
            const double B1 = R2 + B0 + 4.0 * (phi1 - phi0) * B2;
            const double s0 = std::sqrt (B0);
            const double s1 = std::sqrt (std::max (B1, 0.0));
            const double W = (s0 + s1) / 2.0;
            const double b0 = (W + std::sqrt (std::max (W * W + B2, 0.0))) / 2.0;
            const double b1 = (s0 - s1) / 2.0;
            const double b2 = -B2 / (4.0 * b0);
            // Floored so the division and square root below stay finite when a pole term reaches
            // zero.
            const double P0 = std::max (1e-30, 1.0 + p1 + p2);
            const double P1 = std::max (1e-30, 1.0 - p1 + p2);
            const double wb = std::sqrt (P0 / P1);
            const double k = 2.0 * (1.0 - p2) / (P1 * wb);
            const double m0 = (b0 - b1 + b2) / P1;
            const double m1 = 2.0 * (b0 - b2 - (1.0 - p2) * m0) / (P1 * wb);
            const double m2 = 2.0 * (b1 - p1 * m0) / P0;
            // The section's corner is taken from wb, the ratio of the pole terms, rather than from
            // w.
            setSection (s, wb, k, m0, m1, m2);
            break;
        }
        case lowCut:
            for (int i = 0; i < n; ++i)
            {
                const double k = damping (i);
                setSection (band.sections[static_cast<std::size_t> (i)], w, k, 1.0, -k, -1.0);
            }
            break;
        case highCut:
            for (int i = 0; i < n; ++i)
                setSection (band.sections[static_cast<std::size_t> (i)], w, damping (i), 0.0, 0.0, 1.0);
            break;
        case notch:
            for (int i = 0; i < n; ++i)
                setSection (band.sections[static_cast<std::size_t> (i)], w, 1.0 / q, 1.0, -1.0 / q, 0.0);
            break;
        case lowShelf:
        {
            // The gain is split across n sections: 12 dB with n = 2 gives A = 10^(12/80) ≈ 1.41
            // for each section.
            const double A = std::pow (10.0, gain / (40.0 * n));
            const double ws = w / std::sqrt (A);
            for (int i = 0; i < n; ++i)
            {
                const double k = damping (i);
                setSection (band.sections[static_cast<std::size_t> (i)], ws, k, 1.0, (A - 1.0) * k, A * A - 1.0);
            }
            break;
        }
        case highShelf:
        case tilt:
        {
            const double A = std::pow (10.0, gain / (40.0 * n));
            const double ws = w * std::sqrt (A);
            for (int i = 0; i < n; ++i)
            {
                const double k = damping (i);
                setSection (band.sections[static_cast<std::size_t> (i)], ws, k, A * A, (1.0 - A) * k * A, 1.0 - A * A);
            }
            // A 6 dB tilt scales the first section's mixes by 10^(-6/40) ≈ 0.708. The scale
            // divides by the square root of the total high-shelf gain, so a 6 dB shelf becomes -3
            // dB at the low end and +3 dB at the high end.
            if (band.appliedKind == tilt && gain != 0.0)
            {
                // Half the gain down at the low end, half up at the high end.
                const auto scale = static_cast<float> (std::pow (10.0, -gain / 40.0));
                auto& s = band.sections[0];
                s.m0 *= scale;
                s.m1 *= scale;
                s.m2 *= scale;
            }
            break;
        }
        default:
            count = 0;
            break;
    }

    // Only sections newly brought into use are cleared; sections that stay in use keep their
    // state, so a redesign does not click.
    for (int s = band.activeSections; s < count; ++s)
        band.state[static_cast<std::size_t> (s)] = {};
    band.activeSections = count;
    band.needsUpdate = false;
}

// Runs on each 64th sample from process, only over the sections in use.
void ToneEq::flushState() noexcept
{
    for (auto& band : bands)
        for (int s = 0; s < band.activeSections; ++s)
            for (auto& st : band.state[static_cast<std::size_t> (s)])
                st.flush();
}
} // namespace vnt
