/*
 * Times the reverb module, at half mix and in its largest, fully modulated room, against JUCE's
 * Reverb at half wet and half dry.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/Reverb.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    // juce::dsp::Reverb (the Freeverb network) at half wet, half dry.
    void runJuceReverb (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        juce::dsp::Reverb reverb;
        juce::dsp::Reverb::Parameters parameters;
        parameters.roomSize = 0.7f;
        parameters.wetLevel = 0.5f;
        parameters.dryLevel = 0.5f;
        // Fields not set here keep their Parameters defaults. The parameters are applied before
        // prepare.
        reverb.setParameters (parameters);
        reverb.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });

        Stereo audio (blockSize);
        juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
        for (auto _ : state)
        {
            // The same buffer is processed again for each block. The reverb's state is never reset
            // between blocks, so its tail carries on from one block to the next.
            for (int done = 0; done < framesPerIteration; done += blockSize)
                reverb.process (juce::dsp::ProcessContextReplacing<float> (view));
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    ModuleBench reverb()
    {
        using R = Reverb::Row;
        return {
            "vnt.reverb",
            {
                { "mix_0.5", { { R::mix, 0.5f } }, {} },
                // The largest room with full motion: all four modulated reads every sample.
                { "scale_1.6_motion", { { R::mix, 0.5f }, { R::scale, 1.6f }, { R::motion, 1.0f }, { R::tail, 8.0f } }, {} },
            },
            {
                { "juce::dsp::Reverb", runJuceReverb },
            },
        };
    }

    // Built at namespace scope, so the row exists from static initialisation onward.
    const BenchRow row (reverb());
} // namespace
} // namespace vnt::bench
