// The lane requests besides the loads: removal, editor visibility, processing cost and state.

#include "protocol/Base64Text.h"
#include "protocol/ServerConnection.h"
#include "protocol/ValueReading.h"

namespace
{
const juce::Identifier pluginLoadType ("plugin");

/** An integer as juce::var gives it, without its undefined cast of a double that has none. */
int readInt (const juce::var& value)
{
    return static_cast<int> (vantrel::values::toInt64 (value).value_or (0));
}

/** Puts a flag back on every way out of a scope. */
class ScopedFlag
{
public:
    ScopedFlag (bool& flagToSet, bool value) : flag (flagToSet), previous (flagToSet) { flag = value; }
    ~ScopedFlag() { flag = previous; }
    ScopedFlag (const ScopedFlag&) = delete;
    ScopedFlag& operator= (const ScopedFlag&) = delete;

private:
    bool& flag;
    const bool previous;
};
} // namespace

PluginInstanceId ServerConnection::addressedPlugin (const Message& request)
{
    return PluginInstanceId (request.tree[messageIds::pluginId].toString());
}

void ServerConnection::addPluginResult (Message reply, const PluginResult& result)
{
    reply.tree.setProperty (messageIds::errorMessage, result.errorMessage, nullptr);
    if (result.pluginId.has_value())
        reply.setProperty (messageIds::pluginId, *result.pluginId);
}

void ServerConnection::addPluginVisibilityResult (Message reply, const PluginVisibilityResult& result)
{
    reply.tree.setProperty (messageIds::pluginVisibility, static_cast<int> (result.visibility), nullptr);
    addPluginResult (reply, result);
}

void ServerConnection::handleRemovePlugin (Message request)
{
    const auto id = addressedPlugin (request);
    const auto result = withGateClosed<PluginResult> (busyRemovingText, [&] {
        auto removed = pluginGroup->removePlugin (id);
        // Freed whatever the chain answered, while the lane thread is kept out of the table.
        hostedPlugins.remove (id);
        return removed;
    });

    addPluginResult (request, result);
    addGroupLatency (request);
    addGroupOrder (request);
    sendMessage (request);
}

void ServerConnection::handleSetPluginGuiVisibility (Message request)
{
    const auto id = addressedPlugin (request);
    const auto& tree = request.tree;

    // The window opens where the engine last saw it, whatever becomes of the visibility.
    if (tree.hasProperty (messageIds::editorX) && tree.hasProperty (messageIds::editorY))
    {
        for (const auto& slot : pluginGroup->slots)
        {
            if (slot->instance != nullptr && slot->pluginId == id)
            {
                slot->lastEditorPosition = juce::Point<int> (readInt (tree[messageIds::editorX]), readInt (tree[messageIds::editorY]));
                break;
            }
        }
    }

    const auto visibility = static_cast<PluginVisibility> (readInt (tree[messageIds::pluginVisibility]));
    addPluginResult (request, pluginGroup->setPluginGuiVisibility (id, visibility));
    sendMessage (request);
}

void ServerConnection::handleTogglePluginGuiVisibility (Message request)
{
    addPluginVisibilityResult (request, pluginGroup->togglePluginGuiVisibility (addressedPlugin (request)));
    sendMessage (request);
}

void ServerConnection::handleRestorePluginGuiVisibility()
{
    // Reopens every editor a hide-all closed; nothing is answered.
    pluginGroup->restorePluginGuiVisibility();
}

void ServerConnection::handleGetProcessCpuPerformancePerPlugin (Message request)
{
    // The map is ordered by id, byte by byte, which is also the order of the dashed texts.
    for (const auto& [id, load] : pluginGroup->getProcessCpuPerformancePerPlugin())
    {
        Message child (pluginLoadType);
        child.setProperty (messageIds::pluginId, id);
        child.tree.setProperty (messageIds::value, static_cast<double> (load), nullptr);
        request.tree.appendChild (child.tree, nullptr);
    }
    sendMessage (request);
}

void ServerConnection::handleGetState (Message request)
{
    const auto id = addressedPlugin (request);
    GetPluginStateResult result;

    auto* slot = pluginGroup->findSlot (id);
    if (slot == nullptr)
    {
        result = pluginGroup->getState (id);
    }
    else if (slot->instance != nullptr && slot->description.has_value() && slot->description->pluginFormatName == "VST3")
    {
        // Parameter changes still pending in the plugin reach it through a zero-length block,
        // which the lane thread must not run alongside; the state itself is read with the gate
        // open again.
        bool flushed = false;
        {
            const LaneGate::ScopedClose closing (gate);
            flushed = closing.closed();
            if (flushed)
                slot->flushParametersBeforeStateRead();
        }
        if (flushed)
            result = slot->readState();
        else
            result.error (busyGettingStateText, laneName);
    }
    else
    {
        result = slot->readState();
    }

    addPluginResult (request, result);
    request.tree.setProperty (messageIds::memoryBlock, vantrel::base64::encode (result.state), nullptr);
    sendMessage (request);
}

void ServerConnection::handleSetState (Message request)
{
    const RequestTokenScope token (region, request);
    const auto id = addressedPlugin (request);

    const auto result = withGateClosed<PluginResult> (busySettingStateText, [&] {
        // Whatever the plugin reports while it restores reaches the engine marked as coming
        // from the state.
        const ScopedFlag restoring (restoringState, true);
        const auto state = vantrel::base64::decode (request.tree[messageIds::memoryBlock].toString());
        return pluginGroup->setState (id, state);
    });

    addPluginResult (request, result);
    sendMessage (request);
}
