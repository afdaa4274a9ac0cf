#pragma once

#include "plugins/Parameter.h"
#include "plugins/PluginInstanceId.h"
#include "plugins/PluginVisibility.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

/** The outcome of an operation on a lane's plugins: the plugin concerned on success, an error
    text (empty on success) otherwise. */
struct PluginResult
{
    std::optional<PluginInstanceId> pluginId;
    juce::String errorMessage;

    /** Turns the record into an error and logs it at ERROR with the lane label when the lane has
        a name. Pass the lane's name, never its label: the engine gets the bare message. */
    PluginResult error (const juce::String& message, const juce::String& laneName);

    /** The error for an id that names no plugin of the lane. */
    PluginResult errorNotFound (const PluginInstanceId& id, const juce::String& laneName);
};

struct LoadPluginResult : PluginResult
{
    juce::PluginDescription pluginDescription;
    std::optional<ParameterLayout> parameterLayout;
};

struct GetPluginStateResult : PluginResult
{
    juce::MemoryBlock state;
};

struct PluginVisibilityResult : PluginResult
{
    PluginVisibility visibility = PluginVisibility::hidden;
};
