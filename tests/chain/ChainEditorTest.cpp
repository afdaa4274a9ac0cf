// Editor windows through the chain on the test's own X server: show and show again, placement,
// the move report, a close request from the window system, hide-all and restore, the hidden
// flag, the one native window a show maps, and the refusals (no editor, nothing loaded, out of
// sync).

#include "ChainSupport.h"
#include "engine/XConnection.h"
#include "platform/QueuedWindowEvents.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <iostream>
#include <optional>
#include <poll.h>

using namespace chaintest;
using namespace slottest;
using vantrel::LogLevel;

namespace
{
/** Lets the window system and JUCE's embedding settle: closing a hosted editor with its
    reconfigure still pending is not safe. */
void settle (int ms = 150)
{
    const auto until = juce::Time::getMillisecondCounterHiRes() + ms;
    // The timeout is a second longer than the wait, so the deadline predicate ends the pump in the
    // normal case, not the timeout.
    pumpUntil ([until] { return juce::Time::getMillisecondCounterHiRes() > until; }, ms + 1000);
}

Window nativeWindowOf (juce::Component& window)
{
    // getPeer() is null for a component that is not on the desktop, so this needs a window that
    // has been shown. On X11 the peer's native handle is the X Window id, and it is cast through a
    // pointer-sized integer.
    return static_cast<Window> (reinterpret_cast<juce::pointer_sized_uint> (window.getPeer()->getNativeHandle()));
}

/** Asks the window to close as a window manager does. */
void sendCloseRequest (juce::Component& window)
{
    // Uses a separate X connection, so the request goes through the server like any other client's
    // message. If the open fails, ASSERT_TRUE returns from this helper before anything is sent.
    vantrel::test::XConnection x;
    ASSERT_TRUE (x.open());
    x.requestClose (nativeWindowOf (window));
}

/** The top-level windows the X server maps from now on, in order. */
class MappedWindows
{
public:
    // Selecting SubstructureNotify on the root window delivers MapNotify and UnmapNotify for the
    // root's children, which are the top-level windows. XSync makes the selection take effect
    // before anything that follows, so a map made right after construction is not missed.
    MappedWindows() : display (connection.get())
    {
        if (display == nullptr)
            return;
        XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
        XSync (display, False);
    }

    // This only reports whether the connection opened. The constructor has already skipped the
    // subscription when the display was null.
    bool open() const { return connection.open(); }

    /** Waits for the window to be mapped or unmapped, reading only this connection: nothing
        runs on the message thread meanwhile. The milliseconds it took, or nothing. */
    std::optional<double> waitForMapChange (Window window, bool mapped, int timeoutMs)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        for (;;)
        {
            // First drains every event already queued. Events of other types, or for other
            // windows, are read and thrown away.
            while (XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);
                if (mapped ? (event.type == MapNotify && event.xmap.window == window)
                           : (event.type == UnmapNotify && event.xunmap.window == window))
                    return juce::Time::getMillisecondCounterHiRes() - start;
            }
            // This is the time left before the deadline. For example, timeoutMs 5000 with 4800 ms
            // elapsed leaves 200 ms for the poll.
            const auto left = timeoutMs - static_cast<int> (juce::Time::getMillisecondCounterHiRes() - start);
            if (left <= 0)
                return std::nullopt;
            // poll blocks until the X socket has data or the time runs out, so the loop does not
            // spin. Its result is ignored because the next pass checks both the queue and the
            // deadline again.
            pollfd readable { ConnectionNumber (display), POLLIN, 0 };
            (void) poll (&readable, 1, left);
        }
    }

    /** Those mapped since the last call. */
    std::vector<Window> take()
    {
        // The round trip brings every map the server has made so far into the local queue before
        // it is drained.
        XSync (display, False);
        std::vector<Window> mapped;
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
            // Only MapNotify is kept. A window that was mapped and then unmapped since the last
            // call still appears in the result.
            if (event.type == MapNotify)
                mapped.push_back (event.xmap.window);
        }
        return mapped;
    }

