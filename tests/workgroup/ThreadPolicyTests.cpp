// The real-time request of a lane thread as it reaches Linux: SCHED_DEADLINE with the lane's
// figures where the system grants it, a raised timesharing priority where it refuses.

#include "platform/ThreadPolicy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{
namespace platform = vantrel::platform;
using platform::SchedulingStatus;

platform::SystemScheduling currentThreadAttributes()
{
    const auto scheduling = platform::systemScheduling (0);
    EXPECT_TRUE (scheduling.read) << errno;
    return scheduling;
}

constexpr std::uint32_t schedOther = 0;
constexpr std::uint32_t schedDeadline = 6;
constexpr std::uint64_t resetOnFork = 0x01;
constexpr std::uint64_t reclaim = 0x02;

// A lane's request: 2048 and 1024 frames at 44100 Hz.
SchedulingStatus requestLaneScheduling()
{
    // Nanoseconds from frames at 44100 Hz, truncated by the request: 2048 frames gives 46439909.29
    // and so 46439909 for period and deadline; 1024 frames gives 23219954.65 and so 23219954 for
    // the computation, as the tests below expect.
    return platform::requestRealtimeScheduling (2048.0 / 44100.0 * 1e9, 1024.0 / 44100.0 * 1e9,
                                                2048.0 / 44100.0 * 1e9, true);
}

// What the lane thread saw of its own request: the returned status, its kernel thread id, the
// scheduling the kernel holds for it and for a thread it starts, and its nice value.
struct Outcome
{
    SchedulingStatus status {};
    long threadId = 0;
    platform::SystemScheduling kernel {};
    platform::SystemScheduling childKernel {};
    int nice = 0;
};

// The request changes the scheduling of the calling thread, so it runs on a throwaway thread; the
// test's own thread keeps its default policy for later tests.
Outcome requestOnANewThread()
{
    Outcome outcome;
    std::thread ([&outcome] {
        outcome.status = requestLaneScheduling();
        outcome.threadId = static_cast<long> (::syscall (SYS_gettid));
        outcome.kernel = currentThreadAttributes();
        // getpriority can return -1 as a real nice value, so errno is cleared first to tell that
        // apart from a failure.
        errno = 0;
        // On Linux a thread id given to PRIO_PROCESS reads that one thread's nice value, not the
        // whole process's.
        outcome.nice = ::getpriority (PRIO_PROCESS, static_cast<id_t> (outcome.threadId));
        // A thread that a plugin starts from the lane must not inherit the deadline.
        std::thread ([&outcome] { outcome.childKernel = currentThreadAttributes(); }).join();
    }).join();
    return outcome;
}

class RealtimeScheduling : public ::testing::Test
{
protected:
    // Emptying the records first makes the size checks count only this test's requests.
    void SetUp() override { platform::clearSchedulingRequests(); }
    // The refusal switches would otherwise carry over into the next test.
    void TearDown() override
    {
        platform::setTimeConstraintRefused (false);
        platform::setReclaimRefused (false);
    }
};

