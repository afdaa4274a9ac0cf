#pragma once

#include "host/HelperLane.h"
#include "host/HostedPlugins.h"
#include "host/LaneGate.h"
#include "host/OwnedHandle.h"
#include "host/RemoteRegion.h"
#include "plugins/IPluginGroup.h"
#include "plugins/PluginGroup.h"
#include "protocol/Message.h"

#include <juce_events/juce_events.h>

#include <array>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

/** The request handler of one lane. Lane-management frames are handled at once on the channel's
    reader thread (handleFrame); every other request waits in a fixed ring and is performed, one
    at a time and in arrival order, on the message thread, which answers it through the lane's
    send function. Owns everything of the lane: its chain, gate, hosted-plugin table, real-time
    lane object and queue. */
class ServerConnection final : public juce::AsyncUpdater
{
public:
    using SendFunction = std::function<bool (const juce::MemoryBlock&)>;

    static constexpr int queueSize = 256;

    /** Reader thread, on the lane's init. Sends nothing. */
    ServerConnection (SendFunction send, remote::Region region, const juce::String& laneName);

    /** Message thread. Stops the lane thread before anything else goes; queued requests are
        dropped unanswered. */
    ~ServerConnection() override;

    ServerConnection (const ServerConnection&) = delete;
    ServerConnection& operator= (const ServerConnection&) = delete;

    /** One frame for this lane, on the reader thread with the server's lanes lock held. The
        descriptors that are not taken over are closed on return. */
    void handleFrame (const Message& message, std::vector<vantrel::OwnedHandle> handles);

    void handleAttachSharedMemory (Message message, std::vector<vantrel::OwnedHandle> handles);

    /** Serialises the message as one payload and hands it to the send function; a payload the
        channel refuses is lost here (the channel reports its own failures). Any thread. */
    void sendMessage (const Message& message);

    void handleAsyncUpdate() override;

    const juce::String& getLaneLabel() const noexcept { return laneLabel; }
    bool hasSharedMemory() const noexcept { return helperLane != nullptr; }

    static constexpr const char* busyRemovingText = "The lane stays busy, cannot remove the plugin";
    static constexpr const char* busyGettingStateText = "The lane stays busy, cannot get the plugin state";
    static constexpr const char* busySettingStateText = "The lane stays busy, cannot set the plugin state";

private:
    friend struct ServerConnectionTestAccess;

    void handleMainThreadMessageCatchingExceptions (const Message& message);
    void handleMainThreadMessage (const Message& message);

    // Loads and the load reply -------------------------------------------------------------------

    LoadPluginResult loadPlugin (const Message& request);
    void handleStartLoadingPluginAsync (const Message& request);
    /** The id the engine asks the plugin to have; the all-zero id counts as none asked. */
    static std::optional<PluginInstanceId> getRequestedPluginId (const Message& request);
    /** The plugin a request other than a load is about; without `pluginId` the all-zero id. */
    static PluginInstanceId addressedPlugin (const Message& request);
    void addLoadPluginResult (Message reply, const LoadPluginResult& result);
    /** Left out while the gate is closed. */
    void addGroupLatency (Message reply);
    void addGroupOrder (Message reply);

    // The other lane requests --------------------------------------------------------------------

    void handleRemovePlugin (Message request);
    void handleSetPluginGuiVisibility (Message request);
    void handleTogglePluginGuiVisibility (Message request);
    void handleRestorePluginGuiVisibility();
    void handleGetProcessCpuPerformancePerPlugin (Message request);
    void handleGetState (Message request);
    void handleSetState (Message request);
    static void addPluginVisibilityResult (Message reply, const PluginVisibilityResult& result);
    /** errorMessage, then pluginId when the result names a plugin. */
    static void addPluginResult (Message reply, const PluginResult& result);

    // Notifications ----------------------------------------------------------------------------

    void sendParameterChanged (const PluginInstanceId& pluginId, const Parameter& parameter);
    void sendEditorClosed (const PluginInstanceId& pluginId);
    void sendEditorMoved (const PluginInstanceId& pluginId, juce::Point<int> position);
    /** The number a parameter change reports, by the parameter's type. */
    static double reportedParameterValue (ParameterType type, float lastValue, float min, float max, float defaultValue);

    /** Runs the work on the request; a platform exception that escapes becomes the request's
        error reply (no reply for restorePluginGuiVisibility). */
    void performInsideExceptionBoundary (const Message& message, const std::function<void (const Message&)>& work);

    /** Publishes a request's token in the region header while the request runs, and puts the
        previous value back when the scope ends, on every path. */
    class RequestTokenScope
    {
    public:
        RequestTokenScope (const remote::Region& region, const Message& request) noexcept;
        ~RequestTokenScope();
        RequestTokenScope (const RequestTokenScope&) = delete;
        RequestTokenScope& operator= (const RequestTokenScope&) = delete;

    private:
        remote::RegionHeader* header;
        std::uint32_t previous = 0;
    };

    /** Runs the work with the lane thread kept out of the chain. When the lane thread stays
        inside for 2 seconds the work is skipped and the result is the busy error. */
    template <typename Result, typename Work>
    Result withGateClosed (const char* busyText, Work&& work)
    {
        const LaneGate::ScopedClose closing (gate);
        if (! closing.closed())
        {
            Result result;
            result.error (busyText, laneName);
            return result;
        }
        return work();
    }

    SendFunction sendFunction;
    remote::Region region;
    /** True while a state restore runs; the parameter-changed notification reads it. */
    bool restoringState = false;
    LaneGate gate;
    std::unique_ptr<PluginGroup> pluginGroup;
    HostedPlugins hostedPlugins;
    std::unique_ptr<HelperLane> helperLane;
    /** A slot keeps its request's tree until a later request overwrites it. */
    std::array<Message, queueSize> queue;
    /** Reader thread writes, message thread reads; at most queueSize - 1 requests wait. */
    juce::AbstractFifo queueFifo { queueSize };
    const juce::String laneName;
    const juce::String laneLabel;
};
