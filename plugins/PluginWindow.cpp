/*
 * Hosts plugin editors in top-level windows and keeps a process-wide list of them for hide-all and
 * restore. Plugin::setGuiVisibility wraps the instance's editor in a PluginWindow, lists it, and
 * wires its close and move callbacks back into the slot. Any other target destroys the window; its
 * destructor leaves the list, runs the removal callback and writes its screen position into the
 * slot's lastEditorPosition, where the next window starts. PluginEditors::setHidden records a flag
 * and applies it to every listed window on the message thread.
 */
#include "plugins/PluginWindow.h"

#include "host/Logger.h"
#include "platform/ViewScale.h"
#include "platform/WindowRequests.h"
#include "plugins/PluginHost.h"

using vantrel::LogLevel;

// PluginWindow ------------------------------------------------------------------------------------

PluginWindow::PluginWindow (juce::AudioProcessorEditor* editorToShow, std::optional<juce::Point<int>>& lastPosition,
                            bool isVST3)
    : juce::DocumentWindow (editorToShow->processor.getName(), juce::Colours::black, juce::DocumentWindow::closeButton,
                            false),
      editor (editorToShow), lastEditorPosition (lastPosition)
{
    // The native window is made once, after everything that shapes it. On X11 JUCE changes the
    // title bar and always-on-top only by making a new native window, and a new one for the title
    // bar is mapped at once (a stray window that a close request or a move could go to). Such a
    // new window would also destroy the one an embedded editor lives in. Plugin windows always
    // end on top.
    setUsingNativeTitleBar (true);
    setAlwaysOnTop (true);
    addToDesktop();

    // Without a native peer, or without a reading from the platform, the scale is 1.0.
    auto* peer = getPeer();
    const auto scale = vantrel::platform::nativeWindowScaleFactor (peer != nullptr ? peer->getNativeHandle() : nullptr)
                           .value_or (1.0);

    setMouseClickGrabsKeyboardFocus (false);
    // Editors of other formats are handed over unscaled, and the window resizes to fit them.
    if (! isVST3)
    {
        setContentOwned (editor, true);
        return;
    }

    VANTREL_LOG (LogLevel::Info, "DPI scaling factor: " + juce::String (scale));
    editor->setScaleFactor (static_cast<float> (scale));
    if (juce::approximatelyEqual (scale, 1.0))
    {
        setContentOwned (editor, true);
        return;
    }

    // Scaled VST3 editors report their size late and in steps: follow each change ourselves.
    componentMovedOrResized (*editor, true, true);
    // Not resized to fit: the window size was just computed from the editor's scaled bounds, and
    // the listener added next repeats that on every later resize.
    setContentOwned (editor, false);
    editor->addComponentListener (this);
}

PluginWindow::~PluginWindow()
{
    // Leaves the shared list first, so a hide-all or the removal callback no longer reaches this
    // window.
    auto& windows = PluginEditors::getWindows();
    windows.erase (std::remove (windows.begin(), windows.end(), static_cast<juce::Component*> (this)), windows.end());

    if (auto onRemoved = PluginEditors::getOnRemoved())
        onRemoved();

    // The editor is still alive here: the base window owns it as content and deletes it only after
    // this body has run.
    editor->removeComponentListener (this);
    // So the next show creates a new editor.
    editor->processor.editorBeingDeleted (editor);
    // Writes through the reference into the slot's lastEditorPosition, so the next window opens
    // where this one was.
    lastEditorPosition = getScreenPosition();

    onMoved = nullptr;
    onClosed = nullptr;
    stopTimer();
}

void PluginWindow::setVisible (bool shouldBeVisible)
{
    juce::DocumentWindow::setVisible (shouldBeVisible);
    // A hide would otherwise stay in Xlib's buffer until other traffic goes out.
    vantrel::platform::sendBufferedWindowRequests();
}

// Each move restarts the timer, so a drag is reported once, moveReportDelayMs after it stops.
void PluginWindow::moved()
{
    juce::DocumentWindow::moved();
    if (onMoved)
        startTimer (moveReportDelayMs);
}

void PluginWindow::closeButtonPressed()
{
    // Destroys this window: nothing of it is touched afterwards.
    if (onClosed)
        onClosed();
}

void PluginWindow::componentMovedOrResized (juce::Component&, bool, bool wasResized)
{
    // setSize below lays out the content again, which can call back here. The guard, reset by the
    // scoped setter on exit, stops that second pass.
    if (resizing)
    {
        VANTREL_LOG (LogLevel::Warn, "Ignore recursive resize");
        return;
    }
    if (! wasResized)
        return;

    const juce::ScopedValueSetter<bool> inside (resizing, true);
    // Takes the editor's bounds through its scale transform: a 400 by 300 editor at a scale of 1.5
    // needs 600 by 450, and the content border is added to that.
    const auto area = editor->getLocalBounds().toFloat().transformedBy (editor->getTransform()).getSmallestIntegerContainer();
    const auto border = getContentComponentBorder();
    const auto width = area.getWidth() + border.getLeftAndRight();
    const auto height = area.getHeight() + border.getTopAndBottom();
    VANTREL_LOG (LogLevel::Info, "Updating window size: (" + juce::String (width) + ", " + juce::String (height) + ")");
    setSize (width, height);
}

// One-shot: stops itself and reports the position at the moment it fires.
void PluginWindow::timerCallback()
{
    stopTimer();
    if (onMoved)
        onMoved (getScreenPosition());
}

