#include "bench/effects/EffectsBench.h"
#include "effects/Crush.h"

#include <cmath>

namespace vnt::bench
{
namespace
{
    using R = Crush::Row;

    // A plain sample-and-hold quantiser (whole-sample trigger, rounding to 8 bits, no filters):
    // the least a crusher can do.
    void runPlainCrusher (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        const double increment = 4000.0 / sampleRate;
        const float step = 1.0f / 128.0f;
        double phase = 0.0;
        float held[2] = {};

        Stereo audio (blockSize);
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
                for (int i = 0; i < blockSize; ++i)
                {
                    phase += increment;
                    const bool hold = phase >= 1.0;
                    if (hold)
                        phase -= 1.0;
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        float& x = audio.channels[ch][i];
                        if (hold)
                            held[ch] = std::rint (x / step) * step;
                        x = held[ch];
                    }
                }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    ModuleBench crush()
    {
        return {
            "vnt.crush",
            {
                // Every stage in use, dither on, and the rate and thin corners gliding every block
                // so their filters are redesigned on each sample.
                { "worst", { { R::bits, 6.0f }, { R::dither, 100.0f }, { R::preFilter, 100.0f }, { R::postSmooth, 100.0f },
                             { R::mix, 80.0f } },
                  [] (Module& m, int block, int)
                  {
                      m.setValue (R::rateHz, (block & 1) != 0 ? 3000.0f : 9000.0f);
                      m.setValue (R::thinHz, (block & 1) != 0 ? 200.0f : 600.0f);
                  } },
            },
            {
                { "plain sample-and-hold quantiser", runPlainCrusher },
            },
        };
    }

    const BenchRow row (crush());
} // namespace
} // namespace vnt::bench
