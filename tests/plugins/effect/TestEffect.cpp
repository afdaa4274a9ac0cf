// VantrelTestEffect: a plain stereo effect (stereo in and out only).
//   gain   "Gain"   float 0..2, default 1, label "x"
//   mode   "Mode"   choice "Clean" | "Warm" | "Hot", default "Clean" (no effect on the audio)
//   invert "Invert" bool, default off
// Texts: gain with seven decimals ("1.0000000", JUCE's default), mode its choice name, invert
// "On" / "Off". Output = input x gain, negated when invert is on. State: the parameters as XML
// ("TestEffectState"). JUCE's generic editor.
#include "common/FixtureProcessor.h"

namespace
{
fixture::Layout makeLayout()
{
    fixture::Layout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 1 }, "Gain",
                                                             juce::NormalisableRange<float> (0.0f, 2.0f), 1.0f,
                                                             juce::AudioParameterFloatAttributes().withLabel ("x")));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "mode", 1 }, "Mode",
                                                              juce::StringArray { "Clean", "Warm", "Hot" }, 0));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "invert", 1 }, "Invert", false));
    return layout;
}

class TestEffect final : public fixture::FixtureProcessor
{
public:
    TestEffect() : FixtureProcessor (stereoBuses(), "TestEffectState", makeLayout()) {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        buffer.applyGain (gain->load() * (invert->load() > 0.5f ? -1.0f : 1.0f));
    }

private:
    std::atomic<float>* gain = state.getRawParameterValue ("gain");
    std::atomic<float>* invert = state.getRawParameterValue ("invert");
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestEffect(); }