private:
    // Declared before display, so it is constructed first; display's initializer reads from it.
    vantrel::test::XConnection connection;
    ::Display* display;
};

class ChainEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureMessageThread();
        // Counts every editor removal, and records each close and each move. A move is stored with
        // the time it arrived, so the debounce test can measure when its report came.
        PluginEditors::setOnRemoved ([this] { ++removals; });
        lane.group.onPluginEditorClosed = [this] (const PluginInstanceId& id) { closed.push_back (id); };
        lane.group.onPluginEditorMoved = [this] (const PluginInstanceId& id, juce::Point<int> at) {
            moves.emplace_back (id, at, juce::Time::getMillisecondCounterHiRes());
        };
    }

    void TearDown() override
    {
        // Settles first so no editor is closed with a reconfigure still pending. It then hides
        // every slot, waits, and resets the global removal hook and hidden flag so they do not
        // carry into the next test.
        settle();
        for (auto& slot : lane.group.slots)
            slot->setGuiVisibility (PluginVisibility::hidden);
        settle (50);
        PluginEditors::setOnRemoved (nullptr);
        PluginEditors::hiddenFlag.store (false);
        EXPECT_TRUE (PluginEditors::getWindows().empty());
        // Checks that no X queue watch outlives the last window.
        EXPECT_FALSE (vantrel::platform::QueuedWindowEventsWatch::isActive()) << "no window, no check of the X queue";
    }

    Plugin& slot (std::size_t index) { return *lane.group.slots[index]; }

    SlotLog log;
    Lane lane;
    int removals = 0;
    std::vector<PluginInstanceId> closed;
    std::vector<std::tuple<PluginInstanceId, juce::Point<int>, double>> moves;
};

TEST_F (ChainEditorTest, ShowMakesOneCentredWindowAndShowingAgainKeepsIt)
{
    const auto id = loadOk (lane.group, "VantrelTestEffect");
    const auto readable = slot (0).getReadablePluginString().toStdString();

    // Shows twice. Each log count equals the round, so every show logs a create, while the window
    // list still holds a single entry.
    for (int round = 1; round <= 2; ++round)
    {
        const auto shown = lane.group.setPluginGuiVisibility (id, PluginVisibility::visible);
        EXPECT_TRUE (shown.errorMessage.isEmpty());
        EXPECT_EQ (shown.pluginId, id);
        settle();
        ASSERT_EQ (PluginEditors::getWindows().size(), 1u);
        EXPECT_EQ (PluginEditors::getWindows()[0], slot (0).window.get());
        EXPECT_TRUE (slot (0).window->isVisible());
        EXPECT_TRUE (slot (0).window->isAlwaysOnTop());
        EXPECT_TRUE (vantrel::platform::QueuedWindowEventsWatch::isActive()) << "a window checks the X queue";
        EXPECT_EQ (log.count (LogLevel::Info, "Plugin::setGuiVisibility",
                              "setGuiVisibility - creating plugin window (" + readable + ") (for lane Deck A)"),
                   round);
        EXPECT_EQ (log.count (LogLevel::Info, "Plugin::setGuiVisibility", "setGuiVisibility - plugin window created (for lane Deck A)"),
                   round);
    }

    // One constructor log across both rounds, so the second show did not build a new PluginWindow.
    EXPECT_EQ (log.count (LogLevel::Info, "PluginWindow::PluginWindow", "DPI scaling factor: 1"), 1);

    // The test server's screen is 1280 x 800.
    const auto bounds = slot (0).window->getBounds();
    // The centre of the 1280 x 800 screen is (640, 400). A tolerance of 1 absorbs rounding when
    // the window's size is odd.
    EXPECT_NEAR (bounds.getCentreX(), 640, 1);
    EXPECT_NEAR (bounds.getCentreY(), 400, 1);
    EXPECT_EQ (slot (0).window->getName(), "VantrelTestEffect");
    const auto visibility = lane.group.getPluginGuiVisibility (id);
    EXPECT_TRUE (visibility.errorMessage.isEmpty());
    EXPECT_EQ (visibility.visibility, PluginVisibility::visible);
    // The initial centring does not count as a move, so nothing is reported.
    EXPECT_TRUE (moves.empty()) << "the placement is no move";

    const auto hidden = lane.group.setPluginGuiVisibility (id, PluginVisibility::hidden);
    EXPECT_TRUE (hidden.errorMessage.isEmpty());
    EXPECT_EQ (slot (0).window, nullptr);
    EXPECT_FALSE (vantrel::platform::QueuedWindowEventsWatch::isActive());
    EXPECT_EQ (removals, 1);
    // Hiding stores where the window stood, and a later show places the window there.
    EXPECT_EQ (slot (0).lastEditorPosition, std::optional (bounds.getPosition()));
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::setGuiVisibility",
                          "setGuiVisibility - removing plugin window (" + readable + ") (for lane Deck A)"),
               1);
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::setGuiVisibility", "setGuiVisibility - plugin window removed (for lane Deck A)"), 1);
    EXPECT_EQ (lane.group.getPluginGuiVisibility (id).visibility, PluginVisibility::hidden);
}

