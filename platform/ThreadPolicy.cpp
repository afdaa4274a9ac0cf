/*
 * Carries time-constraint and quality-of-service requests over to Linux. A time constraint becomes
 * a SCHED_DEADLINE request through the raw sched_setattr syscall, and a quality-of-service class
 * becomes a per-thread nice value. Each attempt, granted or not, is stored in a bounded history
 * under one mutex for inspection. Refusal can be forced through atomics or an environment
 * variable. requestRealtimeScheduling converts nanoseconds with a 1:1 timebase, tries the deadline
 * policy and falls back to the userInteractive class; systemScheduling reads a thread's actual
 * attributes back.
 */
#include "platform/ThreadPolicy.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantrel::platform
{
namespace
{
// The kernel's struct sched_attr (first version, 48 bytes); glibc 2.36 has no wrapper.
struct SchedulingAttributes
{
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
static_assert (sizeof (SchedulingAttributes) == 48);

constexpr std::uint32_t schedDeadline = 6;
constexpr std::uint64_t schedFlagResetOnFork = 0x01;
constexpr std::uint64_t schedFlagReclaim = 0x02;
constexpr std::size_t historyLength = 64;

template <typename Record>
struct History
{
    std::array<Record, historyLength> records {};
    std::size_t count = 0; // total ever added

    void add (const Record& record) noexcept
    {
        // Ring buffer: once more than 64 records are added, the oldest slots are overwritten.
        records[count % historyLength] = record;
        ++count;
    }

    std::vector<Record> list() const
    {
        std::vector<Record> result;
        // Returns oldest first; with count 70 it yields indices 6 to 69, that is slots 6 to 63 and
        // then 0 to 5.
        const auto first = count > historyLength ? count - historyLength : 0;
        for (auto i = first; i < count; ++i)
            result.push_back (records[i % historyLength]);
        return result;
    }
};

struct Requests
{
    std::mutex mutex;
    History<TimeConstraintRecord> timeConstraints;
    History<QualityOfServiceRecord> qualityOfService;
};

Requests& requests()
{
    static auto* instance = new Requests(); // lane threads may still ask while the process exits
    return *instance;
}

std::atomic<bool> refusedForTests { false };
std::atomic<bool> reclaimRefusedForTests { false };

bool refusedByEnvironment() noexcept
{
    const auto* value = std::getenv ("VANTREL_TEST_REFUSE_TIME_CONSTRAINT");
    return value != nullptr && std::strcmp (value, "1") == 0;
}

int askForDeadline (const SchedulingAttributes& attributes) noexcept
{
    // A forced refusal answers EPERM, the one error the caller does not retry.
    if (refusedForTests.load() || refusedByEnvironment())
        return EPERM;
    if ((attributes.flags & schedFlagReclaim) != 0 && reclaimRefusedForTests.load())
        return EINVAL; // as a kernel without the flag answers
    // Thread id 0 means the calling thread; on failure the syscall returns -1 and leaves the
    // reason in errno.
    return ::syscall (SYS_sched_setattr, 0, &attributes, 0) == 0 ? 0 : errno;
}

long currentThreadId() noexcept
{
    return static_cast<long> (::syscall (SYS_gettid));
}

std::uint64_t toNanoseconds (std::uint32_t absolute) noexcept
{
    const auto timebase = machTimebaseInfo();
    // With the 1:1 timebase, absolute units are nanoseconds; the multiplication is done in 64 bits
    // before the division.
    return static_cast<std::uint64_t> (absolute) * timebase.numer / timebase.denom;
}

int niceFor (QosClass qos, int relativePriority) noexcept
{
    int base = 0;
    switch (qos)
    {
        case QosClass::userInteractive: base = -10; break;
        case QosClass::userInitiated: base = -5; break;
        case QosClass::utility: base = 5; break;
        case QosClass::background: base = 10; break;
        case QosClass::standard:
        case QosClass::unspecified: base = 0; break;
    }
    // The relative priority is clamped to [-15, 0] and subtracted, so a negative value raises nice
    // and lowers priority. For example, utility with -10 gives 15, and background with -15 gives
    // 25, which is capped to 19.
    const int lowered = base - (relativePriority < -15 ? -15 : (relativePriority > 0 ? 0 : relativePriority));
    return lowered > 19 ? 19 : lowered;
}
} // namespace

mach_timebase_info_data_t machTimebaseInfo() noexcept
{
    return { 1, 1 };
}

std::uint32_t nanosecondsToAbsoluteTime (double nanoseconds) noexcept
{
    const auto timebase = machTimebaseInfo();
    const double units = nanoseconds * timebase.denom / timebase.numer;
    // Beyond the word's range the conversion would be undefined; keep to its ends.
    if (! (units > 0.0))
        return 0;
    // NaN and negative inputs fail the test above and give 0; 1e10 ns exceeds the word and gives
    // 0xFFFFFFFF.
    if (units >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t> (units);
}

bool setCurrentThreadTimeConstraintPolicy (const TimeConstraintPolicy& policy) noexcept
{
    SchedulingAttributes attributes {};
    attributes.size = sizeof (attributes);
    attributes.policy = schedDeadline;
    // Reclaim lets the thread run on into bandwidth the CPU's other tasks leave unused instead
    // of being throttled for the rest of the period once its runtime is spent, as back-to-back
    // blocks would have it. Kernels before 4.13 do not know the flag.
    attributes.flags = schedFlagResetOnFork | schedFlagReclaim;
    // Runtime, deadline and period come straight from the policy fields; the kernel checks them,
    // and any rejection other than EPERM leads to the retry below.
    attributes.runtime = toNanoseconds (policy.computation);
    attributes.deadline = toNanoseconds (policy.constraint);
    attributes.period = toNanoseconds (policy.period);
    // Every deadline task can be preempted by one whose deadline is nearer; there is no
    // non-preemptible form to ask for, so the flag has nothing to change here.

    const int reclaimError = askForDeadline (attributes);
    int error = reclaimError;
    // Any other error, such as the EINVAL that a kernel without the reclaim flag returns, triggers
    // one retry without that flag. EPERM means the policy is not allowed at all, so a retry could
    // not help. reclaimError keeps the first answer.
    if (error != 0 && error != EPERM)
    {
        attributes.flags &= ~schedFlagReclaim;
        error = askForDeadline (attributes);
    }

    TimeConstraintRecord record;
    record.threadId = currentThreadId();
    record.policy = policy;
    record.runtime = attributes.runtime;
    record.deadline = attributes.deadline;
    record.period = attributes.period;
    // These are the flags of the last attempt, so a successful retry is recorded with reclaim
    // cleared.
    record.flags = attributes.flags;
    record.granted = error == 0;
    record.error = error;
    record.reclaimError = reclaimError;
    {
        auto& r = requests();
        const std::lock_guard lock (r.mutex);
        r.timeConstraints.add (record);
    }
    return error == 0;
}

bool setCurrentThreadQualityOfService (QosClass qos, int relativePriority) noexcept
{
    const auto tid = currentThreadId();
    const int nice = niceFor (qos, relativePriority);
    // On Linux a thread id given to PRIO_PROCESS sets that thread alone.
    const bool applied = ::setpriority (PRIO_PROCESS, static_cast<id_t> (tid), nice) == 0;

    QualityOfServiceRecord record { tid, qos, relativePriority, nice, applied };
    auto& r = requests();
    const std::lock_guard lock (r.mutex);
    r.qualityOfService.add (record);
    return applied;
}

SchedulingStatus requestRealtimeScheduling (double periodNs, double computationNs, double constraintNs,
                                            bool preemptible) noexcept
{
    const TimeConstraintPolicy policy { nanosecondsToAbsoluteTime (periodNs), nanosecondsToAbsoluteTime (computationNs),
                                        nanosecondsToAbsoluteTime (constraintNs), preemptible ? 1u : 0u };
    // On any refusal the thread falls back to userInteractive (nice -10); the fallback status is
    // returned even if setpriority fails, because its result is ignored here.
    if (setCurrentThreadTimeConstraintPolicy (policy))
        return SchedulingStatus::timeConstraint;
    setCurrentThreadQualityOfService (QosClass::userInteractive, 0);
    return SchedulingStatus::qualityOfServiceFallback;
}

std::vector<TimeConstraintRecord> timeConstraintRequests()
{
    auto& r = requests();
    const std::lock_guard lock (r.mutex);
    return r.timeConstraints.list();
}

std::vector<QualityOfServiceRecord> qualityOfServiceRequests()
{
    auto& r = requests();
    const std::lock_guard lock (r.mutex);
    return r.qualityOfService.list();
}

void clearSchedulingRequests()
{
    auto& r = requests();
    const std::lock_guard lock (r.mutex);
    // Assigning {} also resets count, so list returns nothing until new records arrive.
    r.timeConstraints = {};
    r.qualityOfService = {};
}

void setTimeConstraintRefused (bool refused) noexcept
{
    refusedForTests.store (refused);
}

void setReclaimRefused (bool refused) noexcept
{
    reclaimRefusedForTests.store (refused);
}
SystemScheduling systemScheduling (long threadId) noexcept
{
    SchedulingAttributes attributes {};
    SystemScheduling scheduling;
    // The size argument tells the kernel how much of the struct to fill; read is set to true only
    // when the call succeeds.
    if (::syscall (SYS_sched_getattr, threadId, &attributes, sizeof (attributes), 0) != 0)
        return scheduling;
    scheduling.read = true;
    scheduling.policy = attributes.policy;
    scheduling.flags = attributes.flags;
    scheduling.runtime = attributes.runtime;
    scheduling.deadline = attributes.deadline;
    scheduling.period = attributes.period;
    return scheduling;
}
} // namespace vantrel::platform
