/*
 * Registers the band isolator's benchmark row: a "killed" preset, a "moving" preset that retunes
 * both crossover frequencies every block through movingSplit, and two peers built from a pair of
 * JUCE Linkwitz-Riley filters. runLinkwitzRiley does the same per-sample three-band split and
 * weighted sum on the shared Stereo buffers, either at fixed cutoffs or following the same
 * movingSplit sweep as the module preset, and reports the cost per frame through reportFrames. The
 * row object at the end adds all of this to the shared list during static initialisation.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/BandIsolator.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    using R = BandIsolator::Row;

    float movingSplit (int block, float low, float high)
    {
        // Sweeps geometrically from low to high: the exponent 0.5 + 0.5·sin spans 0 to 1, so block
        // 0 gives low·sqrt(high/low), for example 100·sqrt(6) ≈ 245 Hz for the 100 to 600 range,
        // and a full cycle takes about 126 blocks (2π / 0.05). low must be positive for the ratio.
        return low * std::pow (high / low, 0.5f + 0.5f * std::sin (0.05f * static_cast<float> (block)));
    }

    // Two Linkwitz-Riley crossovers splitting three bands, summed with a gain each: the same
    // work as the isolator without its phase compensation. "moving" gives both splits a new
    // frequency every block.
    void runLinkwitzRiley (benchmark::State& state, bool moving)
    {
        const int blockSize = static_cast<int> (state.range (0));
        juce::dsp::LinkwitzRileyFilter<float> lowSplit, highSplit;
        const juce::dsp::ProcessSpec spec { sampleRate, static_cast<juce::uint32> (blockSize), 2 };
        for (auto* f : { &lowSplit, &highSplit })
        {
            f->setType (juce::dsp::LinkwitzRileyFilterType::lowpass);
            f->prepare (spec);
        }
        lowSplit.setCutoffFrequency (250.0f);
        highSplit.setCutoffFrequency (3800.0f);

        Stereo audio (blockSize);
        int block = 0;
        for (auto _ : state)
        {
            // block keeps counting across benchmark iterations, so the sweep carries on instead of
            // restarting every 8192 frames.
            for (int done = 0; done < framesPerIteration; done += blockSize, ++block)
            {
                if (moving)
                {
                    lowSplit.setCutoffFrequency (movingSplit (block, 100.0f, 600.0f));
                    highSplit.setCutoffFrequency (movingSplit (block, 2000.0f, 8000.0f));
                }
                for (int c = 0; c < 2; ++c)
                {
                    float* x = audio.channels[c];
                    for (int i = 0; i < blockSize; ++i)
                    {
                        float low, rest, mid, high;
                        // lowSplit gives the band under the low split and the remainder above it;
                        // highSplit then divides that remainder into mid and high, which are
                        // summed at gains 0.5, 1 and 0.8.
                        lowSplit.processSample (c, x[i], low, rest);
                        highSplit.processSample (c, rest, mid, high);
                        x[i] = (low * 0.5f + mid) + high * 0.8f;
                    }
                }
            }
            // Marks the output as used so the compiler cannot drop the filtering as dead work.
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    ModuleBench isolator()
    {
        return {
            "vnt.isolator",
            {
                { "killed", { { R::lowKill, 1.0f }, { R::highCut, 60.0f } }, {} },
                // Both splits move every block: coefficients on every frame.
                { "moving", {}, [] (Module& m, int block, int)
                  {
                      m.setValue (R::xoverLow, movingSplit (block, 100.0f, 600.0f));
                      m.setValue (R::xoverHigh, movingSplit (block, 2000.0f, 8000.0f));
                  } },
            },
            {
                { "juce::dsp::LinkwitzRileyFilter<float>x2/defaults", [] (benchmark::State& s) { runLinkwitzRiley (s, false); } },
                { "juce::dsp::LinkwitzRileyFilter<float>x2/moving", [] (benchmark::State& s) { runLinkwitzRiley (s, true); } },
            },
        };
    }

    const BenchRow row (isolator());
} // namespace
} // namespace vnt::bench
