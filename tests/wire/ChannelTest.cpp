/*
 * Exercises a framed message channel over a connected socket pair, with the test standing in for
 * the engine end through helpers that write raw frames and read them back. Each frame is a 16-byte
 * header followed by its payload. The header holds four marker bytes, then the lane, the declared
 * descriptor count and the payload size, each as a little-endian 32-bit value. Descriptors travel
 * beside the bytes. The fixture builds a channel on the host end and routes its frame and close
 * callbacks into an Inbox that other threads wait on. Tests cover byte layout, partial and batched
 * reads, size and descriptor limits, descriptor queueing and closing, shutdown and destruction,
 * and concurrent and failing sends.
 */
#include "engine/EngineWire.h"
#include "host/DescribeErrno.h"
#include "host/MessageChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testengine::Fd;
using vantrel::MessageChannel;
using vantrel::OwnedHandle;

namespace
{
// Copies the string's bytes without a terminating zero, so "abc" gives a three-byte payload.
juce::MemoryBlock bytesOf (const std::string& text)
{
    return juce::MemoryBlock (text.data(), text.size());
}

// Rebuilds a string from exactly getSize() bytes, so embedded zeros survive and an empty block
// gives "".
std::string textOf (const juce::MemoryBlock& block)
{
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

/** Whether a pipe's read end sees data (true), end of file (false), within the timeout. */
enum class PipeState
{
    data,
    endOfFile,
    silent,
};

// The one-byte read consumes what it sees, so a second call on the same pipe needs fresh data. A
// poll error counts as silent, and a failed read counts as end of file.
PipeState pipeState (int readEnd, std::chrono::milliseconds timeout = 2s)
{
    pollfd request { readEnd, POLLIN, 0 };
    // A zero timeout only samples the current state, which the descriptor-order checks rely on
    // because a pipe write is visible at once.
    if (::poll (&request, 1, static_cast<int> (timeout.count())) <= 0)
        return PipeState::silent;
    char byte = 0;
    const auto got = ::read (readEnd, &byte, 1);
    return got > 0 ? PipeState::data : PipeState::endOfFile;
}

bool writeByte (int fd)
{
    const char byte = 'x';
    return ::write (fd, &byte, 1) == 1;
}

/** What the host's callbacks saw. */
struct Inbox
{
    // One delivered frame, copied out of the channel's Frame so it outlives the callback.
    struct Received
    {
        std::uint32_t lane = 0;
        std::string payload;
        // Moved out of the Frame, so these descriptors belong to the Inbox and the channel no
        // longer closes them.
        std::vector<OwnedHandle> handles;
    };

    // Guards frames and closedReports, which the channel's reader thread writes while the test
    // thread reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> frames;
    int closedReports = 0;
    /** Replaces the default of keeping every frame and all its descriptors. */
    std::function<void (MessageChannel::Frame&)> onFrame;

    // Runs on the channel's reader thread. When onFrame is set, nothing is recorded and the
    // descriptors stay in the Frame unless that callback takes them.
    void frame (MessageChannel::Frame& frame)
    {
        if (onFrame)
        {
            onFrame (frame);
            return;
        }
        const std::lock_guard lock (mutex);
        frames.push_back ({ frame.lane, textOf (frame.payload), std::move (frame.handles) });
        changed.notify_all();
    }

    void closed()
    {
        const std::lock_guard lock (mutex);
        ++closedReports;
        changed.notify_all();
    }

    // Returns false on timeout, so a stuck reader fails the test instead of hanging it.
    bool waitForFrames (std::size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock (mutex);
        return changed.wait_for (lock, timeout, [&] { return frames.size() >= count; });
    }

    bool waitForClose (std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock (mutex);
        return changed.wait_for (lock, timeout, [&] { return closedReports > 0; });
    }

    std::size_t frameCount()
    {
        const std::lock_guard lock (mutex);
        return frames.size();
    }

    int closeCount()
    {
        const std::lock_guard lock (mutex);
        return closedReports;
    }
};

// Members are destroyed in reverse order, so channel goes before inbox and its callbacks never
// outlive the Inbox they write to.
class ChannelTest : public ::testing::Test
{
protected:
    ChannelTest()
    {
        auto [host, engine] = testengine::socketPair();
        // The host descriptor's ownership passes to the channel. hostEnd keeps only the number.
        hostEnd = host.release();
        engineEnd = std::move (engine);
        channel = std::make_unique<MessageChannel> (OwnedHandle (hostEnd), acceptHandles);
    }

    // Drops the old channel first, so its reader stops before a new socket pair replaces engineEnd
    // and the old engine end closes.
    void makeChannel (bool accept)
    {
        channel.reset();
        auto [host, engine] = testengine::socketPair();
        hostEnd = host.release();
        engineEnd = std::move (engine);
        channel = std::make_unique<MessageChannel> (OwnedHandle (hostEnd), accept);
    }

    void start()
    {
        // Both callbacks capture this, so the fixture must outlive the channel or the channel must
        // be destroyed first.
        channel->start ([this] (MessageChannel::Frame& frame) { inbox.frame (frame); }, [this] { inbox.closed(); });
    }

    /** The channel ended by itself: reported once, nothing delivered, later sends refused. */
    void expectEndedOnce()
    {
        ASSERT_TRUE (inbox.waitForClose());
        // Gives a second, wrong close report time to arrive before the count is checked.
        std::this_thread::sleep_for (20ms);
        EXPECT_EQ (inbox.closeCount(), 1);
        EXPECT_EQ (inbox.frameCount(), 0u);
        EXPECT_FALSE (channel->isOpen());
        EXPECT_FALSE (channel->send (0, bytesOf ("late"), {}));
    }

    bool acceptHandles = true;
    int hostEnd = -1;
    Fd engineEnd;
    Inbox inbox;
    std::unique_ptr<MessageChannel> channel;
};

// Reads 19 + 16 bytes: a 16-byte header with a 3-byte payload, then a header alone for the empty
// payload. The second lane, 0x01020304, appears as 4, 3, 2, 1, which shows little-endian order.
TEST_F (ChannelTest, SendWritesByteExactFramesAndPassesUpToFourDescriptors)
{
    ASSERT_TRUE (channel->send (7, bytesOf ("abc"), {}));
    ASSERT_TRUE (channel->send (0x01020304, {}, {}));

    testengine::FrameReader reader (engineEnd.get());
    const auto raw = reader.readBytes (19 + 16);
    ASSERT_TRUE (raw.has_value());
    const std::vector<std::uint8_t> expected {
        'V', 'N', 'T', 'C', 7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', //
        'V', 'N', 'T', 'C', 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ (*raw, expected);

    std::vector<std::pair<Fd, Fd>> pipes;
    std::vector<int> writeEnds;
    for (int i = 0; i < 5; ++i)
    {
        pipes.push_back (testengine::pipePair());
        writeEnds.push_back (pipes.back().second.get());
    }

    // The check happens before anything is written, so the stream stays aligned and the
    // four-descriptor send below still parses as the next frame.
    EXPECT_FALSE (channel->send (2, bytesOf ("five"), writeEnds)) << "five descriptors are one too many";
    EXPECT_FALSE (reader.hasPendingBytes()) << "a refused frame writes nothing";

    writeEnds.pop_back();
    ASSERT_TRUE (channel->send (2, bytesOf ("four"), writeEnds));
    auto frame = reader.readFrame();
    ASSERT_TRUE (frame.has_value());
    EXPECT_EQ (frame->lane, 2u);
    EXPECT_EQ (frame->descriptorCount, 4u);
    EXPECT_EQ (textOf (frame->payload), "four");
    ASSERT_EQ (frame->descriptors.size(), 4u);
    // A byte written through received descriptor i must appear on pipe i, which proves the
    // descriptors kept their order and were not only counted.
    for (std::size_t i = 0; i < 4; ++i)
    {
        ASSERT_TRUE (writeByte (frame->descriptors[i].get()));
        EXPECT_EQ (pipeState (pipes[i].first.get(), 0ms), PipeState::data) << "descriptor " << i << " arrived out of order";
    }
    EXPECT_EQ (reader.receivedDescriptors(), 0u);
}

TEST_F (ChannelTest, DeliversEmptyPayloadsAndSeveralFramesOfOneRead)
{
    std::vector<std::uint8_t> stream;
    // Lane 9 carries an empty payload between two full ones, so a zero size must not stop the
    // parser from reaching the third frame.
    for (const auto& [lane, text] : std::vector<std::pair<std::uint32_t, std::string>> { { 1, "first" }, { 9, "" }, { 3, "third" } })
    {
        const auto bytes = testengine::frameBytes (lane, text.data(), text.size());
        stream.insert (stream.end(), bytes.begin(), bytes.end());
    }
    // Written before the reader starts, so its first read takes all three frames.
    ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), stream.data(), stream.size()));
    start();

