// Editor windows through lane requests, on the test's own X server: show at a position, the move
// and close reports when the window system moves and closes the window, toggle, hide-all and the
// restore that answers nothing, the visibility texts, an edit made in a plugin's own editor, and
// every move and close answered through repeated cycles with two third-party editors.

#include "E2eSupport.h"
#include "engine/XConnection.h"
#include "engine/XvfbServer.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <map>
#include <poll.h>

using namespace e2e;

namespace
{
// Bounds for a loaded 2-core machine, where making a zam editor (software OpenGL on the host's
// message thread) has kept a window from appearing for 16 s. Waits end at the event.
constexpr auto loadedBound = 60s;

/** The test's own connection to the X server the host draws on. */
class XDisplay
{
public:
    // Takes the Display from the test's own XConnection. It is null when no connection was made,
    // which open() reports, so every test that touches windows asserts open() first.
    XDisplay() : display (connection.get())
    {
        // The host makes and destroys windows of its own between our listing and our questions
        // about them; Xlib's default handler would end the test for that.
        XSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; });
        // Selecting SubstructureNotify on the root makes the server queue an event whenever a
        // top-level window is created, mapped, unmapped, moved or destroyed. waitForWindows wakes
        // on those events and lists again.
        if (display != nullptr)
            XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
    }

    bool open() const { return connection.open(); }

    /** Mapped top-level windows with this title. */
    std::vector<Window> windows (const std::string& title)
    {
        std::vector<Window> found;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        // XSync flushes this connection's requests and waits for the server to handle them, so the
        // tree listed below already reflects a move or close the test has just sent.
        XSync (display, False);
        // XQueryTree returns zero on failure. The empty list is then returned, and there is no
        // children array to free.
        if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count) == 0)
            return found;
        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes attributes {};
            // A child can vanish between the listing and this question. With the quiet error
            // handler, XGetWindowAttributes then returns zero and the window is skipped. Only
            // IsViewable windows count, so an unmapped editor is not found.
            if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable
                && titleOf (children[i]) == title)
                found.push_back (children[i]);
        }
        // The children array belongs to Xlib and is freed once every window in it has been
        // checked.
        if (children != nullptr)
            XFree (children);
        return found;
    }

    /** Waits until exactly `count` such windows are mapped, looking again at each change of the
        top-level windows. */
    bool waitForWindows (const std::string& title, std::size_t count, std::chrono::milliseconds timeout = loadedBound)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // Queued events are only drained, never inspected: their arrival is just the cue to
            // list the windows again.
            while (XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);
            }
            // The count must match exactly. Waiting for 0 waits until every such window has gone,
            // and waiting for 1 keeps failing while two are mapped.
            if (windows (title).size() == count)
                return true;
            // The listing's round trip may have read a change already: look again before sleeping.
            if (XEventsQueued (display, QueuedAlready) > 0)
                continue;
            // The time left is recomputed on each pass, so repeated wake-ups never stretch the
            // wait past timeout.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return false;
            // Sleeps until the X socket has bytes or the time left runs out. The poll result is
            // ignored because the loop drains and lists again either way.
            pollfd readable { ConnectionNumber (display), POLLIN, 0 };
            (void) poll (&readable, 1, static_cast<int> (left.count()));
        }
    }

    /** The window's title as JUCE sets it: WM_NAME in UTF-8. */
    std::string titleOf (Window window)
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        std::string title;
        // Reads WM_NAME without deleting it, whatever its type, up to 1024 32-bit units. For an
        // 8-bit property, items is its byte count, which is why the title takes exactly that many
        // bytes.
        if (XGetWindowProperty (display, window, XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type, &format, &items,
                                &left, &data)
                == Success
            && data != nullptr)
            title.assign (reinterpret_cast<const char*> (data), items);
        // data is freed on every path where Xlib filled it, including a read that returned no
        // items.
        if (data != nullptr)
            XFree (data);
        return title;
    }

    // Gives the window's top-left corner in root coordinates, the same frame the editorX and
    // editorY values are compared in.
    std::pair<int, int> position (Window window)
    {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child);
        return { x, y };
    }

    // Moves the window and waits until the server has handled the move, so the host's notification
    // is already on its way when the test starts waiting for the report.
    void move (Window window, int x, int y)
    {
        XMoveWindow (display, window, x, y);
        XSync (display, False);
    }

    // The close is asked of the window through XConnection. It is then up to the host to report
    // pluginEditorClosed and to unmap the window itself.
    void requestClose (Window window) { connection.requestClose (window); }

