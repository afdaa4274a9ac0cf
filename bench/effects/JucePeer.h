#pragma once

// A juce::dsp processor timed as a module's peer on the benchmark's stereo blocks.

#include "bench/effects/EffectsBench.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
/** setup configures the processor before prepare; move (processor, block) runs before each
    block, for peers that follow moving targets. */
template <typename Processor, typename Setup, typename Move>
void runJucePeer (benchmark::State& state, Setup setup, Move move)
{
    const int blockSize = static_cast<int> (state.range (0));
    Processor processor;
    setup (processor);
    processor.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });

    Stereo audio (blockSize);
    juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
    timeBlocks (state, audio, [&] (int block)
                {
                    move (processor, block);
                    processor.process (juce::dsp::ProcessContextReplacing<float> (view));
                });
}

template <typename Processor, typename Setup>
void runJucePeer (benchmark::State& state, Setup setup)
{
    runJucePeer<Processor> (state, setup, [] (Processor&, int) {});
}
} // namespace vnt::bench
