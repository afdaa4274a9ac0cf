/*
 * Times the compressor module at its defaults and a "worst" preset that switches every stage on,
 * beside juce::dsp::Compressor<float>. The peer processes the shared stereo buffers in place, one
 * block at a time, through an AudioBlock view over the same channel pointers.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/Compressor.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    // juce::dsp::Compressor<float> at the module's default threshold, ratio and times.
    void runJuceCompressor (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        juce::dsp::Compressor<float> compressor;
        compressor.setThreshold (-18.0f);
        compressor.setRatio (3.0f);
        compressor.setAttack (10.0f);
        compressor.setRelease (120.0f);
        // The threshold, ratio and times are set first; prepare then sizes the compressor for the
        // benchmark's block size and two channels.
        compressor.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });

        Stereo audio (blockSize);
        // view aliases audio's channel pointers, so each call overwrites the buffer in place;
        // unlike timeBlocks, nothing refills it between blocks.
        juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
                compressor.process (juce::dsp::ProcessContextReplacing<float> (view));
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    using R = Compressor::Row;

    const BenchRow row ({
        "vnt.compressor",
        {
            // RMS detector, key high-pass, automatic makeup and a partial blend: every stage runs.
            { "worst",
              { { R::threshold, -30.0f }, { R::detector, 1.0f }, { R::keyHighPass, 200.0f }, { R::autoMakeup, 50.0f },
                { R::blend, 70.0f } },
              {} },
        },
        { { "juce::dsp::Compressor<float>", runJuceCompressor } },
    });
} // namespace
} // namespace vnt::bench
