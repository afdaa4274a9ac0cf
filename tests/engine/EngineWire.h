#pragma once

#include "engine/EngineLayout.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace testengine
{
using namespace std::chrono_literals;

/** The engine's owner of one descriptor. */
class Fd
{
public:
    Fd() = default;
    explicit Fd (int descriptor) noexcept : fd (descriptor) {}
    Fd (Fd&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    Fd& operator= (Fd&& other) noexcept;
    Fd (const Fd&) = delete;
    Fd& operator= (const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd; }
    int release() noexcept { return std::exchange (fd, -1); }
    void reset() noexcept;

private:
    int fd = -1;
};

/** A connected pair of stream sockets: {host end, engine end}. */
std::pair<Fd, Fd> socketPair();

/** A pipe: {read end, write end}. Handy to see whether a passed descriptor is still open. */
std::pair<Fd, Fd> pipePair();

/** True when the descriptor is open in this process. */
bool isOpenDescriptor (int fd);

/** Bytes written on this socket that its peer has not read yet. */
std::size_t unreadBytes (int socket);

/** Waits until the peer has read everything written on this socket; false after `timeout`. */
bool waitUntilPeerRead (int socket, std::chrono::milliseconds timeout = 5s);

/** The 16 header bytes of a frame, little-endian. */
std::vector<std::uint8_t> frameHeader (std::uint32_t lane, std::uint32_t descriptorCount, std::uint32_t payloadBytes);

/** Header and payload as one byte string. */
std::vector<std::uint8_t> frameBytes (std::uint32_t lane, const void* payload, std::size_t payloadBytes, std::uint32_t descriptorCount = 0);

/** Writes every byte, waiting while the socket is full; the descriptors ride with the first
    bytes. False on an error or when `timeout` passes. */
bool writeBytes (int socket, const void* data, std::size_t size, const std::vector<int>& descriptors = {},
                 std::chrono::milliseconds timeout = 10s);

/** One whole frame, its declared descriptor count the number passed. */
bool writeFrame (int socket, std::uint32_t lane, const juce::MemoryBlock& payload, const std::vector<int>& descriptors = {});

struct ReceivedFrame
{
    std::uint32_t lane = 0;
    std::uint32_t descriptorCount = 0;
    juce::MemoryBlock payload;
    std::vector<Fd> descriptors;
};

/** Reads the host's frames from the engine's end of the channel. */
class FrameReader
{
public:
    explicit FrameReader (int socket) : fd (socket) {}

    /** The next frame, or nothing after `timeout`, at the end of the stream, or on a header
        that breaks the frame rules. */
    std::optional<ReceivedFrame> readFrame (std::chrono::milliseconds timeout = 5s);

    /** Exactly `count` raw bytes, or nothing. */
    std::optional<std::vector<std::uint8_t>> readBytes (std::size_t count, std::chrono::milliseconds timeout = 5s);

    /** Between 1 and `max` raw bytes, as soon as any are there; empty after `timeout` or at the end. */
    std::vector<std::uint8_t> readSome (std::size_t max, std::chrono::milliseconds timeout = 5s);

    /** Drops incoming bytes until the host closes its end; false after `timeout`. */
    bool waitForEnd (std::chrono::milliseconds timeout = 5s);

    /** Whether any byte is waiting right now, buffered or on the socket. */
    bool hasPendingBytes();

    std::size_t receivedDescriptors() const noexcept { return descriptors.size(); }

private:
    bool fill (std::size_t count, std::chrono::steady_clock::time_point deadline);
    bool receiveOnce (int pollTimeoutMs);

    int fd;
    std::vector<std::uint8_t> buffer;
    std::deque<Fd> descriptors;
    bool ended = false;
};
} // namespace testengine