    ASSERT_TRUE (inbox.waitForFrames (3));
    EXPECT_EQ (inbox.frames[0].lane, 1u);
    EXPECT_EQ (inbox.frames[0].payload, "first");
    EXPECT_EQ (inbox.frames[1].lane, 9u);
    EXPECT_EQ (inbox.frames[1].payload, "");
    EXPECT_EQ (inbox.frames[2].lane, 3u);
    EXPECT_EQ (inbox.frames[2].payload, "third");
    EXPECT_EQ (inbox.closeCount(), 0);
}

TEST_F (ChannelTest, DeliversAFrameArrivingByteByByteOnlyWhenComplete)
{
    start();
    const std::string text = "slow";
    const auto bytes = testengine::frameBytes (5, text.data(), text.size());
    // Sends every byte but the last, one at a time, so the reader sees the header and payload
    // arrive in pieces.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
    {
        ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), &bytes[i], 1));
        std::this_thread::sleep_for (1ms);
    }
    // With one byte still missing, no frame may be delivered yet.
    std::this_thread::sleep_for (20ms);
    EXPECT_EQ (inbox.frameCount(), 0u);

    ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), &bytes.back(), 1));
    ASSERT_TRUE (inbox.waitForFrames (1));
    EXPECT_EQ (inbox.frames[0].lane, 5u);
    EXPECT_EQ (inbox.frames[0].payload, text);
}

