/*
 * Carries frames over a nonblocking local socket. Each frame is a 16-byte header (magic, lane,
 * descriptor count, payload size, all little-endian) followed by the payload, and its descriptors
 * travel as SCM_RIGHTS control data with the header's first bytes. Senders on any thread go
 * through Core::send under one mutex, so frames never interleave, and each write step waits in
 * poll for at most 10 s. One reader thread runs Core::readLoop: it gathers bytes in PendingBytes
 * and descriptors in a queue, cuts whole frames and hands them to onFrame. A malformed header, a
 * missing descriptor, truncated control data or the socket's end stops the reader, which then
 * reports onClosed unless stop asked for the end.
 */
#include "host/MessageChannel.h"

#include "platform/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel
{
namespace
{
using Clock = std::chrono::steady_clock;

// Each writeAll call, and each header send with descriptors, gets this much time in total, not per
// chunk.
constexpr auto writeStepBudget = std::chrono::seconds (10);
// Waits are cut into 100 ms slices, so the deadline is checked between them.
constexpr int pollSliceMs = 100;
// Requested size for both socket buffers; the kernel may adjust it, and failures are ignored.
constexpr int socketBufferBytes = 1048576;
constexpr std::size_t receiveChunk = 65536;
// Buffers larger than 4 MiB are freed once emptied.
constexpr std::size_t keptCapacity = 4 * 1024 * 1024;
// Room for one control message of 16 descriptors, more than a frame may carry, so that a
// peer passing too many is seen as truncated control data rather than silently cut.
constexpr std::size_t controlAreaBytes = CMSG_SPACE (16 * sizeof (int));

// Fixed byte order, whatever the host's own order is.
void putLittleEndian (std::uint8_t* out, std::uint32_t value) noexcept
{
    out[0] = static_cast<std::uint8_t> (value);
    out[1] = static_cast<std::uint8_t> (value >> 8);
    out[2] = static_cast<std::uint8_t> (value >> 16);
    out[3] = static_cast<std::uint8_t> (value >> 24);
}

std::uint32_t getLittleEndian (const std::uint8_t* in) noexcept
{
    return static_cast<std::uint32_t> (in[0]) | (static_cast<std::uint32_t> (in[1]) << 8)
           | (static_cast<std::uint32_t> (in[2]) << 16) | (static_cast<std::uint32_t> (in[3]) << 24);
}

bool isWouldBlock (int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

/** Milliseconds to wait for the socket before the next try, or -1 once the deadline is too near. */
int pollBudgetMs (Clock::time_point deadline) noexcept
{
    // With 250 ms left this gives 100, with 40 it gives 40, and under 1 it gives -1, which the
    // callers treat as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    if (left < 1)
        return -1;
    return static_cast<int> (std::min<long long> (left, pollSliceMs));
}

/** Received bytes not yet cut into frames, kept contiguous at the front of one buffer. */
class PendingBytes
{
public:
    const std::uint8_t* data() const noexcept { return storage.get() + begin; }
    std::size_t size() const noexcept { return end - begin; }

    void consume (std::size_t count) noexcept
    {
        // Once every byte is used, both indices return to 0, so the next append needs no move.
        begin += count;
        if (begin != end)
            return;
        begin = end = 0;
        // A rare huge frame should not pin its memory for the rest of the session.
        if (capacity > keptCapacity)
        {
            storage.reset();
            capacity = 0;
        }
    }

    /** Moves the unread bytes to the front and makes room for `room` more; `frameBytes`, when
        known, sizes the buffer for the whole frame at once. Null when memory runs out. */
    std::uint8_t* prepareAppend (std::size_t room, std::size_t frameBytes)
    {
        if (begin > 0)
        {
            std::memmove (storage.get(), storage.get() + begin, size());
            end -= begin;
            begin = 0;
        }

        // A header announcing 1,000,000 payload bytes gives frameBytes 1,000,016 and needed
        // 1,065,552, allocated in one step rather than by repeated doubling.
        const auto needed = std::max (end + room, frameBytes + room);
        if (needed > capacity)
        {
            // Without a known frame size the buffer at least doubles; the first call on an empty
            // buffer allocates 65,536 bytes.
            const auto grown = frameBytes > 0 ? needed : std::max (needed, capacity * 2);
            auto* moved = static_cast<std::uint8_t*> (std::realloc (storage.get(), grown));
            // When realloc fails it leaves the old block in place, still owned by storage.
            if (moved == nullptr)
                return nullptr;
            (void) storage.release();
            // release comes before reset because realloc has already freed or reused the old
            // block, and reset would otherwise free it a second time.
            storage.reset (moved);
            capacity = grown;
        }
        return storage.get() + end;
    }

    void commit (std::size_t count) noexcept { end += count; }

private:
    struct Free
    {
        void operator() (std::uint8_t* block) const noexcept { std::free (block); }
    };
    std::unique_ptr<std::uint8_t, Free> storage;
    std::size_t capacity = 0, begin = 0, end = 0;
};
} // namespace

std::array<std::uint8_t, MessageChannel::headerSize> MessageChannel::FrameHeader::encode() const noexcept
{
    std::array<std::uint8_t, headerSize> bytes {};
    // Fields go in wire order at offsets 0, 4, 8 and 12.
    putLittleEndian (bytes.data(), magic);
    putLittleEndian (bytes.data() + 4, lane);
    putLittleEndian (bytes.data() + 8, handleCount);
    putLittleEndian (bytes.data() + 12, payloadSize);
    return bytes;
}

MessageChannel::FrameHeader MessageChannel::FrameHeader::decode (const std::uint8_t* bytes) noexcept
{
    FrameHeader header;
    header.magic = getLittleEndian (bytes);
    header.lane = getLittleEndian (bytes + 4);
    header.handleCount = getLittleEndian (bytes + 8);
    header.payloadSize = getLittleEndian (bytes + 12);
    return header;
}

struct MessageChannel::Core
{
    Core (OwnedHandle s, bool accept) : socket (std::move (s)), acceptHandles (accept) {}

    OwnedHandle socket;
    const bool acceptHandles;
    std::mutex sendMutex;
    std::atomic<bool> open { true };
    std::atomic<bool> closing { false };
    std::atomic<bool> broken { false };
    std::function<void (Frame&)> onFrame;
    std::function<void()> onClosed;

    bool send (std::uint32_t lane, const juce::MemoryBlock& payload, const std::vector<int>& handles);
    bool writeAll (const std::uint8_t* data, std::size_t size, bool& anySent);
    std::size_t sendHeaderWithHandles (const std::uint8_t* header, const std::vector<int>& handles);
    void breakStream();
    void readLoop();
    void stop();
};

bool MessageChannel::Core::writeAll (const std::uint8_t* data, std::size_t size, bool& anySent)
{
    if (size == 0)
        return true;

    const auto deadline = Clock::now() + writeStepBudget;
    while (true)
    {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of SIGPIPE, and
        // MSG_DONTWAIT keeps each attempt from blocking so the deadline holds.
        const auto written = ::send (socket.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written > 0)
        {
            // Recorded so send knows the stream may now hold a partial frame.
            anySent = true;
            data += written;
            size -= static_cast<std::size_t> (written);
            if (size == 0)
                return true;
            continue;
        }
        if (written == 0)
            return false;

        const int error = errno;
        if (error == EINTR)
            continue;
        if (! isWouldBlock (error))
            return false;

        const auto waitMs = pollBudgetMs (deadline);
        if (waitMs < 0)
            return false;
        pollfd request { socket.get(), POLLOUT, 0 };
        const auto polled = ::poll (&request, 1, waitMs);
        // EINTR from poll just retries; POLLERR, POLLHUP or POLLNVAL mean the socket can no longer
        // take data.
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled > 0 && (request.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return false;
    }
}

// One sendmsg carrying the header and the descriptors; the number of header bytes sent, 0 on failure.
std::size_t MessageChannel::Core::sendHeaderWithHandles (const std::uint8_t* header, const std::vector<int>& handles)
{
    // Sized for the largest allowed count. msg_controllen below covers only the descriptors
    // actually sent, for example CMSG_SPACE(8) for two.
    alignas (cmsghdr) std::uint8_t control[CMSG_SPACE (maxHandlesPerFrame * sizeof (int))] {};
    iovec range { const_cast<std::uint8_t*> (header), headerSize };
    msghdr message {};
    message.msg_iov = &range;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE (handles.size() * sizeof (int));
    auto* rights = reinterpret_cast<cmsghdr*> (control); // the first header starts the area
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN (handles.size() * sizeof (int));
    std::memcpy (CMSG_DATA (rights), handles.data(), handles.size() * sizeof (int));

    const auto deadline = Clock::now() + writeStepBudget;
    while (true)
    {
        const auto sent = ::sendmsg (socket.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        // Returns after the first success even if only part of the header went out; send writes
        // the rest without descriptors, which have already travelled with the first bytes.
        if (sent > 0)
            return static_cast<std::size_t> (sent);
        if (sent == 0)
            return 0;

        const int error = errno;
        if (error == EINTR)
            continue;
        if (! isWouldBlock (error))
            return 0;

        const auto waitMs = pollBudgetMs (deadline);
        if (waitMs < 0)
            return 0;
        pollfd request { socket.get(), POLLOUT, 0 };
        (void) ::poll (&request, 1, waitMs);
    }
}

bool MessageChannel::Core::send (std::uint32_t lane, const juce::MemoryBlock& payload, const std::vector<int>& handles)
{
    const std::lock_guard lock (sendMutex);

    // Checked under the send mutex. Oversized payloads and too many descriptors are refused before
    // any byte goes out, which leaves the channel open.
    if (! open.load() || payload.getSize() > maxPayloadSize || handles.size() > maxHandlesPerFrame)
        return false;

    FrameHeader header;
    header.lane = lane;
    header.handleCount = static_cast<std::uint32_t> (handles.size());
    header.payloadSize = static_cast<std::uint32_t> (payload.getSize());
    const auto headerBytes = header.encode();
    const auto* payloadBytes = static_cast<const std::uint8_t*> (payload.getData());

    bool anySent = false;
    bool ok = false;
    if (handles.empty())
    {
        // Header and payload go as separate writes; the mutex keeps another sender from writing
        // between them.
        ok = writeAll (headerBytes.data(), headerSize, anySent)
             && writeAll (payloadBytes, payload.getSize(), anySent);
    }
    else
    {
        const auto sent = sendHeaderWithHandles (headerBytes.data(), handles);
        anySent = sent > 0;
        ok = anySent
             && writeAll (headerBytes.data() + sent, headerSize - sent, anySent)
             && writeAll (payloadBytes, payload.getSize(), anySent);
    }

    // A failure before any byte went out leaves the stream aligned, so the channel stays usable;
    // after a partial frame it must end.
    if (! ok && anySent)
        breakStream();
    return ok;
}

// The engine would misread every later byte, so the channel ends as if the read had failed.
void MessageChannel::Core::breakStream()
{
    // broken ends the reader loop. The shutdown wakes a reader waiting in poll or recvmsg, and
    // since closing stays false, the reader reports onClosed.
    broken.store (true);
    open.store (false);
    ::shutdown (socket.get(), SHUT_RDWR);
}

void MessageChannel::Core::stop()
{
    // closing is set before the shutdown, so the woken reader ends without calling onClosed.
    closing.exchange (true);
    open.exchange (false);
    if (socket.isValid())
        ::shutdown (socket.get(), SHUT_RDWR);
}

void MessageChannel::Core::readLoop()
{
    platform::nameCurrentThread ("Plugin host channel");

    PendingBytes pending;
    std::deque<OwnedHandle> queuedHandles;
    alignas (cmsghdr) std::uint8_t control[controlAreaBytes];
    bool handleAlarm = false;

    while (! closing.load() && ! broken.load() && ! handleAlarm)
    {
        std::size_t frameBytes = 0;
        if (pending.size() >= headerSize)
        {
            // Checked as soon as 16 bytes are here, so a bad header ends the channel before its
            // claimed payload is buffered.
            const auto header = FrameHeader::decode (pending.data());
            if (header.magic != frameMagic || header.payloadSize > maxPayloadSize
                || header.handleCount > maxHandlesPerFrame || (header.handleCount > 0 && ! acceptHandles))
                break;

            frameBytes = headerSize + header.payloadSize;
            if (pending.size() >= frameBytes)
            {
                // Descriptors arrive with the frame's first header bytes, so they must be queued
                // by the time the whole frame is buffered; fewer means the stream is out of step.
                if (queuedHandles.size() < header.handleCount)
                    break;

                Frame frame;
                frame.lane = header.lane;
                frame.payload = juce::MemoryBlock (pending.data() + headerSize, header.payloadSize);
                frame.handles.reserve (header.handleCount);
                for (std::uint32_t i = 0; i < header.handleCount; ++i)
                {
                    frame.handles.push_back (std::move (queuedHandles.front()));
                    queuedHandles.pop_front();
                }
                pending.consume (frameBytes);

                // Runs on this reader thread. The next pass parses any further buffered frame
                // before reading again.
                if (onFrame)
                    onFrame (frame);
                continue;
            }
        }

        // frameBytes stays 0 until a full header is buffered, so until then growth falls back to
        // doubling.
        auto* target = pending.prepareAppend (receiveChunk, frameBytes);
        if (target == nullptr)
            break;

        iovec range { target, receiveChunk };
        msghdr message {};
        message.msg_iov = &range;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof (control);

        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec from the moment they arrive.
        const auto received = ::recvmsg (socket.get(), &message, MSG_CMSG_CLOEXEC);
        if (received < 0)
        {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (! isWouldBlock (error))
                break;
            // Waits without a timeout for data, end or error; stop and breakStream wake it through
            // shutdown.
            pollfd request { socket.get(), POLLIN, 0 };
            (void) ::poll (&request, 1, -1);
            continue;
        }

        const auto* controlEnd = control + message.msg_controllen;
        for (auto* item = CMSG_FIRSTHDR (&message); item != nullptr; item = CMSG_NXTHDR (&message, item))
        {
            if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS || item->cmsg_len < CMSG_LEN (sizeof (int)))
                continue;
            const auto* data = CMSG_DATA (item);
            const auto available = static_cast<std::size_t> (controlEnd - data);
            // count is bounded by both the item's own length and the bytes left in the area, in
            // whole ints, so a bad cmsg_len cannot read past the received control data.
            const auto count = std::min (item->cmsg_len - CMSG_LEN (0), available) / sizeof (int);
            for (std::size_t i = 0; i < count; ++i)
            {
                int descriptor = -1;
                std::memcpy (&descriptor, data + i * sizeof (int), sizeof (int));
                // From here on each descriptor is held as an OwnedHandle, like those in a Frame.
                queuedHandles.emplace_back (descriptor);
            }
        }

        // Checked after the control data, so descriptors that came with the final read are still
        // queued and owned.
        if (received == 0)
            break;

        pending.commit (static_cast<std::size_t> (received));
        // Set after the bytes are committed, and the loop then ends without cutting them.
        // Truncated control data means descriptors were lost, and descriptors on a channel that
        // refuses them end it too.
        handleAlarm = (message.msg_flags & MSG_CTRUNC) != 0 || (! acceptHandles && ! queuedHandles.empty());
    }

    open.exchange (false);
    // closing is true only after stop, so an end this side asked for is never reported.
    if (! closing.load() && onClosed)
        onClosed();
}

MessageChannel::MessageChannel (OwnedHandle socket, bool acceptHandles)
    : core (std::make_shared<Core> (std::move (socket), acceptHandles))
{
    // Buffer sizes and nonblocking mode are best effort, and failures are ignored. Nonblocking
    // mode lets recvmsg return EAGAIN into the poll wait.
    const int fd = core->socket.get();
    (void) ::setsockopt (fd, SOL_SOCKET, SO_SNDBUF, &socketBufferBytes, sizeof (socketBufferBytes));
    (void) ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &socketBufferBytes, sizeof (socketBufferBytes));
    const int flags = ::fcntl (fd, F_GETFL);
    if (flags != -1)
        (void) ::fcntl (fd, F_SETFL, flags | O_NONBLOCK);
}

MessageChannel::~MessageChannel()
{
    core->stop();
    if (readerThread.joinable())
    {
        // When destroyed from a callback on the reader thread, join would wait on itself;
        // detaching leaves that thread its own shared Core.
        if (readerThread.get_id() == std::this_thread::get_id())
            readerThread.detach();
        else
            readerThread.join();
    }
}

void MessageChannel::start (std::function<void (Frame&)> frameCallback, std::function<void()> closedCallback)
{
    // The callbacks are set before the thread exists, so the reader never sees them half-assigned.
    core->onFrame = std::move (frameCallback);
    core->onClosed = std::move (closedCallback);
    readerThread = std::thread ([state = core] { state->readLoop(); });
}

bool MessageChannel::send (std::uint32_t lane, const juce::MemoryBlock& payload, const std::vector<int>& handles)
{
    return core->send (lane, payload, handles);
}

void MessageChannel::shutdown()
{
    core->stop();
    // Called from the reader thread itself, this skips the join; the loop ends once the callback
    // returns.
    if (readerThread.joinable() && readerThread.get_id() != std::this_thread::get_id())
        readerThread.join();
}

bool MessageChannel::isOpen() const noexcept
{
    return core->open.load();
}
} // namespace vantrel
