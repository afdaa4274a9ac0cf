#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/QueuedWindowEvents.h"

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

/** A hosted plugin's editor in a desktop window of its own, owned by the plugin's slot. Message
    thread only. */
class PluginWindow final : public juce::DocumentWindow, public juce::ComponentListener, public juce::Timer
{
public:
    static constexpr int moveReportDelayMs = 250;

    /** Takes the editor as content. `lastPosition` is the slot's remembered position, written
        when the window goes. */
    PluginWindow (juce::AudioProcessorEditor* editorToShow, std::optional<juce::Point<int>>& lastPosition, bool isVST3);
    ~PluginWindow() override;
    PluginWindow (const PluginWindow&) = delete;
    PluginWindow& operator= (const PluginWindow&) = delete;

    /** Also sends the change to the window system at once. */
    void setVisible (bool shouldBeVisible) override;
    void moved() override;
    void closeButtonPressed() override;
    void componentMovedOrResized (juce::Component& component, bool wasMoved, bool wasResized) override;
    void timerCallback() override;

    void ensureAlwaysOnTop();

    juce::AudioProcessorEditor* editor;
    std::function<void()> onClosed;
    std::function<void (juce::Point<int>)> onMoved;
    std::optional<juce::Point<int>>& lastEditorPosition;
    bool resizing = false;

private:
    // A close request or a move must not wait for some later, unrelated X event.
    vantrel::platform::QueuedWindowEventsWatch queuedEventsWatch;
};

/** The process-wide registry of open editor windows. Message thread, except setHidden. */
namespace PluginEditors
{
/** Every existing PluginWindow, in order of creation. */
std::vector<juce::Component*>& getWindows();

/** All editor windows hidden by the engine. */
extern std::atomic<bool> hiddenFlag;

/** Run whenever a PluginWindow is destroyed. */
std::function<void()>& getOnRemoved();
void setOnRemoved (std::function<void()> callback);

/** Any thread: stores the flag and hides or shows every window on the message thread. */
void setHidden (bool hidden);
void applyHidden();

/** Whether windows can be shown at all: with no display JUCE's X11 editor hosting crashes. */
bool hasDisplay();
} // namespace PluginEditors
