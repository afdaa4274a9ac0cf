#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Clears a hosted plugin's internal state (tails, delay lines, envelopes). Made on the message
    thread when a plugin is installed; run on the lane thread. An Audio Unit gets its own
    sequence: reset, one block of silence, reset. */
class PluginReset
{
public:
    explicit PluginReset (juce::AudioPluginInstance& pluginInstance);

    /** `buffer` is the slot's processing buffer, `midi` its MIDI buffer; both may be cleared. */
    void operator() (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) const noexcept;

    bool isAudioUnit() const noexcept { return audioUnit != nullptr; }

private:
    juce::AudioPluginInstance* instance;
    /** The unit's handle when the instance is an Audio Unit, else null. */
    void* audioUnit = nullptr;
};