TEST_F (ChainEditorTest, ARememberedPositionPlacesTheWindowAndMovesAreReportedOnce)
{
    const auto id = loadOk (lane.group, "VantrelTestEffect");
    // Set before the show, so the window opens at this point instead of being centred.
    slot (0).lastEditorPosition = juce::Point<int> (100, 200);
    lane.group.setPluginGuiVisibility (id, PluginVisibility::visible);
    settle (400);
    ASSERT_NE (slot (0).window, nullptr);
    EXPECT_EQ (slot (0).window->getPosition(), juce::Point<int> (100, 200));
    EXPECT_TRUE (moves.empty());

    double lastMove = 0.0;
    // Three moves 30 ms apart. Only the last position, (130, 210), should ever be reported.
    for (const auto x : { 110, 120, 130 })
    {
        if (x != 110)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
        // Taken before the move: a loaded machine may stall the test right after it.
        lastMove = juce::Time::getMillisecondCounterHiRes();
        slot (0).window->setTopLeftPosition (x, 210);
    }
    ASSERT_TRUE (pumpUntil ([&] { return ! moves.empty(); }, 20000));
    // Waits for twice the report delay after the first report, so a second report would still
    // arrive in time to be counted.
    settle (PluginWindow::moveReportDelayMs * 2);

    ASSERT_EQ (moves.size(), 1u);
    const auto& [from, at, when] = moves[0];
    EXPECT_EQ (from, id);
    EXPECT_EQ (at, juce::Point<int> (130, 210));
    // The single report comes at least 240 ms after the last move began, so it came only once the
    // moves had stopped.
    EXPECT_GE (when - lastMove, 240.0) << "reported only once the window stopped moving";
    EXPECT_EQ (slot (0).lastEditorPosition, std::optional (juce::Point<int> (130, 210)));
}

TEST_F (ChainEditorTest, ACloseRequestClosesOnceAndReadsHidden)
{
    const auto id = loadOk (lane.group, "VantrelTestEffect");
    lane.group.setPluginGuiVisibility (id, PluginVisibility::visible);
    settle();
    ASSERT_NE (slot (0).window, nullptr);

    sendCloseRequest (*slot (0).window);
    ASSERT_TRUE (pumpUntil ([&] { return ! closed.empty(); }, 20000));
    settle();
    // Exactly one close event for the slot's id, together with a single removal, so the close
    // request is not acted on twice.
    EXPECT_EQ (closed, std::vector<PluginInstanceId> { id });
    EXPECT_EQ (removals, 1);
    EXPECT_EQ (slot (0).window, nullptr);
    EXPECT_TRUE (PluginEditors::getWindows().empty());
    const auto visibility = lane.group.getPluginGuiVisibility (id);
    EXPECT_TRUE (visibility.errorMessage.isEmpty());
    EXPECT_EQ (visibility.visibility, PluginVisibility::hidden);
}

