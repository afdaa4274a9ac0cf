/*
 * Turns a fuzz input into socket writes, predicts with a reference parse of the frame layout which
 * frames, with which descriptors, a MessageChannel must deliver and at which write the stream
 * breaks, then plays the writes into a real channel over a Unix socketpair and compares. The
 * descriptors sent are read ends of pipes from one static pool, told apart on arrival by device
 * and inode. The test thread keeps pace with the channel's reader thread through /proc and the
 * socket's send queue, and checkFrames counts open descriptors around each run.
 */
#include "fuzz/FrameCheck.h"

#include "host/MessageChannel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantrel::fuzz
{
namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The frame layout, restated here rather than taken from the reader: a 16-byte header of four
// little-endian uint32 fields (magic "VNTC", lane, descriptor count, payload size), then the payload.
constexpr std::uint8_t frameMagic[4] = { 'V', 'N', 'T', 'C' };
constexpr std::size_t frameHeaderBytes = 16;
// 256 MiB; a header declaring more breaks the stream.
constexpr std::uint32_t largestPayload = 256u * 1024u * 1024u;
constexpr std::uint32_t mostDescriptorsPerFrame = 4;
// The reader takes up to 16 descriptors with one read; more in one write break the stream.
constexpr std::size_t mostDescriptorsPerWrite = 16;

// Equals the pool's size, so every descriptor number an input hands out has a pooled pipe behind
// it.
constexpr std::size_t mostDescriptorsPerInput = 64;
// A record asks for 0 to 31 descriptors, so records above 16 exercise the per-write break.
constexpr std::size_t descriptorsPerRecordMask = 31;
constexpr auto waitBound = 10s; // only ever waited out when something is wrong

// Little-endian: walks from the last byte down, shifting each earlier byte in below, so bytes 01
// 02 03 04 give 0x04030201.
std::uint32_t readU32 (const std::uint8_t* bytes) noexcept
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// One logical write, sent by as many sendmsg calls as it takes; descriptors are indexes into the
// pool.
struct Write
{
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> descriptors; // numbered in the order they are sent
};

struct Input
{
    bool acceptHandles = false;
    std::vector<Write> writes;
};

// Cuts the input into records of a 3-byte header and a body. A missing length byte reads as 0 and
// the length is clamped to what is left, so a truncated tail never reads past the end. Example:
// bytes [1, 0x22, 5, 0, five bytes] give acceptHandles true and one 5-byte write with 0x22 & 31 =
// 2 descriptors, numbered 0 and 1.
Input splitInput (const std::uint8_t* data, std::size_t size)
{
    Input input;
    if (size == 0)
        return input;
    input.acceptHandles = (data[0] & 1) != 0;

    std::size_t at = 1, numbered = 0;
    while (at < size)
    {
        const auto wanted = static_cast<std::size_t> (data[at]) & descriptorsPerRecordMask;
        const auto lo = at + 1 < size ? data[at + 1] : 0;
        const auto hi = at + 2 < size ? data[at + 2] : 0;
        // Clamping here makes size - at zero at the end of the input, so the length is 0 and the
        // loop then stops.
        at = std::min (at + 3, size);
        const auto length = std::min<std::size_t> (static_cast<std::size_t> (lo | (hi << 8)), size - at);
        // A record with no body takes no descriptor numbers either.
        if (length == 0)
            continue;

        Write write;
        write.bytes.assign (data + at, data + at + length);
        at += length;
        // numbered never exceeds 64, so the subtraction cannot wrap; once 64 are handed out, later
        // writes carry none.
        const auto count = std::min (wanted, mostDescriptorsPerInput - numbered);
        for (std::size_t i = 0; i < count; ++i)
            write.descriptors.push_back (numbered++);
        input.writes.push_back (std::move (write));
    }
    return input;
}

struct Frame
{
    std::uint32_t lane = 0;
    std::string payload;
    std::vector<std::size_t> descriptors;

    bool operator== (const Frame&) const = default;
};

struct Expectation
{
    std::vector<Frame> frames;
    std::optional<std::size_t> breaksAtWrite; // otherwise the stream ends at its end
    std::uint32_t largestDeclaredPayload = 0;  // of the valid headers
};

// Replays the writes into one growing stream and a queue of descriptors in sending order, cutting
// whole frames off at offset at. Descriptors join the queue with their write, before its bytes are
// parsed, since they arrive with its first byte. Any rule broken makes the current write the point
// where the stream breaks, and parsing stops there.
Expectation referenceParse (const Input& input)
{
    Expectation expected;
    std::string stream;
    std::size_t at = 0;
    std::deque<std::size_t> queued;

    for (std::size_t k = 0; k < input.writes.size(); ++k)
    {
        const auto& write = input.writes[k];
        // Checked before the bytes are looked at: such a write breaks the stream whatever it
        // holds.
        if (write.descriptors.size() > mostDescriptorsPerWrite || (! input.acceptHandles && ! write.descriptors.empty()))
        {
            expected.breaksAtWrite = k;
            return expected;
        }
        queued.insert (queued.end(), write.descriptors.begin(), write.descriptors.end());
        stream.append (write.bytes.begin(), write.bytes.end());

        // The stream is never trimmed; at marks where the next header starts.
        while (stream.size() - at >= frameHeaderBytes)
        {
            const auto* header = reinterpret_cast<const std::uint8_t*> (stream.data() + at);
            const auto descriptorCount = readU32 (header + 8);
            const auto payloadSize = readU32 (header + 12);
            if (std::memcmp (header, frameMagic, sizeof (frameMagic)) != 0 || payloadSize > largestPayload
                || descriptorCount > mostDescriptorsPerFrame || (descriptorCount > 0 && ! input.acceptHandles))
            {
                expected.breaksAtWrite = k;
                return expected;
            }
            // Recorded before the payload is complete, because the reader allocates at the header.
            expected.largestDeclaredPayload = std::max (expected.largestDeclaredPayload, payloadSize);
            // An incomplete payload waits for later writes; it is not a break.
            if (stream.size() - at - frameHeaderBytes < payloadSize)
                break;
            // Only a whole frame claims its descriptors, and they are taken from the front in the
            // order sent.
            if (queued.size() < descriptorCount)
            {
                expected.breaksAtWrite = k;
                return expected;
            }

            Frame frame;
            frame.lane = readU32 (header + 4);
            frame.payload = stream.substr (at + frameHeaderBytes, payloadSize);
            for (std::uint32_t i = 0; i < descriptorCount; ++i)
            {
                frame.descriptors.push_back (queued.front());
                queued.pop_front();
            }
            expected.frames.push_back (std::move (frame));
            at += frameHeaderBytes + payloadSize;
        }
    }
    return expected;
}

/** Descriptors to send, each a pipe of its own, so a received one is known by its inode. */
class DescriptorPool
{
public:
    // Makes one pipe per possible descriptor number, keeps only the read end and records its
    // device and inode; throws if a pipe cannot be made.
    DescriptorPool()
    {
        for (auto& entry : entries)
        {
            int ends[2] = { -1, -1 };
            if (::pipe2 (ends, O_CLOEXEC) != 0)
                throw std::runtime_error ("pipe2 failed");
            ::close (ends[1]);
            entry.fd = ends[0];
            struct stat status {};
            ::fstat (entry.fd, &status);
            entry.device = status.st_dev;
            entry.inode = status.st_ino;
        }
    }

    // at() throws for a number of 64 or more.
    int descriptor (std::size_t number) const { return entries.at (number).fd; }

    /** The number of the pooled descriptor that `fd` refers to, or none. */
    std::optional<std::size_t> numberOf (int fd) const
    {
        struct stat status {};
        // A descriptor that cannot be examined counts as not from the pool.
        if (::fstat (fd, &status) != 0)
            return std::nullopt;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].device == status.st_dev && entries[i].inode == status.st_ino)
                return i;
        return std::nullopt;
    }

