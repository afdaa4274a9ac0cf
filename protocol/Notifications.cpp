// What the lane's plugins tell the engine without being asked.

#include "protocol/ServerConnection.h"

#include <cmath>

double ServerConnection::reportedParameterValue (ParameterType type, float lastValue, float min, float max, float defaultValue)
{
    switch (type)
    {
        case ParameterType::Float:
        case ParameterType::External:
            if (lastValue < min)
                return min;
            if (lastValue > max)
                return max;
            return lastValue;

        case ParameterType::Int:
        case ParameterType::Choice:
        {
            // The bounds are truncated too, so the result can lie outside the float range. Adding
            // zero turns a truncated -0.7 into 0 rather than -0: a whole number has no sign of
            // zero.
            const auto whole = [] (float x) { return std::trunc (static_cast<double> (x)) + 0.0; };
            const auto v = whole (lastValue);
            const auto lo = whole (min);
            const auto hi = whole (max);
            if (v < lo)
                return lo;
            if (v > hi)
                return hi;
            return v;
        }

        case ParameterType::Bool:
            return lastValue >= 0.5f ? 1.0 : 0.0;
    }
    return defaultValue;
}

void ServerConnection::sendParameterChanged (const PluginInstanceId& pluginId, const Parameter& parameter)
{
    Message notification (messageIds::onPluginParameterChanged);
    notification.setProperty (messageIds::pluginId, pluginId);
    notification.tree.setProperty (messageIds::parameterId, parameter.id, nullptr);

    // The lane thread may write the value meanwhile: one reading decides.
    const auto lastValue = parameter.lastValue.load (std::memory_order_relaxed);
    notification.tree.setProperty (
        messageIds::value,
        reportedParameterValue (parameter.type, lastValue, parameter.min, parameter.max, parameter.defaultValue), nullptr);

    if (restoringState)
        notification.tree.setProperty (messageIds::fromState, true, nullptr);
    sendMessage (notification);
}

void ServerConnection::sendEditorClosed (const PluginInstanceId& pluginId)
{
    Message notification (messageIds::pluginEditorClosed);
    notification.setProperty (messageIds::pluginId, pluginId);
    sendMessage (notification);
}

void ServerConnection::sendEditorMoved (const PluginInstanceId& pluginId, juce::Point<int> position)
{
    Message notification (messageIds::pluginEditorMoved);
    notification.setProperty (messageIds::pluginId, pluginId);
    notification.tree.setProperty (messageIds::editorX, position.x, nullptr);
    notification.tree.setProperty (messageIds::editorY, position.y, nullptr);
    sendMessage (notification);
}
