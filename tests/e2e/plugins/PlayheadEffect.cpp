// VantrelTestPlayhead: a stereo effect that writes the transport position its host gave it for
// the block into the audio: every left sample = the time in samples, every right sample = the
// position in quarter notes (both -1 when the host gave none). Exact for positions below 2^24
// samples. One parameter, so the layout is not empty:
//   gain "Gain" float 0..2, default 1 (unused).
#include "common/FixtureProcessor.h"

namespace
{
fixture::Layout makeLayout()
{
    fixture::Layout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 1 }, "Gain",
                                                             juce::NormalisableRange<float> (0.0f, 2.0f), 1.0f));
    return layout;
}

class PlayheadEffect final : public fixture::FixtureProcessor
{
public:
    PlayheadEffect() : FixtureProcessor (stereoBuses(), "PlayheadState", makeLayout()) {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        float samples = -1.0f, quarters = -1.0f;
        if (auto* head = getPlayHead())
            if (const auto position = head->getPosition())
            {
                if (const auto time = position->getTimeInSamples())
                    samples = static_cast<float> (*time);
                if (const auto ppq = position->getPpqPosition())
                    quarters = static_cast<float> (*ppq);
            }
        if (buffer.getNumChannels() >= 2)
        {
            juce::FloatVectorOperations::fill (buffer.getWritePointer (0), samples, buffer.getNumSamples());
            juce::FloatVectorOperations::fill (buffer.getWritePointer (1), quarters, buffer.getNumSamples());
        }
    }
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new PlayheadEffect(); }