TEST_F (ChainEditorTest, HideAllForRestoreMarksOnlyOpenWindowsAndRestoreReopensThem)
{
    const auto shown = loadOk (lane.group, "VantrelTestEffect");
    const auto notShown = loadOk (lane.group, "VantrelTestParams");
    lane.group.setPluginGuiVisibility (shown, PluginVisibility::visible);
    settle();

    // With the null id, a visible request acts on the whole group. It closes each open window and
    // marks it hiddenForRestore, while a slot that had no window stays plain hidden. The result
    // carries the null id and no error.
    const auto all = lane.group.setPluginGuiVisibility (PluginInstanceId::null(), PluginVisibility::visible);
    EXPECT_TRUE (all.errorMessage.isEmpty());
    EXPECT_EQ (all.pluginId, PluginInstanceId::null());
    EXPECT_EQ (slot (0).visibility, PluginVisibility::hiddenForRestore);
    EXPECT_EQ (slot (1).visibility, PluginVisibility::hidden);
    EXPECT_TRUE (PluginEditors::getWindows().empty());
    EXPECT_EQ (lane.group.getPluginGuiVisibility (shown).visibility, PluginVisibility::hiddenForRestore);

    // Restore reopens only the slots marked hiddenForRestore, so slot 1 gets no window.
    lane.group.restorePluginGuiVisibility();
    settle();
    EXPECT_EQ (slot (0).visibility, PluginVisibility::visible);
    EXPECT_NE (slot (0).window, nullptr);
    EXPECT_EQ (slot (1).window, nullptr);
    EXPECT_EQ (lane.group.getPluginGuiVisibility (notShown).visibility, PluginVisibility::hidden);

    // Toggling a window hidden for restore opens it.
    lane.group.setPluginGuiVisibility (PluginInstanceId::null(), PluginVisibility::hidden);
    const auto toggled = lane.group.togglePluginGuiVisibility (shown);
    EXPECT_TRUE (toggled.errorMessage.isEmpty());
    EXPECT_EQ (toggled.visibility, PluginVisibility::visible);
    settle();
    EXPECT_NE (slot (0).window, nullptr);
    // A second toggle closes the window again and reports hidden.
    EXPECT_EQ (lane.group.togglePluginGuiVisibility (shown).visibility, PluginVisibility::hidden);
    EXPECT_EQ (slot (0).window, nullptr);
}

TEST_F (ChainEditorTest, TheHiddenFlagKeepsAShownWindowInvisible)
{
    const auto id = loadOk (lane.group, "VantrelTestEffect");
    // The hidden flag is global, so TearDown clears it for the next test.
    PluginEditors::setHidden (true);
    lane.group.setPluginGuiVisibility (id, PluginVisibility::visible);
    settle();
    ASSERT_NE (slot (0).window, nullptr);
    EXPECT_FALSE (slot (0).window->isVisible());
    EXPECT_TRUE (slot (0).window->isAlwaysOnTop());
    // The window exists and the slot reads visible, yet the window itself stays invisible while
    // the flag is set.
    EXPECT_EQ (lane.group.getPluginGuiVisibility (id).visibility, PluginVisibility::visible);

    // The engine's message arrives on the channel's thread.
    onLaneThread ([] { PluginEditors::setHidden (false); });
    EXPECT_TRUE (pumpUntil ([&] { return slot (0).window->isVisible(); }, 20000));
}

TEST_F (ChainEditorTest, ShowingMapsTheWindowItKeepsAndNothingWhileHidden)
{
    const auto id = loadOk (lane.group, "VantrelTestEffect");
    // Subscribed after the load and before the show, so only maps caused by the show are recorded.
    MappedWindows mapped;
    ASSERT_TRUE (mapped.open());

    PluginEditors::setHidden (true);
    lane.group.setPluginGuiVisibility (id, PluginVisibility::visible);
    settle();
    ASSERT_NE (slot (0).window, nullptr);
    // An empty list means no native window at all was mapped while editors were hidden.
    EXPECT_EQ (mapped.take(), std::vector<Window> {}) << "a stray window was mapped while editors are hidden";

    PluginEditors::setHidden (false);
    settle();
    ASSERT_TRUE (slot (0).window->isVisible());
    // Exactly one map, and it is the editor window's own native window.
    EXPECT_EQ (mapped.take(), std::vector<Window> { nativeWindowOf (*slot (0).window) });
}

