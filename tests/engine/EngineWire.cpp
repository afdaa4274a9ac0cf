/*
 * Frames messages for a socket channel and reads them back, with descriptors passed alongside as
 * SCM_RIGHTS, plus small owners and helpers for descriptors, socket pairs and pipes. A frame is a
 * 16-byte little-endian header (a magic, then lane, descriptor count and payload size) followed by
 * the payload. On the sending side, writeFrame builds the header with frameHeader and pushes
 * header and payload through writeBytes, which retries partial and blocked writes until a
 * deadline. On the receiving side, FrameReader keeps a byte buffer and a separate queue of
 * received descriptors, both filled by receiveOnce. readFrame then cuts whole frames from the
 * buffer and hands each one as many queued descriptors as its header declares.
 */
#include "engine/EngineWire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testengine
{
namespace
{
using Clock = std::chrono::steady_clock;

// Clamped to at most one second so a poll never sleeps far past the deadline and callers recheck
// it each round; 2500 ms left gives 1000, and a passed deadline gives 0, a non-blocking poll.
int millisecondsLeft (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    return static_cast<int> (std::clamp<long long> (left, 0, 1000));
}

// Little-endian: 0x01020304 is appended as 04 03 02 01.
void putU32 (std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back (static_cast<std::uint8_t> (value >> shift));
}

// The inverse of putU32: it reads four bytes from `in` as a little-endian value.
std::uint32_t getU32 (const std::uint8_t* in)
{
    return static_cast<std::uint32_t> (in[0]) | static_cast<std::uint32_t> (in[1]) << 8 | static_cast<std::uint32_t> (in[2]) << 16
           | static_cast<std::uint32_t> (in[3]) << 24;
}
} // namespace

Fd& Fd::operator= (Fd&& other) noexcept
{
    // The self-check keeps self-assignment from closing the descriptor it would then keep.
    if (this != &other)
    {
        reset();
        fd = std::exchange (other.fd, -1);
    }
    return *this;
}

void Fd::reset() noexcept
{
    if (fd != -1)
        ::close (fd);
    fd = -1;
}

std::pair<Fd, Fd> socketPair()
{
    int ends[2] = { -1, -1 };
    // Close-on-exec keeps both ends out of any child started later, unless that child's setup
    // duplicates them explicitly.
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error ("socketpair failed");
    return { Fd (ends[0]), Fd (ends[1]) };
}

std::pair<Fd, Fd> pipePair()
{
    int ends[2] = { -1, -1 };
    if (::pipe2 (ends, O_CLOEXEC) != 0)
        throw std::runtime_error ("pipe failed");
    return { Fd (ends[0]), Fd (ends[1]) };
}

bool isOpenDescriptor (int fd)
{
    return ::fcntl (fd, F_GETFD) != -1;
}

std::size_t unreadBytes (int socket)
{
    int queued = 0;
    // On Linux, SIOCOUTQ reports how many bytes written on this socket are still queued, not yet
    // consumed by the peer.
    if (::ioctl (socket, SIOCOUTQ, &queued) != 0)
        throw std::runtime_error ("SIOCOUTQ failed");
    return static_cast<std::size_t> (queued);
}

bool waitUntilPeerRead (int socket, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (unreadBytes (socket) > 0)
    {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

std::vector<std::uint8_t> frameHeader (std::uint32_t lane, std::uint32_t descriptorCount, std::uint32_t payloadBytes)
{
    std::vector<std::uint8_t> bytes (std::begin (frame::magic), std::end (frame::magic));
    putU32 (bytes, lane);
    putU32 (bytes, descriptorCount);
    putU32 (bytes, payloadBytes);
    return bytes;
}

std::vector<std::uint8_t> frameBytes (std::uint32_t lane, const void* payload, std::size_t payloadBytes, std::uint32_t descriptorCount)
{
    auto bytes = frameHeader (lane, descriptorCount, static_cast<std::uint32_t> (payloadBytes));
    const auto* first = static_cast<const std::uint8_t*> (payload);
    bytes.insert (bytes.end(), first, first + payloadBytes);
    return bytes;
}

bool writeBytes (int socket, const void* data, std::size_t size, const std::vector<int>& descriptors, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    const auto* next = static_cast<const std::uint8_t*> (data);
    bool descriptorsSent = descriptors.empty();
    // The buffer is sized with CMSG_SPACE so the single SCM_RIGHTS header and its aligned
    // descriptor array fit.
    std::vector<std::uint8_t> control (CMSG_SPACE (descriptors.size() * sizeof (int)));

    while (size > 0 || ! descriptorsSent)
    {
        iovec range { const_cast<std::uint8_t*> (next), size };
        msghdr message {};
        message.msg_iov = &range;
        message.msg_iovlen = 1;
        // Descriptors are attached only until the first successful send; after a partial write
        // they are not sent again with the remaining bytes.
        if (! descriptorsSent)
        {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            auto* rights = reinterpret_cast<cmsghdr*> (control.data());
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN (descriptors.size() * sizeof (int));
            std::memcpy (CMSG_DATA (rights), descriptors.data(), descriptors.size() * sizeof (int));
        }

        const auto sent = ::sendmsg (socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
        {
            // Once any byte has gone, the descriptors went with it, so later rounds send plain
            // bytes.
            descriptorsSent = true;
            next += sent;
            size -= static_cast<std::size_t> (sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // Only a full socket (EAGAIN) is waited on; any other error, a zero-byte send or a passed
        // deadline gives up.
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || Clock::now() >= deadline)
            return false;
        // Wait until the socket can take more data, for at most a second at a time, then loop back
        // to retry.
        pollfd request { socket, POLLOUT, 0 };
        (void) ::poll (&request, 1, millisecondsLeft (deadline));
    }
    return true;
}

bool writeFrame (int socket, std::uint32_t lane, const juce::MemoryBlock& payload, const std::vector<int>& descriptors)
{
    const auto header = frameHeader (lane, static_cast<std::uint32_t> (descriptors.size()), static_cast<std::uint32_t> (payload.getSize()));
    // The header carries the descriptors. The payload is sent only if the header went out, and
    // each write gets its own default time-out.
    return writeBytes (socket, header.data(), header.size(), descriptors) && writeBytes (socket, payload.getData(), payload.getSize());
}

bool FrameReader::receiveOnce (int pollTimeoutMs)
{
    pollfd request { fd, POLLIN, 0 };
    const auto ready = ::poll (&request, 1, pollTimeoutMs);
    // Time-out or poll failure: nothing read, and the caller's fill loop checks its deadline.
    if (ready <= 0)
        return false;

    std::uint8_t chunk[65536];
    // The control buffer has room for 64 descriptors from one receive.
    alignas (cmsghdr) std::uint8_t control[CMSG_SPACE (64 * sizeof (int))];
    iovec range { chunk, sizeof (chunk) };
    msghdr message {};
    message.msg_iov = &range;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof (control);

    // MSG_CMSG_CLOEXEC marks every received descriptor close-on-exec at once.
    const auto received = ::recvmsg (fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0)
        return errno == EINTR || errno == EAGAIN;

    // Descriptors are queued apart from the bytes, in arrival order; readFrame later pairs them
    // with frames by count.
    for (auto* item = CMSG_FIRSTHDR (&message); item != nullptr; item = CMSG_NXTHDR (&message, item))
    {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS)
            continue;
        const auto count = (item->cmsg_len - CMSG_LEN (0)) / sizeof (int);
        for (std::size_t i = 0; i < count; ++i)
        {
            int descriptor = -1;
            std::memcpy (&descriptor, CMSG_DATA (item) + i * sizeof (int), sizeof (int));
            descriptors.emplace_back (descriptor);
        }
    }

    if (received == 0)
    {
        // A zero-byte read means the peer closed. Once set, `ended` makes fill stop waiting.
        ended = true;
        return false;
    }
    buffer.insert (buffer.end(), chunk, chunk + received);
    return true;
}

bool FrameReader::fill (std::size_t count, Clock::time_point deadline)
{
    // The return value of receiveOnce is ignored. The loop ends only when enough bytes arrived,
    // the stream ended, or the deadline passed.
    while (buffer.size() < count)
    {
        if (ended || Clock::now() >= deadline)
            return false;
        (void) receiveOnce (millisecondsLeft (deadline));
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> FrameReader::readBytes (std::size_t count, std::chrono::milliseconds timeout)
{
    // Nothing is consumed unless all `count` bytes are there.
    if (! fill (count, Clock::now() + timeout))
        return std::nullopt;
    std::vector<std::uint8_t> bytes (buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t> (count));
    buffer.erase (buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t> (count));
    return bytes;
}

std::vector<std::uint8_t> FrameReader::readSome (std::size_t max, std::chrono::milliseconds timeout)
{
    if (! fill (1, Clock::now() + timeout))
        return {};
    // Returns whatever is buffered, up to `max`, without waiting for more than one byte.
    const auto count = static_cast<std::ptrdiff_t> (std::min (max, buffer.size()));
    std::vector<std::uint8_t> bytes (buffer.begin(), buffer.begin() + count);
    buffer.erase (buffer.begin(), buffer.begin() + count);
    return bytes;
}

std::optional<ReceivedFrame> FrameReader::readFrame (std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    if (! fill (frame::headerBytes, deadline))
        return std::nullopt;
    // On a bad magic or oversized field, nothing is consumed; the bytes stay in the buffer.
    if (! std::equal (std::begin (frame::magic), std::end (frame::magic), buffer.begin()))
        return std::nullopt;

    ReceivedFrame received;
    // The magic fills bytes 0 to 3; lane, descriptor count and payload size follow at offsets 4, 8
    // and 12.
    received.lane = getU32 (buffer.data() + 4);
    received.descriptorCount = getU32 (buffer.data() + 8);
    const auto payloadBytes = getU32 (buffer.data() + 12);
    if (payloadBytes > frame::maxPayloadBytes || received.descriptorCount > frame::maxDescriptors)
        return std::nullopt;

    // For example, a header declaring 100 payload bytes makes the whole frame 116 bytes.
    const auto total = frame::headerBytes + payloadBytes;
    // The frame is returned only once its whole payload and at least as many queued descriptors as
    // it declares have arrived.
    if (! fill (total, deadline) || descriptors.size() < received.descriptorCount)
        return std::nullopt;

    received.payload = juce::MemoryBlock (buffer.data() + frame::headerBytes, payloadBytes);
    buffer.erase (buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t> (total));
    for (std::uint32_t i = 0; i < received.descriptorCount; ++i)
    {
        received.descriptors.push_back (std::move (descriptors.front()));
        descriptors.pop_front();
    }
    return received;
}

bool FrameReader::waitForEnd (std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (! ended && Clock::now() < deadline)
    {
        (void) receiveOnce (millisecondsLeft (deadline));
        // Bytes are dropped as they come, so only the end of the stream matters here.
        buffer.clear();
    }
    return ended;
}

bool FrameReader::hasPendingBytes()
{
    if (! buffer.empty())
        return true;
    (void) receiveOnce (0);
    return ! buffer.empty();
}
} // namespace testengine
