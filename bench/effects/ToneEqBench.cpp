/*
 * Times the eight-band equaliser module against eight JUCE biquads run in series. eightBands
 * builds each preset's parameter list from a kind, a steepness and an optional mid/side split.
 * runJuceFilters sets the peer's bands from the same frequencies table, either settled or with one
 * band redesigned every block.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/ToneEq.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    using R = ToneEq::Row;
    using B = ToneEq::BandRow;

    constexpr float frequencies[ToneEq::numBands] = { 50.0f, 120.0f, 300.0f, 700.0f, 1500.0f, 3500.0f, 7500.0f, 14000.0f };

    // For each band it emits kind, gain and steep, plus chan when midSide is set, giving 24 or 32
    // values in all. Gains alternate between +5 dB on even bands and -4 dB on odd ones; band 3,
    // for example, gets -4 dB and, with midSide, chan 2.
    std::vector<std::pair<int, float>> eightBands (float kind, float steep, bool midSide)
    {
        std::vector<std::pair<int, float>> values;
        for (int b = 0; b < ToneEq::numBands; ++b)
        {
            values.push_back ({ R::of (b, B::kind), kind });
            values.push_back ({ R::of (b, B::gain), (b & 1) != 0 ? -4.0f : 5.0f });
            values.push_back ({ R::of (b, B::steep), steep });
            if (midSide)
                values.push_back ({ R::of (b, B::chan), 1.0f + static_cast<float> (b & 1) });
        }
        return values;
    }

    // Eight stereo biquads, a low shelf, six peaks and a high shelf, like a settled equaliser.
    // "moving" designs one band anew every block, as the automated preset does.
    void runJuceFilters (benchmark::State& state, bool moving)
    {
        using Filter = juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>;
        const int blockSize = static_cast<int> (state.range (0));
        std::array<Filter, ToneEq::numBands> filters;
        // Band 0 becomes a low shelf, the last band a high shelf and all others peaks, each at Q
        // 0.71. A gain of 5 dB maps to a linear gain of about 1.778.
        auto design = [] (int b, float gainDb)
        {
            const float gain = juce::Decibels::decibelsToGain (gainDb);
            if (b == 0)
                return juce::dsp::IIR::Coefficients<float>::makeLowShelf (sampleRate, frequencies[b], 0.71f, gain);
            if (b == ToneEq::numBands - 1)
                return juce::dsp::IIR::Coefficients<float>::makeHighShelf (sampleRate, frequencies[b], 0.71f, gain);
            return juce::dsp::IIR::Coefficients<float>::makePeakFilter (sampleRate, frequencies[b], 0.71f, gain);
        };
        for (int b = 0; b < ToneEq::numBands; ++b)
        {
            *filters[static_cast<std::size_t> (b)].state = *design (b, 5.0f);
            filters[static_cast<std::size_t> (b)].prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });
        }

        Stereo audio (blockSize);
        juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
        timeBlocks (state, audio, [&] (int block)
                    {
                        // Band 3 (700 Hz) flips between +6 dB on even blocks and -6 dB on odd
                        // ones, matching the module's "automated" preset.
                        if (moving)
                            *filters[3].state = *design (3, (block & 1) != 0 ? -6.0f : 6.0f);
                        juce::dsp::ProcessContextReplacing<float> context (view);
                        // The bands run in series, in index order, on the same buffer.
                        for (auto& f : filters)
                            f.process (context);
                    });
    }

    ModuleBench toneEq()
    {
        return {
            "vnt.toneeq",
            {
                { "8-bells", eightBands (1.0f, 1.0f, false), {} },
                // The costliest settled case: 32 sections on the mid and side signals.
                { "8x4-mid-side", eightBands (2.0f, 4.0f, true), {} },
                // One bell's gain automated every block, so it designs anew on every sample.
                { "automated", eightBands (1.0f, 1.0f, false), [] (Module& m, int block, int)
                  { m.setValue (R::of (3, B::gain), (block & 1) != 0 ? -6.0f : 6.0f); } },
            },
            {
                { "juce::dsp::IIR::Filter<float>x8/settled", [] (benchmark::State& s) { runJuceFilters (s, false); } },
                { "juce::dsp::IIR::Filter<float>x8/moving", [] (benchmark::State& s) { runJuceFilters (s, true); } },
            },
        };
    }

    const BenchRow row (toneEq());
} // namespace
} // namespace vnt::bench
