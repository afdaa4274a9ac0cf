// VantrelTestSlowLoad and VantrelTestNoEditor: a stereo effect with one parameter,
//   gain "Gain" float 0..2, default 1, label "x"; output = input x gain.
// VantrelTestSlowLoad (VANTREL_FIXTURE_CONSTRUCTION_MS) sleeps that many milliseconds in its
// constructor, so every instance takes at least that long to create, also the one JUCE's VST3
// scan creates to read the bus layout. VantrelTestNoEditor
// (VANTREL_FIXTURE_NO_EDITOR) has no editor: hasEditor() is false and createEditor() gives null.
#include "common/FixtureProcessor.h"

namespace
{
fixture::Layout makeLayout()
{
    fixture::Layout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 1 }, "Gain",
                                                             juce::NormalisableRange<float> (0.0f, 2.0f), 1.0f,
                                                             juce::AudioParameterFloatAttributes().withLabel ("x")));
    return layout;
}

class PlainEffect final : public fixture::FixtureProcessor
{
public:
    PlainEffect() : FixtureProcessor (stereoBuses(), "PlainState", makeLayout())
    {
#ifdef VANTREL_FIXTURE_CONSTRUCTION_MS
        juce::Thread::sleep (VANTREL_FIXTURE_CONSTRUCTION_MS);
#endif
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (gain->load()); }

#ifdef VANTREL_FIXTURE_NO_EDITOR
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
#endif

private:
    std::atomic<float>* gain = state.getRawParameterValue ("gain");
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new PlainEffect(); }
