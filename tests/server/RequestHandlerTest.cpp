// The request handler in this process, with a real message loop: the 256-entry queue drained on
// the message thread, the exception boundary, the request-token scope and the gate closed for a
// request. What crosses the channel is tested against the real host process elsewhere.

#include "../wire/LogCapture.h"
#include "host/OwnedHandle.h"
#include "platform/PlatformException.h"
#include "protocol/Payload.h"
#include "protocol/ServerConnection.h"
#include "protocol/ValueReading.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

// Static forwarders that reach the parts of ServerConnection these tests drive one at a time: the
// exception boundary, the request-token scope and the lane gate. Going through them, a test can
// call each part directly instead of sending a whole request through the connection.
struct ServerConnectionTestAccess
{
    static void performInsideExceptionBoundary (ServerConnection& connection, const Message& message,
                                                const std::function<void (const Message&)>& work)
    {
        connection.performInsideExceptionBoundary (message, work);
    }

    // The scope is returned on the heap, so the caller decides when it ends by dropping the
    // pointer; the token tests read the region header while it lives and again after it is gone.
    static std::unique_ptr<ServerConnection::RequestTokenScope> tokenScope (const remote::Region& region, const Message& request)
    {
        return std::make_unique<ServerConnection::RequestTokenScope> (region, request);
    }

    // Fixes the result type to PluginResult. busyText becomes the result's error text when the
    // gate cannot be closed in time, as the gate test checks.
    template <typename Work>
    static PluginResult withGateClosed (ServerConnection& connection, const char* busyText, Work&& work)
    {
        return connection.withGateClosed<PluginResult> (busyText, std::forward<Work> (work));
    }

    // A reference to the connection's own gate, so a test can shorten its close time-out and watch
    // whether it is closed.
    static LaneGate& gate (ServerConnection& connection) { return connection.gate; }
};

namespace
{
using Access = ServerConnectionTestAccess;
using namespace std::chrono_literals;

// One connection per test, whose send callback decodes every outgoing payload into `sent`, and a
// log capture whose lines the tests search.
class RequestHandlerTest : public ::testing::Test
{
protected:
    // Destroys the connection inside the destructor body, before any member is gone. Its send
    // callback writes into `sent`, and its logging goes to `log`, so neither may outlive them.
    ~RequestHandlerTest() override { connection.reset(); }

    // The region defaults to an empty one, which means no shared memory. The lane name shows up in
    // logged problems as "(for lane X)"; with an empty name no such suffix is written.
    void makeConnection (const juce::String& laneName, remote::Region region = {})
    {
        connection = std::make_unique<ServerConnection> (
            [this] (const juce::MemoryBlock& payload) {
                // Each payload is turned back into a Message so tests can read the reply's
                // properties. Returning true tells the connection the send succeeded.
                sent.push_back (Message::fromBinaryData (payload));
                return true;
            },
            region, laneName);
    }

    /** Runs the message loop until the handler's pending update has run. */
    void drain()
    {
        // Runs the loop for up to 50 ms. The assertion after it fails the test if the update
        // posted by handleFrame has still not run by then.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        ASSERT_FALSE (connection->isUpdatePending());
    }

    std::vector<std::string> logLinesContaining (const std::string& text) const
    {
        std::vector<std::string> found;
        for (const auto& line : log.lines())
            if (line.find (text) != std::string::npos)
                found.push_back (line);
        return found;
    }

    // Declared first, so JUCE is set up before the log capture and the connection exist and is
    // shut down after both.
    juce::ScopedJuceInitialiser_GUI juce;
    LogCapture log;
    std::vector<Message> sent;
    std::unique_ptr<ServerConnection> connection;
};

// A message type the handler does not know. It is only logged as a warning with its XML, and it
// gets no reply, so the order of handling can be read from the log alone.
Message queuedRequest (int number)
{
    // An element name of its own per request, so the order shows in the log's XML.
    Message message (juce::Identifier ("queued" + juce::String (number)));
    return message;
}
} // namespace

