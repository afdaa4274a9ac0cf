/*
 * Forwards each server hook to the editor window registry, the HelperWorkgroup singleton or the
 * activation hand-back, so the server depends on none of them directly.
 */
#include "host/ServerHooks.h"

#include "host/ActivationHandBack.h"
#include "host/WorkgroupHandoff.h"
#include "plugins/PluginWindow.h"

#include <utility>

namespace vantrel::serverHooks
{
namespace
{
// Counts only visible windows; it is passed to handBackActivation as its test for whether any
// editor is still showing.
bool anyEditorVisible()
{
    for (auto* window : PluginEditors::getWindows())
        if (window->isVisible())
            return true;
    return false;
}
} // namespace

void setEditorRemovalHook (std::function<void()> hook)
{
    PluginEditors::setOnRemoved (std::move (hook));
}

void setEditorsHidden (bool hidden)
{
    PluginEditors::setHidden (hidden);
}

void bringEditorsToFront()
{
    // Keyboard focus stays where it is.
    if (PluginEditors::hiddenFlag.load())
        return;
    for (auto* window : PluginEditors::getWindows())
        if (window->isVisible())
            window->toFront (false);
}

bool takeWorkgroupPort (std::string& error)
{
    return HelperWorkgroup::instance().takeSpawnPort (error);
}

void refreshWorkgroup()
{
    // It logs its own failures.
    (void) HelperWorkgroup::instance().refresh();
}

void activateParentApplication()
{
    handBackActivation (&anyEditorVisible);
}
} // namespace vantrel::serverHooks
