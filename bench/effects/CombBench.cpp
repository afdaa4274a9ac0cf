/*
 * Registers the comb module's row: a "worst" preset that alternates the spacing between 300 and
 * 900 on odd and even blocks, and a peer that runs a JUCE Lagrange delay line mixed half dry, half
 * wet in place over the shared test buffers.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/Comb.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    using R = Comb::Row;

    // juce::dsp::DelayLine<float> with a third-order Lagrange read, mixed half dry half wet.
    void runJuceDelayMix (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Lagrange3rd> line (4096);
        line.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });
        // 88.2 samples is 2 ms at 44.1 kHz; the fractional part keeps the Lagrange interpolation
        // doing real work, and the 4096-sample capacity holds it easily.
        line.setDelay (88.2f);

        Stereo audio (blockSize);
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                    {
                        float& x = audio.channels[ch][i];
                        line.pushSample (ch, x);
                        // x on the right is still the dry input here, because it is read before
                        // the assignment.
                        x = 0.5f * x + 0.5f * line.popSample (ch);
                    }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    // The hook sees only the block index, so the spacing jumps every single block.
    ModuleBench comb()
    {
        return {
            "vnt.comb",
            {
                // Complementary notches with the spacing gliding every block.
                { "worst", { { R::amount, 100.0f }, { R::root, 1.0f }, { R::stereo, 1.0f } },
                  [] (Module& m, int block, int) { m.setValue (R::spacing, (block & 1) != 0 ? 300.0f : 900.0f); } },
            },
            {
                { "juce::dsp::DelayLine<float>+mix", runJuceDelayMix },
            },
        };
    }

    const BenchRow row (comb());
} // namespace
} // namespace vnt::bench
