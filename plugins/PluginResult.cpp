/*
 * Turns a PluginResult into an error: logs the text, clears the plugin id, stores the message and
 * returns a copy.
 */
#include "plugins/PluginResult.h"

#include "host/Logger.h"

PluginResult PluginResult::error (const juce::String& message, const juce::String& laneName)
{
    // Only the log line carries the lane name; errorMessage keeps the bare text.
    VANTREL_LOG_AT (vantrel::LogLevel::Error, "PluginResult::error",
                    "PluginResult::error " + message
                        + (laneName.isEmpty() ? juce::String() : " (for lane " + laneName + ")"));
    pluginId.reset();
    errorMessage = message;
    return *this;
}

PluginResult PluginResult::errorNotFound (const PluginInstanceId& id, const juce::String& laneName)
{
    return error ("No plugin found for plugin id " + id.toDashedString(), laneName);
}
