/*
 * Runs the host's end of the engine link. parseArguments turns the command line into owned
 * descriptors and a region size, and start maps and checks the region, opens the channel and sends
 * hello. Frames then reach onFrame on the channel's reader thread: lane 0 goes to onHostMessage,
 * removeLane requests are posted to the message thread, and other frames go under lanesMutex to
 * that lane's ServerConnection, which its init message creates. Posted work holds a weak reference
 * and does nothing once the server is gone.
 */
#include "host/PluginHostServer.h"

#include "host/CommandLine.h"
#include "host/Logger.h"
#include "host/NativeMac.h"
#include "host/ServerHooks.h"
#include "protocol/Message.h"
#include "protocol/Payload.h"
#include "protocol/ServerConnection.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <unistd.h>

namespace vantrel
{
namespace
{
// 1 to 19 ASCII digits with a value from 1 to 65535; -1 for anything else.
int readHandle (const juce::String& text)
{
    // Nineteen characters bounds the scan; leading zeros are accepted, so "00042" reads as 42,
    // while "0" and "65536" both give -1.
    const auto length = text.length();
    if (length < 1 || length > 19)
        return -1;

    std::uint64_t value = 0;
    for (auto c : text)
    {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + static_cast<std::uint64_t> (c - '0');
        if (value > 65535)
            return -1; // also keeps the sum far from overflowing
    }
    return value >= 1 ? static_cast<int> (value) : -1;
}

// FNV-1a, so the tag is a constant of the build.
constexpr std::uint64_t fnv1a (const char* text)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (; *text != 0; ++text)
    {
        hash ^= static_cast<unsigned char> (*text);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Folding in the compile date, time and compiler version makes builds compiled at different times
// or with different compilers give different tags.
constexpr std::uint64_t buildHash = fnv1a ("Vantrel Plugin Host 5.1.3 " __DATE__ " " __TIME__ " " __VERSION__);
} // namespace

PluginHostServer::PluginHostServer (std::function<void()> quitFunction) : onQuit (std::move (quitFunction)) {}

PluginHostServer::~PluginHostServer()
{
    serverHooks::setEditorRemovalHook ({});

    // The channel is shut down here but destroyed only after the lanes: each lane's send callback
    // reads channel, so during lane teardown it still finds a live object.
    if (channel != nullptr)
        channel->shutdown();

    {
        // Each handler stops its lane thread before its chain goes.
        const std::lock_guard lock (lanesMutex);
        lanes.clear();
    }

    // Pongs and lane removals already posted find the server gone.
    masterReference.clear();
    channel.reset();
    // The mapping goes last because each lane's remote::Region pointed into it, and those lanes
    // are gone by now.
    sharedRegion.reset();
}

std::optional<PluginHostServer::Arguments> PluginHostServer::parseArguments (const juce::StringArray& arguments,
                                                                             juce::String& error)
{
    const auto channelText = getOptionValue (arguments, channelOption);
    const auto regionText = getOptionValue (arguments, regionOption);

    if (channelText.isEmpty() || ! regionText.containsChar (':'))
    {
        error = "Expected " + channelOption + "<handle> and " + regionOption + "<handle>:<size>";
        return std::nullopt;
    }

    const auto colon = regionText.indexOfChar (':');
    const int channelFd = readHandle (channelText);
    const int regionFd = readHandle (regionText.substring (0, colon));
    // strtoll reads leading digits only: "64abc" gives 64, and text with no digits gives 0, which
    // the size check below refuses.
    const auto size = std::strtoll (regionText.substring (colon + 1).toRawUTF8(), nullptr, 10);

    // One descriptor given as both handles would be closed twice: own it once and refuse.
    OwnedHandle channel (channelFd);
    OwnedHandle region (regionFd != channelFd ? regionFd : -1);

    // Every return below lets channel and region go out of scope, so a refused command line closes
    // whichever descriptors it named.
    if (! channel.isValid() || regionFd == -1 || regionFd == channelFd || size < 1
        || static_cast<std::uint64_t> (size) > maxRegionSize)
    {
        error = "Invalid plugin host handles";
        return std::nullopt;
    }

    Arguments result;
    result.channel = std::move (channel);
    result.region = std::move (region);
    result.regionSize = static_cast<std::uint64_t> (size);
    return result;
}

bool PluginHostServer::start (Arguments arguments, juce::String& error)
{
    // map takes the region descriptor by value: on failure it is closed there, and on success the
    // mapping keeps it open.
    auto mapped = SharedMemoryRegion::map (std::move (arguments.region), static_cast<std::size_t> (arguments.regionSize), error);
    if (! mapped)
        return false;
    sharedRegion = std::move (mapped);

    // The count checked here is the count kept: the engine may rewrite the header at any time.
    const auto acceptedLanes = remote::acceptedLaneCount (sharedRegion->getAddress(), sharedRegion->getSize());
    if (! acceptedLanes)
    {
        header = nullptr;
        laneCount = 0;
        error = "The shared memory region does not match this helper's layout";
        return false;
    }
    header = sharedRegion->header();
    laneCount = *acceptedLanes;

    header->hostPid.store (static_cast<std::uint32_t> (::getpid()), std::memory_order_relaxed);

    if (! keepProcessScheduled())
        VANTREL_LOG (LogLevel::Warn, "The plugin host could not opt out of App Nap or power throttling");

    std::string workgroupError;
    if (serverHooks::takeWorkgroupPort (workgroupError))
        refreshWorkgroup();
    else
        VANTREL_LOG (LogLevel::Info, "No audio workgroup handoff: " + juce::String (workgroupError));

    serverHooks::setEditorRemovalHook (&PluginHostServer::activateParentApplication);

    // The channel starts only after header and laneCount are set, because an init frame may arrive
    // at once and createLane copies both.
    channel = std::make_unique<MessageChannel> (std::move (arguments.channel), true);
    // The frame callback runs on the reader thread; the second callback also goes through
    // quitOnce, so a closed channel and a quit message together still call onQuit only once.
    channel->start ([this] (MessageChannel::Frame& frame) { onFrame (frame); }, [this] { quitOnce(); });

    Message hello (messageIds::hello);
    hello.tree.setProperty (messageIds::pid, static_cast<juce::int64> (::getpid()), nullptr);
    hello.tree.setProperty (messageIds::buildId, buildTag(), nullptr);
    if (! channel->send (0, payload::write (hello.tree), {}))
    {
        error = "The engine did not take the hello";
        return false;
    }
    return true;
}

juce::String PluginHostServer::buildTag()
{
    return juce::String::toHexString (static_cast<juce::int64> (buildHash)).paddedLeft ('0', 16);
}

void PluginHostServer::quitOnce()
{
    // exchange returns the old flag, so only the first caller, from any thread, sees false; an
    // empty onQuit still uses up that first call.
    if (! quitRequested.exchange (true) && onQuit)
        onQuit();
}

void PluginHostServer::refreshWorkgroup()
{
    serverHooks::refreshWorkgroup();
}

void PluginHostServer::activateParentApplication()
{
    serverHooks::activateParentApplication();
}

void PluginHostServer::onFrame (MessageChannel::Frame& frame)
{
    if (frame.lane == 0)
    {
        onHostMessage (frame.payload);
        return;
    }

    const auto message = Message::fromBinaryData (frame.payload);
    if (! message.tree.isValid())
    {
        VANTREL_LOG_AT (LogLevel::Error, "vantrel::PluginHostServer::onFrame", "Invalid message from the engine");
        return;
    }

    const auto type = message.tree.getType();
    // Removal is not done here on the reader thread: it is posted to the message thread, where
    // destroying the handler joins its thread.
    if (type == messageIds::removeLane)
    {
        removeLane (frame.lane, frame.payload);
        return;
    }

    // Holding the lock across handleFrame keeps the handler alive: a posted removal cannot take it
    // out of the map mid-frame.
    const std::lock_guard lock (lanesMutex);

    // An existing lane gets every frame, init included, so a second init never replaces a lane;
    // frames that arrive before a lane's init are logged and dropped.
    if (const auto found = lanes.find (frame.lane); found != lanes.end())
        found->second->handleFrame (message, std::move (frame.handles));
    else if (type == messageIds::init)
        createLane (frame.lane, message.tree[messageIds::laneId].toString());
    else
        VANTREL_LOG_AT (LogLevel::Error, "vantrel::PluginHostServer::onFrame",
                        "Message for a lane that has no init yet: " + type.toString());
}

void PluginHostServer::createLane (std::uint32_t lane, const juce::String& laneName)
{
    // Reads the channel at every call: replies go out through whatever channel the server has.
    auto send = [this, lane] (const juce::MemoryBlock& payload) {
        auto* current = channel.get();
        return current != nullptr && current->send (lane, payload, {});
    };
    // createLane runs only for a lane not yet in the map, under lanesMutex; the Region copies the
    // header pointer and the lane count accepted in start.
    lanes[lane] = std::make_unique<ServerConnection> (std::move (send), remote::Region { header, laneCount }, laneName);
}

void PluginHostServer::onHostMessage (const juce::MemoryBlock& payload)
{
    // An unreadable payload is an invalid message, which matches no type.
    const auto message = Message::fromBinaryData (payload);
    const auto type = message.tree.getType();

    if (type == messageIds::hostPing)
    {
        juce::WeakReference<PluginHostServer> server (this);
        // The sequence is copied when the ping arrives and echoed in the pong, which is sent from
        // the message thread; if the server is gone by then, no pong goes out.
        juce::MessageManager::callAsync ([server, sequence = message.tree[messageIds::sequence]] {
            auto* self = server.get();
            if (self == nullptr)
                return;
            Message pong (messageIds::hostPong);
            pong.tree.setProperty (messageIds::sequence, sequence, nullptr);
            (void) self->channel->send (0, payload::write (pong.tree), {});
        });
    }
    else if (type == messageIds::workgroupChanged)
    {
        refreshWorkgroup();
    }
    else if (type == messageIds::quit)
    {
        quitOnce();
    }
    else if (type == messageIds::setPluginEditorsHidden)
    {
        serverHooks::setEditorsHidden (static_cast<bool> (message.tree[messageIds::hidden]));
    }
    else if (type == messageIds::bringPluginEditorsToFront)
    {
        juce::MessageManager::callAsync ([] { serverHooks::bringEditorsToFront(); });
    }
}

void PluginHostServer::removeLane (std::uint32_t lane, const juce::MemoryBlock& payload)
{
    juce::WeakReference<PluginHostServer> server (this);
    // The request bytes are copied into the lambda so that the echo can be built later on the
    // message thread.
    juce::MessageManager::callAsync ([server, lane, request = payload] {
        auto* self = server.get();
        if (self == nullptr)
            return;

        std::unique_ptr<ServerConnection> removed;
        {
            const std::lock_guard lock (self->lanesMutex);
            if (const auto found = self->lanes.find (lane); found != self->lanes.end())
            {
                removed = std::move (found->second);
                self->lanes.erase (found);
            }
        }
        // Joins the lane thread, so without the lock.
        removed.reset();

        // The echo is decoded from the request and re-encoded, and it goes out only after the
        // handler has been destroyed.
        const auto echo = Message::fromBinaryData (request);
        (void) self->channel->send (lane, payload::write (echo.tree), {});
    });
}
} // namespace vantrel
