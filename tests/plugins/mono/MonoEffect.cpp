// VantrelTestMono: a mono-only effect. One mono input bus and one mono output bus; every other
// layout is refused, stereo on either bus included. Output = input x 0.5. No parameters of its
// own (JUCE adds "Bypass"). Generic editor.
#include "common/FixtureProcessor.h"

namespace
{
class MonoEffect final : public fixture::FixtureProcessor
{
public:
    MonoEffect()
        : FixtureProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::mono(), true)
                                .withOutput ("Output", juce::AudioChannelSet::mono(), true),
                            "MonoState", {})
    {
    }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        return layouts.inputBuses.size() == 1 && layouts.outputBuses.size() == 1
            && layouts.getMainInputChannelSet() == juce::AudioChannelSet::mono()
            && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::mono();
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (0.5f); }
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new MonoEffect(); }