// The window manager sees a hide, a show or a close as it is made, not when some later traffic
// flushes JUCE's connection: the message thread runs nothing else until the change has arrived.
TEST_F (ChainEditorTest, HideShowAndCloseReachTheWindowSystemAtOnce)
{
    const auto id = loadOk (lane.group, "VantrelTestEffect");
    lane.group.setPluginGuiVisibility (id, PluginVisibility::visible);
    settle();
    ASSERT_NE (slot (0).window, nullptr);
    const auto window = nativeWindowOf (*slot (0).window);
    // Opened after the window exists, so only the map changes made by the steps below are seen.
    MappedWindows watch;
    ASSERT_TRUE (watch.open());

    struct Step
    {
        const char* name;
        std::function<void()> change;
        bool mapped;
    };
    // Each step names the map state the window must reach: the global hide unmaps it, the global
    // show maps it, and the close unmaps it.
    const Step steps[] = {
        { "hide all", [] { PluginEditors::setHidden (true); }, false },
        { "show all", [] { PluginEditors::setHidden (false); }, true },
        { "close", [&] { lane.group.setPluginGuiVisibility (id, PluginVisibility::hidden); }, false },
    };
    for (const auto& step : steps)
    {
        step.change();
        const auto took = watch.waitForMapChange (window, step.mapped, 5000);
        EXPECT_TRUE (took.has_value()) << step.name << ": the change waits in Xlib's buffer";
        if (took.has_value())
            std::cout << step.name << ": seen after " << *took << " ms\n";
        // Settles between steps so the next change does not meet a reconfigure that is still
        // pending.
        settle();
    }
}

TEST_F (ChainEditorTest, AnEditInThePluginsEditorIsReportedAndHoldsTheEnginesWrites)
{
    const auto id = loadOk (lane.group, "VantrelTestParams");
    std::vector<std::pair<juce::String, float>> reports;
    lane.group.onPluginParameterChanged = [&] (const PluginInstanceId& from, const Parameter& parameter) {
        EXPECT_EQ (from, id);
        reports.emplace_back (parameter.name, parameter.lastValue.load());
    };
    lane.group.setPluginGuiVisibility (id, PluginVisibility::visible);
    settle();

    // The plugin's editor sets Target to whatever Edit Request holds.
    lane.group.setParameter (id, "Edit Request", 0.75f);
    // The report names Target, the parameter the editor changed, not Edit Request, which the
    // engine wrote.
    ASSERT_TRUE (pumpUntil ([&] { return ! reports.empty(); }, 20000));
    EXPECT_EQ (reports.back(), std::make_pair (juce::String ("Target"), 0.75f));
    EXPECT_NEAR (lane.group.getParameterValue (id, "Target"), 0.75f, 1e-6f);

    lane.group.setParameter (id, "Target", 0.2f);
    // This write comes right after the plugin's own edit, so it is dropped and Target keeps 0.75.
    EXPECT_NEAR (lane.group.getParameterValue (id, "Target"), 0.75f, 1e-6f) << "held right after the edit";
    // 300 ms outlasts the 250 ms hold that ChainStateTest measures, so the next write applies.
    settle (300);
    lane.group.setParameter (id, "Target", 0.2f);
    EXPECT_NEAR (lane.group.getParameterValue (id, "Target"), 0.2f, 1e-6f) << "applied once the hold is over";
}