// Of the 256 requests handed in before the loop runs, the test expects 255 to be handled and
// request 255 to be absent from the log, so the ring holds one request fewer than its 256 entries.
TEST_F (RequestHandlerTest, QueueHoldsTwoHundredFiftyFiveRequestsAndDrainsThemInOrder)
{
    makeConnection ("Deck A");

    // The reader thread is the only writer; here it is this thread, before the loop runs.
    for (int i = 0; i < 256; ++i)
        connection->handleFrame (queuedRequest (i), {});
    // Handing in frames only posts an update; nothing is handled until the message loop runs.
    EXPECT_TRUE (connection->isUpdatePending());
    drain();

    auto warnings = logLinesContaining ("[WARN ] [");
    ASSERT_EQ (warnings.size(), 255u);
    for (const auto& warning : warnings)
        EXPECT_NE (warning.find ("[handleMainThreadMessage] Unkown message: <?xml"), std::string::npos) << warning;
    // Each request's XML appears on its own line. The rfind at position 0 checks that line i
    // starts with "<queued<i> "; the trailing space keeps queued1 from matching queued10.
    const auto elements = logLinesContaining ("<queued");
    ASSERT_EQ (elements.size(), 255u);
    for (std::size_t i = 0; i < elements.size(); ++i)
        EXPECT_EQ (elements[i].rfind ("<queued" + std::to_string (i) + " ", 0), 0u) << elements[i];
    // Unknown messages are answered with nothing.
    EXPECT_TRUE (sent.empty());

    // The ring is free again, and its positions wrap.
    for (int i = 300; i < 300 + 200; ++i)
        connection->handleFrame (queuedRequest (i), {});
    drain();
    // 255 lines from the first batch plus all 200 of the second gives 455, so the second batch
    // fits completely once the ring has been emptied.
    EXPECT_EQ (logLinesContaining ("<queued").size(), 455u);
    EXPECT_EQ (logLinesContaining ("<queued499 ").size(), 1u);
}

TEST_F (RequestHandlerTest, RequestsQueuedWhileTheBatchRunsWaitForTheNextUpdate)
{
    makeConnection ("");
    connection->handleFrame (queuedRequest (1), {});
    drain();
    // The first update has already run, so these two frames must post a fresh one; the second
    // drain asserts that it ran and handled both.
    connection->handleFrame (queuedRequest (2), {});
    connection->handleFrame (queuedRequest (3), {});
    drain();
    EXPECT_EQ (logLinesContaining ("<queued").size(), 3u);
}

TEST_F (RequestHandlerTest, RemovedLaneDropsItsQueuedRequestsUnanswered)
{
    makeConnection ("Deck A");
    for (int i = 0; i < 5; ++i)
        connection->handleFrame (queuedRequest (i), {});
    // The connection is destroyed with five requests still queued and its update not yet run.
    connection.reset();
    // Anything the connection had posted to the message thread would run now. The checks expect
    // that none of the queued requests is handled or answered.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (logLinesContaining ("Unkown message").empty());
    EXPECT_TRUE (sent.empty());
}

// A PlatformException thrown by the work turns into one error reply and one ERROR log line. The
// reply keeps the request's type, uuid and token 7, and also the latency the work set before
// throwing, so it is built from the request's tree as the work left it.
TEST_F (RequestHandlerTest, PlatformExceptionBecomesTheErrorReply)
{
    makeConnection ("Deck A");
    Message request (messageIds::loadPlugin);
    request.tree.setProperty (messageIds::requestToken, 7, nullptr);

    Access::performInsideExceptionBoundary (*connection, request, [] (const Message& m) {
        auto reply = m;
        reply.tree.setProperty (messageIds::latency, 12, nullptr); // a result added before the throw
        throw vantrel::platform::PlatformException ("NSInternalInconsistencyException", "the plugin broke");
    });

    ASSERT_EQ (sent.size(), 1u);
    const auto& reply = sent.front().tree;
    EXPECT_EQ (reply.getType(), messageIds::loadPlugin);
    EXPECT_EQ (reply[messageIds::messageUuid], request.tree[messageIds::messageUuid]);
    EXPECT_EQ (static_cast<int> (reply[messageIds::requestToken]), 7);
    EXPECT_EQ (static_cast<int> (reply[messageIds::latency]), 12);
    // The reply's text is "The plugin threw <name>: <reason>". The log line adds the message type
    // in parentheses and the lane suffix.
    EXPECT_EQ (reply[messageIds::errorMessage].toString(), "The plugin threw NSInternalInconsistencyException: the plugin broke");
    EXPECT_EQ (log.count (vantrel::LogLevel::Error, "ServerConnection::handleMainThreadMessageCatchingExceptions",
                          "The plugin threw NSInternalInconsistencyException: the plugin broke (loadPlugin) (for lane Deck A)"),
               1);
}

