// Lane management against the real host process: init, removal and its echo, frames for lanes
// without init, attaching and detaching shared memory with every refusal, and what becomes of
// the descriptors a frame brings.

#include "engine/EngineSession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <sys/socket.h>
#include <thread>

using namespace testengine;
using namespace std::chrono_literals;

namespace
{
/** Lines at ERROR with this location and text, ending the line. */
int errorLines (EngineSession& engine, const std::string& location, const std::string& text)
{
    // Counts ERROR lines that end exactly in "[location] text". The wait's result is ignored, so a
    // count of zero can still be returned and checked.
    int count = 0;
    const auto tail = "[" + location + "] " + text;
    // The host writes the line before it answers, but its output is read by another thread.
    (void) engine.waitForLog (tail, std::chrono::seconds (5));
    // Matching is on the line's end: "Ignoring a second init message" does not match a line ending
    // "...message (for lane Deck A)".
    for (const auto& line : engine.host().outputLines())
        if (line.find ("[ERROR] [") != std::string::npos && line.size() >= tail.size()
            && line.compare (line.size() - tail.size(), tail.size(), tail) == 0)
            ++count;
    return count;
}

/** Every property of the request comes back unchanged, and nothing else unless listed. */
void expectEcho (const juce::ValueTree& request, const juce::ValueTree& reply, std::vector<std::string> added = {})
{
    EXPECT_EQ (reply.getType(), request.getType());
    auto expected = propertyNames (request);
    // The expected names are the request's names in order, followed by the added ones.
    expected.insert (expected.end(), added.begin(), added.end());
    EXPECT_EQ (propertyNames (reply), expected);
    for (int i = 0; i < request.getNumProperties(); ++i)
    {
        const auto name = request.getPropertyName (i);
        const auto& sent = request[name];
        const auto& back = reply[name];
        // NaN never equals itself, so two NaN doubles count as the same value. The SlotNotANumber
        // case needs this.
        const bool bothNaN = sent.isDouble() && back.isDouble() && std::isnan (static_cast<double> (sent))
                             && std::isnan (static_cast<double> (back));
        EXPECT_TRUE (bothNaN || back.equalsWithSameType (sent)) << name.toString();
    }
}

class LaneTest : public ::testing::Test
{
protected:
    // Each TEST_F gets its own host process.
    EngineSession engine;
};
} // namespace

TEST_F (LaneTest, FrameForALaneWithoutInitIsLoggedAndDropped)
{
    auto request = makeMessage ("getState");
    // Lane 5 has had no init, so the frame must be dropped with one logged error.
    ASSERT_TRUE (engine.send (5, request));
    ASSERT_TRUE (engine.sync());
    EXPECT_TRUE (engine.quietFor (200ms));
    EXPECT_EQ (errorLines (engine, "vantrel::PluginHostServer::onFrame", "Message for a lane that has no init yet: getState"), 1)
        << engine.host().standardOutput();
}

TEST_F (LaneTest, UnreadablePayloadOnALaneIsLoggedAndDropped)
{
    ASSERT_TRUE (engine.initLane (3, "Deck C"));
    const std::uint8_t garbage[] = { 0x00, 0x01, 0x02 };
    ASSERT_TRUE (engine.sendBytes (frameBytes (3, garbage, sizeof (garbage))));
    ASSERT_TRUE (engine.sync());
    EXPECT_TRUE (engine.quietFor (200ms));
    EXPECT_EQ (errorLines (engine, "vantrel::PluginHostServer::onFrame", "Invalid message from the engine"), 1);
}

TEST_F (LaneTest, RemoveLaneIsEchoedWhetherOrNotTheLaneExisted)
{
    auto unknown = makeMessage ("removeLane");
    unknown.setProperty ("note", "kept", nullptr);
    // Lane 9 has had no init, yet removeLane is still echoed with its extra property.
    const auto echo = engine.request (9, unknown);
    ASSERT_TRUE (echo.has_value());
    EXPECT_EQ (echo->lane, 9u);
    expectEcho (unknown, echo->tree);

    ASSERT_TRUE (engine.initLane (2, "Deck B"));
    const auto removal = makeMessage ("removeLane");
    const auto removed = engine.request (2, removal);
    ASSERT_TRUE (removed.has_value());
    EXPECT_EQ (removed->lane, 2u);
    expectEcho (removal, removed->tree);

    // The lane is gone: its frames are dropped until a new init.
    ASSERT_TRUE (engine.send (2, makeMessage ("detachSharedMemory")));
    ASSERT_TRUE (engine.sync());
    EXPECT_EQ (errorLines (engine, "vantrel::PluginHostServer::onFrame",
                           "Message for a lane that has no init yet: detachSharedMemory"),
               1);
    ASSERT_TRUE (engine.initLane (2, "Deck B again"));
    EXPECT_TRUE (engine.request (2, makeMessage ("detachSharedMemory")).has_value());
}