TEST_F (ChainEditorTest, AResizeFitsTheWindowAroundTheEditorOnceAtATime)
{
    const auto id = loadOk (lane.group, "VantrelTestParams");
    lane.group.setPluginGuiVisibility (id, PluginVisibility::visible);
    settle();
    auto& window = *slot (0).window;
    auto& editor = *window.editor;

    window.setSize (100, 100);
    // Calls the listener directly, as if the editor had reported a resize. The window is then
    // fitted to the editor's size plus the content border.
    window.componentMovedOrResized (editor, false, true);
    const auto border = window.getContentComponentBorder();
    const auto width = editor.getWidth() + border.getLeftAndRight();
    const auto height = editor.getHeight() + border.getTopAndBottom();
    EXPECT_EQ (window.getWidth(), width);
    EXPECT_EQ (window.getHeight(), height);
    EXPECT_EQ (log.count (LogLevel::Info, "PluginWindow::componentMovedOrResized",
                          "Updating window size: (" + std::to_string (width) + ", " + std::to_string (height) + ")"),
               1);
    EXPECT_FALSE (window.resizing);

    // Marks a resize as already under way. The nested call is then refused with a warning, and the
    // 100-pixel width stays.
    window.resizing = true;
    window.setSize (100, 100);
    window.componentMovedOrResized (editor, false, true);
    EXPECT_EQ (window.getWidth(), 100);
    EXPECT_EQ (log.count (LogLevel::Warn, "PluginWindow::componentMovedOrResized", "Ignore recursive resize"), 1);
    // Cleared so the window goes back to normal resizing before TearDown closes it.
    window.resizing = false;
    settle();
}

TEST_F (ChainEditorTest, WhatCannotBeShownMakesNoWindow)
{
    // A plugin without an editor.
    const auto plain = loadOk (lane.group, "VantrelTestNoEditor");
    const auto refused = lane.group.setPluginGuiVisibility (plain, PluginVisibility::visible);
    // The refusal leaves no window and the slot stays hidden. A toggle is refused with the same
    // text.
    EXPECT_EQ (refused.errorMessage, "The plugin has no editor to show");
    EXPECT_EQ (slot (0).window, nullptr);
    EXPECT_EQ (slot (0).visibility, PluginVisibility::hidden);
    EXPECT_TRUE (PluginEditors::getWindows().empty());
    const auto toggled = lane.group.togglePluginGuiVisibility (plain);
    EXPECT_EQ (toggled.errorMessage, "The plugin has no editor to show");
    EXPECT_EQ (lane.group.getPluginGuiVisibility (plain).visibility, PluginVisibility::hidden);

    // An empty slot.
    const auto empty = slot (1).setGuiVisibility (PluginVisibility::visible);
    EXPECT_EQ (empty.errorMessage, "No plugin is loaded");
    EXPECT_EQ (log.count (LogLevel::Error, "Plugin::setGuiVisibility",
                          "setGuiVisibility - trying to show a plugin window while no plugin is loaded (for lane Deck A)"),
               1);
    EXPECT_EQ (slot (1).getGuiVisibility().errorMessage, "cannot retreive plugin visibility if no plugin is loaded");
    // Hiding an empty slot is not an error.
    EXPECT_TRUE (slot (1).setGuiVisibility (PluginVisibility::hidden).errorMessage.isEmpty());
}

TEST_F (ChainEditorTest, AReloadIntoAShownSlotIsOutOfSyncUntilTheNextShow)
{
    loadOk (lane.group, "VantrelTestEffect");
    lane.group.setPluginGuiVisibility (slot (0).pluginId, PluginVisibility::visible);
    settle();

    // Loads straight into the slot that is showing an editor. The load closes the old window and
    // gives the slot a new id.
    const auto reloaded = slot (0).loadPlugin (plugin ("VantrelTestParams"), std::nullopt);
    ASSERT_TRUE (reloaded.errorMessage.isEmpty());
    const auto id = *reloaded.pluginId;
    EXPECT_EQ (slot (0).window, nullptr);

    const auto stale = lane.group.getPluginGuiVisibility (id);
    // The slot still holds the old shown state, which no window matches. So it reads hidden with
    // an out-of-sync error until the next show sets both again.
    EXPECT_EQ (stale.errorMessage, "plugin visibility state is out of sync! (" + slot (0).getReadablePluginString() + ")");
    EXPECT_EQ (stale.visibility, PluginVisibility::hidden);

    lane.group.setPluginGuiVisibility (id, PluginVisibility::visible);
    settle();
    EXPECT_TRUE (lane.group.getPluginGuiVisibility (id).errorMessage.isEmpty());
}
} // namespace