void PluginWindow::ensureAlwaysOnTop()
{
    if (isOnDesktop())
    {
        setAlwaysOnTop (true);
        toFront (false);
        return;
    }
    VANTREL_LOG (LogLevel::Error, "Cannot set plugin window always on top because it is not on the desktop");
}

// PluginEditors -----------------------------------------------------------------------------------

namespace PluginEditors
{
// Atomic because setHidden stores it on any thread. Each apply reads the latest value when it
// runs, not the one its own call stored.
std::atomic<bool> hiddenFlag { false };

std::vector<juce::Component*>& getWindows()
{
    static std::vector<juce::Component*> windows;
    return windows;
}

std::function<void()>& getOnRemoved()
{
    static std::function<void()> onRemoved;
    return onRemoved;
}

void setOnRemoved (std::function<void()> callback)
{
    auto& stored = getOnRemoved();
    stored = nullptr;
    stored = std::move (callback);
}

void setHidden (bool hidden)
{
    hiddenFlag.store (hidden);
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager != nullptr && manager->isThisTheMessageThread())
        applyHidden();
    else
        juce::MessageManager::callAsync ([] { applyHidden(); });
}

void applyHidden()
{
    const auto hidden = hiddenFlag.load();
    for (auto* window : getWindows())
    {
        if (hidden)
        {
            window->setVisible (false);
        }
        else
        {
            window->setVisible (true);
            window->toFront (false);
        }
    }
}

bool hasDisplay()
{
    return ! juce::Desktop::getInstance().getDisplays().displays.isEmpty();
}
} // namespace PluginEditors

// Plugin: editor visibility ---------------------------------------------------------------------

PluginResult Plugin::setGuiVisibility (PluginVisibility target)
{
    PluginResult result;
    // Only showing needs a loaded plugin; hiding works on an empty slot.
    if (target == PluginVisibility::visible && instance == nullptr)
    {
        result.errorMessage = "No plugin is loaded";
        VANTREL_LOG (LogLevel::Error, "setGuiVisibility - trying to show a plugin window while no plugin is loaded" + laneLabel);
        return result;
    }

    result.pluginId = pluginId;

    // hidden and hiddenForRestore both destroy the window and record the target. With no window
    // there is nothing to do, and the stored state is kept.
    if (target != PluginVisibility::visible)
    {
        if (window == nullptr)
            return result;
        VANTREL_LOG (LogLevel::Info, "setGuiVisibility - removing plugin window (" + getReadablePluginString() + ")" + laneLabel);
        window.reset();
        visibility = target;
        VANTREL_LOG (LogLevel::Info, "setGuiVisibility - plugin window removed" + laneLabel);
        return result;
    }

    VANTREL_LOG (LogLevel::Info, "setGuiVisibility - creating plugin window (" + getReadablePluginString() + ")" + laneLabel);

    if (window == nullptr)
    {
        // JUCE's X11 editor hosting crashes without a display.
        if (! PluginEditors::hasDisplay())
            return result.error ("Cannot show the plugin window: no display", laneName);

        juce::AudioProcessorEditor* editor = nullptr;
        // No editor is made when the plugin has none or one is already active; either way the show
        // fails below.
        if (instance->hasEditor() && instance->getActiveEditor() == nullptr)
            editor = instance->createEditorIfNeeded();
        if (editor == nullptr)
            return result.error ("The plugin has no editor to show", laneName);

        const auto isVST3 = description.has_value() && description->pluginFormatName == "VST3";
        auto newWindow = std::make_unique<PluginWindow> (editor, lastEditorPosition, isVST3);
        PluginEditors::getWindows().push_back (newWindow.get());
        window = std::move (newWindow);

        // window.reset() destroys the window that runs this lambda, so it comes last, after the
        // state change and the notification.
        window->onClosed = [this] {
            visibility = PluginVisibility::hidden;
            if (onEditorClosed)
                onEditorClosed (pluginId);
            window.reset();
        };

        // Example: with no remembered position and a primary user area of 1920 by 1040, the
        // window's centre goes to (960, 520).
        if (lastEditorPosition.has_value())
        {
            window->setTopLeftPosition (*lastEditorPosition);
        }
        else if (const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        {
            window->setCentrePosition (primary->userArea.getWidth() / 2, primary->userArea.getHeight() / 2);
        }

        window->onMoved = [this] (juce::Point<int> position) {
            lastEditorPosition = position;
            if (onEditorMoved)
                onEditorMoved (pluginId, position);
        };
    }

    // Under a hide-all the window is left hidden and only marked on top; applyHidden shows it when
    // the flag clears. visibility already reads visible in the meantime.
    if (PluginEditors::hiddenFlag.load())
    {
        window->setAlwaysOnTop (true);
    }
    else
    {
        window->setVisible (true);
        window->ensureAlwaysOnTop();
    }

    visibility = PluginVisibility::visible;
    VANTREL_LOG (LogLevel::Info, "setGuiVisibility - plugin window created" + laneLabel);
    return result;
}

PluginVisibilityResult Plugin::getGuiVisibility() const
{
    PluginVisibilityResult result;
    if (instance == nullptr)
    {
        result.error ("cannot retreive plugin visibility if no plugin is loaded", laneName);
        return result;
    }
    // Consistent means a window exists exactly when the state is visible; hidden and
    // hiddenForRestore both require no window.
    if ((visibility == PluginVisibility::visible) == (window != nullptr))
    {
        result.pluginId = pluginId;
        result.visibility = visibility;
        return result;
    }
    result.error ("plugin visibility state is out of sync! (" + getReadablePluginString() + ")", laneName);
    return result;
}
