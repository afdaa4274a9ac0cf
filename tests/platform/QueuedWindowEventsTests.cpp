// Window-system events that a round trip has already read into Xlib's queue, on the test's own X
// server: JUCE alone leaves them there until another event arrives; the dispatch hands them to
// JUCE, and a watch does so by itself within a few milliseconds.

#include "platform/QueuedWindowEvents.h"
#include "engine/XConnection.h"
#include "engine/XvfbServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

// JUCE's display connection, to make the round trip on it. Xlib's macros come last.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
using vantrel::platform::dispatchQueuedWindowEvents;
using vantrel::platform::QueuedWindowEventsWatch;

constexpr int loadedBoundMs = 20000;

class Probe final : public juce::DocumentWindow
{
public:
    Probe() : juce::DocumentWindow ("probe", juce::Colours::black, juce::DocumentWindow::closeButton, true)
    {
        setUsingNativeTitleBar (true);
        setBounds (100, 100, 200, 150);
        setVisible (true);
    }
    void closeButtonPressed() override { ++closeRequests; }
    void moved() override
    {
        juce::DocumentWindow::moved();
        lastMove = getScreenPosition();
    }

    int closeRequests = 0;
    std::optional<juce::Point<int>> lastMove;
};

class QueuedWindowEvents : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        xvfb = std::make_unique<vantrel::test::XvfbServer>();
        juceGui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    static void TearDownTestSuite()
    {
        juceGui.reset();
        xvfb.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE (other.open());
        window = std::make_unique<Probe>();
        // Mapping and painting make events of their own, and JUCE leaves some of them queued too:
        // handle them all first.
        for (int i = 0; i < 10; ++i)
        {
            pump (50);
            dispatchQueuedWindowEvents();
        }
        ASSERT_FALSE (dispatchQueuedWindowEvents());
    }
    void TearDown() override { window.reset(); }

    static void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

    /** Runs the message loop until the condition holds; the milliseconds it took, or nothing. */
    template <typename Condition>
    static std::optional<double> pumpUntil (Condition condition, int timeoutMs)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() - start > timeoutMs)
                return std::nullopt;
            pump (1);
        }
        return juce::Time::getMillisecondCounterHiRes() - start;
    }

    ::Window probeWindow() const { return static_cast<::Window> (reinterpret_cast<juce::pointer_sized_uint> (window->getWindowHandle())); }

    void sendCloseRequest() { other.requestClose (probeWindow()); }

    void moveFromOutside (int x, int y)
    {
        XMoveWindow (other.get(), probeWindow(), x, y);
        XSync (other.get(), False);
    }

    /** A round trip on JUCE's connection outside its reader, as JUCE's repaint timer and its
        XEmbed code make: Xlib reads every event that came before the reply into its queue, off
        the socket. */
    static void roundTripOnJucesConnection()
    {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        ASSERT_NE (display, nullptr);
        XSync (display, False);
        ASSERT_GT (XEventsQueued (display, QueuedAlready), 0);
    }

    static inline std::unique_ptr<vantrel::test::XvfbServer> xvfb;
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceGui;
    /** Another client: what the window manager would do, it does. */
    vantrel::test::XConnection other;
    std::unique_ptr<Probe> window;
};

TEST_F (QueuedWindowEvents, ACloseRequestAlreadyReadWaitsForJuceButTheDispatchHandsItOver)
{
    sendCloseRequest();
    roundTripOnJucesConnection();

    // The fault this works around: nothing arrives on the socket, so JUCE never looks.
    pump (300);
    ASSERT_EQ (window->closeRequests, 0) << "JUCE dispatched the queued event itself";

    EXPECT_TRUE (dispatchQueuedWindowEvents());
    EXPECT_EQ (window->closeRequests, 1);
    EXPECT_FALSE (dispatchQueuedWindowEvents()) << "nothing is left";
    pump (100);
    EXPECT_EQ (window->closeRequests, 1);
}

TEST_F (QueuedWindowEvents, WhileAWatchExistsACloseRequestAndAMoveAlreadyReadAreHandledPromptly)
{
    const QueuedWindowEventsWatch watch;

    // Nothing else arrives on JUCE's connection: without the watch these would wait forever. The
    // bound is for a loaded machine.
    sendCloseRequest();
    roundTripOnJucesConnection();
    ASSERT_TRUE (pumpUntil ([this] { return window->closeRequests == 1; }, loadedBoundMs).has_value());

    moveFromOutside (321, 234);
    roundTripOnJucesConnection();
    ASSERT_TRUE (pumpUntil ([this] { return window->lastMove == juce::Point<int> (321, 234); }, loadedBoundMs).has_value());
    EXPECT_EQ (window->closeRequests, 1);
}

TEST_F (QueuedWindowEvents, TheCheckRunsOnlyWhileAWatchExists)
{
    EXPECT_FALSE (QueuedWindowEventsWatch::isActive());
    {
        const QueuedWindowEventsWatch first;
        EXPECT_TRUE (QueuedWindowEventsWatch::isActive());
        {
            const QueuedWindowEventsWatch second;
            EXPECT_TRUE (QueuedWindowEventsWatch::isActive());
        }
        EXPECT_TRUE (QueuedWindowEventsWatch::isActive()) << "one watch is left";
    }
    EXPECT_FALSE (QueuedWindowEventsWatch::isActive());

    // With the last watch gone, an event already read waits again.
    sendCloseRequest();
    roundTripOnJucesConnection();
    pump (200);
    EXPECT_EQ (window->closeRequests, 0);
    EXPECT_TRUE (dispatchQueuedWindowEvents());
    EXPECT_EQ (window->closeRequests, 1);
}
} // namespace