private:
    // Declared before display, because members are initialised in declaration order and the
    // constructor reads connection.get() into display.
    vantrel::test::XConnection connection;
    ::Display* display;
};

// Each suite of this fixture has its own X server and its own SuiteHost. The server is made before
// the host starts, and the teardown reverses that order.
class EditorRequestTest : public ::testing::Test
{
protected:
    // Four lanes are started, with foreign plugins off. ThirdPartyEditorTest reuses the same start
    // with them on.
    static void SetUpTestSuite() { startOnOwnDisplay (false); }
    static void startOnOwnDisplay (bool loadsForeignPlugins)
    {
        xvfb = std::make_unique<vantrel::test::XvfbServer>();
        EngineSession::Options options;
        options.laneCount = 4;
        options.loadsForeignPlugins = loadsForeignPlugins;
        host.start (options);
    }
    // Stops the host before the X server goes away, the reverse of the start order.
    static void TearDownTestSuite()
    {
        host.stop();
        xvfb.reset();
    }

    EngineSession& engine() { return host.engine(); }

    /** The host answers these from its message thread, which making editors keeps busy. */
    juce::ValueTree askEditors (const TestLane& lane, const juce::ValueTree& request)
    {
        // Uses the 60 s bound instead of ask's 10 s default, because the reply has to wait until
        // the message thread is free of editor work.
        return ask (engine(), lane.number, request, loadedBound);
    }

    // pluginVisibility is set only when given, so get and toggle requests carry none.
    juce::ValueTree visibilityRequest (const char* type, const juce::String& pluginId, std::optional<int> visibility = std::nullopt)
    {
        auto request = makePluginRequest (type, pluginId);
        if (visibility)
            request.setProperty ("pluginVisibility", *visibility, nullptr);
        return request;
    }

    int visibilityOf (const TestLane& lane, const juce::String& pluginId)
    {
        const auto reply = askEditors (lane, visibilityRequest ("getPluginGuiVisibility", pluginId));
        EXPECT_EQ (reply["errorMessage"].toString(), "");
        // Returns -1 when the reply lacks pluginVisibility. No expected state (0, 1 or 2) equals
        // -1, so a missing property fails the caller's comparison.
        return reply.hasProperty ("pluginVisibility") ? static_cast<int> (reply["pluginVisibility"]) : -1;
    }

    /** The next message of this type; whatever comes before it is dropped. */
    std::optional<ReceivedMessage> waitFor (const juce::String& type, std::chrono::milliseconds timeout = loadedBound)
    {
        // Each receive is given only the time still left, so the whole wait stays within timeout.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until)
        {
            auto m = engine().receive (std::chrono::duration_cast<std::chrono::milliseconds> (until - std::chrono::steady_clock::now()));
            // Messages of any other type, replies included, are consumed here and lost to later
            // waits.
            if (m && m->tree.getType().toString() == type)
                return m;
        }
        return std::nullopt;
    }

    static inline std::unique_ptr<vantrel::test::XvfbServer> xvfb;
    static inline SuiteHost host;
    // Each test gets a new XDisplay with its own connection, so its root selection only sees
    // events from that test onwards.
    XDisplay x;
};

/** Editors of plugins nobody on this project wrote, whose windows make X traffic of their own. */
class ThirdPartyEditorTest : public EditorRequestTest
{
protected:
    // Restarts the suite's host with loadsForeignPlugins on, on a new X server of its own.
    static void SetUpTestSuite() { startOnOwnDisplay (true); }
};
} // namespace

