#pragma once

#include "host/OwnedHandle.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vantrel
{
/** The framed stream to the engine: whole frames written from any thread, and one reader thread
    that cuts the incoming stream into frames, with the descriptors passed alongside. */
class MessageChannel
{
public:
    static constexpr std::uint32_t frameMagic = 0x43544E56; // the bytes "VNTC"
    static constexpr std::size_t headerSize = 16;
    static constexpr std::uint32_t maxPayloadSize = 268435456;
    static constexpr std::uint32_t maxHandlesPerFrame = 4;

    /** The 16-byte frame header; every field travels as a little-endian uint32. */
    struct FrameHeader
    {
        std::uint32_t magic = frameMagic;
        std::uint32_t lane = 0;
        std::uint32_t handleCount = 0;
        std::uint32_t payloadSize = 0;

        std::array<std::uint8_t, headerSize> encode() const noexcept;
        static FrameHeader decode (const std::uint8_t* bytes) noexcept;
    };

    struct Frame
    {
        std::uint32_t lane = 0;
        juce::MemoryBlock payload;
        /** The frame's descriptors in order; whatever the callback leaves here is closed after it. */
        std::vector<OwnedHandle> handles;
    };

    MessageChannel (OwnedHandle socket, bool acceptHandles);
    ~MessageChannel();

    MessageChannel (const MessageChannel&) = delete;
    MessageChannel& operator= (const MessageChannel&) = delete;

    /** Starts the reader thread; call once, right after construction. */
    void start (std::function<void (Frame&)> onFrame, std::function<void()> onClosed);

    /** Writes one whole frame; true when every byte went out. The descriptors stay the caller's.
        A frame that fails after some of its bytes went out leaves the stream unreadable, so the
        channel then ends: the reader reports the end once and every later send fails. */
    bool send (std::uint32_t lane, const juce::MemoryBlock& payload, const std::vector<int>& handles);

    /** Ends the reader without reporting the end; afterwards no callback runs and send fails. */
    void shutdown();

    bool isOpen() const noexcept;

private:
    struct Core;

    // Shared with the reader thread, so a channel destroyed from inside its own callback stays
    // valid until the detached reader has finished.
    std::shared_ptr<Core> core;
    std::thread readerThread;
};
} // namespace vantrel
