#pragma once

// JUCE's chorus and phaser, timed as peers of the modulation modules.

#include "bench/effects/EffectsBench.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
/** Runs a prepared juce::dsp processor on the benchmark's stereo blocks; setup configures it. */
template <typename Processor, typename Setup>
void runJucePeer (benchmark::State& state, Setup setup)
{
    const int blockSize = static_cast<int> (state.range (0));
    Processor processor;
    setup (processor);
    processor.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });

    Stereo audio (blockSize);
    juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
    for (auto _ : state)
    {
        for (int done = 0; done < framesPerIteration; done += blockSize)
            processor.process (juce::dsp::ProcessContextReplacing<float> (view));
        benchmark::DoNotOptimize (audio.left.data());
        benchmark::ClobberMemory();
    }
    reportFrames (state);
}

/** juce::dsp::Chorus<float> with a centre delay, depth, rate and feedback, fully wet-dry mixed. */
inline Peer juceChorusPeer (std::string name, float centreDelayMs, float depth, float rateHz, float feedback)
{
    return { std::move (name), [=] (benchmark::State& s)
             {
                 runJucePeer<juce::dsp::Chorus<float>> (s, [=] (juce::dsp::Chorus<float>& c)
                                                        {
                                                            c.setCentreDelay (centreDelayMs);
                                                            c.setDepth (depth);
                                                            c.setRate (rateHz);
                                                            c.setFeedback (feedback);
                                                            c.setMix (0.5f);
                                                        });
             } };
}

/** juce::dsp::Phaser<float> (its fixed six stages) with a centre, depth and feedback. */
inline Peer jucePhaserPeer (std::string name, float centreHz, float feedback)
{
    return { std::move (name), [=] (benchmark::State& s)
             {
                 runJucePeer<juce::dsp::Phaser<float>> (s, [=] (juce::dsp::Phaser<float>& p)
                                                        {
                                                            p.setCentreFrequency (centreHz);
                                                            p.setDepth (1.0f);
                                                            p.setRate (0.5f);
                                                            p.setFeedback (feedback);
                                                            p.setMix (0.5f);
                                                        });
             } };
}
} // namespace vnt::bench
