// Handing activation back to an ancestor application: the walk over a scripted process table,
// the process table over /proc, and the Linux stand-in that never holds activation.

#include "host/ActivationHandBack.h"
#include "platform/Processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
namespace platform = vantrel::platform;
using platform::ActivationPolicy;

// Answers parentOf from the parents map and records every pid asked; a pid missing from the map
// stands for a process whose record cannot be read, so the walk gets std::nullopt.
class ScriptedProcesses final : public platform::ProcessTable
{
public:
    std::map<int, int> parents;
    mutable std::vector<int> lookedUp;

    std::optional<int> parentOf (int pid) const override
    {
        lookedUp.push_back (pid);
        const auto it = parents.find (pid);
        return it != parents.end() ? std::optional<int> (it->second) : std::nullopt;
    }
};

// The flags answer the yes/no queries, and policies gives each pid's policy, where a missing pid
// is no application. asked records the policy queries in order, and calls records yields and
// activations as strings such as "yield 1001" or "activate 1001 1", so a test can match the exact
// sequence.
class ScriptedApplications final : public platform::Applications
{
public:
    bool extension = false;
    bool active = true;
    bool canYield = true;
    std::map<int, ActivationPolicy> policies;
    mutable std::vector<int> asked;
    std::vector<std::string> calls;

    bool isRunningInAppExtension() const override { return extension; }
    bool isActive() const override { return active; }
    std::optional<ActivationPolicy> applicationPolicy (int pid) const override
    {
        asked.push_back (pid);
        const auto it = policies.find (pid);
        return it != policies.end() ? std::optional<ActivationPolicy> (it->second) : std::nullopt;
    }
    bool canYieldActivation() const override { return canYield; }
    void yieldActivationTo (int pid) override { calls.push_back ("yield " + std::to_string (pid)); }
    void activate (int pid, std::uint64_t options) override
    {
        calls.push_back ("activate " + std::to_string (pid) + " " + std::to_string (options));
    }
};

