/*
 * Platform glue for the host: keeps the process scheduled through one process-wide activity, turns
 * escaped platform exceptions into text, and reads a window's scale factor.
 */
#include "host/NativeMac.h"

#include "host/Logger.h"
#include "platform/PlatformException.h"
#include "platform/ProcessActivity.h"
#include "platform/ViewScale.h"

namespace vantrel
{
namespace
{
// The static_assert pins the combined flag bits, so a change to either platform constant stops the
// build.
constexpr std::uint64_t activityOptions =
    platform::activityLatencyCritical | platform::activityUserInitiatedAllowingIdleSystemSleep;
static_assert (activityOptions == 0xFF00EFFFFFull);
} // namespace

bool keepProcessScheduled()
{
    // Begun once, never ended: it must last as long as the process. The static's initialisation
    // also serialises concurrent first calls.
    static const platform::ProcessActivity* const activity =
        platform::beginProcessActivity (activityOptions, "Processing audio for Vantrel");
    // Null means the activity could not be begun; the static keeps that outcome, so a failure is
    // never retried.
    return activity != nullptr;
}
} // namespace vantrel

std::string callCatchingObjCExceptions (const std::function<void()>& work)
{
    try
    {
        work();
    }
    catch (const vantrel::platform::PlatformException& e)
    {
        // A missing name falls back to "NSException" and a missing reason to empty, so an
        // exception with neither gives "NSException: ".
        return e.name().value_or ("NSException") + ": " + e.reason().value_or ("");
    }
    catch (const vantrel::platform::PlatformThrownObject&)
    {
        return "Objective-C exception";
    }
    return {};
}

double getDpiScalingFactor (void* windowHandle)
{
    if (const auto scale = vantrel::platform::nativeWindowScaleFactor (windowHandle))
        return *scale;

    VANTREL_LOG_AT (vantrel::LogLevel::Error, "double getDpiScalingFactor(void *)", "windowHandle is not an NSView*");
    return 1.0;
}