TEST_F (EditorRequestTest, ShowPlacesTheWindowAndItsMoveAndCloseAreReported)
{
    ASSERT_TRUE (x.open());
    // The lane is not attached to a region slot, since these tests send requests only and process
    // no audio.
    const auto lane = host.lane ("Deck A", false);
    const auto effect = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"));

    // Shows the editor and asks for its top-left corner at (200, 120).
    auto show = visibilityRequest ("setPluginGuiVisibility", effect.pluginId, 1);
    show.setProperty ("editorX", 200, nullptr);
    show.setProperty ("editorY", 120, nullptr);
    const auto shown = askEditors (lane, show);
    // The reply keeps the request's properties in their order, with errorMessage appended last.
    EXPECT_EQ (propertyNames (shown),
               (std::vector<std::string> { "messageUuid", "pluginId", "pluginVisibility", "editorX", "editorY", "errorMessage" }));
    EXPECT_EQ (shown["errorMessage"].toString(), "");
    EXPECT_EQ (shown["pluginId"].toString(), effect.pluginId);

    ASSERT_TRUE (x.waitForWindows ("VantrelTestEffect", 1));
    const auto window = x.windows ("VantrelTestEffect").front();
    // The window appears exactly where the show request asked.
    EXPECT_EQ (x.position (window), std::make_pair (200, 120));
    const auto visible = askEditors (lane, visibilityRequest ("getPluginGuiVisibility", effect.pluginId));
    EXPECT_EQ (propertyNames (visible), (std::vector<std::string> { "messageUuid", "pluginId", "pluginVisibility", "errorMessage" }));
    EXPECT_EQ (static_cast<int> (visible["pluginVisibility"]), 1);
    // Nothing may arrive for 600 ms. Placing the window at show time must not come back as a
    // pluginEditorMoved report.
    EXPECT_TRUE (engine().quietFor (600ms)) << "placing the window is no move";

    // A move made by the window system, not by a request: the host has to notice it and report
    // (320, 260).
    x.move (window, 320, 260);
    const auto moved = waitFor ("pluginEditorMoved");
    ASSERT_TRUE (moved.has_value());
    EXPECT_EQ (moved->lane, lane.number);
    EXPECT_EQ (propertyNames (moved->tree), (std::vector<std::string> { "messageUuid", "pluginId", "editorX", "editorY" }));
    EXPECT_EQ (moved->tree["pluginId"].toString(), effect.pluginId);
    // editorX has to be an int value, not a double or a string.
    EXPECT_TRUE (moved->tree["editorX"].isInt());
    EXPECT_EQ (static_cast<int> (moved->tree["editorX"]), 320);
    EXPECT_EQ (static_cast<int> (moved->tree["editorY"]), 260);

    x.requestClose (window);
    const auto closed = waitFor ("pluginEditorClosed");
    ASSERT_TRUE (closed.has_value());
    EXPECT_EQ (closed->lane, lane.number);
    EXPECT_EQ (propertyNames (closed->tree), (std::vector<std::string> { "messageUuid", "pluginId" }));
    EXPECT_EQ (closed->tree["pluginId"].toString(), effect.pluginId);
    EXPECT_TRUE (x.waitForWindows ("VantrelTestEffect", 0));
    // A close made by the window system leaves the visibility at 0, unlike the hide-all path
    // below, which leaves 2.
    EXPECT_EQ (visibilityOf (lane, effect.pluginId), 0);

    // Shown again, the window comes back where it was closed.
    EXPECT_EQ (askEditors (lane, visibilityRequest ("setPluginGuiVisibility", effect.pluginId, 1))["errorMessage"].toString(), "");
    ASSERT_TRUE (x.waitForWindows ("VantrelTestEffect", 1));
    EXPECT_EQ (x.position (x.windows ("VantrelTestEffect").front()), std::make_pair (320, 260));
    // Hiding by request takes the window away and reports 0 in the same way as the close above.
    EXPECT_EQ (askEditors (lane, visibilityRequest ("setPluginGuiVisibility", effect.pluginId, 0))["errorMessage"].toString(), "");
    EXPECT_TRUE (x.waitForWindows ("VantrelTestEffect", 0));
    EXPECT_EQ (visibilityOf (lane, effect.pluginId), 0);
}

