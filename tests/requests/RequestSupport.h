#pragma once

#include "chain/ChainSupport.h"
#include "engine/EngineSession.h"
#include "protocol/ServerConnection.h"
#include "slot/SlotSupport.h"

#include <juce_data_structures/juce_data_structures.h>

#include <string>
#include <vector>

struct ServerConnectionTestAccess
{
    static PluginGroup& chain (ServerConnection& connection) { return *connection.pluginGroup; }
    static HostedPlugins& hostedPlugins (ServerConnection& connection) { return connection.hostedPlugins; }
    static LaneGate& gate (ServerConnection& connection) { return connection.gate; }
    static bool& restoringState (ServerConnection& connection) { return connection.restoringState; }
    static void addLoadPluginResult (ServerConnection& connection, const Message& reply, const LoadPluginResult& result)
    {
        connection.addLoadPluginResult (reply, result);
    }
    static void addGroupLatency (ServerConnection& connection, const Message& reply) { connection.addGroupLatency (reply); }
};

namespace requesttest
{
using Access = ServerConnectionTestAccess;

/** One lane's request handler with a region header of its own. Replies and notifications are
    read back from their payloads with JUCE's own reader. */
class Lane
{
public:
    explicit Lane (const juce::String& name = "Deck A");
    ~Lane();
    Lane (const Lane&) = delete;
    Lane& operator= (const Lane&) = delete;

    /** Queues the request as the reader thread does and runs the message loop until the handler
        has taken it; answers the one message sent back with the request's messageUuid (an invalid
        tree when there is none). */
    juce::ValueTree perform (const Message& request);

    /** As perform, but waits up to 10 s for a reply that comes later. */
    juce::ValueTree performAndWait (const Message& request);

    /** Loads by request; fails the test unless the load succeeds. Answers the dashed id. */
    juce::String load (const std::string& plugin);

    PluginGroup& chain() { return Access::chain (*connection); }

    void setToken (std::uint32_t value) { header.activeRequestToken.store (value, std::memory_order_relaxed); }
    std::uint32_t token() const { return header.activeRequestToken.load (std::memory_order_relaxed); }

    struct Sent
    {
        juce::ValueTree tree;
        /** The active request token in the region header while the message was sent. */
        std::uint32_t token = 0;
    };

    /** Messages sent since the given count. */
    std::vector<Sent> sentSince (std::size_t count) const;

    alignas (64) remote::RegionHeader header {};
    std::vector<Sent> sent;
    std::unique_ptr<ServerConnection> connection;

private:
    juce::ValueTree replyTo (const Message& request, std::size_t before) const;
};

using chaintest::plugin;
using testengine::isDashedId;
using testengine::propertyNames;

/** A load request for the test plugin (an empty name gives no description at all). */
Message loadRequest (const juce::Identifier& type, const std::string& pluginName);

/** A request of the type for the plugin id text (no pluginId property when absent). */
Message request (const juce::Identifier& type, const std::optional<juce::String>& pluginId = std::nullopt);

/** The description's XML as a reply carries it. */
juce::String descriptionText (const juce::PluginDescription& description);
} // namespace requesttest