TEST_F (RealtimeScheduling, TheLaneFiguresReachTheSystemAsADeadline)
{
    const auto outcome = requestOnANewThread();

    const auto records = platform::timeConstraintRequests();
    ASSERT_EQ (records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ (r.threadId, outcome.threadId);
    EXPECT_EQ (r.policy.period, 46439909u);
    EXPECT_EQ (r.policy.computation, 23219954u);
    EXPECT_EQ (r.policy.constraint, 46439909u);
    EXPECT_EQ (r.policy.preemptible, 1u);
    EXPECT_EQ (r.runtime, 23219954u);
    EXPECT_EQ (r.deadline, 46439909u);
    EXPECT_EQ (r.period, 46439909u);

    std::cout << "deadline " << (r.granted ? "granted" : "refused") << ((r.flags & reclaim) != 0 ? " with" : " without")
              << " reclaiming\n";
    // A refusal of reclaiming with EPERM leaves the flags unchecked, since the whole deadline was
    // refused for lack of privilege.
    if (r.reclaimError == 0)
    {
        EXPECT_EQ (r.flags, resetOnFork | reclaim);
    }
    else if (r.reclaimError != EPERM) // a kernel without reclaiming, or no room: asked again without
    {
        EXPECT_EQ (r.flags, resetOnFork);
    }
    // Both branches run on real systems: whether the deadline is granted depends on the privileges
    // and room of the machine running the test.
    if (r.granted)
    {
        EXPECT_EQ (outcome.status, SchedulingStatus::timeConstraint);
        EXPECT_EQ (outcome.kernel.policy, schedDeadline);
        EXPECT_EQ (outcome.kernel.flags, r.flags) << "what the kernel holds is what was recorded";
        EXPECT_EQ (outcome.kernel.runtime, 23219954u);
        EXPECT_EQ (outcome.kernel.deadline, 46439909u);
        EXPECT_EQ (outcome.kernel.period, 46439909u);
        // SCHED_FLAG_RESET_ON_FORK is what drops the child back to SCHED_OTHER.
        EXPECT_EQ (outcome.childKernel.policy, schedOther);
        EXPECT_TRUE (platform::qualityOfServiceRequests().empty());
    }
    else
    {
        // Without CAP_SYS_NICE, or when admission control is full.
        EXPECT_EQ (outcome.status, SchedulingStatus::qualityOfServiceFallback);
        EXPECT_EQ (outcome.kernel.policy, schedOther);
        // A refused deadline is followed by exactly one fallback request.
        EXPECT_EQ (platform::qualityOfServiceRequests().size(), 1u);
    }
}

// A kernel that refuses reclaiming still grants the deadline without it, where it grants one.
TEST_F (RealtimeScheduling, ARefusedReclaimIsAskedForAgainWithout)
{
    // With reclaiming forced to fail, the record shows EINVAL and a second request with only
    // reset-on-fork.
    platform::setReclaimRefused (true);
    const auto outcome = requestOnANewThread();

    const auto records = platform::timeConstraintRequests();
    ASSERT_EQ (records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ (r.reclaimError, EINVAL);
    EXPECT_EQ (r.flags, resetOnFork);
    // Only the kernel-side checks depend on a granted deadline; the recorded retry holds either
    // way.
    if (! r.granted)
        GTEST_SKIP() << "the system grants no deadline here (errno " << r.error << ")";
    EXPECT_EQ (outcome.status, SchedulingStatus::timeConstraint);
    EXPECT_EQ (outcome.kernel.policy, schedDeadline);
    EXPECT_EQ (outcome.kernel.flags, resetOnFork);
    EXPECT_TRUE (platform::qualityOfServiceRequests().empty());
}

TEST_F (RealtimeScheduling, ARefusalFallsBackToUserInteractivePriority)
{
    // Forcing the refusal makes the fallback path run on any machine, privileged or not.
    platform::setTimeConstraintRefused (true);
    const auto outcome = requestOnANewThread();

    EXPECT_EQ (outcome.status, SchedulingStatus::qualityOfServiceFallback);
    EXPECT_EQ (outcome.kernel.policy, schedOther);

    const auto records = platform::timeConstraintRequests();
    ASSERT_EQ (records.size(), 1u);
    EXPECT_FALSE (records[0].granted);
    EXPECT_EQ (records[0].error, EPERM);
    EXPECT_EQ (records[0].period, 46439909u); // the values are recorded all the same

    const auto fallbacks = platform::qualityOfServiceRequests();
    ASSERT_EQ (fallbacks.size(), 1u);
    EXPECT_EQ (fallbacks[0].threadId, outcome.threadId);
    EXPECT_EQ (fallbacks[0].qos, platform::QosClass::userInteractive);
    EXPECT_EQ (fallbacks[0].relativePriority, 0);
    EXPECT_EQ (fallbacks[0].nice, -10);
    if (fallbacks[0].applied) // it needs the same privilege as the deadline
    {
        EXPECT_EQ (outcome.nice, -10);
    }
}
} // namespace
