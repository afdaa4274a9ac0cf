#pragma once

#include "plugins/PluginHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** An in-process plugin instance for what no real VST3 plugin can show through JUCE's host: an
    Audio Unit's reset sequence, and a negative latency, which JUCE's VST3 host never passes on.
    Stereo in and out; counts what it is asked to do. */
class StandInPlugin final : public juce::AudioPluginInstance
{
public:
    struct Client final : juce::ExtensionsVisitor::AudioUnitClient
    {
        AudioUnit getAudioUnitHandle() const noexcept override { return reinterpret_cast<AudioUnit> (0x1000); }
    };

    explicit StandInPlugin (bool isAudioUnit = false)
        : AudioPluginInstance (BusesProperties()
                                   .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                   .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          unit (isAudioUnit)
    {
    }

    void getExtensions (juce::ExtensionsVisitor& visitor) const override
    {
        if (unit)
            visitor.visitAudioUnitClient (Client());
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        ++blocks;
        frames = buffer.getNumSamples();
        silent = midi.isEmpty() && buffer.getMagnitude (0, buffer.getNumSamples()) == 0.0f;
        // Leaves something behind, for the caller to clear.
        if (frames > 0)
            buffer.setSample (0, 0, 1.0f);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
    }

    void reset() override { ++resets; }

    void fillInPluginDescription (juce::PluginDescription& d) const override
    {
        d.name = "StandIn";
        d.descriptiveName = "StandIn";
        d.pluginFormatName = "Internal";
    }
    const juce::String getName() const override { return "StandIn"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    bool unit;
    int blocks = 0, resets = 0, frames = 0;
    bool silent = false;
};

/** Installs a stand-in in a slot the way a load would, on the message thread. */
inline LoadPluginResult installStandIn (Plugin& slot, std::unique_ptr<StandInPlugin> standIn)
{
    LoadPluginResult incoming;
    incoming.pluginDescription.name = "StandIn";
    incoming.pluginDescription.descriptiveName = "StandIn";
    incoming.pluginDescription.pluginFormatName = "Internal";
    incoming.pluginDescription.fileOrIdentifier = "standin";
    return slot.finalizeLoadPlugin (std::move (incoming), std::move (standIn));
}