TEST_F (LaneTest, SecondInitKeepsTheLaneAndLogsWithTheLaneLabel)
{
    ASSERT_TRUE (engine.initLane (1, "Deck A"));
    auto attached = engine.attach (1, 0);
    ASSERT_EQ (attached.reply["errorMessage"].toString(), "");

    // Lane 1 is set up again under a new name, and lane 4 is set up twice with no name. Each
    // repeat must give one error line.
    ASSERT_TRUE (engine.initLane (1, "Other name"));
    ASSERT_TRUE (engine.initLane (4, ""));
    ASSERT_TRUE (engine.initLane (4, ""));
    ASSERT_TRUE (engine.sync());
    EXPECT_TRUE (engine.quietFor (200ms));

    // The label is the first init's name, Deck A, not the second one.
    EXPECT_EQ (errorLines (engine, "ServerConnection::handleFrame", "Ignoring a second init message (for lane Deck A)"), 1);
    // A lane without a name has no label.
    EXPECT_EQ (errorLines (engine, "ServerConnection::handleFrame", "Ignoring a second init message"), 1);

    // The first handler is still there, with its shared memory.
    auto again = engine.attach (1, 1);
    // The refusal shows lane 1 still has the shared memory it attached before the second init.
    EXPECT_EQ (again.reply["errorMessage"].toString(), "The lane already has shared memory");
}

TEST_F (LaneTest, UnknownLaneRequestIsWarnedAboutWithItsXmlAndNotAnswered)
{
    ASSERT_TRUE (engine.initLane (1, "Deck A"));
    auto request = makeMessage ("hostPing");
    request.setProperty ("sequence", 5, nullptr);
    ASSERT_TRUE (engine.send (1, request));
    ASSERT_TRUE (engine.sync());
    EXPECT_TRUE (engine.quietFor (200ms));
    // Waits for the end of the logged XML before counting, since output is read on another thread.
    ASSERT_TRUE (engine.waitForLog ("/>"));
    EXPECT_EQ (engine.countLog ("[WARN ] "), 1);
    // The expected text must match the host's output character for character.
    EXPECT_EQ (engine.countLog ("[handleMainThreadMessage] Unkown message: <?xml version=\"1.0\" encoding=\"UTF-8\"?>"), 1)
        << engine.host().standardOutput();
    EXPECT_EQ (engine.countLog ("<hostPing messageUuid=\"" + request["messageUuid"].toString().toStdString() + "\" sequence=\"5\"/>"), 1)
        << engine.host().standardOutput();
}