TEST_F (EditorRequestTest, ToggleHideAllAndARestoreThatAnswersNothing)
{
    ASSERT_TRUE (x.open());
    const auto lane = host.lane ("Deck A", false);
    const auto effect = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"));
    const auto delay = loadOk (engine(), lane.number, pluginXml ("VantrelTestLatency"));

    // Two toggles from hidden: the first shows and answers 1, the second hides and answers 0, and
    // the mapped window count follows each answer.
    for (const int expected : { 1, 0 })
    {
        const auto toggled = askEditors (lane, visibilityRequest ("togglePluginGuiVisibility", effect.pluginId));
        EXPECT_EQ (toggled["errorMessage"].toString(), "");
        EXPECT_EQ (toggled["pluginId"].toString(), effect.pluginId);
        EXPECT_EQ (static_cast<int> (toggled["pluginVisibility"]), expected);
        EXPECT_TRUE (x.waitForWindows ("VantrelTestEffect", static_cast<std::size_t> (expected)));
    }

    // Both editors are shown before the hide-all, so there are two windows for it to close.
    for (const auto* plugin : { &effect, &delay })
        EXPECT_EQ (askEditors (lane, visibilityRequest ("setPluginGuiVisibility", plugin->pluginId, 1))["errorMessage"].toString(), "");
    ASSERT_TRUE (x.waitForWindows ("VantrelTestEffect", 1));
    ASSERT_TRUE (x.waitForWindows ("VantrelTestLatency", 1));

    // Without an id every editor of the lane closes for a later restore, whatever was asked.
    const auto hidden = askEditors (lane, visibilityRequest ("setPluginGuiVisibility", {}, 1));
    EXPECT_EQ (hidden["errorMessage"].toString(), "");
    // The reply names no single plugin: its pluginId is zeroId rather than either editor's id.
    EXPECT_EQ (hidden["pluginId"].toString(), zeroId);
    EXPECT_TRUE (x.waitForWindows ("VantrelTestEffect", 0));
    EXPECT_TRUE (x.waitForWindows ("VantrelTestLatency", 0));
    // 2 marks an editor that is hidden and waiting for a restore, which is distinct from the 0 of
    // a plain close.
    EXPECT_EQ (visibilityOf (lane, effect.pluginId), 2);
    EXPECT_EQ (visibilityOf (lane, delay.pluginId), 2);

    const auto restore = makeMessage ("restorePluginGuiVisibility");
    // Sent without ask because no reply comes. The get requests that follow on the same lane are
    // expected to see the restore already applied.
    ASSERT_TRUE (engine().send (lane.number, restore));
    EXPECT_EQ (visibilityOf (lane, effect.pluginId), 1);
    EXPECT_EQ (visibilityOf (lane, delay.pluginId), 1);
    EXPECT_TRUE (x.waitForWindows ("VantrelTestEffect", 1));
    EXPECT_TRUE (x.waitForWindows ("VantrelTestLatency", 1));
    // collect returns everything up to a ping's pong, and nothing in it may carry the restore's
    // messageUuid.
    for (const auto& m : collect (engine()))
        EXPECT_NE (m.tree["messageUuid"].toString(), restore["messageUuid"].toString()) << "a restore gets no reply";

    // Leaves both editors hidden; the replies are not checked.
    for (const auto* plugin : { &effect, &delay })
        (void) askEditors (lane, visibilityRequest ("setPluginGuiVisibility", plugin->pluginId, 0));
    EXPECT_TRUE (x.waitForWindows ("VantrelTestEffect", 0));
    EXPECT_TRUE (x.waitForWindows ("VantrelTestLatency", 0));
}

TEST_F (EditorRequestTest, VisibilityRequestsThatCannotBeDoneAnswerTheirTexts)
{
    const auto lane = host.lane ("Deck A", false);
    // A loaded plugin that has no editor, which is what the last case needs.
    const auto plain = loadOk (engine(), lane.number, pluginXml ("VantrelTestNoEditor"));
    // A fresh random id that no loaded plugin has.
    const auto unknown = juce::Uuid().toDashedString();

    struct Case
    {
        const char* type;
        juce::String pluginId;
        std::optional<int> visibility;
        juce::String error;
    };
    // The error texts are compared exactly, character for character.
    const juce::String emptyId = "Cannot retreive plugin visibility with an empty plugin instance id";
    const std::vector<Case> cases {
        { "getPluginGuiVisibility", {}, std::nullopt, emptyId },
        { "togglePluginGuiVisibility", {}, std::nullopt, emptyId },
        { "getPluginGuiVisibility", unknown, std::nullopt, "No plugin found for plugin id " + unknown },
        { "togglePluginGuiVisibility", unknown, std::nullopt, "No plugin found for plugin id " + unknown },
        { "setPluginGuiVisibility", unknown, 1, "No plugin found for plugin id " + unknown },
        { "setPluginGuiVisibility", plain.pluginId, 1, "The plugin has no editor to show" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.type) + " " + c.pluginId.toStdString());
        const auto reply = askEditors (lane, visibilityRequest (c.type, c.pluginId, c.visibility));
        EXPECT_EQ (reply["errorMessage"].toString(), c.error);
        // Checked only for empty or unknown ids: these come back exactly as sent, and no id is
        // filled in. The loaded plugin's case is not checked.
        if (c.pluginId != plain.pluginId)
        {
            EXPECT_EQ (reply["pluginId"].toString(), c.pluginId) << "no id is added";
        }
        // Failed get and toggle requests still answer a visibility of 0. No visibility is checked
        // on a failed set.
        if (juce::String (c.type) != "setPluginGuiVisibility")
        {
            EXPECT_EQ (static_cast<int> (reply["pluginVisibility"]), 0);
        }
    }
}