// For restorePluginGuiVisibility no reply is sent and the problem is only logged. A thrown
// PlatformThrownObject carries no name or reason, so the line is checked only for its generic
// prefix and its ending.
TEST_F (RequestHandlerTest, PlatformExceptionInRestoreIsOnlyLoggedAndOtherObjectsGetTheGenericText)
{
    makeConnection ("");
    Access::performInsideExceptionBoundary (*connection, Message (messageIds::restorePluginGuiVisibility),
                                            [] (const Message&) { throw vantrel::platform::PlatformThrownObject(); });
    EXPECT_TRUE (sent.empty());
    const auto errors = logLinesContaining ("[ERROR] [");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_NE (errors[0].find ("[ServerConnection::handleMainThreadMessageCatchingExceptions] The plugin threw "), std::string::npos);
    // No lane name, no label.
    EXPECT_EQ (errors[0].rfind (" (restorePluginGuiVisibility)"), errors[0].size() - std::string (" (restorePluginGuiVisibility)").size())
        << errors[0];
}

// Anything other than the platform's exception types propagates out of the boundary unanswered,
// and nothing is counted as a logged problem.
TEST_F (RequestHandlerTest, OtherExceptionsPassTheBoundary)
{
    makeConnection ("Deck A");
    EXPECT_THROW (Access::performInsideExceptionBoundary (*connection, Message (messageIds::getState),
                                                          [] (const Message&) { throw std::runtime_error ("not ours"); }),
                  std::runtime_error);
    EXPECT_TRUE (sent.empty());
    EXPECT_EQ (log.problems(), 0);
}

// The header starts at 99, and each case checks the value published while its scope lives. A token
// of 7 publishes 7, and 3·2^32 + 7 also publishes 7, because only the low 32 bits are kept. A
// missing token publishes 0, and -1 publishes 0xffffffff, its low 32 bits in two's complement.
// After every case, 99 is back.
TEST (RequestTokenScope, PublishesTheLowBitsOfTheTokenAndPutsThePreviousValueBack)
{
    alignas (64) remote::RegionHeader header {};
    header.activeRequestToken.store (99, std::memory_order_relaxed);
    const remote::Region region { &header, 0 };

    struct Case
    {
        std::optional<juce::int64> token;
        std::uint32_t published;
    };
    for (const auto& c : { Case { 7, 7 }, Case { (static_cast<juce::int64> (3) << 32) + 7, 7 }, Case { std::nullopt, 0 },
                           Case { -1, 0xffffffffu } })
    {
        Message request (messageIds::setState);
        if (c.token)
            request.tree.setProperty (messageIds::requestToken, *c.token, nullptr);
        {
            // The inner braces end the scope before the check below, so the restore happens in its
            // destructor.
            const auto scope = Access::tokenScope (region, request);
            EXPECT_EQ (header.activeRequestToken.load (std::memory_order_relaxed), c.published);
        }
        EXPECT_EQ (header.activeRequestToken.load (std::memory_order_relaxed), 99u);
    }

    // Also when the request ends by an exception.
    Message request (messageIds::loadPlugin);
    request.tree.setProperty (messageIds::requestToken, 5, nullptr);
    // Here the scope is destroyed while the exception unwinds the stack, and it must still put 99
    // back.
    try
    {
        const auto scope = Access::tokenScope (region, request);
        throw vantrel::platform::PlatformException ("Name", "Reason");
    }
    catch (const vantrel::platform::PlatformException&)
    {
    }
    EXPECT_EQ (header.activeRequestToken.load (std::memory_order_relaxed), 99u);

    // Without a region nothing is published, and nothing breaks.
    EXPECT_NO_THROW (Access::tokenScope (remote::Region {}, request));
}

