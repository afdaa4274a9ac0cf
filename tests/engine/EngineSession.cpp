/*
 * Runs one host process and speaks to it over a socket pair and the shared region. The constructor
 * creates the region, spawns the host with the channel and region descriptors inherited at fixed
 * numbers, and optionally waits for the hello. Messages are matched to requests by messageUuid.
 * Frames that are read but do not match go to a backlog, which receive serves first. Blocks are
 * submitted by writing their fields and then a ready state, and finished blocks are detected by
 * polling the state word. Parameter changes go into a per-lane ring whose write index is published
 * last.
 */
#include "engine/EngineSession.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testengine
{
namespace
{
using Clock = std::chrono::steady_clock;

// A deadline already past yields zero rather than a negative wait.
std::chrono::milliseconds leftUntil (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds (0);
}
} // namespace

juce::ValueTree makeMessage (const juce::String& type)
{
    juce::ValueTree tree { juce::Identifier (type) };
    // Every message gets a fresh UUID, which is what request matches the reply against.
    tree.setProperty ("messageUuid", juce::Uuid().toString(), nullptr);
    return tree;
}

juce::MemoryBlock toPayload (const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    // The stream replaces the block's contents rather than appending; the flush ensures everything
    // is in the block before it is returned.
    juce::MemoryOutputStream stream (block, false);
    tree.writeToStream (stream);
    stream.flush();
    return block;
}

juce::ValueTree fromPayload (const juce::MemoryBlock& payload)
{
    return juce::ValueTree::readFromData (payload.getData(), payload.getSize());
}

std::vector<std::string> propertyNames (const juce::ValueTree& tree)
{
    std::vector<std::string> names;
    for (int i = 0; i < tree.getNumProperties(); ++i)
        names.push_back (tree.getPropertyName (i).toString().toStdString());
    return names;
}

// Accepts only the 8-4-4-4-12 form with lowercase hex digits; uppercase digits or braces fail.
bool isDashedId (const juce::String& text)
{
    if (text.length() != 36)
        return false;
    for (int i = 0; i < 36; ++i)
    {
        const auto c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : ! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

EngineSession::EngineSession() : EngineSession (Options {}) {}

EngineSession::EngineSession (Options options)
{
    EngineRegion::Options regionOptions;
    regionOptions.laneCount = options.laneCount;
    sharedRegion = std::make_unique<EngineRegion> (regionOptions);

    auto [hostEnd, engine] = socketPair();
    engineEnd = std::move (engine);

    // The region argument carries both the inherited descriptor number and the mapped size,
    // separated by a colon.
    std::vector<std::string> arguments { "--plugin-host-channel=" + std::to_string (hostChannelFd),
                                         "--plugin-host-region=" + std::to_string (hostRegionFd) + ":"
                                             + std::to_string (sharedRegion->size()) };
    arguments.insert (arguments.end(), options.extraArguments.begin(), options.extraArguments.end());

    HostOptions hostOptions;
    hostOptions.arguments = std::move (arguments);
    hostOptions.environment = options.environment;
    hostOptions.loadsForeignPlugins = options.loadsForeignPlugins;
    // The host receives its socket end and the region's descriptor under the fixed numbers named
    // in the arguments.
    hostOptions.inherit = { { hostEnd.get(), hostChannelFd }, { sharedRegion->fd(), hostRegionFd } };
    process = std::make_unique<HostProcess> (std::move (hostOptions));
    // Once the host has its copy, the engine drops its own copy of the host end, so the host
    // exiting is seen as the channel closing.
    hostEnd.reset();

    reader = std::make_unique<FrameReader> (engineEnd.get());

    // The first frame must be a hello on lane 0 within 30 seconds; anything else aborts the
    // session with the host's stderr.
    if (options.readHello)
    {
        auto first = receive (std::chrono::seconds (30));
        if (! first || first->lane != 0 || first->tree.getType().toString() != "hello")
            throw std::runtime_error ("the host sent no hello: " + process->standardError());
        helloMessage = first->tree;
        // Start-up's last line; the output is read by another thread, so later counts start from here.
        if (! process->waitForOutput ("Plugin host is running", std::chrono::seconds (10)))
            throw std::runtime_error ("the host did not report running: " + process->standardOutput());
    }
}

EngineSession::~EngineSession()
{
    // Closing the channel ends the host; the process owner reaps it (or kills it).
    engineEnd.reset();
    if (process != nullptr)
        (void) process->waitForExit (std::chrono::seconds (5));
}

bool EngineSession::send (std::uint32_t lane, const juce::ValueTree& message, const std::vector<int>& descriptors)
{
    return writeFrame (engineEnd.get(), lane, toPayload (message), descriptors);
}

bool EngineSession::sendBytes (const std::vector<std::uint8_t>& bytes, const std::vector<int>& descriptors)
{
    return writeBytes (engineEnd.get(), bytes.data(), bytes.size(), descriptors);
}

std::optional<ReceivedMessage> EngineSession::receive (std::chrono::milliseconds timeout)
{
    // Messages set aside by readUntil or quietFor are handed out first, in the order they arrived.
    if (! backlog.empty())
    {
        auto next = std::move (backlog.front());
        backlog.pop_front();
        return next;
    }

    return readFresh (timeout);
}

std::optional<ReceivedMessage> EngineSession::readFresh (std::chrono::milliseconds timeout)
{
    auto frame = reader->readFrame (timeout);
    if (! frame)
        return std::nullopt;

    ReceivedMessage message;
    message.lane = frame->lane;
    message.tree = fromPayload (frame->payload);
    message.descriptors = std::move (frame->descriptors);
    return message;
}

std::optional<ReceivedMessage> EngineSession::readUntil (const std::function<bool (const ReceivedMessage&)>& matches,
                                                         std::chrono::milliseconds timeout)
{
    // Messages kept from before are not the answer to a message sent just now.
    const auto deadline = Clock::now() + timeout;
    // Only fresh frames are examined. Each non-matching one is appended to the backlog, and the
    // wait stops at the first match or when the shared deadline runs out.
    while (auto received = readFresh (leftUntil (deadline)))
    {
        if (matches (*received))
            return received;
        backlog.push_back (std::move (*received));
    }
    return std::nullopt;
}

std::optional<ReceivedMessage> EngineSession::request (std::uint32_t lane, const juce::ValueTree& message,
                                                       const std::vector<int>& descriptors,
                                                       std::chrono::milliseconds timeout)
{
    if (! send (lane, message, descriptors))
        return std::nullopt;

    // The reply is recognised by carrying the same messageUuid as the request, whatever its type
    // or lane.
    const auto uuid = message["messageUuid"].toString();
    return readUntil ([&] (const ReceivedMessage& m) { return m.tree["messageUuid"].toString() == uuid; }, timeout);
}

bool EngineSession::sync (std::chrono::milliseconds timeout)
{
    auto ping = makeMessage ("hostPing");
    // A per-session counter makes each ping's sequence unique, so a late pong from an earlier sync
    // cannot satisfy this one.
    const auto sequence = juce::String ("sync-") + juce::String (nextSync++);
    ping.setProperty ("sequence", sequence, nullptr);
    if (! send (0, ping))
        return false;

    const auto pong = readUntil (
        [&] (const ReceivedMessage& m) {
            return m.lane == 0 && m.tree.getType().toString() == "hostPong" && m.tree["sequence"].toString() == sequence;
        },
        timeout);
    return pong.has_value();
}

bool EngineSession::quietFor (std::chrono::milliseconds time)
{
    // Pending backlog already means the host was not quiet.
    if (! backlog.empty())
        return false;
    // A frame arriving in the window is kept in the backlog for later receive calls.
    auto frame = reader->readFrame (time);
    if (! frame)
        return true;
    ReceivedMessage received;
    received.lane = frame->lane;
    received.tree = fromPayload (frame->payload);
    backlog.push_back (std::move (received));
    return false;
}

bool EngineSession::initLane (std::uint32_t lane, const juce::String& name)
{
    auto init = makeMessage ("init");
    init.setProperty ("laneId", name, nullptr);
    return send (lane, init);
}

Attachment EngineSession::attach (std::uint32_t lane, int slotIndex, std::int64_t epoch, bool restoring)
{
    // One end of the new pair travels with the request as a descriptor. The other stays here as
    // the lane's wake socket.
    auto [hostWake, engineWake] = socketPair();
    auto message = makeMessage ("attachSharedMemory");
    message.setProperty ("slotIndex", slotIndex, nullptr);
    message.setProperty ("epoch", static_cast<juce::int64> (epoch), nullptr);
    message.setProperty ("restoring", restoring, nullptr);

    Attachment attachment;
    auto reply = request (lane, message, { hostWake.get() });
    // Without a reply, the attachment's reply tree stays invalid, but the wake end is returned
    // anyway.
    if (reply)
        attachment.reply = reply->tree;
    attachment.wake = std::move (engineWake);
    return attachment;
}

void writeBlock (EngineRegion& region, std::uint32_t slot, std::size_t blockIndex, const BlockSpec& spec,
                 std::uint64_t result)
{
    // All fields are written before the state word, so the host never sees state 1 with stale
    // fields.
    const auto at = layout::blockOffset (slot, blockIndex);
    region.store32 (at + layout::block::epoch, spec.epoch);
    region.store32 (at + layout::block::sequence, spec.sequence);
    region.store32 (at + layout::block::frames, spec.frames);
    region.store64 (at + layout::block::samplePosition, static_cast<std::uint64_t> (spec.samplePosition));
    region.storeDouble (at + layout::block::ppqPosition, spec.ppqPosition);
    region.storeDouble (at + layout::block::bpm, spec.bpm);
    region.store32 (at + layout::block::upstreamLatency, static_cast<std::uint32_t> (spec.upstreamLatency));
    region.store32 (at + layout::block::isPlaying, spec.playing ? 1u : 0u);
    region.store32 (at + layout::block::hasTransport, spec.hasTransport ? 1u : 0u);
    region.store32 (at + layout::block::resetCounter, spec.resetCounter);
    region.store8 (at + layout::block::flags, spec.signalWhenDone ? 1 : 0);
    region.store64 (at + layout::block::result, result);
    // 1 marks the block ready for the host; waitForBlockDone waits for the state to become 2.
    region.store32 (at + layout::block::state, 1);
}

void EngineSession::submitBlock (std::uint32_t slot, std::size_t blockIndex, const BlockSpec& spec)
{
    writeBlock (*sharedRegion, slot, blockIndex, spec);
}

std::uint32_t EngineSession::blockState (std::uint32_t slot, std::size_t blockIndex) const
{
    return sharedRegion->load32 (layout::blockOffset (slot, blockIndex) + layout::block::state);
}

std::uint64_t EngineSession::blockResult (std::uint32_t slot, std::size_t blockIndex) const
{
    return sharedRegion->load64 (layout::blockOffset (slot, blockIndex) + layout::block::result);
}

bool EngineSession::waitForBlockDone (std::uint32_t slot, std::size_t blockIndex, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    // This polls every 200 microseconds rather than blocking, so it does not depend on the block's
    // signal flag.
    while (blockState (slot, blockIndex) != 2)
    {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}

void EngineSession::pushParameterChange (std::uint32_t slot, std::uint32_t generation, std::uint32_t index, float value)
{
    const auto ring = layout::ringOffset (slot);
    auto& r = *sharedRegion;
    const auto count = r.load32 (ring + layout::ring::writeIndex);
    // The write index counts every push and the slot is that count modulo 256. For example, count
    // 300 uses entry 44, at ring + 72 + 44 × 12 = ring + 600.
    const auto entry = ring + layout::ring::entries + (count % layout::ring::entryCount) * layout::ring::entryBytes;
    std::uint32_t valueBits = 0;
    // The float's bits are stored unchanged as a 32-bit word.
    std::memcpy (&valueBits, &value, sizeof (valueBits));
    r.store32 (entry + layout::ring::entryGeneration, generation);
    r.store32 (entry + layout::ring::entryIndex, index);
    r.store32 (entry + layout::ring::entryValue, valueBits);
    // The index is bumped only after the entry's three words are written, so a reader that sees
    // the new count finds a complete entry.
    r.store32 (ring + layout::ring::writeIndex, count + 1);
}

bool EngineSession::waitForLog (const std::string& text, std::chrono::milliseconds timeout)
{
    return process->waitForOutput (text, timeout);
}

int EngineSession::countLog (const std::string& text) const
{
    int count = 0;
    // A line counts once however many times the text appears in it; only output captured so far is
    // counted.
    for (const auto& line : process->outputLines())
        if (line.find (text) != std::string::npos)
            ++count;
    return count;
}

std::optional<int> EngineSession::quit (std::chrono::milliseconds timeout)
{
    (void) send (0, makeMessage ("quit"));
    // The quit message's send result is ignored; the exit wait decides the outcome.
    return process->waitForExit (timeout);
}

std::size_t drainSocket (int fd)
{
    std::size_t total = 0;
    std::uint8_t buffer[256];
    for (;;)
    {
        // The read is non-blocking, so the loop ends on the first empty read instead of waiting.
        const auto n = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero (peer closed) and any error other than EINTR, including EAGAIN when nothing is
        // left, end the drain.
        if (n <= 0)
            return total;
        total += static_cast<std::size_t> (n);
    }
}

bool peerHasClosed (int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        pollfd request { fd, POLLIN, 0 };
        const auto ready = ::poll (&request, 1, static_cast<int> (leftUntil (deadline).count()));
        // A timeout or poll error counts as "not closed".
        if (ready <= 0)
            return false;
        std::uint8_t byte = 0;
        const auto n = ::read (fd, &byte, 1);
        // A zero-byte read is end of stream; a data byte is discarded and polling continues until
        // the deadline.
        if (n == 0)
            return true;
        // A hard read error returns false, while EINTR and EAGAIN go back to polling.
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
}
} // namespace testengine
