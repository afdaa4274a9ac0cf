#include "bench/effects/EffectsBench.h"
#include "effects/Punch.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    using R = Punch::Row;

    // The punch's four followers as juce::dsp::BallisticsFilter<float>s in peak mode on the
    // block, each running over its own copy as a stand-in for the shared detector.
    void runJuceBallistics (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        const float times[4][2] = { { 0.3f, 60.0f }, { 15.0f, 60.0f }, { 0.3f, 40.0f }, { 0.3f, 300.0f } };
        juce::dsp::BallisticsFilter<float> followers[4];
        for (int f = 0; f < 4; ++f)
        {
            followers[f].setLevelCalculationType (juce::dsp::BallisticsFilterLevelCalculationType::peak);
            followers[f].setAttackTime (times[f][0]);
            followers[f].setReleaseTime (times[f][1]);
            followers[f].prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });
        }

        Stereo audio (blockSize);
        Stereo scratch (blockSize);
        juce::dsp::AudioBlock<float> in (audio.channels, 2, static_cast<std::size_t> (blockSize));
        juce::dsp::AudioBlock<float> out (scratch.channels, 2, static_cast<std::size_t> (blockSize));
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
                for (auto& f : followers)
                    f.process (juce::dsp::ProcessContextNonReplacing<float> (in, out));
            benchmark::DoNotOptimize (scratch.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    ModuleBench punch()
    {
        return {
            "vnt.punch",
            {
                // Both measures at work, the focus filter in the detector, and response and
                // focus moving every block so the coefficients are recomputed.
                { "worst", { { R::punchDb, 12.0f }, { R::bodyDb, -12.0f }, { R::focusHz, 400.0f } },
                  [] (Module& m, int block, int)
                  {
                      m.setValue (R::response, (block & 1) != 0 ? 0.5f : 2.0f);
                      m.setValue (R::focusHz, (block & 1) != 0 ? 300.0f : 600.0f);
                  } },
            },
            {
                { "juce::dsp::BallisticsFilter<float>x4", runJuceBallistics },
            },
        };
    }

    const BenchRow row (punch());
} // namespace
} // namespace vnt::bench
