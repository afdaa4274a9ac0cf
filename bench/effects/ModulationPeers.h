#pragma once

// JUCE's chorus and phaser, timed as peers of the modulation modules.

#include "bench/effects/JucePeer.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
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