// The largest payload size the channel accepts, in both directions.
constexpr std::uint32_t largestPayload = 268435456;

TEST_F (ChannelTest, LargestPayloadIsReadAndOneByteMoreIsNotSent)
{
    // Left uninitialised: untouched pages cost nothing, and only the refusal is looked at.
    const juce::MemoryBlock tooLarge (std::size_t { largestPayload } + 1, false);
    // Refused before writing, as hasPendingBytes confirms below, even though the block is one byte
    // past the limit.
    EXPECT_FALSE (channel->send (1, tooLarge, {}));
    testengine::FrameReader reader (engineEnd.get());
    EXPECT_FALSE (reader.hasPendingBytes());

    // The reader takes a header of the largest size and waits for its payload. Once it has
    // read a megabyte of it, it has long since checked the header.
    start();
    const auto header = testengine::frameHeader (1, 0, largestPayload);
    // One megabyte (1 << 20 bytes) of payload, far short of the declared size, so the frame cannot
    // complete.
    const std::vector<std::uint8_t> firstPart (1 << 20, 0x5A);
    ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), header.data(), header.size()));
    ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), firstPart.data(), firstPart.size()));
    // Once the channel has drained these bytes, it must have accepted the header, or it would
    // already have ended.
    ASSERT_TRUE (testengine::waitUntilPeerRead (engineEnd.get()));
    EXPECT_TRUE (channel->isOpen());
    EXPECT_EQ (inbox.closeCount(), 0);
    // The channel is still waiting for the rest of the payload, so no frame and no close report
    // are expected.
    EXPECT_EQ (inbox.frameCount(), 0u);
}

