/*
 * A three-band isolator. For each frame, a BandSplitter divides the input into low, mid and high
 * at two crossovers, and the bands are buffered for a chunk of up to maxBlock samples. A second
 * pass then applies each band's ramped gain, pulled toward unity by the ramped amount, and sums
 * the bands back into the channels. readTargets turns the parameter rows into gains and
 * crossovers. snapToTargets jumps the ramps and splitter straight to them (through reset, after
 * prepare), while process only retargets them so that changes glide. Until prepare runs,
 * bandBuffers is empty and process leaves the audio untouched.
 */
#include "effects/BandIsolator.h"

#include "effects/Registry.h"

#include <limits>

namespace vnt
{
namespace
{
    constexpr std::string_view offOn[] = { "off", "on" };
    constexpr std::string_view curveOptions[] = { "iso", "eq" };
    constexpr std::string_view modeOptions[] = { "kill", "fx_band" };

    // Rows must stay in the same order as BandIsolator::Row; the static_assert checks only their
    // count.
    constexpr ParamInfo isolatorParams[] = {
        { "low_cut", "Low", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "mid_cut", "Mid", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "high_cut", "High", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 1, {} },
        { "low_kill", "Low kill", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 1, offOn },
        { "mid_kill", "Mid kill", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 1, offOn },
        { "high_kill", "High kill", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 1, offOn },
        { "low_boost", "Low boost", "dB", ParamKind::Decibels, 0.0f, 6.0f, 0.0f, 0, {} },
        { "mid_boost", "Mid boost", "dB", ParamKind::Decibels, 0.0f, 6.0f, 0.0f, 0, {} },
        { "high_boost", "High boost", "dB", ParamKind::Decibels, 0.0f, 6.0f, 0.0f, 0, {} },
        { "amount", "Amount", "%", ParamKind::Linear, 0.0f, 100.0f, 100.0f, 1, {} },
        { "xover_low", "Low/Mid split", "Hz", ParamKind::Frequency, 60.0f, 1000.0f, 250.0f, 0, {} },
        { "xover_high", "Mid/High split", "Hz", ParamKind::Frequency, 1000.0f, 12000.0f, 3800.0f, 0, {} },
        { "curve", "Curve", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, curveOptions },
        { "mode", "Mode", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, modeOptions },
    };

    static_assert (std::size (isolatorParams) == BandIsolator::Row::count);
    using R = BandIsolator::Row;

    // Constructed during static initialisation of this file.
    const detail::Registrar<BandIsolator> registrar;

    // A boost beyond this would take the band gain out of the float range.
    constexpr float maxBoostDb = 240.0f;

    // An amount beyond this times the largest boost's gain would leave the float range.
    constexpr float largestSafeAmount = 1.0e24f;
    float safeAmount (float a) noexcept { return std::clamp (a, -largestSafeAmount, largestSafeAmount); }