private:
    struct Entry
    {
        int fd = -1;
        dev_t device {};
        ino_t inode {};
    };
    std::array<Entry, mostDescriptorsPerInput> entries;
};

// Counts entries of /proc/self/fd other than "." and ".."; the directory's own descriptor is
// included in every count alike, so differences are unaffected. Gives -1 if /proc cannot be
// opened.
int openDescriptorCount()
{
    DIR* folder = ::opendir ("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int count = 0;
    while (const auto* entry = ::readdir (folder))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir (folder);
    return count;
}

// Bytes still queued on the sending end; an ioctl failure reads as 0, the same as fully drained.
std::size_t unreadBytes (int socket)
{
    int queued = 0;
    return ::ioctl (socket, SIOCOUTQ, &queued) == 0 ? static_cast<std::size_t> (queued) : 0;
}

// A std::set keeps the ids sorted, which set_difference in playInto relies on.
std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    if (DIR* folder = ::opendir ("/proc/self/task"))
    {
        while (const auto* entry = ::readdir (folder))
            if (entry->d_name[0] != '.')
                ids.insert (entry->d_name);
        ::closedir (folder);
    }
    return ids;
}

/** Whether the thread sits in poll: the reader only gets there once it has cut all it read into
    frames and the socket has nothing more for it. */
