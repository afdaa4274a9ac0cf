/*
 * Tests getDpiScalingFactor against a virtual X server. The suite sets up one server, one JUCE GUI
 * initialiser and the logger once, and every test shares them; if the server cannot start, each
 * test is skipped with the reason. Tests make DocumentWindows, pass their native handles (or other
 * pointers) to the function and capture stdout around the call. A window on a display answers that
 * display's scale, a window on no display answers 1.0, and a handle that is no live window answers
 * 1.0 and logs one error line.
 */
#include "host/Logger.h"
#include "host/NativeMac.h"
#include "engine/XvfbServer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{
// The whole captured output must match, from the timestamp to the message. The line break inside
// the raw string before $ means the logged line must end with a newline, and the parentheses and
// asterisk of the signature are escaped.
const char* const errorLinePattern =
    R"(^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] \[ERROR\] \[main\] )"
    R"(\[double getDpiScalingFactor\(void \*\)\] windowHandle is not an NSView\*
$)";

class GetDpiScalingFactor : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // One quick attempt: a server that can start reports ready in a fraction of a second,
        // while one that cannot listen anywhere first tries every display number.
        try
        {
            // Asks for a 1280 x 800 screen at depth 24, given three seconds to come up; failure
            // surfaces as an exception.
            xvfb = std::make_unique<vantrel::test::XvfbServer> ("1280x800x24", std::chrono::seconds (3));
        }
        catch (const std::exception& e)
        {
            noDisplay = e.what();
            return;
        }
        juceGui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        // Set up only once the display exists. The error lines the tests match are what this
        // logger prints to stdout.
        vantrel::Logger::logger.Initialize ("", vantrel::LogLevel::Audio, 1000, true, true, false);
    }

    void SetUp() override
    {
        if (xvfb == nullptr)
            GTEST_SKIP() << "no display: " << noDisplay;
    }

    static void TearDownTestSuite()
    {
        // Shut down in the reverse order of set-up: the GUI goes before the server it draws on.
        juceGui.reset();
        xvfb.reset();
    }

    // Like an editor window: on the desktop at once, shown only later.
    static std::unique_ptr<juce::DocumentWindow> makeWindow (juce::Rectangle<int> bounds)
    {
        auto window = std::make_unique<juce::DocumentWindow> ("probe", juce::Colours::black,
                                                              juce::DocumentWindow::closeButton, true);
        window->setUsingNativeTitleBar (true);
        window->setBounds (bounds);
        return window;
    }

    // The scale answered and whatever was logged meanwhile.
    static std::pair<double, std::string> scaleAndLog (void* handle)
    {
        ::testing::internal::CaptureStdout();
        // The capture brackets only this call, so the string holds just what the call logged.
        const double scale = getDpiScalingFactor (handle);
        return { scale, ::testing::internal::GetCapturedStdout() };
    }

    static inline std::unique_ptr<vantrel::test::XvfbServer> xvfb;
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceGui;
    static inline std::string noDisplay;
};

TEST_F (GetDpiScalingFactor, OwnWindowAnswersItsDisplayScaleWithoutLogging)
{
    ASSERT_FALSE (juce::Desktop::getInstance().getDisplays().displays.isEmpty());
    auto window = makeWindow ({ 100, 100, 300, 200 });
    auto* handle = window->getWindowHandle();
    ASSERT_NE (handle, nullptr);

    auto [hiddenScale, hiddenLog] = scaleAndLog (handle);
    EXPECT_DOUBLE_EQ (hiddenScale, 1.0);
    EXPECT_EQ (hiddenLog, "");

    window->setVisible (true);
    auto [shownScale, shownLog] = scaleAndLog (handle);
    EXPECT_DOUBLE_EQ (shownScale, 1.0);
    EXPECT_EQ (shownLog, "");
}

TEST_F (GetDpiScalingFactor, AnswerComesFromTheDisplayTheWindowIsOn)
{
    auto& desktop = juce::Desktop::getInstance();
    struct GlobalScale
    {
        // The destructor restores the scale, so if a failed ASSERT leaves the test early, later
        // tests still see a scale of 1.
        GlobalScale() { juce::Desktop::getInstance().setGlobalScaleFactor (2.0f); } // every display now reports 2
        ~GlobalScale() { juce::Desktop::getInstance().setGlobalScaleFactor (1.0f); }
    } const globalScale;
    ASSERT_DOUBLE_EQ (desktop.getDisplays().getPrimaryDisplay()->scale, 2.0);

    auto onScreen = makeWindow ({ 50, 50, 200, 150 });
    auto offScreen = makeWindow ({ 5000, 5000, 200, 150 }); // on no display: no screen, so 1.0
    // Guards the geometry the expectations rest on: one window overlaps the primary display, and
    // the other lies wholly outside it.
    ASSERT_TRUE (desktop.getDisplays().getPrimaryDisplay()->totalArea.intersects (onScreen->getScreenBounds()));
    ASSERT_FALSE (desktop.getDisplays().getPrimaryDisplay()->totalArea.intersects (offScreen->getScreenBounds()));

    auto [onScale, onLog] = scaleAndLog (onScreen->getWindowHandle());
    EXPECT_DOUBLE_EQ (onScale, 2.0);
    EXPECT_EQ (onLog, "");

    auto [offScale, offLog] = scaleAndLog (offScreen->getWindowHandle());
    // A window on no display is not an error: it answers 1.0 and logs nothing.
    EXPECT_DOUBLE_EQ (offScale, 1.0);
    EXPECT_EQ (offLog, "");
}

TEST_F (GetDpiScalingFactor, HandleThatIsNoWindowOfOursLogsAndAnswersOne)
{
    auto gone = makeWindow ({ 10, 10, 100, 100 });
    void* goneHandle = gone->getWindowHandle();
    ASSERT_NE (goneHandle, nullptr);
    // Destroying the window leaves its old handle value pointing at no window.
    gone.reset();

    auto alive = makeWindow ({ 10, 10, 100, 100 });
    // If the new window reused the handle, the destroyed-window case would be testing a live
    // window.
    ASSERT_NE (alive->getWindowHandle(), goneHandle);

    const struct
    {
        const char* label;
        void* handle;
    } cases[] = {
        { "null", nullptr },
        { "destroyed window", goneHandle },
        { "made-up id", reinterpret_cast<void*> (static_cast<std::uintptr_t> (0x7ffff123)) },
    };
    for (const auto& c : cases)
    {
        auto [scale, log] = scaleAndLog (c.handle);
        EXPECT_DOUBLE_EQ (scale, 1.0) << c.label;
        EXPECT_THAT (log, ::testing::MatchesRegex (errorLinePattern)) << c.label;
    }
}
} // namespace
