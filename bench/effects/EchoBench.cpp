/*
 * Times the echo module's "straight" and "tape_wobble" presets beside a ping-pong delay built on
 * one JUCE linear-interpolating delay line with a channel for each side. For every sample the peer
 * reads both delayed outputs, writes each input plus half of the other channel's repeat back into
 * the line, and adds half of its own repeat to the dry signal.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/Echo.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    // A ping-pong delay on juce::dsp::DelayLine<float>: each channel's repeat feeds the other.
    void runJucePingPong (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        // 4.5 seconds of capacity holds the 0.375 s delay, which is 16537.5 samples at 44.1 kHz;
        // the half sample keeps the linear interpolation active.
        juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line (static_cast<int> (sampleRate * 4.5));
        line.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });
        line.setDelay (static_cast<float> (sampleRate * 0.375));

        Stereo audio (blockSize);
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
                for (int i = 0; i < blockSize; ++i)
                {
                    // Both channels are read before either is written, so each feedback term uses
                    // the other channel's output from this same step.
                    const float l = line.popSample (0);
                    const float r = line.popSample (1);
                    // Feedback gain 0.5 crosses channels, so each repeat bounces to the other side
                    // at half the level of the one before.
                    line.pushSample (0, audio.left[static_cast<std::size_t> (i)] + 0.5f * r);
                    line.pushSample (1, audio.right[static_cast<std::size_t> (i)] + 0.5f * l);
                    audio.left[static_cast<std::size_t> (i)] += 0.5f * l;
                    audio.right[static_cast<std::size_t> (i)] += 0.5f * r;
                }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    ModuleBench echo()
    {
        using R = Echo::Row;
        return {
            "vnt.echo",
            {
                { "straight", { { R::voicing, 0.0f } }, {} },
                // Tape with wobble, drive and colour: the spring glide, six sines per sample, the
                // soft clip and both filters.
                { "tape_wobble",
                  { { R::voicing, 3.0f }, { R::wobble, 50.0f }, { R::drive, 9.0f }, { R::color, -0.4f }, { R::skew, 2.0f },
                    { R::ducking, -12.0f }, { R::repeats, 0.8f } },
                  {} },
            },
            {
                { "juce::dsp::DelayLine<float>/ping_pong", runJucePingPong },
            },
        };
    }

    const BenchRow row (echo());
} // namespace
} // namespace vnt::bench
