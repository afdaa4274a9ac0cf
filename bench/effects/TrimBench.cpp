#include "bench/effects/EffectsBench.h"
#include "effects/Trim.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>

namespace vnt::bench
{
namespace
{
    std::vector<float> levelSignal (2048);
    std::vector<float> vcaSignal (2048);

    // juce::dsp::Gain<float> with a 20 ms ramp like the trim's level; "moving" gives it a new
    // target every block.
    void runJuceGain (benchmark::State& state, bool moving)
    {
        const int blockSize = static_cast<int> (state.range (0));
        juce::dsp::Gain<float> gain;
        gain.setRampDurationSeconds (0.02);
        gain.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });

        Stereo audio (blockSize);
        juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
        timeBlocks (state, audio, [&] (int block)
                    {
                        if (moving)
                            gain.setGainDecibels ((block & 1) != 0 ? -6.0f : 0.0f);
                        gain.process (juce::dsp::ProcessContextReplacing<float> (view));
                    });
    }

    ModuleBench trim()
    {
        for (std::size_t i = 0; i < levelSignal.size(); ++i)
        {
            levelSignal[i] = -12.0f + 6.0f * static_cast<float> (std::sin (0.01 * static_cast<double> (i)));
            vcaSignal[i] = 0.5f + 0.4f * static_cast<float> (std::sin (0.003 * static_cast<double> (i)));
        }

        return {
            "vnt.trim",
            {
                // A steady gain other than 1: one multiplication per sample, like the peer's defaults.
                { "settled", { { Trim::Row::level, -6.0f } }, {} },
                // A new level every block, as the peer's "moving".
                { "moving", {}, [] (Module& m, int block, int) { m.setValue (Trim::Row::level, (block & 1) != 0 ? -6.0f : 0.0f); } },
                // Level and VCA driven per sample: the costliest path.
                { "worst", {}, [] (Module& m, int, int)
                  {
                      auto& input = dynamic_cast<ParamSignalInput&> (m);
                      input.setParamSignal (Trim::Row::level, levelSignal.data());
                      input.setParamSignal (Trim::Row::vca, vcaSignal.data());
                  } },
            },
            {
                { "juce::dsp::Gain<float>/defaults", [] (benchmark::State& s) { runJuceGain (s, false); } },
                { "juce::dsp::Gain<float>/moving", [] (benchmark::State& s) { runJuceGain (s, true); } },
            },
        };
    }

    const BenchRow row (trim());
} // namespace
} // namespace vnt::bench