TEST_F (LaneTest, AttachDetachAndLaneRestored)
{
    ASSERT_TRUE (engine.initLane (1, "Deck A"));

    // Without shared memory, detach and laneRestored are answered all the same.
    for (const auto* type : { "detachSharedMemory", "laneRestored" })
    {
        const auto request = makeMessage (type);
        const auto reply = engine.request (1, request);
        ASSERT_TRUE (reply.has_value()) << type;
        expectEcho (request, reply->tree);
    }

    auto request = makeMessage ("attachSharedMemory");
    request.setProperty ("slotIndex", 1, nullptr);
    // (1 << 32) + 5 is 4294967301. An echo cut to 32 bits would come back as 5, which expectEcho
    // would catch.
    request.setProperty ("epoch", static_cast<juce::int64> ((1ll << 32) + 5), nullptr);
    request.setProperty ("restoring", true, nullptr);
    auto [hostWake, engineWake] = socketPair();
    const auto reply = engine.request (1, request, { hostWake.get() });
    // Our copy of the passed end is closed, so only the host's copy keeps engineWake's peer open.
    hostWake.reset();
    ASSERT_TRUE (reply.has_value());
    expectEcho (request, reply->tree, { "errorMessage" });
    EXPECT_TRUE (reply->tree["errorMessage"].isString());
    EXPECT_EQ (reply->tree["errorMessage"].toString(), "");
    EXPECT_EQ (engine.countLog ("Cannot attach shared memory"), 0);

    // The host keeps the wake-up socket while the lane is attached.
    EXPECT_FALSE (peerHasClosed (engineWake.get(), 300ms));

    const auto restored = makeMessage ("laneRestored");
    const auto restoredReply = engine.request (1, restored);
    ASSERT_TRUE (restoredReply.has_value());
    expectEcho (restored, restoredReply->tree);

    const auto detach = makeMessage ("detachSharedMemory");
    const auto detached = engine.request (1, detach);
    ASSERT_TRUE (detached.has_value());
    expectEcho (detach, detached->tree);
    // Detaching releases the host's copy, so the peer reads as closed.
    EXPECT_TRUE (peerHasClosed (engineWake.get()));

    // Detached: the lane can attach again.
    EXPECT_EQ (engine.attach (1, 0).reply["errorMessage"].toString(), "");
}

TEST_F (LaneTest, RemovingAnAttachedLaneClosesItsWakeUpSocket)
{
    ASSERT_TRUE (engine.initLane (1, "Deck A"));
    auto attached = engine.attach (1, 0);
    ASSERT_EQ (attached.reply["errorMessage"].toString(), "");
    ASSERT_TRUE (engine.request (1, makeMessage ("removeLane")).has_value());
    // removeLane releases the lane's wake-up socket just as detach does.
    EXPECT_TRUE (peerHasClosed (attached.wake.get()));
}

namespace
{
struct AttachRefusal
{
    const char* name;
    // A var, so cases can pass ints, int64, doubles, NaN or nothing at all.
    juce::var slotIndex;
    /** Descriptors to pass: "stream", "datagram", "pipe"; each is checked closed afterwards. */
    std::vector<std::string> handles;
    std::string error;
};

inline void PrintTo (const AttachRefusal& c, std::ostream* os) { *os << c.name; }

/** A datagram end cannot read its peer's end: sending is refused once the peer is gone. */
bool datagramPeerGone (int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (::send (fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EINTR)
            return true;
        std::this_thread::sleep_for (5ms);
    }
    return false;
}

class AttachRefused : public ::testing::TestWithParam<AttachRefusal>
{
};
} // namespace