// A chain 1000 -> 1001 -> ... -> 1000 + length - 1 -> 1 of processes that are no applications.
ScriptedProcesses chain (int length)
{
    ScriptedProcesses processes;
    for (int i = 0; i < length; ++i)
        processes.parents[1000 + i] = i + 1 < length ? 1000 + i + 1 : 1;
    return processes;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The walk asks the starting pid itself first: in chain (3), 1000 has no policy and 1001 is
// regular and ends the walk, so 1002 is never asked. With yielding the hand-back is a yield and
// then activate with options 1; without it, a single activate with options 2.
TEST (ActivationHandBack, TheNearestRegularAncestorGetsTheActivation)
{
    auto processes = chain (3);
    ScriptedApplications apps;
    apps.policies[1001] = ActivationPolicy::regular;
    apps.policies[1002] = ActivationPolicy::regular;
    vantrel::handBackActivation (apps, processes, 1000, [] { return false; });
    EXPECT_THAT (apps.calls, ElementsAre ("yield 1001", "activate 1001 1"));
    EXPECT_THAT (apps.asked, ElementsAre (1000, 1001));

    // Systems before yielding existed: the ancestor takes the activation over every other.
    ScriptedApplications older;
    older.canYield = false;
    older.policies[1001] = ActivationPolicy::regular;
    vantrel::handBackActivation (older, processes, 1000, [] { return false; });
    EXPECT_THAT (older.calls, ElementsAre ("activate 1001 2"));
}

TEST (ActivationHandBack, ApplicationsThatAreNotRegularArePassedOver)
{
    auto processes = chain (4);
    ScriptedApplications apps;
    apps.policies[1000] = ActivationPolicy::accessory;
    apps.policies[1001] = ActivationPolicy::prohibited;
    apps.policies[1003] = ActivationPolicy::regular;
    vantrel::handBackActivation (apps, processes, 1000, [] { return false; });
    EXPECT_THAT (apps.calls, ElementsAre ("yield 1003", "activate 1003 1"));
}

// Each case is active, extension, editorVisible, handedOn. The editor callback is consulted only
// when the host is active or runs in an app extension, and activation is handed on only when it is
// consulted and reports no visible editor.
TEST (ActivationHandBack, OnlyAnActivationTheHostHoldsIsHandedOnOnceNoEditorIsVisible)
{
    auto processes = chain (2);
    struct Case
    {
        bool active, extension, editorVisible, handedOn;
    };
    for (const auto& c : { Case { true, false, false, true }, Case { false, false, false, false },
                           Case { false, true, false, true }, Case { true, false, true, false } })
    {
        ScriptedApplications apps;
        apps.active = c.active;
        apps.extension = c.extension;
        apps.policies[1001] = ActivationPolicy::regular;
        bool editorsAsked = false;
        vantrel::handBackActivation (apps, processes, 1000, [&] {
            editorsAsked = true;
            return c.editorVisible;
        });
        SCOPED_TRACE (::testing::Message() << "active " << c.active << " extension " << c.extension << " editor "
                                           << c.editorVisible);
        EXPECT_EQ (! apps.calls.empty(), c.handedOn);
        EXPECT_EQ (editorsAsked, c.active || c.extension);
    }
}

// chain (20) puts the regular application at 1000 + generation - 1. 1015 is the sixteenth pid
// asked and gets the activation; 1016 would be the seventeenth and is never reached. Both runs ask
// exactly 16 policies.
TEST (ActivationHandBack, TheWalkLooksAtSixteenProcessesAtMost)
{
    for (const auto generation : { 16, 17 })
    {
        auto processes = chain (20);
        ScriptedApplications apps;
        apps.policies[1000 + generation - 1] = ActivationPolicy::regular;
        vantrel::handBackActivation (apps, processes, 1000, [] { return false; });
        SCOPED_TRACE (generation);
        EXPECT_EQ (apps.asked.size(), 16u);
        EXPECT_EQ (apps.calls.empty(), generation == 17);
    }
}

// Although 1 and 0 are regular, the first walk asks only 1000 and 1001, so reaching pid 1 ends the
// walk before it is asked. A failed parent look-up ends the walk after the current pid is asked,
// and starting at 1 or 0 asks nothing.
TEST (ActivationHandBack, TheWalkStopsAtTheFirstProcessesAndAtAFailedLookUp)
{
    ScriptedApplications apps;
    apps.policies[1] = ActivationPolicy::regular;
    apps.policies[0] = ActivationPolicy::regular;
    apps.policies[1002] = ActivationPolicy::regular;

    auto toInit = chain (2); // 1000 -> 1001 -> 1
    vantrel::handBackActivation (apps, toInit, 1000, [] { return false; });
    EXPECT_THAT (apps.asked, ElementsAre (1000, 1001));

    apps.asked.clear();
    ScriptedProcesses broken; // 1000's record cannot be read; 1002 beyond it is never reached
    broken.parents[1001] = 1002;
    vantrel::handBackActivation (apps, broken, 1000, [] { return false; });
    EXPECT_THAT (apps.asked, ElementsAre (1000));
    EXPECT_THAT (apps.calls, IsEmpty());

    apps.asked.clear();
    vantrel::handBackActivation (apps, toInit, 1, [] { return false; });
    vantrel::handBackActivation (apps, toInit, 0, [] { return false; });
    EXPECT_THAT (apps.asked, IsEmpty());
}

// The overload without tables uses the system's applications, which here are neither active nor in
// an extension, so the editor callback is never reached.
TEST (ActivationHandBack, OnLinuxTheHostNeverHoldsActivationSoItReturnsAtOnce)
{
    ASSERT_FALSE (platform::systemApplications().isActive());
    ASSERT_FALSE (platform::systemApplications().isRunningInAppExtension());
    bool editorsAsked = false;
    vantrel::handBackActivation ([&] {
        editorsAsked = true;
        return false;
    });
    EXPECT_FALSE (editorsAsked);
}

// A child that renames itself and waits to be killed.
class ChildProcess
{
public:
    // The child, where fork returned 0, sets its command name and sleeps in pause until the
    // destructor kills it. The parent polls /proc/<pid>/comm every 2 ms for up to five seconds and
    // goes on even if the name never shows.
    explicit ChildProcess (const char* name)
    {
        pid = ::fork();
        if (pid == 0)
        {
            ::prctl (PR_SET_NAME, name);
            for (;;)
                ::pause();
        }
        // Wait until the new name shows, so that /proc is read after the rename.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        while (std::chrono::steady_clock::now() < deadline)
        {
            std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
            std::string current;
            std::getline (comm, current);
            if (current == name)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }
    ~ChildProcess()
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }

    pid_t pid = -1;
};

// pid 1 has parent 0, while pid 0 and the largest int have no readable record, so both give
// std::nullopt.
TEST (SystemProcessTable, ReadsParentsFromProc)
{
    const auto& table = platform::systemProcessTable();
    EXPECT_EQ (table.parentOf (::getpid()), ::getppid());
    EXPECT_EQ (platform::parentProcessId(), ::getppid());
    EXPECT_EQ (table.parentOf (1), 0);
    EXPECT_EQ (table.parentOf (0), std::nullopt);
    EXPECT_EQ (table.parentOf (0x7FFFFFFF), std::nullopt);

    // A command name may hold spaces and parentheses.
    ChildProcess child ("a) b (c 1 2");
    // The name holds ") " and spaced digits. In the /proc/<pid>/stat layout the command name sits
    // in parentheses among space-separated fields, so a reader that stopped at the first ')' or
    // split on spaces would find the wrong parent; the parent must still come out as this process.
    ASSERT_GT (child.pid, 0);
    EXPECT_EQ (table.parentOf (child.pid), ::getpid());
}

TEST (SystemProcessTable, TheWalkFollowsRealParents)
{
    ChildProcess child ("cli-tool");
    ASSERT_GT (child.pid, 0);
    // The walk starts at the child, which has no policy, and follows the real /proc parent link to
    // this test process, the only pid given a regular policy.
    ScriptedApplications apps;
    apps.policies[::getpid()] = ActivationPolicy::regular;
    vantrel::handBackActivation (apps, platform::systemProcessTable(), child.pid, [] { return false; });
    EXPECT_THAT (apps.calls, ElementsAre ("yield " + std::to_string (::getpid()), "activate " + std::to_string (::getpid()) + " 1"));
}
} // namespace
