#include "bench/effects/EffectsBench.h"
#include "effects/Brake.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    // juce::dsp::DelayLine<float> with a third-order Lagrange read whose delay grows by a
    // sample per sample: a stop read from a recording, as the brake does at its simplest.
    void runJuceVarispeed (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        const int capacity = static_cast<int> (sampleRate * 10.5);
        juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Lagrange3rd> line (capacity);
        line.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });

        Stereo audio (blockSize);
        float delay = 0.0f;
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
            {
                for (int i = 0; i < blockSize; ++i)
                {
                    delay = delay < static_cast<float> (capacity - 8) ? delay + 0.5f : 0.0f;
                    line.setDelay (delay);
                    for (int c = 0; c < 2; ++c)
                    {
                        line.pushSample (c, audio.channels[c][i]);
                        audio.channels[c][i] = line.popSample (c);
                    }
                }
            }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    ModuleBench brake()
    {
        using R = Brake::Row;
        return {
            "vnt.brake",
            {
                // Back spins at 10x, retriggered every half second so the head keeps sweeping
                // several samples per output sample, darkened and faded.
                { "back_spin",
                  { { R::direction, 1.0f }, { R::spinSpeed, 10.0f }, { R::darken, 60.0f }, { R::fade, 1.0f } },
                  [] (Module& m, int, int numSamples)
                  {
                      static int elapsed = 0;
                      elapsed += numSamples;
                      const bool release = elapsed > static_cast<int> (sampleRate / 2);
                      if (release)
                          elapsed = 0;
                      m.setValue (R::engage, release ? 0.0f : 1.0f);
                  } },
            },
            {
                { "juce::dsp::DelayLine<float>/varispeed", runJuceVarispeed },
            },
        };
    }

    const BenchRow row (brake());
} // namespace
} // namespace vnt::bench
