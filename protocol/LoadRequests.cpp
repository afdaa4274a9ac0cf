// Loading a plugin into the lane and the load reply.

#include "protocol/Model.h"
#include "protocol/ServerConnection.h"

namespace
{
const juce::Identifier parameterLayoutType ("ParameterLayout");
const juce::Identifier parameterType ("Parameter");

/** The layout as the engine reads it: one "Parameter" child per parameter, in layout order,
    which is the index of the parameter in shared-memory changes. */
juce::MemoryBlock writeParameterLayout (const ParameterLayout& layout)
{
    Message root (parameterLayoutType);
    for (const auto& parameter : layout.parameters)
    {
        Message child (parameterType);
        auto& tree = child.tree;
        tree.setProperty (ParameterLayoutIds::id, parameter->id, nullptr);
        tree.setProperty (ParameterLayoutIds::name, parameter->name, nullptr);
        tree.setProperty (ParameterLayoutIds::type, static_cast<int> (parameter->type), nullptr);
        tree.setProperty (ParameterLayoutIds::min, static_cast<double> (parameter->min), nullptr);
        tree.setProperty (ParameterLayoutIds::max, static_cast<double> (parameter->max), nullptr);
        tree.setProperty (ParameterLayoutIds::defaultValue, static_cast<double> (parameter->defaultValue), nullptr);
        if (parameter->numSteps.has_value())
            tree.setProperty (ParameterLayoutIds::numSteps, *parameter->numSteps, nullptr);
        if (parameter->centerValue.has_value())
            tree.setProperty (ParameterLayoutIds::centerValue, static_cast<double> (*parameter->centerValue), nullptr);
        if (! parameter->options.isEmpty())
            tree.setProperty (ParameterLayoutIds::options, parameter->options.joinIntoString ("|"), nullptr);
        root.tree.appendChild (tree, nullptr);
    }

    juce::MemoryOutputStream stream;
    root.tree.writeToStream (stream);
    return stream.getMemoryBlock();
}
} // namespace

std::optional<PluginInstanceId> ServerConnection::getRequestedPluginId (const Message& request)
{
    if (! request.tree.hasProperty (messageIds::pluginId))
        return std::nullopt;

    // The all-zero id is what every empty slot carries: asking for it would answer success for a
    // load that loaded nothing, so it means no id was asked for.
    const PluginInstanceId requested (request.tree[messageIds::pluginId].toString());
    if (requested.isNull())
        return std::nullopt;
    return requested;
}

LoadPluginResult ServerConnection::loadPlugin (const Message& request)
{
    const auto description = request.getPluginDescription();
    if (! description.has_value())
    {
        LoadPluginResult missing;
        missing.error ("Missing plugin description argument", laneName);
        return missing;
    }
    return pluginGroup->loadPlugin (*description, getRequestedPluginId (request));
}

void ServerConnection::handleStartLoadingPluginAsync (const Message& request)
{
    const RequestTokenScope token (region, request);

    // Runs on the message thread; the chain calls it only while the slot (and so this handler)
    // exists.
    auto complete = [this, request] (const LoadPluginResult& result) {
        addLoadPluginResult (request, result);
        sendMessage (request);
    };

    const auto description = request.getPluginDescription();
    if (! description.has_value())
    {
        complete (loadPlugin (request));
        return;
    }

    if (auto immediate = pluginGroup->loadPluginAsync (*description, getRequestedPluginId (request), complete))
        complete (*immediate);
}

void ServerConnection::addLoadPluginResult (Message reply, const LoadPluginResult& result)
{
    auto& tree = reply.tree;
    tree.setProperty (messageIds::errorMessage, result.errorMessage, nullptr);
    if (result.pluginId.has_value())
        reply.setProperty (messageIds::pluginId, *result.pluginId);

    const auto descriptionXml = result.pluginDescription.createXml();
    tree.setProperty (messageIds::pluginDescription, descriptionXml != nullptr ? descriptionXml->toString() : juce::String(),
                      nullptr);

    if (! static_cast<bool> (tree[messageIds::withoutParameterLayout]) && result.parameterLayout.has_value())
        tree.setProperty (messageIds::parameterLayout, writeParameterLayout (*result.parameterLayout), nullptr);

    if (result.errorMessage.isEmpty() && result.pluginId.has_value())
    {
        // Only a slot that holds a plugin goes into the table: the lane thread runs what an
        // entry points to, and an empty slot can be destroyed behind its back.
        Plugin* hosting = nullptr;
        for (const auto& slot : pluginGroup->slots)
        {
            if (slot->instance != nullptr && slot->pluginId == *result.pluginId)
            {
                hosting = slot.get();
                break;
            }
        }

        if (hosting != nullptr)
        {
            if (const auto entry = hostedPlugins.add (hosting, *result.pluginId))
            {
                tree.setProperty (messageIds::pluginGeneration, static_cast<juce::int64> (entry->generation), nullptr);
                tree.setProperty (messageIds::pluginSlot, entry->slot, nullptr);
            }
        }
    }

    addGroupLatency (reply);
    addGroupOrder (reply);
}

void ServerConnection::addGroupLatency (Message reply)
{
    const LaneGate::ScopedEntry entry (gate);
    if (! entry.entered())
        return;
    reply.tree.setProperty (messageIds::latency, pluginGroup->getLatency(), nullptr);
}

void ServerConnection::addGroupOrder (Message reply)
{
    juce::StringArray ids;
    for (const auto& slot : pluginGroup->slots)
        if (slot->instance != nullptr)
            ids.add (pluginInstanceIdText (slot->pluginId));
    reply.tree.setProperty (messageIds::groupOrder, ids.joinIntoString (" "), nullptr);
}
