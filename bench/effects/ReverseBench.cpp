#include "bench/effects/EffectsBench.h"
#include "effects/Reverse.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

namespace vnt::bench
{
namespace
{
    // A simple reverse-buffer player: records into a juce::AudioBuffer ring and plays each half
    // beat backwards with a short linear crossfade, no grid or interpolation.
    void runReversePlayer (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        const int slice = static_cast<int> (sampleRate * 0.25); // half a beat at 120 bpm
        const int fade = 64;
        juce::AudioBuffer<float> ring (2, 2 * slice);
        ring.clear();
        int write = 0;
        int played = 0;

        Stereo audio (blockSize);
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
            {
                for (int i = 0; i < blockSize; ++i)
                {
                    const int read = (write - 2 * played - 2 + 4 * slice) % (2 * slice);
                    const float gain = played < fade ? static_cast<float> (played) / fade : 1.0f;
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        auto* ringData = ring.getWritePointer (ch);
                        const float x = audio.channels[ch][i];
                        ringData[write] = x;
                        audio.channels[ch][i] = ringData[read] * gain;
                    }
                    write = (write + 1) % (2 * slice);
                    played = (played + 1) % slice;
                }
            }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    using R = Reverse::Row;

    const BenchRow row ({
        "vnt.reverse",
        {
            // Continuous, grid-locked (the harness transport plays), short slices with long fades so
            // two grains overlap most of the time.
            { "worst", { { R::sliceSelect, 0.0f }, { R::balance, 70.0f }, { R::soften, 100.0f }, { R::gridLock, 1.0f } }, {} },
        },
        { { "reverse-buffer player (juce::AudioBuffer)", runReversePlayer } },
    });
} // namespace
} // namespace vnt::bench