TEST_F (EditorRequestTest, AnEditInsideThePluginIsReportedWithoutFromState)
{
    // Uses the default lane, which is attached to a region slot, because this test processes a
    // block.
    const auto lane = host.lane();
    const auto params = loadOk (engine(), lane.number, pluginXml ("VantrelTestParams"));
    // The plugin must expose Edit Request and carry a generation, since the parameter change is
    // addressed by both.
    ASSERT_TRUE (params.parameterIndex ("Edit Request") && params.generation);
    // The editor is opened first, because it is the editor that performs the edit on Target.
    EXPECT_EQ (askEditors (lane, visibilityRequest ("setPluginGuiVisibility", params.pluginId, 1))["errorMessage"].toString(), "");

    // The engine asks the plugin, through the ring, to move its "Target" itself; its editor does.
    engine().pushParameterChange (lane.slot, static_cast<std::uint32_t> (*params.generation), *params.parameterIndex ("Edit Request"), 0.7f);
    // One 256-frame block, epoch 1 and sequence 1. The pushed change is delivered to the plugin
    // while the block runs.
    BlockSpec spec;
    spec.epoch = 1;
    spec.sequence = 1;
    spec.frames = 256;
    EXPECT_TRUE (processBlock (engine(), lane.wake.get(), lane.slot, 0, spec, testSignal (256, 0)).done);

    const auto changed = waitFor ("onPluginParameterChanged");
    ASSERT_TRUE (changed.has_value());
    EXPECT_EQ (changed->lane, lane.number);
    // Exactly these four keys. An edit made inside the plugin carries no fromState.
    EXPECT_EQ (propertyNames (changed->tree), (std::vector<std::string> { "messageUuid", "pluginId", "parameterId", "value" }));
    EXPECT_EQ (changed->tree["pluginId"].toString(), params.pluginId);
    EXPECT_EQ (changed->tree["parameterId"].toString(), params.parameterId ("Target"));
    // Compared with 0.7f widened to double, not with 0.7, because the value reported is the float
    // that was pushed.
    EXPECT_EQ (static_cast<double> (changed->tree["value"]), static_cast<double> (0.7f));

    (void) askEditors (lane, visibilityRequest ("setPluginGuiVisibility", params.pluginId, 0));
}

