#pragma once

#include "platform/Activation.h"
#include "platform/Processes.h"

#include <functional>

namespace vantrel
{
/** The parent and at most 15 further ancestors are looked at. */
inline constexpr int maxActivationAncestors = 16;

/** Hands the active-application status to the nearest ancestor of this process that is a
    regular application, starting at parentPid: only while this process holds it (unless it
    runs as an app extension) and no editor is visible any more. anyEditorVisible is asked only
    when the hand-back could happen. Message thread. */
void handBackActivation (platform::Applications& applications, const platform::ProcessTable& processes, int parentPid,
                         const std::function<bool()>& anyEditorVisible);

/** The same with the system's applications and process table, from this process's parent:
    what the server's activateParentApplication does with its editor windows. */
void handBackActivation (const std::function<bool()>& anyEditorVisible);
} // namespace vantrel
