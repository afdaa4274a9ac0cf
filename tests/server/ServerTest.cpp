// The server in this process, where its quit function and its destruction can be watched: the
// quit runs once whoever asks, and a server destroyed with lanes, attachments and posted calls
// pending leaves nothing behind.

#include "engine/EngineSession.h"
#include "host/PluginHostServer.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

using namespace testengine;
using namespace std::chrono_literals;

namespace
{
// Starts a real PluginHostServer on one end of a socket pair, with a duplicate of the test's
// region descriptor. The fixture reads the hello before any test goes on, and counts calls of the
// quit function.
class ServerTest : public ::testing::Test
{
protected:
    void startServer()
    {
        // The count is atomic because waitForQuitCalls polls it from the test thread.
        server = std::make_unique<vantrel::PluginHostServer> ([this] { ++quitCalls; });
        auto [hostEnd, engine] = socketPair();
        engineEnd = std::move (engine);
        vantrel::PluginHostServer::Arguments arguments;
        // The server takes ownership of the host end. The region descriptor is duplicated so the
        // test's EngineRegion keeps its own.
        arguments.channel = vantrel::OwnedHandle (hostEnd.release());
        arguments.region = vantrel::OwnedHandle (region.duplicateFd());
        arguments.regionSize = region.size();
        juce::String error;
        ASSERT_TRUE (server->start (std::move (arguments), error)) << error;
        reader = std::make_unique<FrameReader> (engineEnd.get());
        const auto hello = reader->readFrame();
        ASSERT_TRUE (hello.has_value());
        ASSERT_EQ (fromPayload (hello->payload).getType().toString(), "hello");
    }

    // Polls every millisecond for up to 5 s, and returns false if the count was not reached by
    // then.
    bool waitForQuitCalls (int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (quitCalls.load() < count)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (1ms);
        }
        return true;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    // A region with two lanes and the current magic and layout version.
    EngineRegion region { EngineRegion::Options { 2, layout::magic, layout::version, 0 } };
    std::atomic<int> quitCalls { 0 };
    std::unique_ptr<vantrel::PluginHostServer> server;
    Fd engineEnd;
    std::unique_ptr<FrameReader> reader;
};
} // namespace

TEST_F (ServerTest, QuitRunsOnceForTwoQuitsAndTheChannelsEnd)
{
    startServer();
    ASSERT_TRUE (writeFrame (engineEnd.get(), 0, toPayload (makeMessage ("quit"))));
    ASSERT_TRUE (writeFrame (engineEnd.get(), 0, toPayload (makeMessage ("quit"))));
    ASSERT_TRUE (waitForQuitCalls (1));
    engineEnd.reset();
    // Gives a late second quit time to show up after both quits and the channel's end.
    std::this_thread::sleep_for (200ms);
    EXPECT_EQ (quitCalls.load(), 1);
}

TEST_F (ServerTest, TheChannelsEndAloneQuits)
{
    startServer();
    engineEnd.reset();
    EXPECT_TRUE (waitForQuitCalls (1));
}

TEST_F (ServerTest, DestructionWithLanesAndPostedCallsLeavesNothingBehind)
{
    startServer();
    auto init = makeMessage ("init");
    init.setProperty ("laneId", "Deck A", nullptr);
    ASSERT_TRUE (writeFrame (engineEnd.get(), 1, toPayload (init)));

    // The host end of this pair travels with the attach as its descriptor and is then closed here,
    // so only the server holds it. The engine end later shows whether the server closed it.
    auto [hostWake, engineWake] = socketPair();
    auto attach = makeMessage ("attachSharedMemory");
    attach.setProperty ("slotIndex", 1, nullptr);
    attach.setProperty ("epoch", 3, nullptr);
    ASSERT_TRUE (writeFrame (engineEnd.get(), 1, toPayload (attach), { hostWake.get() }));
    hostWake.reset();
    const auto reply = reader->readFrame();
    ASSERT_TRUE (reply.has_value());
    EXPECT_EQ (fromPayload (reply->payload)["errorMessage"].toString(), "");

    // Calls the reader posts to the message thread, which will only run after the server is gone.
    ASSERT_TRUE (writeFrame (engineEnd.get(), 0, toPayload (makeMessage ("hostPing"))));
    ASSERT_TRUE (writeFrame (engineEnd.get(), 1, toPayload (makeMessage ("removeLane"))));
    // Waits until the host has read these frames, so the reader has posted its calls before the
    // server is destroyed.
    ASSERT_TRUE (waitUntilPeerRead (engineEnd.get()));
    std::this_thread::sleep_for (100ms);

    server.reset();
    EXPECT_TRUE (peerHasClosed (engineWake.get()));
    // The posted calls run now, after the server is gone. The checks below expect them to answer
    // nothing and not to quit.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    // Nothing was answered after the attach, the channel is closed, and the destruction did not quit.
    EXPECT_FALSE (reader->readFrame (1s).has_value());
    EXPECT_TRUE (reader->waitForEnd (2s));
    EXPECT_EQ (quitCalls.load(), 0);
}