// Headers and descriptors that break the frame rules end the channel: no frame, one report.
struct Breach
{
    // Used as the test's name suffix and by PrintTo, so it must be a valid identifier.
    const char* name;
    // Passed to makeChannel, so a case can rebuild the channel with descriptors refused.
    bool acceptHandles;
    std::function<void (int engine)> write;
};

// Lets googletest print the case by name instead of dumping its bytes.
void PrintTo (const Breach& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ChannelBreachTest : public ChannelTest, public ::testing::WithParamInterface<Breach>
{
};

TEST_P (ChannelBreachTest, EndsTheChannelOnce)
{
    // Replaces the fixture's default channel so this case's acceptHandles setting applies.
    makeChannel (GetParam().acceptHandles);
    start();
    GetParam().write (engineEnd.get());
    expectEndedOnce();
}

int devNull()
{
    // Opened once and shared by every case; its descriptor number may be sent several times in one
    // message.
    static const Fd descriptor (::open ("/dev/null", O_RDONLY | O_CLOEXEC));
    return descriptor.get();
}

INSTANTIATE_TEST_SUITE_P (
    Breaches, ChannelBreachTest,
    ::testing::Values (
        Breach { "WrongMagic", true,
                 [] (int engine) {
                     auto bytes = testengine::frameBytes (1, "x", 1);
                     // Alters the fourth marker byte and leaves the rest of a valid frame intact.
                     bytes[3] = 'X';
                     testengine::writeBytes (engine, bytes.data(), bytes.size());
                 } },
        Breach { "PayloadOneByteTooLarge", true,
                 [] (int engine) {
                     // Header only: the size alone must end the channel without waiting for a
                     // payload.
                     const auto bytes = testengine::frameHeader (1, 0, largestPayload + 1);
                     testengine::writeBytes (engine, bytes.data(), bytes.size());
                 } },
        Breach { "FiveDescriptorsDeclared", true,
                 [] (int engine) {
                     // The header declares five descriptors and five are sent, so only the count
                     // rule is broken.
                     const auto bytes = testengine::frameBytes (1, "x", 1, 5);
                     testengine::writeBytes (engine, bytes.data(), bytes.size(), std::vector<int> (5, devNull()));
                 } },
        Breach { "CompleteFrameMissingDescriptors", true,
                 [] (int engine) {
                     // Declares two descriptors but sends none with a whole frame, so the channel
                     // cannot wait for them.
                     const auto bytes = testengine::frameBytes (1, "x", 1, 2);
                     testengine::writeBytes (engine, bytes.data(), bytes.size());
                 } },
        Breach { "DescriptorsDeclaredOnChannelWithoutThem", false,
                 [] (int engine) {
                     // On a channel built without descriptor support, declaring even one ends it.
                     const auto bytes = testengine::frameBytes (1, "x", 1, 1);
                     testengine::writeBytes (engine, bytes.data(), bytes.size());
                 } },
        Breach { "DescriptorsSentOnChannelWithoutThem", false,
                 [] (int engine) {
                     // Here the header is clean, but a descriptor arrives anyway.
                     const auto bytes = testengine::frameBytes (1, "x", 1, 0);
                     testengine::writeBytes (engine, bytes.data(), bytes.size(), { devNull() });
                 } },
        Breach { "TruncatedControlData", true,
                 [] (int engine) {
                     const auto bytes = testengine::frameBytes (1, "x", 1, 0);
                     // Twenty descriptors with one frame, enough that the control data the channel
                     // receives is cut short.
                     testengine::writeBytes (engine, bytes.data(), bytes.size(), std::vector<int> (20, devNull()));
                 } },
        Breach { "EngineClosed", true, [] (int engine) { ::shutdown (engine, SHUT_WR); } }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST_F (ChannelTest, DescriptorsWaitInOrderForTheFrameThatClaimsThem)
{
    start();
    std::vector<std::pair<Fd, Fd>> pipes;
    for (int i = 0; i < 4; ++i)
        pipes.push_back (testengine::pipePair());

    // A frame that claims none leaves the descriptor that came with it queued...
    const auto carrier = testengine::frameBytes (1, "carrier", 7, 0);
    // Declares zero descriptors but carries one, which the channel queues instead of treating as a
    // breach.
    ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), carrier.data(), carrier.size(), { pipes[0].second.get() }));
    // ...and descriptors can arrive with the first bytes of a header that completes later.
    const auto claimer = testengine::frameBytes (2, "claimer", 7, 4);
    // Only the first 5 header bytes carry the other three descriptors, and the sleep lets the
    // reader take them before the header completes.
    ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), claimer.data(), 5,
                                         { pipes[1].second.get(), pipes[2].second.get(), pipes[3].second.get() }));
    std::this_thread::sleep_for (20ms);
    ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), claimer.data() + 5, claimer.size() - 5));

    ASSERT_TRUE (inbox.waitForFrames (2));
    EXPECT_TRUE (inbox.frames[0].handles.empty());
    // The queued descriptor from the carrier comes first, then the three sent with the claimer:
    // four in arrival order.
    ASSERT_EQ (inbox.frames[1].handles.size(), 4u) << "four descriptors are accepted";
    for (std::size_t i = 0; i < 4; ++i)
    {
        ASSERT_TRUE (writeByte (inbox.frames[1].handles[i].get()));
        EXPECT_EQ (pipeState (pipes[i].first.get(), 0ms), PipeState::data) << "descriptor " << i << " out of order";
    }
    EXPECT_EQ (inbox.closeCount(), 0);
}

