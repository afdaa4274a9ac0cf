#pragma once

#include "plugins/AudioPlayhead.h"
#include "plugins/Parameter.h"
#include "plugins/PluginInstanceId.h"
#include "plugins/PluginResult.h"
#include "plugins/PluginVisibility.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <optional>

class Plugin;

/** How a lane's request handler drives the lane's chain of plugin slots. Every operation runs on
    the message thread except process and resetProcessing, which belong to the lane thread.
    Events from the slots travel out through the three callbacks, which the handler sets. */
class IPluginGroup
{
public:
    virtual ~IPluginGroup() = default;

    virtual void setParameter (const PluginInstanceId& pluginId, const juce::String& parameterId, float value) = 0;
    virtual juce::String getParameterValueAsText (const PluginInstanceId& pluginId, const juce::String& parameterId) const = 0;
    virtual float getParameterValue (const PluginInstanceId& pluginId, const juce::String& parameterId) const = 0;

    virtual LoadPluginResult loadPlugin (const juce::PluginDescription& description,
                                         std::optional<PluginInstanceId> requestedId) = 0;
    virtual PluginResult removePlugin (const PluginInstanceId& pluginId) = 0;

    virtual PluginResult setPluginGuiVisibility (const PluginInstanceId& pluginId, PluginVisibility visibility) = 0;
    virtual PluginVisibilityResult getPluginGuiVisibility (const PluginInstanceId& pluginId) const = 0;
    virtual PluginVisibilityResult togglePluginGuiVisibility (const PluginInstanceId& pluginId) = 0;
    virtual void restorePluginGuiVisibility() = 0;

    virtual PluginResult setPluginProcessingEnabled (const PluginInstanceId& pluginId, bool enabled) = 0;

    virtual GetPluginStateResult getState (const PluginInstanceId& pluginId) const = 0;
    virtual PluginResult setState (const PluginInstanceId& pluginId, const juce::MemoryBlock& state) = 0;

    /** Load per hosted plugin, in percent. */
    virtual std::map<PluginInstanceId, float> getProcessCpuPerformancePerPlugin() const = 0;

    /** Lane thread, between blocks. */
    virtual void resetProcessing() = 0;
    /** Sum of the latencies of the slots that hold a plugin, switched on or not. */
    virtual int getLatency() const = 0;
    /** Lane thread: runs the chain over the block in place. */
    virtual void process (juce::AudioBuffer<float>& buffer, AudioPlayheadDelay& delay) = 0;

    virtual void setOfflineRender (bool isOffline) { juce::ignoreUnused (isOffline); }

    /** A result when the load was answered at once (the callback is then dropped); otherwise
        nothing, and the callback runs on the message thread when the load completes. */
    virtual std::optional<LoadPluginResult> loadPluginAsync (const juce::PluginDescription& description,
                                                             std::optional<PluginInstanceId> requestedId,
                                                             std::function<void (LoadPluginResult)> onLoaded) = 0;

    virtual const ParameterLayout* getPluginParameterLayout (const PluginInstanceId& pluginId) const
    {
        juce::ignoreUnused (pluginId);
        return nullptr;
    }

    /** Called by process around each slot, with processing true before and false after it. A
        plain function: it runs on the lane thread. */
    using ProcessingHook = void (*) (void* context, const Plugin& slot, bool processing);

    /** Set before the lane thread starts, cleared after it has stopped. */
    virtual void setProcessingHook (ProcessingHook hook, void* context) { juce::ignoreUnused (hook, context); }

    std::function<void (const PluginInstanceId&, const Parameter&)> onPluginParameterChanged;
    std::function<void (const PluginInstanceId&)> onPluginEditorClosed;
    std::function<void (const PluginInstanceId&, juce::Point<int>)> onPluginEditorMoved;
};
