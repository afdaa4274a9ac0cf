#include "host/ServerHooks.h"

#include "host/ActivationHandBack.h"
#include "host/WorkgroupHandoff.h"

#include <utility>

namespace vantrel::serverHooks
{
namespace
{
// No editor window exists in the host yet.
bool anyEditorVisible()
{
    return false;
}
} // namespace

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