TEST_F (ChannelTest, ClosesUnclaimedAndLeftOverDescriptors)
{
    auto [keptRead, keptWrite] = testengine::pipePair();
    auto [droppedRead, droppedWrite] = testengine::pipePair();
    auto [unclaimedRead, unclaimedWrite] = testengine::pipePair();

    OwnedHandle kept;
    // Takes only the first of lane 1's two descriptors and leaves the second in the Frame for the
    // channel to close.
    inbox.onFrame = [&] (MessageChannel::Frame& frame) {
        if (frame.lane == 1)
            kept = std::move (frame.handles[0]);
    };
    start();

    const auto first = testengine::frameBytes (1, "", 0, 2);
    ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), first.data(), first.size(), { keptWrite.get(), droppedWrite.get() }));
    const auto second = testengine::frameBytes (2, "", 0, 0);
    // This frame declares none, so its descriptor stays queued for a later frame.
    ASSERT_TRUE (testengine::writeBytes (engineEnd.get(), second.data(), second.size(), { unclaimedWrite.get() }));
    // Closing the test's copies leaves the channel or the callback holding the only write ends, so
    // each read end shows who still owns which.
    keptWrite.reset();
    droppedWrite.reset();
    unclaimedWrite.reset();

    EXPECT_EQ (pipeState (droppedRead.get()), PipeState::endOfFile) << "a descriptor the callback leaves is closed";
    // Silence rather than end of file proves the queued copy is still open.
    EXPECT_EQ (pipeState (unclaimedRead.get(), 50ms), PipeState::silent) << "an unclaimed descriptor waits for a later frame";

    ::shutdown (engineEnd.get(), SHUT_WR);
    ASSERT_TRUE (inbox.waitForClose());
    // Ending the stream ends the channel, which must close its queued descriptors too.
    EXPECT_EQ (pipeState (unclaimedRead.get()), PipeState::endOfFile) << "unclaimed descriptors close with the channel";

    ASSERT_TRUE (kept.isValid());
    ASSERT_TRUE (writeByte (kept.get())) << "a descriptor the callback moved out stays open";
    EXPECT_EQ (pipeState (keptRead.get()), PipeState::data);
}

