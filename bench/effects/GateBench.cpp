#include "bench/effects/EffectsBench.h"
#include "effects/Gate.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    using R = Gate::Row;

    void runJuceNoiseGate (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        juce::dsp::NoiseGate<float> gate;
        gate.setThreshold (-50.0f);
        gate.setRatio (10.0f);
        gate.setAttack (2.0f);
        gate.setRelease (100.0f);
        gate.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });

        Stereo audio (blockSize);
        juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
                gate.process (juce::dsp::ProcessContextReplacing<float> (view));
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    ModuleBench gate()
    {
        return {
            "vnt.gate",
            {
                // Opens and closes every few blocks (a cosine per opening sample, the hold and
                // the close), with 10 ms of look-ahead and a floor that keeps the audio alive.
                { "active", { { R::attackMs, 10.0f }, { R::holdMs, 1.0f }, { R::releaseMs, 5.0f }, { R::floorDb, 0.0f } },
                  [] (Module& m, int block, int) { m.setValue (R::openDb, (block & 4) != 0 ? 0.0f : -60.0f); } },
            },
            {
                { "juce::dsp::NoiseGate<float>", runJuceNoiseGate },
            },
        };
    }

    const BenchRow row (gate());
} // namespace
} // namespace vnt::bench