TEST_P (AttachRefused, RepliesWithTheReasonAndClosesEveryDescriptor)
{
    const auto& c = GetParam();
    EngineSession engine; // two lane slots

    ASSERT_TRUE (engine.initLane (7, "Deck G"));

    // kept[i] pairs with c.handles[i], which the final check relies on.
    std::vector<Fd> kept;  // our ends, to see the host's copies go
    std::vector<int> passed;
    std::vector<Fd> given; // the ends we pass, closed here right after sending
    for (const auto& kind : c.handles)
    {
        if (kind == "pipe")
        {
            auto [readEnd, writeEnd] = pipePair();
            // The write end goes to the host and the read end stays here. A read reports end of
            // file only once every write end, the host's too, is closed.
            passed.push_back (writeEnd.get());
            given.push_back (std::move (writeEnd));
            kept.push_back (std::move (readEnd));
            continue;
        }
        int ends[2] = { -1, -1 };
        ASSERT_EQ (::socketpair (AF_UNIX, (kind == "datagram" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0, ends), 0);
        passed.push_back (ends[0]);
        given.emplace_back (ends[0]);
        kept.emplace_back (ends[1]);
    }

    auto request = makeMessage ("attachSharedMemory");
    request.setProperty ("slotIndex", c.slotIndex, nullptr);
    request.setProperty ("epoch", 1, nullptr);
    const auto reply = engine.request (7, request, passed);
    // Closing our given ends right after the send leaves the host's copies as the only ones
    // keeping each peer open.
    given.clear();

    ASSERT_TRUE (reply.has_value());
    expectEcho (request, reply->tree, { "errorMessage" });
    EXPECT_EQ (reply->tree["errorMessage"].toString().toStdString(), c.error);
    // The reason must appear both in the reply and in exactly one log line that carries the lane
    // label.
    EXPECT_EQ (errorLines (engine, "ServerConnection::handleAttachSharedMemory",
                           "Cannot attach shared memory: " + c.error + " (for lane Deck G)"),
               1);

    // Datagram ends do not report a closed peer by reading: ask for the peer's existence instead.
    for (std::size_t i = 0; i < kept.size(); ++i)
    {
        if (c.handles[i] == "datagram")
            EXPECT_TRUE (datagramPeerGone (kept[i].get())) << "descriptor " << i;
        else
            EXPECT_TRUE (peerHasClosed (kept[i].get())) << "descriptor " << i;
    }

    // The lane is as it was: still without shared memory.
    EXPECT_EQ (engine.attach (7, 0).reply["errorMessage"].toString(), "");
}

// Slot 2 is one past the last lane slot. 1 << 32 is 4294967296, which would read as 0 if cut to 32
// bits, and it must still be refused. SlotMissing pairs no index with a pipe, and the expected
// reason names the handle, not the slot.
INSTANTIATE_TEST_SUITE_P (
    Reasons, AttachRefused,
    ::testing::Values (AttachRefusal { "NegativeSlot", -1, { "stream" }, "Invalid lane slot" },
                       AttachRefusal { "SlotEqualToLaneCount", 2, { "stream" }, "Invalid lane slot" },
                       AttachRefusal { "SlotBeyond32Bits", static_cast<juce::int64> (1ll << 32), { "stream" }, "Invalid lane slot" },
                       AttachRefusal { "SlotNotANumber", std::nan (""), { "stream" }, "Invalid lane slot" },
                       AttachRefusal { "SlotHuge", 1.0e300, { "stream" }, "Invalid lane slot" },
                       AttachRefusal { "SlotMissing", juce::var(), { "pipe" }, "The wake-up handle is not a stream socket" },
                       AttachRefusal { "NoDescriptor", 0, {}, "Expected one wake-up socket" },
                       AttachRefusal { "TwoDescriptors", 0, { "stream", "stream" }, "Expected one wake-up socket" },
                       AttachRefusal { "Pipe", 0, { "pipe" }, "The wake-up handle is not a stream socket" },
                       AttachRefusal { "DatagramSocket", 0, { "datagram" }, "The wake-up handle is not a stream socket" }),
    [] (const auto& p) { return std::string (p.param.name); });

TEST_F (LaneTest, SecondAttachIsRefusedAndTheFirstKeepsItsSocket)
{
    ASSERT_TRUE (engine.initLane (1, "Deck A"));
    auto first = engine.attach (1, 0);
    ASSERT_EQ (first.reply["errorMessage"].toString(), "");

    auto second = engine.attach (1, 1);
    EXPECT_EQ (second.reply["errorMessage"].toString(), "The lane already has shared memory");
    // The refused second socket is closed, while the first stays open past 300 ms.
    EXPECT_TRUE (peerHasClosed (second.wake.get()));
    EXPECT_FALSE (peerHasClosed (first.wake.get(), 300ms));
}

TEST_F (LaneTest, DescriptorsOfFramesThatDoNotAttachAreClosed)
{
    ASSERT_TRUE (engine.initLane (1, "Deck A"));
    auto [queuedEnd, queuedPeer] = socketPair();
    auto [unknownLaneEnd, unknownLanePeer] = socketPair();
    auto [detachEnd, detachPeer] = socketPair();

    // Three frames that do not attach: getState queued on a set-up lane, attach on lane 8 with no
    // init, and detach with an extra descriptor.
    ASSERT_TRUE (engine.send (1, makeMessage ("getState"), { queuedEnd.get() }));
    ASSERT_TRUE (engine.send (8, makeMessage ("attachSharedMemory"), { unknownLaneEnd.get() }));
    ASSERT_TRUE (engine.request (1, makeMessage ("detachSharedMemory"), { detachEnd.get() }).has_value());
    // Our ends are closed, so each peer reads as closed only once the host closes its copy too.
    queuedEnd.reset();
    unknownLaneEnd.reset();
    detachEnd.reset();

    EXPECT_TRUE (peerHasClosed (queuedPeer.get()));
    EXPECT_TRUE (peerHasClosed (unknownLanePeer.get()));
    EXPECT_TRUE (peerHasClosed (detachPeer.get()));
}