bool waitsInPoll (const std::string& threadId)
{
    char text[32] = {};
    const int fd = ::open (("/proc/self/task/" + threadId + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto got = ::read (fd, text, sizeof (text) - 1);
    ::close (fd);
    if (got <= 0)
        return false;
    // The file's first field is the number of the system call the thread is in; atol takes just
    // that field.
    const auto call = std::atol (text);
    return call == SYS_poll || call == SYS_ppoll;
}

// Polls ready, yielding for the first 200 tries and then sleeping 20 µs between tries, until
// waitBound has passed; false means it timed out.
template <typename Ready>
bool waitFor (Ready ready)
{
    const auto deadline = Clock::now() + waitBound;
    for (int spins = 0; ! ready(); ++spins)
    {
        if (Clock::now() > deadline)
            return false;
        if (spins < 200)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for (20us);
    }
    return true;
}

bool sendWrite (int socket, const Write& write, const DescriptorPool& pool)
{
    // Room for 32 descriptors, the most a record can ask for.
    alignas (cmsghdr) std::uint8_t control[CMSG_SPACE ((descriptorsPerRecordMask + 1) * sizeof (int))] {};
    std::size_t sent = 0;
    while (sent < write.bytes.size())
    {
        iovec range { const_cast<std::uint8_t*> (write.bytes.data() + sent), write.bytes.size() - sent };
        msghdr message {};
        message.msg_iov = &range;
        message.msg_iovlen = 1;
        // Descriptors go only with the first sendmsg, so they reach the reader together with the
        // write's first byte; an EINTR retry still has sent at 0 and attaches them again.
        if (sent == 0 && ! write.descriptors.empty())
        {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE (write.descriptors.size() * sizeof (int));
            auto* rights = CMSG_FIRSTHDR (&message);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN (write.descriptors.size() * sizeof (int));
            for (std::size_t i = 0; i < write.descriptors.size(); ++i)
            {
                const int fd = pool.descriptor (write.descriptors[i]);
                std::memcpy (CMSG_DATA (rights) + i * sizeof (int), &fd, sizeof (int));
            }
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal; errno stays
        // set for the caller's message.
        const auto written = ::sendmsg (socket, &message, MSG_NOSIGNAL);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t> (written);
    }
    return true;
}

/** What the channel's callbacks saw, on the reader thread. */
struct Observed
{
    explicit Observed (const DescriptorPool& p) : pool (p) {}

    // Called on the reader thread; each handle becomes its pool number, or unknownDescriptor if it
    // is not a pooled pipe.
    void frame (MessageChannel::Frame& frame)
    {
        Frame seen;
        seen.lane = frame.lane;
        seen.payload.assign (static_cast<const char*> (frame.payload.getData()), frame.payload.getSize());
        for (const auto& handle : frame.handles)
            seen.descriptors.push_back (pool.numberOf (handle.get()).value_or (unknownDescriptor));
        // The handles stay in the frame: the channel closes them after this callback.
        const std::lock_guard lock (mutex);
        frames.push_back (std::move (seen));
    }

    std::vector<Frame> takeFrames()
    {
        // The lock pairs with the one in frame, as the reader thread may still deliver while
        // another thread reads.
        const std::lock_guard lock (mutex);
        return std::move (frames);
    }

    // Larger than any pool index, so it cannot be mistaken for a real descriptor.
    static constexpr std::size_t unknownDescriptor = ~std::size_t { 0 };
    const DescriptorPool& pool;
    // Counted by the end callback and read by the test thread while it waits.
    std::atomic<int> ends { 0 };
    std::mutex mutex;
    std::vector<Frame> frames;
};

// For example "lane 2, 5 payload bytes, descriptors [0 1 ]", with "?" for a descriptor not from
// the pool.
std::string describe (const Frame& frame)
{
    std::string text = "lane " + std::to_string (frame.lane) + ", " + std::to_string (frame.payload.size())
                       + " payload bytes, descriptors [";
    for (const auto number : frame.descriptors)
        text += (number == Observed::unknownDescriptor ? std::string ("?") : std::to_string (number)) + " ";
    return text + "]";
}

// Reports the first differing frame, then a difference in count; an empty text means they match.
std::string compareFrames (const std::vector<Frame>& expected, const std::vector<Frame>& seen)
{
    for (std::size_t i = 0; i < std::min (expected.size(), seen.size()); ++i)
        if (! (expected[i] == seen[i]))
            return "frame " + std::to_string (i) + " is " + describe (seen[i]) + ", expected " + describe (expected[i]);
    if (expected.size() != seen.size())
        return std::to_string (seen.size()) + " frames delivered, expected " + std::to_string (expected.size());
    return {};
}

std::string playInto (const Input& input, const Expectation& expected, const DescriptorPool& pool)
{
    int ends[2] = { -1, -1 };
    // The channel gets ends[0]; the test writes as the engine on ends[1].
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return "socketpair failed";
    const OwnedHandle engine (ends[1]);
    // A send blocked on a channel that stopped reading fails after 10 s instead of hanging the
    // run.
    const timeval sendBound { 10, 0 };
    (void) ::setsockopt (engine.get(), SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof (sendBound));

    Observed observed (pool);
    auto channel = std::make_unique<MessageChannel> (OwnedHandle (ends[0]), input.acceptHandles);
    // The reader thread is the one that appears across start, so start must create exactly one
    // thread.
    const auto threadsBefore = threadIds();
    channel->start ([&observed] (MessageChannel::Frame& frame) { observed.frame (frame); },
                    [&observed] { observed.ends.fetch_add (1); });
    std::vector<std::string> started;
    std::ranges::set_difference (threadIds(), threadsBefore, std::back_inserter (started));
    if (started.size() != 1)
        return "cannot tell the reader thread apart";
    const auto reader = started.front();

    // Plain writes go out back to back. Before a write with descriptors, the channel must have
    // read everything before it: a read may take earlier bytes together with later descriptors.
    // Waiting for the reader to sit idle as well shows an end that came too early.
    const auto readAllSoFar = [&] (const std::string& at) -> std::string {
        const auto settled = [&] {
            // Drained means nothing is queued and the reader sits in poll; an end counts as
            // settled so the next check can report it.
            return observed.ends.load() > 0 || (unreadBytes (engine.get()) == 0 && waitsInPoll (reader));
        };
        if (! waitFor (settled))
            return at + "the channel stopped reading";
        if (observed.ends.load() > 0)
            return at + "the channel ended on a stream that does not break there";
        return {};
    };

    // Writes after the breaking one are not sent, as the channel should already have ended.
    const auto writeCount = expected.breaksAtWrite ? *expected.breaksAtWrite + 1 : input.writes.size();
    for (std::size_t k = 0; k < writeCount; ++k)
    {
        const auto at = "write " + std::to_string (k) + ": ";
        if (! input.writes[k].descriptors.empty())
            if (auto failure = readAllSoFar (at); ! failure.empty())
                return failure;
        if (! sendWrite (engine.get(), input.writes[k], pool))
            return at + "sending failed: " + std::strerror (errno);
    }

    if (expected.breaksAtWrite)
    {
        if (! waitFor ([&] { return observed.ends.load() > 0; }))
            return "write " + std::to_string (*expected.breaksAtWrite) + ": the stream breaks there but the channel did not end";
    }
    else
    {
        // First makes sure the channel has not ended early, then closes the write half so the
        // reader sees the end of the stream.
        if (auto failure = readAllSoFar ("end of the stream: "); ! failure.empty())
            return failure;
        ::shutdown (engine.get(), SHUT_WR);
        if (! waitFor ([&] { return observed.ends.load() > 0; }))
            return "the end of the stream was not reported";
    }

    channel.reset(); // joins the reader: no callback runs after this
    // Read after the join, so no late report can follow.
    if (const auto reports = observed.ends.load(); reports != 1)
        return "the end was reported " + std::to_string (reports) + " times";
    return compareFrames (expected.frames, observed.takeFrames());
}
} // namespace

// Uses only the reference parse; no socket or channel is involved.
std::uint32_t largestDeclaredPayload (const std::uint8_t* data, std::size_t size)
{
    return referenceParse (splitInput (data, size)).largestDeclaredPayload;
}

std::string checkFrames (const std::uint8_t* data, std::size_t size)
{
    // Made once and kept open across runs, so its 64 descriptors fall in both counts below and
    // cancel out.
    static const DescriptorPool pool;

    const auto input = splitInput (data, size);
    const auto expected = referenceParse (input);

    // The counts bracket playInto, so anything its socketpair and channel leave open after return
    // shows up.
    const auto openBefore = openDescriptorCount();
    auto failure = playInto (input, expected, pool);
    const auto openAfter = openDescriptorCount();

    // Only reported when nothing else failed; a negative number means more were closed than
    // opened.
    if (failure.empty() && openAfter != openBefore)
        failure = std::to_string (openAfter - openBefore) + " descriptors left open";
    return failure;
}
} // namespace vantrel::fuzz
