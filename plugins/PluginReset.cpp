#include "plugins/PluginReset.h"

#include "platform/AudioUnitReset.h"

namespace
{
struct AudioUnitFinder final : juce::ExtensionsVisitor
{
    void visitAudioUnitClient (const AudioUnitClient& client) override
    {
        unit = static_cast<void*> (client.getAudioUnitHandle());
    }

    void* unit = nullptr;
};
} // namespace

PluginReset::PluginReset (juce::AudioPluginInstance& pluginInstance) : instance (&pluginInstance)
{
    AudioUnitFinder finder;
    instance->getExtensions (finder);
    audioUnit = finder.unit;
}

void PluginReset::operator() (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) const noexcept
{
    // Runs on the lane thread: whatever a plugin throws here must not end the process.
    try
    {
        if (audioUnit == nullptr)
        {
            instance->reset();
            return;
        }

        using vantrel::platform::audioUnitReset;
        using vantrel::platform::audioUnitScopeGlobal;
        (void) audioUnitReset (audioUnit, audioUnitScopeGlobal, 0);
        buffer.clear();
        midi.clear();
        // Some units keep state until they have rendered once after a reset.
        instance->processBlock (buffer, midi);
        (void) audioUnitReset (audioUnit, audioUnitScopeGlobal, 0);
        buffer.clear();
        midi.clear();
    }
    catch (...)
    {
    }
}