    // NaN goes to the lower bound (std::max returns its first argument for NaN).
    float atLeast (float lower, float v) noexcept { return std::max (lower, v); }
} // namespace

// bandCount is set before updateCoefficients so that the coefficients are computed for three
// bands.
BandIsolator::BandIsolator()
{
    loadDefaults();
    splitter.bandCount = 3;
    splitter.updateCoefficients();
    splitter.clearStates();
}

BandIsolator::~BandIsolator() = default;

std::span<const ParamInfo> BandIsolator::params() const
{
    return isolatorParams;
}

BandIsolator::Targets BandIsolator::readTargets() const
{
    const bool eq = isOn (value (R::curve));
    auto bandGain = [&] (int cutRow, int killRow, int boostRow)
    {
        if (isOn (value (killRow)))
            return 0.0f;
        // c is the cut as a fraction from 0 to 1: NaN becomes 0 and anything above 100% becomes 1.
        const float c = std::min (1.0f, atLeast (0.0f, 0.01f * value (cutRow)));
        float gain;
        // eq curve: 10^(-1.3c), that is down to -26 dB at full cut; 50% gives about 0.224.
        if (eq)
            gain = ::exp10f (c * -26.0f * 0.05f);
        else if (c <= 0.9f)
            gain = ::exp10f (c * -40.0f / 0.9f * 0.05f);
        else
            gain = (1.0f - c) * 0.01f / 0.100000024f;
        // The boost is applied on top of the cut: 6 dB multiplies by about 1.995. A killed band
        // returns 0 before this point, so a boost cannot revive it.
        return gain * ::exp10f (0.05f * std::min (maxBoostDb, value (boostRow)));
    };

    Targets t {};
    t.lowGain = bandGain (R::lowCut, R::lowKill, R::lowBoost);
    t.midGain = bandGain (R::midCut, R::midKill, R::midBoost);
    t.highGain = bandGain (R::highCut, R::highKill, R::highBoost);
    t.amount = 0.01f * value (R::amount);
    t.fxBand = isOn (value (R::mode)) ? 1.0f : 0.0f;
    t.crossoverLow = value (R::xoverLow);
    // Twice a split near the float maximum would be infinite; the largest float is as high.
    t.crossoverHigh = std::max (std::min (2.0f * t.crossoverLow, std::numeric_limits<float>::max()), value (R::xoverHigh));
    return t;
}

void BandIsolator::snapToTargets()
{
    const auto t = readTargets();
    lowGain.reset (t.lowGain);
    midGain.reset (t.midGain);
    highGain.reset (t.highGain);
    amount.reset (safeAmount (t.amount));
    // Stores the unfloored values, because process compares the raw targets against these.
    lastCrossovers = { t.crossoverLow, t.crossoverHigh };
    // The 0.001 floor keeps zero, negative or NaN splits away from the splitter.
    splitter.crossovers[0].reset (atLeast (0.001f, t.crossoverLow));
    splitter.updateCoefficients();
    splitter.crossovers[1].reset (atLeast (0.001f, t.crossoverHigh));
    splitter.updateCoefficients();
}

void BandIsolator::prepare (double newSampleRate, int maxBlockSize)
{
    sampleRate = newSampleRate;
    // At least 1, so the chunk loop in process always advances.
    maxBlock = std::max (1, maxBlockSize);
    splitter.prepare (sampleRate);
    for (auto* ramp : { &lowGain, &midGain, &highGain })
        ramp->prepare (sampleRate, 10.0);
    amount.prepare (sampleRate, 20.0);

    const auto size = static_cast<std::size_t> (maxBlock);
    // One contiguous buffer holding six lanes of maxBlock floats each; band b, channel c starts at
    // (2b+c)*size, so with size 512, band 1 channel 1 starts at 1536.
    bandBuffers.assign (3 * 2 * size, 0.0f);
    for (std::size_t b = 0; b < 3; ++b)
        for (std::size_t c = 0; c < 2; ++c)
            bandPointers[b][c] = bandBuffers.data() + (2 * b + c) * size;
    // Runs after the ramps are prepared and the buffers are laid out, so the ramps start at the
    // current targets and the filters start silent.
    reset();
}

void BandIsolator::reset()
{
    snapToTargets();
    splitter.clearStates();
}

void BandIsolator::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    if (numSamples < 1 || bandBuffers.empty())
        return;

    const auto t = readTargets();
    lowGain.setTarget (t.lowGain);
    midGain.setTarget (t.midGain);
    highGain.setTarget (t.highGain);
    amount.setTarget (safeAmount (t.amount));
    // The splitter is retargeted only when a crossover value differs from the last one applied.
    if (t.crossoverLow != lastCrossovers.first || t.crossoverHigh != lastCrossovers.second)
    {
        lastCrossovers = { t.crossoverLow, t.crossoverHigh };
        splitter.crossovers[0].setTarget (atLeast (0.001f, t.crossoverLow));
        splitter.crossovers[1].setTarget (atLeast (0.001f, t.crossoverHigh));
    }

    // At most two channels are processed; any further channels are left as they were, and a count
    // of 0 or less touches nothing.
    const int n = std::min (std::max (numChannels, 0), 2);
    // Chunks of maxBlock because each band buffer holds only that many samples: 1000 samples with
    // maxBlock 512 run as 512 and then 488.
    for (int offset = 0; offset < numSamples; offset += maxBlock)
    {
        const int length = std::min (maxBlock, numSamples - offset);
        float bands[BandSplitter::maxBands][2] {};
        for (int i = 0; i < length; ++i)
        {
            // Zero-filled, so a mono input feeds 0 into the splitter's second channel.
            float frame[2] {};
            for (int c = 0; c < n; ++c)
                frame[c] = channels[c][offset + i];
            splitter.processFrame (frame, n, bands);
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < n; ++c)
                    bandPointers[static_cast<std::size_t> (b)][static_cast<std::size_t> (c)][i] = bands[b][c];
            if (splitter.flushCounter.step())
                splitter.flushDenormals();
        }

        const float* low[2] = { bandPointers[0][0], bandPointers[0][1] };
        const float* mid[2] = { bandPointers[1][0], bandPointers[1][1] };
        const float* high[2] = { bandPointers[2][0], bandPointers[2][1] };
        for (int i = 0; i < length; ++i)
        {
            // The ramps advance once per output sample, in this second pass after the whole chunk
            // has been split.
            amount.next();
            lowGain.next();
            midGain.next();
            highGain.next();
            const float a = amount.current;
            // amount 0 gives unity gain (unchanged band) and 1 gives the full band gain; a killed
            // band at amount 0.5 plays at 0.5.
            const float gL = (lowGain.current - 1.0f) * a + 1.0f;
            const float gM = (midGain.current - 1.0f) * a + 1.0f;
            const float gH = (highGain.current - 1.0f) * a + 1.0f;
            for (int c = 0; c < n; ++c)
                channels[c][offset + i] = (low[c][i] * gL + mid[c][i] * gM) + high[c][i] * gH;
        }
    }
}
} // namespace vnt
