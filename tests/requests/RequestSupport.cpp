/*
 * Lane runs one ServerConnection in-process and captures what it sends. The connection's send
 * callback decodes each payload back into a ValueTree and stores it in `sent`, together with the
 * region header's activeRequestToken at that moment. perform and performAndWait note the size of
 * `sent`, hand the request to handleFrame, and let replyTo search only the newer messages for the
 * request's messageUuid. The free helpers build load requests and plain requests.
 */
#include "RequestSupport.h"

#include <gtest/gtest.h>

namespace requesttest
{
Lane::Lane (const juce::String& name)
{
    slottest::ensureMessageThread();
    connection = std::make_unique<ServerConnection> (
        [this] (const juce::MemoryBlock& payload) {
            // The token is read inside the callback, so each record holds the value current when
            // that message went out, not when a test looks at it.
            sent.push_back ({ juce::ValueTree::readFromData (payload.getData(), payload.getSize()),
                              header.activeRequestToken.load (std::memory_order_relaxed) });
            // Returning true tells the connection the send succeeded, so it never takes a failure
            // path here.
            return true;
        },
        remote::Region { &header, 0 }, name);
}

Lane::~Lane()
{
    // The connection is destroyed before the drain. Messages it posts while tearing down then run
    // while `sent` and the header still exist.
    connection.reset();
    // Whatever the plugins posted on their way out.
    slottest::drainMessages();
}

juce::ValueTree Lane::replyTo (const Message& request, std::size_t before) const
{
    juce::ValueTree reply;
    int replies = 0;
    for (const auto& message : sentSince (before))
    {
        if (message.tree[messageIds::messageUuid] == request.tree[messageIds::messageUuid])
        {
            reply = message.tree;
            ++replies;
        }
    }
    // More than one match fails the test but still returns the last match, so the caller's own
    // checks go on.
    EXPECT_LE (replies, 1) << "one request, one reply";
    return reply;
}

juce::ValueTree Lane::perform (const Message& request)
{
    const auto before = sent.size();
    connection->handleFrame (request, {});
    // Draining the message loop here lets work the handler posted to the message thread run, and
    // send its reply, before the search.
    slottest::drainMessages();
    return replyTo (request, before);
}

juce::ValueTree Lane::performAndWait (const Message& request)
{
    const auto before = sent.size();
    connection->handleFrame (request, {});
    // pumpUntil calls replyTo again and again, so a reply that arrives while it pumps is picked
    // up. The second replyTo returns that same reply.
    EXPECT_TRUE (slottest::pumpUntil ([&] { return replyTo (request, before).isValid(); }));
    return replyTo (request, before);
}

juce::String Lane::load (const std::string& pluginName)
{
    const auto reply = perform (loadRequest (messageIds::loadPlugin, pluginName));
    EXPECT_EQ (reply[messageIds::errorMessage].toString(), "") << pluginName;
    return reply[messageIds::pluginId].toString();
}

std::vector<Lane::Sent> Lane::sentSince (std::size_t count) const
{
    // Clamping to sent.size() means a count past the end gives an empty vector instead of an
    // iterator beyond end().
    return { sent.begin() + static_cast<std::ptrdiff_t> (std::min (count, sent.size())), sent.end() };
}

Message loadRequest (const juce::Identifier& type, const std::string& pluginName)
{
    Message message (type);
    // With an empty name the request has no pluginDescription property at all, not an empty one.
    if (! pluginName.empty())
        message.tree.setProperty (messageIds::pluginDescription, descriptionText (plugin (pluginName)), nullptr);
    return message;
}

Message request (const juce::Identifier& type, const std::optional<juce::String>& pluginId)
{
    Message message (type);
    if (pluginId.has_value())
        message.tree.setProperty (messageIds::pluginId, *pluginId, nullptr);
    return message;
}

juce::String descriptionText (const juce::PluginDescription& description)
{
    return description.createXml()->toString();
}
} // namespace requesttest
