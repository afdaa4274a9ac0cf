/*
 * Times the limiter module's worst case against JUCE's limiter, both alone and wrapped in 4x
 * oversampling. Each peer processes the same stereo block repeatedly, framesPerIteration frames
 * per benchmark iteration, and the limiter's state carries across blocks.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/Limiter.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    // juce::dsp::Limiter<float> at the module's ceiling and release; "oversampled" adds the
    // soft clipper's 4x juce::dsp::Oversampling<float> around it.
    void runJuceLimiter (benchmark::State& state, bool oversampled)
    {
        const int blockSize = static_cast<int> (state.range (0));
        juce::dsp::Limiter<float> limiter;
        limiter.setThreshold (-0.3f);
        limiter.setRelease (50.0f);
        // Factor 2 means 2^2 = 4x, done in half-band polyphase IIR stages for two channels. It is
        // set up even when unused, so both variants share one code path.
        juce::dsp::Oversampling<float> oversampling (2, 2, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
        oversampling.initProcessing (static_cast<std::size_t> (blockSize));
        const double rate = oversampled ? sampleRate * 4.0 : sampleRate;
        // The oversampled limiter sees four times the rate and the block length: a 256-frame block
        // reaches it as 1024 frames.
        limiter.prepare ({ rate, static_cast<juce::uint32> (oversampled ? 4 * blockSize : blockSize), 2 });

        Stereo audio (blockSize);
        juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
            {
                if (oversampled)
                {
                    auto up = oversampling.processSamplesUp (view);
                    limiter.process (juce::dsp::ProcessContextReplacing<float> (up));
                    // Down-sampling writes back into view, so the 4x path, like the plain one,
                    // processes the audio buffer in place.
                    oversampling.processSamplesDown (view);
                }
                else
                {
                    limiter.process (juce::dsp::ProcessContextReplacing<float> (view));
                }
            }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    using R = Limiter::Row;

    const BenchRow row ({
        "vnt.limiter",
        {
            // True peak, 5 ms look-ahead and the 4x soft clipper working on every sub-block.
            { "worst",
              { { R::drive, 18.0f }, { R::ceiling, -6.0f }, { R::lookAhead, 5.0f }, { R::truePeak, 1.0f }, { R::softClip, 1.0f } },
              {} },
        },
        {
            { "juce::dsp::Limiter<float>", [] (benchmark::State& s) { runJuceLimiter (s, false); } },
            { "juce::dsp::Limiter<float>+Oversampling<float>/4x", [] (benchmark::State& s) { runJuceLimiter (s, true); } },
        },
    });
} // namespace
} // namespace vnt::bench
