/*
 * Hands the active-application status back to the nearest regular application among this process's
 * ancestors, walking up the process table from the parent. The second overload supplies the
 * system's applications, its process table and the parent pid.
 */
#include "host/ActivationHandBack.h"

namespace vantrel
{
void handBackActivation (platform::Applications& applications, const platform::ProcessTable& processes, int parentPid,
                         const std::function<bool()>& anyEditorVisible)
{
    // Only an activation the host holds is handed on.
    if (! applications.isRunningInAppExtension() && ! applications.isActive())
        return;
    if (anyEditorVisible != nullptr && anyEditorVisible())
        return;

    int pid = parentPid;
    // lookedAt counts the ancestors examined. The walk ends at pid 1 or below, at an ancestor with
    // no known parent, or after maxActivationAncestors of them (the parent plus 15 more).
    for (int lookedAt = 1; pid >= 2; ++lookedAt)
    {
        if (applications.applicationPolicy (pid) == platform::ActivationPolicy::regular)
        {
            if (applications.canYieldActivation())
            {
                applications.yieldActivationTo (pid);
                applications.activate (pid, platform::activateAllWindows);
            }
            else
                applications.activate (pid, platform::activateIgnoringOtherApps);
            return;
        }

        const auto parent = processes.parentOf (pid);
        if (! parent.has_value() || lookedAt == maxActivationAncestors)
            return;
        pid = *parent;
    }
}

void handBackActivation (const std::function<bool()>& anyEditorVisible)
{
    handBackActivation (platform::systemApplications(), platform::systemProcessTable(), platform::parentProcessId(),
                        anyEditorVisible);
}
} // namespace vantrel
