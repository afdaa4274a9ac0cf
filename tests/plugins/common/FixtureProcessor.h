// What the test plugins share: parameters in an AudioProcessorValueTreeState whose XML is the
// plugin's state, one program, stereo in and out, JUCE's generic editor. JucePlugin_Name and
// JucePlugin_WantsMidiInput come from each bundle's build.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace fixture
{
using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

// Subclasses add processBlock and any overrides they need. state is built from the layout each
// subclass passes in, so its parameters belong to this processor; no undo manager is used.
class FixtureProcessor : public juce::AudioProcessor
{
public:
    // stateType becomes the root tag of the saved XML, and setStateInformation checks that tag
    // before restoring.
    FixtureProcessor (const BusesProperties& buses, const juce::Identifier& stateType, Layout layout)
        : AudioProcessor (buses), state (*this, nullptr, stateType, std::move (layout))
    {
    }

    static BusesProperties stereoBuses()
    {
        return BusesProperties()
            .withInput ("Input", juce::AudioChannelSet::stereo(), true)
            .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
    }

    const juce::String getName() const override { return JucePlugin_Name; }

    // Only stereo on both main buses is accepted; mono or any other channel set is refused.
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
            && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return JucePlugin_WantsMidiInput != 0; }
    bool producesMidi() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override { return new juce::GenericAudioProcessorEditor (*this); }
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        // If the state yields no XML, dest is left as it was.
        if (auto xml = state.copyState().createXml())
            copyXmlToBinary (*xml, dest);
    }

    void setStateInformation (const void* data, int size) override
    {
        // Data that is not XML, or whose root tag is not stateType, is ignored and the current
        // parameter values stay.
        if (auto xml = getXmlFromBinary (data, size))
            if (xml->hasTagName (state.state.getType()))
                state.replaceState (juce::ValueTree::fromXml (*xml));
    }

protected:
    // id must name a parameter of the layout, because the pointer from getRawParameterValue is
    // used without a check.
    float value (const char* id) const { return state.getRawParameterValue (id)->load(); }

    juce::AudioProcessorValueTreeState state;
};
} // namespace fixture
