#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/*  Scheduling requests of real-time threads, in the terms of macOS thread policy: a time
    constraint (period, computation, constraint, in absolute time units) and, where that is
    refused, a quality-of-service class.

    On Linux the time constraint becomes SCHED_DEADLINE, which takes the same three figures:
    runtime = computation, deadline = constraint, period = period, with reset-on-fork so that
    threads a plugin starts do not inherit it, and with bandwidth reclaiming where the kernel
    grants it (asked for again without it where not). The kernel refuses the policy without
    CAP_SYS_NICE and when admission control finds no room. The quality-of-service fallback
    becomes the nearest timesharing priority: a niceness for the thread (user-interactive: -10),
    which needs the same privilege and is otherwise quietly left as it is. */

namespace vantrel::platform
{
struct mach_timebase_info_data_t
{
    std::uint32_t numer;
    std::uint32_t denom;
};

/** Absolute time units are nanoseconds here (1/1, as on Intel Macs). */
mach_timebase_info_data_t machTimebaseInfo() noexcept;

/** Nanoseconds as absolute time units: ns × denom / numer, truncated to 32 bits. */
std::uint32_t nanosecondsToAbsoluteTime (double nanoseconds) noexcept;

/** THREAD_TIME_CONSTRAINT_POLICY: four 32-bit words, times in absolute time units. */
struct TimeConstraintPolicy
{
    std::uint32_t period;
    std::uint32_t computation;
    std::uint32_t constraint;
    std::uint32_t preemptible;
};
inline constexpr std::uint32_t threadTimeConstraintPolicyCount = 4;

/** Asks for the calling thread to run under the time constraint; true when it was granted. */
bool setCurrentThreadTimeConstraintPolicy (const TimeConstraintPolicy& policy) noexcept;

/** The macOS quality-of-service classes, with their values. */
enum class QosClass : std::uint32_t
{
    userInteractive = 0x21,
    userInitiated = 0x19,
    standard = 0x15,
    utility = 0x11,
    background = 0x09,
    unspecified = 0x00,
};

/** Sets the calling thread's quality of service; relativePriority from -15 to 0. True when
    the system took it. */
bool setCurrentThreadQualityOfService (QosClass qos, int relativePriority) noexcept;

/** How a thread's scheduling request ended, as the lane publishes it. */
enum class SchedulingStatus : std::uint32_t
{
    timeConstraint = 1,
    qualityOfServiceFallback = 2,
};

/** The real-time request of an audio thread: the time constraint with the given figures (in
    nanoseconds, converted as above), or else user-interactive quality of service with relative
    priority 0, whose own outcome is not looked at. Call it on the thread itself. */
SchedulingStatus requestRealtimeScheduling (double periodNs, double computationNs, double constraintNs,
                                            bool preemptible) noexcept;

// ---- For tests ----

/** One time-constraint request as it reached the system. */
struct TimeConstraintRecord
{
    long threadId = 0;
    TimeConstraintPolicy policy {};
    // What SCHED_DEADLINE was asked for, in nanoseconds.
    std::uint64_t runtime = 0;
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
    std::uint64_t flags = 0; // of the last request: without reclaiming when that was refused
    bool granted = false;
    int error = 0;        // errno of a refusal
    int reclaimError = 0; // errno of the first request, the one with reclaiming
};

struct QualityOfServiceRecord
{
    long threadId = 0;
    QosClass qos = QosClass::unspecified;
    int relativePriority = 0;
    int nice = 0; // what the thread's niceness was set to
    bool applied = false;
};

/** The latest requests, oldest first; the history keeps the last 64 of each kind. */
std::vector<TimeConstraintRecord> timeConstraintRequests();
std::vector<QualityOfServiceRecord> qualityOfServiceRequests();
void clearSchedulingRequests();

/** Makes every later time-constraint request fail as a refusal would (errno EPERM), without
    asking the system; false gives the system the say again. The environment variable
    VANTREL_TEST_REFUSE_TIME_CONSTRAINT=1 does the same for a whole process. */
void setTimeConstraintRefused (bool refused) noexcept;

/** Makes every later request with bandwidth reclaiming fail as a kernel without it would
    (errno EINVAL), so that the request without it is seen; false undoes it. */
void setReclaimRefused (bool refused) noexcept;

/** A thread's scheduling as the system holds it (SCHED_DEADLINE figures in nanoseconds). */
struct SystemScheduling
{
    bool read = false; // false when the thread is gone or the system would not say
    std::uint32_t policy = 0;
    std::uint64_t flags = 0;
    std::uint64_t runtime = 0;
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
};

/** Reads it for the thread with the given id; 0 is the calling thread. */
SystemScheduling systemScheduling (long threadId) noexcept;
} // namespace vantrel::platform