// The host reads X events in batches: a close request or a move that arrives while it is busy
// with X traffic of its own must still be acted on without any further event to wake it.
TEST_F (ThirdPartyEditorTest, EveryCloseRequestAndMoveIsAnsweredThroughShowHideAllAndRestoreCycles)
{
    ASSERT_TRUE (x.open());
    // Deck B, not attached to a region slot.
    const auto lane = host.lane ("Deck B", false);
    struct Editor
    {
        std::string title;
        LoadReply plugin;
    };
    std::vector<Editor> editors;
    for (const auto* name : { "ZamCompX2", "ZamGateX2" })
        editors.push_back ({ name, loadOk (engine(), lane.number, thirdPartyXml (name)) });

    // all_of stops at the first editor that does not reach the count. That editor's wait takes up
    // to the 60 s bound before the assertion fails.
    const auto allMapped = [&] (std::size_t count) {
        return std::all_of (editors.begin(), editors.end(), [&] (const Editor& editor) { return x.waitForWindows (editor.title, count); });
    };

    std::vector<double> closeAnswerMs;
    // Twenty cycles of show, hide-all, restore, move and close, giving forty timed close answers.
    constexpr int cycles = 20;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        SCOPED_TRACE ("cycle " + std::to_string (cycle));
        for (const auto& editor : editors)
            ASSERT_EQ (askEditors (lane, visibilityRequest ("setPluginGuiVisibility", editor.plugin.pluginId, 1))["errorMessage"].toString(), "");
        ASSERT_TRUE (allMapped (1)) << "shown";

        // An empty id hides every editor of the lane, marking them for restore.
        ASSERT_EQ (askEditors (lane, visibilityRequest ("setPluginGuiVisibility", {}, 1))["errorMessage"].toString(), "");
        ASSERT_TRUE (allMapped (0)) << "hidden for restore";
        // The restore gets no reply, so the test waits for the windows instead.
        ASSERT_TRUE (engine().send (lane.number, makeMessage ("restorePluginGuiVisibility")));
        ASSERT_TRUE (allMapped (1)) << "restored";

        // Both windows are moved at once, and each cycle closes the other editor first.
        std::vector<std::pair<const Editor*, Window>> order;
        for (std::size_t i = 0; i < editors.size(); ++i)
        {
            // The order rotates with the cycle. On cycle 3, the i = 0 entry is editors[(0 + 3) %
            // 2], ZamGateX2, so that editor is moved and closed first.
            const auto& editor = editors[(i + static_cast<std::size_t> (cycle)) % editors.size()];
            const auto windows = x.windows (editor.title);
            // Each editor must have exactly one mapped window after the restore.
            ASSERT_EQ (windows.size(), 1u) << editor.title;
            order.emplace_back (&editor, windows.front());
        }

        std::map<juce::String, std::pair<int, int>> movedTo;
        for (std::size_t i = 0; i < order.size(); ++i)
        {
            // Each cycle uses new coordinates, and the two windows sit 500 pixels apart. On cycle
            // 2 they go to (58, 74) and (558, 74).
            const auto at = std::make_pair (40 + 9 * cycle + 500 * static_cast<int> (i), 60 + 7 * cycle);
            x.move (order[i].second, at.first, at.second);
            // The expected position is keyed by plugin id, because reports may arrive in either
            // order.
            movedTo[order[i].first->plugin.pluginId] = at;
        }
        // Each report must match a move still pending and is then removed, so a second report for
        // a plugin already matched fails the test.
        while (! movedTo.empty())
        {
            const auto moved = waitFor ("pluginEditorMoved");
            ASSERT_TRUE (moved.has_value()) << "no move report";
            const auto expected = movedTo.find (moved->tree["pluginId"].toString());
            ASSERT_NE (expected, movedTo.end()) << "a report for no move: " << moved->tree["pluginId"].toString();
            EXPECT_EQ (std::make_pair (static_cast<int> (moved->tree["editorX"]), static_cast<int> (moved->tree["editorY"])), expected->second);
            movedTo.erase (expected);
        }

        for (const auto& [editor, window] : order)
        {
            SCOPED_TRACE (editor->title);
            // Timed from the close request until its pluginEditorClosed report.
            const auto sent = std::chrono::steady_clock::now();
            x.requestClose (window);
            const auto closed = waitFor ("pluginEditorClosed");
            ASSERT_TRUE (closed.has_value()) << "the close request was not acted on";
            closeAnswerMs.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - sent).count());
            EXPECT_EQ (closed->lane, lane.number);
            EXPECT_EQ (closed->tree["pluginId"].toString(), editor->plugin.pluginId);
            EXPECT_TRUE (x.waitForWindows (editor->title, 0));
        }
        // After both closes, both editors report 0, not the 2 of a hide-all.
        EXPECT_EQ (visibilityOf (lane, editors[0].plugin.pluginId), 0);
        EXPECT_EQ (visibilityOf (lane, editors[1].plugin.pluginId), 0);
    }

    // The figures for the 1 s goal; the bound above is for load.
    std::sort (closeAnswerMs.begin(), closeAnswerMs.end());
    // With all forty answers sorted, the median is entry 20. Both figures go into gtest's recorded
    // test properties.
    RecordProperty ("closeAnswerMedianMs", static_cast<int> (closeAnswerMs[closeAnswerMs.size() / 2]));
    RecordProperty ("closeAnswerMaxMs", static_cast<int> (closeAnswerMs.back()));
}
