/*
 * Carries parameter values between the engine and a loaded plugin, and saves or restores the
 * plugin's state. Engine writes arrive on the lane thread through setParameter. Edits made in the
 * plugin's editor arrive on the message thread through the listener callback, which stamps the
 * parameter's lastPluginEditTime so that setParameter drops engine writes for the hold period
 * after it. Both paths keep the parameter's lastValue clamped to its range, and setState clears
 * every stamp in the layout. Lookups go through the parameter layout, so every lookup finds
 * nothing while no layout is installed.
 */
#include "host/Logger.h"
#include "plugins/ApproximatelyEqual.h"
#include "plugins/PluginHost.h"

using vantrel::LogLevel;

namespace
{
/** Engine writes of a parameter are ignored this long after an edit inside the plugin. */
constexpr double pluginEditHoldMs = 250.0;

// Example: with a range of 0 to 1, a value of 1.3 is kept as 1.0 and -0.2 as 0.0.
float clampToRange (const Parameter& parameter, float value)
{
    return juce::jlimit (parameter.min, parameter.max, value);
}
} // namespace

juce::String Plugin::parameterMessage (const juce::String& parameterId) const
{
    return "No such parameter exists: \"" + parameterId + "\" (" + getReadablePluginString() + ")" + laneLabel;
}

Parameter* Plugin::findParameter (const juce::String& parameterId) const noexcept
{
    return parameterLayout != nullptr ? parameterLayout->findParameter (parameterId) : nullptr;
}

void Plugin::setParameter (const juce::String& parameterId, float value)
{
    auto* parameter = findParameter (parameterId);
    if (parameter == nullptr)
    {
        VANTREL_LOG_AT (LogLevel::Error, "setParameter", parameterMessage (parameterId));
        return;
    }

    // Example: an editor edit at 1000 ms drops an engine write at 1100 ms (100 < 250). A write at
    // 1300 ms passes and clears the stamp, so later writes skip the clock until the next edit.
    if (const auto editTime = parameter->lastPluginEditTime.load (std::memory_order_relaxed); editTime != 0.0)
    {
        if (clock.hiResMilliseconds() - editTime < pluginEditHoldMs)
            return;
        parameter->lastPluginEditTime.store (0.0, std::memory_order_relaxed);
    }

    // lastValue takes the clamped figure even when no plugin parameter is bound.
    parameter->lastValue.store (clampToRange (*parameter, value), std::memory_order_relaxed);

    auto* pluginParameter = parameter->pluginParameter;
    if (pluginParameter == nullptr)
        return;
    // A write of the value the plugin already holds stops here and never reaches the plugin.
    if (vantrel::approximatelyEqual (pluginParameter->getValue(), value))
        return;
    pluginParameter->setValue (value);
}

void Plugin::audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue)
{
    // Only edits reported on the message thread (the editor's) hold back the engine's writes.
    if (! juce::MessageManager::existsAndIsCurrentThread())
        return;
    if (instance == nullptr)
        return;

    const auto& parameters = instance->getParameters();
    if (parameterIndex < 0 || parameterIndex >= parameters.size())
        return;
    // The cast supplies the parameter's string id, which the layout is searched by; parameters
    // without one are not tracked.
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameters[parameterIndex]);
    if (hosted == nullptr)
        return;

    auto* parameter = findParameter (hosted->getParameterID());
    if (parameter == nullptr)
        return;

    // The stamp opens the hold that makes setParameter drop engine writes to this parameter for
    // the next 250 ms.
    parameter->lastPluginEditTime.store (clock.hiResMilliseconds(), std::memory_order_relaxed);
    parameter->lastValue.store (clampToRange (*parameter, newValue), std::memory_order_relaxed);

    if (onParameterChanged)
        onParameterChanged (pluginId, *parameter);
}

void Plugin::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) {}

float Plugin::getParameterValue (const juce::String& parameterId) const
{
    const auto* parameter = findParameter (parameterId);
    if (parameter == nullptr)
    {
        VANTREL_LOG (LogLevel::Error, parameterMessage (parameterId));
        return 0.0f;
    }
    // Unknown ids are logged; a known parameter without a bound plugin parameter reads 0 without a
    // log. The figure comes from the plugin itself, not from lastValue.
    return parameter->pluginParameter != nullptr ? parameter->pluginParameter->getValue() : 0.0f;
}

juce::String Plugin::getParameterValueAsText (const juce::String& parameterId) const
{
    const auto* parameter = findParameter (parameterId);
    if (parameter == nullptr)
    {
        VANTREL_LOG (LogLevel::Error, parameterMessage (parameterId));
        return {};
    }
    if (parameter->pluginParameter == nullptr)
        return {};
    return parameter->pluginParameter->getCurrentValueAsText() + " " + parameter->pluginParameter->getLabel();
}

void Plugin::flushParametersBeforeStateRead() const
{
    if (instance == nullptr || ! description.has_value() || description->pluginFormatName != "VST3")
        return;

    // At least two channels, or the larger of the plugin's bus totals: with 1 input and 6 outputs
    // the buffer has 6 channels of zero samples.
    const auto channels = std::max ({ 2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels() });
    juce::AudioBuffer<float> empty (channels, 0);
    juce::MidiBuffer noMidi;
    instance->processBlock (empty, noMidi);
}

GetPluginStateResult Plugin::readState() const
{
    VANTREL_LOG (LogLevel::Info, "getState: " + getReadablePluginString() + laneLabel);

    GetPluginStateResult result;
    if (instance == nullptr)
    {
        result.error ("tried to get plugin state but no plugin is loaded", laneName);
        return result;
    }

    instance->suspendProcessing (true);
    instance->getStateInformation (result.state);
    instance->suspendProcessing (false);
    return result;
}

PluginResult Plugin::setState (const juce::MemoryBlock& state)
{
    PluginResult result;
    if (instance == nullptr)
        return result.error ("setState : tried to set state but no plugin is loaded", laneName);

    VANTREL_LOG (LogLevel::Info, "setState: " + getReadablePluginString() + laneLabel);

    instance->suspendProcessing (true);
    instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    instance->suspendProcessing (false);

    // What the plugin reported while restoring is no edit of the user's.
    if (parameterLayout != nullptr)
        for (auto& parameter : parameterLayout->parameters)
            parameter->lastPluginEditTime.store (0.0, std::memory_order_relaxed);

    VANTREL_LOG (LogLevel::Debug, "setState done");
    // Only a successful restore names the plugin in the result.
    result.pluginId = pluginId;
    return result;
}