// With a 100 ms close time-out, the test checks two things. A gate with no lane thread inside
// closes, runs the work and reopens. A gate that a lane thread will not leave skips the work after
// the time-out and returns the busy text as the error.
TEST_F (RequestHandlerTest, GateClosedForARequestRunsTheWorkOrGivesTheBusyError)
{
    makeConnection ("Deck A");
    auto& gate = Access::gate (*connection);
    gate.setCloseTimeout (100ms);

    bool ran = false;
    auto result = Access::withGateClosed (*connection, ServerConnection::busyRemovingText, [&] {
        ran = true;
        EXPECT_TRUE (gate.isClosed());
        PluginResult done;
        done.pluginId = PluginInstanceId();
        return done;
    });
    EXPECT_TRUE (ran);
    EXPECT_TRUE (result.errorMessage.isEmpty());
    EXPECT_FALSE (gate.isClosed());

    // A lane thread that stays inside: the work is skipped after the close time-out.
    std::atomic<bool> release { false };
    // Holds a gate entry until released, like a lane thread that stays inside the lane.
    std::thread reader ([&] {
        const LaneGate::ScopedEntry entry (gate);
        while (! release.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    });
    // Spins until the reader is really inside, so the close below is sure to meet it.
    while (gate.readersInside() == 0)
        std::this_thread::yield();

    ran = false;
    const auto started = std::chrono::steady_clock::now();
    result = Access::withGateClosed (*connection, ServerConnection::busySettingStateText, [&] {
        ran = true;
        return PluginResult();
    });
    const auto waited = std::chrono::steady_clock::now() - started;
    // The reader is released only after the wait has been measured, so the time-out alone ended
    // the wait.
    release = true;
    reader.join();

    EXPECT_FALSE (ran);
    EXPECT_GE (waited, 100ms);
    // Staying below the gate's default time-out shows that the 100 ms set above is the value
    // actually used.
    EXPECT_LT (waited, LaneGate::defaultCloseTimeout) << "the connection's gate waits as long as it is set to";
    EXPECT_EQ (result.errorMessage, "The lane stays busy, cannot set the plugin state");
    EXPECT_FALSE (result.pluginId.has_value());
    EXPECT_FALSE (gate.isClosed());
    EXPECT_EQ (log.count (vantrel::LogLevel::Error, "PluginResult::error",
                          "PluginResult::error The lane stays busy, cannot set the plugin state (for lane Deck A)"),
               1);
}

// The connection has no region, so an attach to slot 0 is answered "Invalid lane slot". The
// descriptor passed in with the request must still be closed by the connection.
TEST_F (RequestHandlerTest, AttachWithoutARegionIsAnInvalidSlot)
{
    makeConnection ("Deck A");
    int ends[2];
    // ends[0] is moved into the request, so afterwards only the connection holds it; the test
    // keeps ends[1] to see whether the other end gets closed.
    ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    vantrel::OwnedHandle peer (ends[1]);
    std::vector<vantrel::OwnedHandle> handles;
    handles.emplace_back (ends[0]);

    Message request (messageIds::attachSharedMemory);
    request.tree.setProperty (messageIds::slotIndex, 0, nullptr);
    connection->handleFrame (request, std::move (handles));

    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent.front().tree[messageIds::errorMessage].toString(), "Invalid lane slot");
    EXPECT_FALSE (connection->hasSharedMemory());
    char byte = 0;
    // read returns 0, end of file, only once every copy of ends[0] is closed. That shows the
    // connection did not keep the passed descriptor.
    EXPECT_EQ (::read (peer.get(), &byte, 1), 0); // the host's end is closed
}

// Like juce::var's own conversion, a double is truncated toward zero (-2.75 becomes -2), a string
// is read up to its first non-digit ("12abc" becomes 12), and true becomes 1. A double with no
// integer value in range gives an empty optional instead.
TEST (ValueReading, ConvertsLikeJuceButRefusesDoublesWithoutAnIntegerValue)
{
    using vantrel::values::toInt32;
    using vantrel::values::toInt64;
    EXPECT_EQ (toInt64 (juce::var (7)), 7);
    EXPECT_EQ (toInt64 (juce::var (static_cast<juce::int64> (1) << 40)), static_cast<std::int64_t> (1) << 40);
    EXPECT_EQ (toInt64 (juce::var (-2.75)), -2);
    EXPECT_EQ (toInt64 (juce::var ("12abc")), 12);
    EXPECT_EQ (toInt64 (juce::var (true)), 1);
    EXPECT_EQ (toInt64 (juce::var()), 0);
    EXPECT_EQ (toInt64 (juce::var (9.2e18)), static_cast<std::int64_t> (9.2e18));
    // 9223372036854775808.0 is 2^63, one above the largest int64, and -1.0e19 is below the
    // smallest, so both are refused along with NaN and the infinities.
    for (const double bad : { std::nan (""), HUGE_VAL, -HUGE_VAL, 9223372036854775808.0, -1.0e19 })
        EXPECT_FALSE (toInt64 (juce::var (bad)).has_value()) << bad;

    EXPECT_EQ (toInt32 (juce::var (-1)), -1);
    EXPECT_EQ (toInt32 (juce::var (static_cast<juce::int64> (2147483647))), 2147483647);
    // 2147483648 is one above the largest int32, and 2^32 and -2147483649 are outside the range
    // too. All three come from values toInt64 would accept, so toInt32 checks the range after
    // converting.
    EXPECT_FALSE (toInt32 (juce::var (static_cast<juce::int64> (2147483648ll))).has_value());
    EXPECT_FALSE (toInt32 (juce::var (static_cast<juce::int64> (1) << 32)).has_value());
    EXPECT_FALSE (toInt32 (juce::var (-2147483649.0)).has_value());
}
