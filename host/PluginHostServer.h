#pragma once

#include "host/MessageChannel.h"
#include "host/OwnedHandle.h"
#include "host/RemoteRegion.h"
#include "host/SharedMemoryRegion.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class ServerConnection;

namespace vantrel
{
/** The largest region: the 64-byte header and 64 lane slots of 69504 bytes. */
inline constexpr std::uint64_t maxRegionSize = 64 + 64 * 69504;

/** The host's end of the engine link: owns the mapped region, the channel and every lane's
    request handler. Frames arrive on the channel's reader thread (onFrame); lane 0 is the host
    itself, every other number a lane. */
class PluginHostServer
{
public:
    /** What host mode takes from its command line. Destruction closes region, then channel. */
    struct Arguments
    {
        OwnedHandle channel;
        OwnedHandle region;
        std::uint64_t regionSize = 0;
    };

    explicit PluginHostServer (std::function<void()> quitFunction);
    ~PluginHostServer();

    PluginHostServer (const PluginHostServer&) = delete;
    PluginHostServer& operator= (const PluginHostServer&) = delete;

    static std::optional<Arguments> parseArguments (const juce::StringArray& arguments, juce::String& error);

    /** Maps and checks the region, publishes the process id, prepares the process, opens the
        channel and greets the engine. False with the reason on the first failure; destroying
        the server then undoes whatever was done. Main thread. */
    bool start (Arguments arguments, juce::String& error);

    /** The channel's frame callback, on the reader thread. */
    void onFrame (MessageChannel::Frame& frame);

    /** One lane-0 frame, on the reader thread. */
    void onHostMessage (const juce::MemoryBlock& payload);

    /** Posts the removal of a lane to the message thread; the request is echoed afterwards,
        whether or not the lane existed. */
    void removeLane (std::uint32_t lane, const juce::MemoryBlock& payload);

    /** Asks the engine for its audio workgroup and installs it for the lane threads. */
    static void refreshWorkgroup();

    /** Hands activation back to an ancestor application when the last editor window has gone. */
    static void activateParentApplication();

    /** The fixed tag of this build sent in hello: 16 lowercase hexadecimal digits. */
    static juce::String buildTag();

private:
    /** Calls the quit function the first time only, whoever asks first. */
    void quitOnce();

    void createLane (std::uint32_t lane, const juce::String& laneName);

    std::function<void()> onQuit;
    std::optional<SharedMemoryRegion> sharedRegion;
    remote::RegionHeader* header = nullptr;
    std::uint32_t laneCount = 0;
    std::unique_ptr<MessageChannel> channel;
    std::mutex lanesMutex;
    std::map<std::uint32_t, std::unique_ptr<ServerConnection>> lanes;
    std::atomic<bool> quitRequested { false };

    juce::WeakReference<PluginHostServer>::Master masterReference;
    friend class juce::WeakReference<PluginHostServer>;
};
} // namespace vantrel
