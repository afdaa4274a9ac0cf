#include "bench/effects/EffectsBench.h"
#include "effects/Stereo.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    using R = vnt::Stereo::Row;

    // juce::dsp::Panner<float> (balanced law) after a juce::dsp::LinkwitzRileyFilter<float>
    // low-pass: the nearest JUCE pair for balance and mono below.
    void runJucePannerCrossover (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        const juce::dsp::ProcessSpec spec { sampleRate, static_cast<juce::uint32> (blockSize), 2 };
        juce::dsp::Panner<float> panner;
        panner.setRule (juce::dsp::PannerRule::balanced);
        panner.setPan (-0.3f);
        panner.prepare (spec);
        juce::dsp::LinkwitzRileyFilter<float> crossover;
        crossover.setType (juce::dsp::LinkwitzRileyFilterType::lowpass);
        crossover.setCutoffFrequency (120.0f);
        crossover.prepare (spec);

        Stereo audio (blockSize);
        juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
            {
                juce::dsp::ProcessContextReplacing<float> context (view);
                crossover.process (context);
                panner.process (context);
            }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    ModuleBench stereo()
    {
        return {
            "vnt.stereo",
            {
                // Every stage: spread, folded balance, mono below, a channel offset, and the
                // offset changing every few blocks so the taps cross over.
                { "worst", { { R::spread, 150.0f }, { R::balance, -30.0f }, { R::panLaw, 1.0f }, { R::monoBelow, 120.0f },
                             { R::offsetSide, 2.0f }, { R::offsetMode, 0.0f } },
                  [] (Module& m, int block, int) { m.setValue (R::offsetMs, (block & 8) != 0 ? 12.0f : 4.0f); } },
            },
            {
                { "juce::dsp::Panner<float>+LinkwitzRileyFilter<float>", runJucePannerCrossover },
            },
        };
    }

    const BenchRow row (stereo());
} // namespace
} // namespace vnt::bench
