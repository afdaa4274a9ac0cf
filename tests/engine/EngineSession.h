#pragma once

// The engine as the host meets it: a region, a channel socketpair and the real host process
// started with both inherited, then messages in frames, lanes with wake-up sockets, and blocks
// and parameter changes written into the region. Messages are built and read with JUCE's own
// ValueTree stream, never with the host's code.

#include "engine/EngineRegion.h"
#include "engine/EngineWire.h"
#include "engine/HostProcess.h"

#include <juce_data_structures/juce_data_structures.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testengine
{
/** The descriptor numbers the host is given for its channel and region. */
inline constexpr int hostChannelFd = 10;
inline constexpr int hostRegionFd = 11;

/** A new message tree of that type carrying a fresh messageUuid, as every sender makes them. */
juce::ValueTree makeMessage (const juce::String& type);

/** The frame payload of a tree, and back (an invalid tree for an unreadable payload). */
juce::MemoryBlock toPayload (const juce::ValueTree& tree);
juce::ValueTree fromPayload (const juce::MemoryBlock& payload);

/** The names of a tree's properties, in order. */
std::vector<std::string> propertyNames (const juce::ValueTree& tree);

/** True for the dashed lower-case form of a plugin id (8-4-4-4-12 hexadecimal digits). */
bool isDashedId (const juce::String& text);

struct ReceivedMessage
{
    std::uint32_t lane = 0;
    juce::ValueTree tree;
    std::vector<Fd> descriptors;
};

/** An attached lane's engine side. */
struct Attachment
{
    Fd wake;            // the engine's end of the lane's wake-up socket
    juce::ValueTree reply;
};

/** One block to submit. */
struct BlockSpec
{
    std::uint32_t epoch = 0;
    std::uint32_t sequence = 0;
    std::uint32_t frames = 512;
    std::int64_t samplePosition = 0;
    double ppqPosition = 0.0;
    double bpm = 120.0;
    std::int32_t upstreamLatency = 0;
    bool playing = true;
    bool hasTransport = true;
    std::uint32_t resetCounter = 0;
    bool signalWhenDone = true;
};

/** Writes one block into region slot `slot`, block `blockIndex`, with `result` preset, and
    publishes it by storing state submitted last. */
void writeBlock (EngineRegion& region, std::uint32_t slot, std::size_t blockIndex, const BlockSpec& spec,
                 std::uint64_t result = 0);


class EngineSession
{
public:
    struct Options
    {
        std::uint32_t laneCount = 2;
        std::vector<std::string> extraArguments;
        std::vector<std::string> environment; // extra "NAME=value" entries
        /** Read the hello at start; a test of the start itself reads it on its own. */
        bool readHello = true;
        /** The host will load third-party plugins (their leaks are not ours to report). */
        bool loadsForeignPlugins = false;
    };

    EngineSession();
    explicit EngineSession (Options options);
    ~EngineSession();

    EngineSession (const EngineSession&) = delete;
    EngineSession& operator= (const EngineSession&) = delete;

    HostProcess& host() noexcept { return *process; }
    EngineRegion& region() noexcept { return *sharedRegion; }
    int channel() const noexcept { return engineEnd.get(); }
    const juce::ValueTree& hello() const noexcept { return helloMessage; }

    /** One message in one frame, with descriptors riding along. */
    bool send (std::uint32_t lane, const juce::ValueTree& message, const std::vector<int>& descriptors = {});

    /** Raw bytes on the channel, for frames the host must refuse. */
    bool sendBytes (const std::vector<std::uint8_t>& bytes, const std::vector<int>& descriptors = {});

    /** The next message the host sends, in arrival order. */
    std::optional<ReceivedMessage> receive (std::chrono::milliseconds timeout = std::chrono::seconds (10));

    /** Sends and waits for the host's message carrying the same messageUuid; messages that come
        first are kept for receive. */
    std::optional<ReceivedMessage> request (std::uint32_t lane, const juce::ValueTree& message,
                                            const std::vector<int>& descriptors = {},
                                            std::chrono::milliseconds timeout = std::chrono::seconds (10));

    /** A ping whose pong comes back through the host's message thread, after everything sent
        before it has been read and everything it queued there has run. */
    bool sync (std::chrono::milliseconds timeout = std::chrono::seconds (10));

    /** True when no message arrives for the given time (and none is kept). */
    bool quietFor (std::chrono::milliseconds time);

    bool initLane (std::uint32_t lane, const juce::String& name);

    /** Attaches the lane to region slot `slotIndex` with a new wake-up socket pair. */
    Attachment attach (std::uint32_t lane, int slotIndex, std::int64_t epoch = 1, bool restoring = false);

    /** Writes one block into slot `slot`, block `blockIndex`, state submitted last. */
    void submitBlock (std::uint32_t slot, std::size_t blockIndex, const BlockSpec& spec);

    std::uint32_t blockState (std::uint32_t slot, std::size_t blockIndex) const;
    std::uint64_t blockResult (std::uint32_t slot, std::size_t blockIndex) const;

    /** Waits until the block is done; false after the time-out. */
    bool waitForBlockDone (std::uint32_t slot, std::size_t blockIndex,
                           std::chrono::milliseconds timeout = std::chrono::seconds (5)) const;

    /** Appends one parameter change to the slot's ring and publishes it. */
    void pushParameterChange (std::uint32_t slot, std::uint32_t generation, std::uint32_t index, float value);

    /** Waits for the standard-output line containing the text. */
    bool waitForLog (const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds (5));

    /** Lines of standard output containing the text. */
    int countLog (const std::string& text) const;

    /** Sends quit and waits for the host to end; its exit status. */
    std::optional<int> quit (std::chrono::milliseconds timeout = std::chrono::seconds (10));

private:
    std::optional<ReceivedMessage> readFresh (std::chrono::milliseconds timeout);
    /** Reads new frames until one matches; the others go to the backlog in order. */
    std::optional<ReceivedMessage> readUntil (const std::function<bool (const ReceivedMessage&)>& matches,
                                              std::chrono::milliseconds timeout);

    std::unique_ptr<EngineRegion> sharedRegion;
    Fd engineEnd;
    std::unique_ptr<HostProcess> process;
    std::unique_ptr<FrameReader> reader;
    std::deque<ReceivedMessage> backlog;
    juce::ValueTree helloMessage;
    std::int64_t nextSync = 1;
};

/** Bytes waiting on a socket, read without blocking; how many wake bytes came. */
std::size_t drainSocket (int fd);

/** True when every copy of the other end of this socket or pipe has been closed. Reads (and
    drops) whatever is still waiting. */
bool peerHasClosed (int fd, std::chrono::milliseconds timeout = std::chrono::seconds (2));
} // namespace testengine
