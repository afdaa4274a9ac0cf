#pragma once

#include "plugins/PluginHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <vector>

/** An in-process plugin instance for what no real VST3 plugin can show through JUCE's host: an
    Audio Unit's reset sequence, and latencies JUCE would never pass on (negative) or that no test
    plugin reports (beyond ten seconds). Stereo in and out; multiplies by `gain`, and with
    `delayBy` really delays by the latency it reports; a reset clears that delay. */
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

    void delayBy (int samples)
    {
        setLatencySamples (samples);
        for (auto& channel : history)
            channel.assign (static_cast<size_t> (samples), 0.0f);
        position = 0;
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        ++blocks;
        frames = buffer.getNumSamples();
        silent = midi.isEmpty() && buffer.getMagnitude (0, buffer.getNumSamples()) == 0.0f;
        buffer.applyGain (gain);
        if (frames > 0)
            buffer.setSample (0, 0, buffer.getSample (0, 0) + mark);

        const auto length = history[0].size();
        if (length == 0)
            return;
        auto at = position;
        for (int c = 0; c < 2; ++c)
        {
            at = position;
            auto* samples = buffer.getWritePointer (c);
            for (int i = 0; i < frames; ++i)
            {
                std::swap (samples[i], history[static_cast<size_t> (c)][at]);
                at = (at + 1) % length;
            }
        }
        position = at;
    }

    void reset() override
    {
        ++resets;
        for (auto& channel : history)
            std::fill (channel.begin(), channel.end(), 0.0f);
        position = 0;
    }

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
    float gain = 1.0f;
    /** Added to the first sample of every block, so a test sees which blocks the plugin ran. */
    float mark = 0.0f;
    int blocks = 0, resets = 0, frames = 0;
    bool silent = false;

private:
    std::array<std::vector<float>, 2> history;
    size_t position = 0;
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
