#pragma once

#include <functional>
#include <string>

// What the server asks of the editor windows and of the workgroup and activation services, in one
// place. The editor registry is built on its own; until it is here, the host has no editor windows.
namespace vantrel::serverHooks
{
/** Runs the function whenever an editor window is destroyed; an empty function removes it. */
void setEditorRemovalHook (std::function<void()> hook);

/** Hides or shows every editor window (the hiding itself runs on the message thread). */
void setEditorsHidden (bool hidden);

/** Message thread: unless editors are hidden, brings every visible editor window to the front
    without moving the keyboard focus. */
void bringEditorsToFront();

/** Takes the engine's workgroup port; false with the reason when there is none. */
bool takeWorkgroupPort (std::string& error);

/** Asks the engine for its audio workgroup and installs it; logs its own failures. */
void refreshWorkgroup();

/** Message thread: hands the active-application status back to an ancestor application once no
    editor window is visible. */
void activateParentApplication();
} // namespace vantrel::serverHooks
