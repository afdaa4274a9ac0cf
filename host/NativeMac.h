#pragma once

#include <functional>
#include <string>

namespace vantrel
{
/** Asks the system, once per process, to treat the host as doing latency-critical work for the
    user (no App Nap, no power throttling). Every call returns the first call's outcome: true when
    the activity was begun. Any thread. */
bool keepProcessScheduled();
} // namespace vantrel

/** Runs work and returns the description of a platform exception that escaped it: name + ": " +
    reason for an exception object, a fixed text for any other thrown platform object, empty when
    work returned normally. Every other exception (an empty work function's
    std::bad_function_call too) passes to the caller unchanged. */
std::string callCatchingObjCExceptions (const std::function<void()>& work);

/** The backing scale factor of the display the native window lies on; 1.0 when it cannot be
    found. A handle that is not a window logs an ERROR. Message thread only. */
double getDpiScalingFactor (void* windowHandle);
