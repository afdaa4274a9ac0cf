#include "host/ServerHooks.h"

#include "host/Logger.h"

#include <utility>

namespace vantrel::serverHooks
{
void setEditorRemovalHook (std::function<void()> hook)
{
    // No editor window can exist yet, so nothing would ever run the hook.
    hook = nullptr;
}

void setEditorsHidden (bool hidden)
{
    (void) hidden;
}

void bringEditorsToFront() {}

bool takeWorkgroupPort (std::string& error)
{
    error = "The engine passed no workgroup port";
    return false;
}

void refreshWorkgroup()
{
    // Without a port there is nobody to ask.
    VANTREL_LOG_AT (LogLevel::Error, "vantrel::PluginHostServer::refreshWorkgroup",
                    "Cannot get the engine's audio workgroup: No port to the engine");
}

void activateParentApplication() {}
} // namespace vantrel::serverHooks