TEST_F (ChannelTest, ShutdownAndDestructionEndTheWaitingReaderWithoutReport)
{
    start();
    std::this_thread::sleep_for (20ms);
    const auto before = std::chrono::steady_clock::now();
    // Must return promptly even though the reader is blocked waiting for data.
    channel->shutdown();
    EXPECT_LT (std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE (channel->send (0, bytesOf ("after"), {}));
    testengine::FrameReader reader (engineEnd.get());
    // The engine end sees the stream end after shutdown alone.
    EXPECT_TRUE (reader.waitForEnd());
    channel.reset();
    EXPECT_EQ (inbox.closeCount(), 0);

    // Repeats the test with destruction alone and no shutdown. Neither path may report a close.
    makeChannel (true);
    start();
    std::this_thread::sleep_for (20ms);
    channel.reset();
    EXPECT_EQ (inbox.closeCount(), 0);
}

TEST_F (ChannelTest, DestructionFromItsOwnCallbackIsSafe)
{
    // The socket's end alone orders nothing for a race detector: the callback also says when it
    // is done with this fixture, before the fixture goes.
    bool destroyed = false;
    inbox.onFrame = [&] (MessageChannel::Frame&) {
        // Runs on the channel's reader thread, which must finish after its channel is gone.
        channel.reset();
        const std::lock_guard lock (inbox.mutex);
        destroyed = true;
        inbox.changed.notify_all();
    };
    start();
    ASSERT_TRUE (testengine::writeFrame (engineEnd.get(), 1, bytesOf ("bye")));
    testengine::FrameReader reader (engineEnd.get());
    EXPECT_TRUE (reader.waitForEnd()) << "the detached reader finishes and closes the socket";
    std::unique_lock lock (inbox.mutex);
    EXPECT_TRUE (inbox.changed.wait_for (lock, 5s, [&] { return destroyed; }));
    // Read directly because lock still holds the mutex.
    EXPECT_EQ (inbox.closedReports, 0);
}

TEST_F (ChannelTest, SendFailsOnceTheEngineHasGone)
{
    start();
    // Closing the engine's only descriptor gives the channel end of file, which counts as the
    // channel ending by itself.
    engineEnd.reset();
    ASSERT_TRUE (inbox.waitForClose());
    EXPECT_EQ (inbox.closeCount(), 1);
    EXPECT_FALSE (channel->send (0, bytesOf ("nobody"), {}));
}

// From empty to beyond the socket buffers, so that writes are cut up.
std::size_t payloadSize (int sender, int index)
{
    // Indexes 19 and 39 get about 2.5 million bytes, a little different per sender.
    if (index % 20 == 19)
        return 2500000 + static_cast<std::size_t> (sender);
    // A spread from 0 to 99999 bytes. For example, sender 0 at index 0 gives 0, sender 1 at index
    // 0 gives 7919, and sender 0 at index 1 gives 104729 % 100000 = 4729.
    return static_cast<std::size_t> ((sender * 7919 + index * 104729) % 100000);
}

TEST_F (ChannelTest, ConcurrentSendersNeverInterleaveFrames)
{
    constexpr int senders = 6;
    constexpr int framesEach = 40;

    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender)
        threads.emplace_back ([&, sender] {
            for (int index = 0; index < framesEach; ++index)
            {
                const auto size = payloadSize (sender, index);
                juce::MemoryBlock payload (size);
                for (std::size_t i = 0; i < size; ++i)
                    static_cast<std::uint8_t*> (payload.getData())[i] = static_cast<std::uint8_t> (sender * 31 + index + i);
                if (! channel->send (static_cast<std::uint32_t> (sender * 1000 + index), payload, {}))
                    ++failures;
            }
        });

    // Reads while the senders run, because the large payloads exceed the socket buffers and the
    // sends would block without a reader.
    testengine::FrameReader reader (engineEnd.get());
    std::vector<int> nextIndex (senders, 0);
    for (int received = 0; received < senders * framesEach; ++received)
    {
        const auto frame = reader.readFrame (30s);
        ASSERT_TRUE (frame.has_value()) << "after " << received << " frames";
        // Lanes encode sender * 1000 + index. For example, lane 3017 is sender 3, index 17.
        const auto sender = static_cast<int> (frame->lane / 1000);
        const auto index = static_cast<int> (frame->lane % 1000);
        ASSERT_LT (sender, senders);
        // Checks that frames from one sender arrive in sequence, then advances that sender's
        // expected index.
        EXPECT_EQ (index, nextIndex[static_cast<std::size_t> (sender)]++);
        const auto size = payloadSize (sender, index);
        ASSERT_EQ (frame->payload.getSize(), size);
        const auto* bytes = static_cast<const std::uint8_t*> (frame->payload.getData());
        // Reports only the first damaged byte, since FAIL() returns from the test.
        for (std::size_t i = 0; i < size; ++i)
            if (bytes[i] != static_cast<std::uint8_t> (sender * 31 + index + i))
                FAIL() << "payload of frame " << index << " from sender " << sender << " damaged at byte " << i;
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ (failures.load(), 0);
}

TEST_F (ChannelTest, FrameThatFailsHalfWrittenEndsTheChannel)
{
    start();
    // The largest payload send takes; the write stalls with part of it in the socket buffers.
    const juce::MemoryBlock payload (largestPayload, false);
    // Starts true so the check below shows that send really returned false.
    std::atomic<bool> sent { true };
    // The payload is far larger than the socket buffers, so this call blocks after the header and
    // part of the payload go out.
    std::thread sender ([&] { sent = channel->send (3, payload, {}); });

    testengine::FrameReader reader (engineEnd.get());
    // Reads only the header, leaving the rest of the payload unread in the buffers.
    EXPECT_EQ (reader.readBytes (16), testengine::frameHeader (3, 0, largestPayload)) << "part of the frame went out";
    ::shutdown (engineEnd.get(), SHUT_RD); // the engine stops reading, but keeps its end open
    // The test relies on the blocked write failing once the engine stops reading, so this join
    // returns.
    sender.join();

    // Part of the frame was already written, so the stream can no longer be parsed. The channel
    // must end and report once.
    EXPECT_FALSE (sent.load());
    ASSERT_TRUE (inbox.waitForClose());
    EXPECT_EQ (inbox.closeCount(), 1);
    EXPECT_FALSE (channel->isOpen());
    EXPECT_FALSE (channel->send (3, bytesOf ("x"), {}));
}

TEST_F (ChannelTest, FrameThatFailsBeforeItsFirstByteLeavesTheChannelOpen)
{
    start();
    ::shutdown (engineEnd.get(), SHUT_RD);
    // Nothing was written before the failure, so the stream stays aligned and the channel stays
    // usable.
    EXPECT_FALSE (channel->send (3, bytesOf ("refused"), {}));
    auto [readEnd, writeEnd] = testengine::pipePair();
    // Fails the same way when a descriptor rides along.
    EXPECT_FALSE (channel->send (3, bytesOf ("refused"), { writeEnd.get() }));
    EXPECT_TRUE (channel->isOpen());

    // Only the engine's read side was shut, so frames still flow toward the host.
    ASSERT_TRUE (testengine::writeFrame (engineEnd.get(), 8, bytesOf ("still here")));
    ASSERT_TRUE (inbox.waitForFrames (1));
    EXPECT_EQ (inbox.frames[0].payload, "still here");
    EXPECT_EQ (inbox.closeCount(), 0);
}

TEST (DescribeErrno, NamesTheCallAndTheSystemText)
{
    // Set just before the call, so describeErrno reads this value.
    errno = EBADF;
    EXPECT_EQ (vantrel::describeErrno ("fstat"), std::string ("fstat failed: ") + std::strerror (EBADF));
}
} // namespace
