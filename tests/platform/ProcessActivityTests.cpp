/*
 * Tests that keepProcessScheduled asks the system for a process activity at most once and gives
 * every later caller the same answer. Each scenario runs in a child process through EXPECT_EXIT,
 * because the outcome lasts for the whole process. In the child, the scenario calls the function
 * one or more times, under a refusal hook, an environment variable or racing threads. It then
 * reports the answers, the request count and the activity held on standard error. That line must
 * equal the scenario's expected text exactly.
 */
#include "host/NativeMac.h"
#include "platform/ProcessActivity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace
{
namespace platform = vantrel::platform;

// What a scenario saw, printed to standard error by the child process that ran it.
void report (const std::vector<bool>& answers)
{
    // Each answer becomes one character, so {true, false, true} prints as "answers=101".
    std::string text = "answers=";
    for (const bool answer : answers)
        text += answer ? '1' : '0';
    // When this is null, options print as 0 and the reason as empty, as the refused scenarios
    // expect.
    const auto* activity = platform::lastProcessActivity();
    std::fprintf (stderr, "%s requests=%zu activity=%s options=%" PRIx64 " reason=[%s]\n", text.c_str(),
                  platform::processActivityRequestCount(), activity != nullptr ? "yes" : "no",
                  activity != nullptr ? activity->options : 0, activity != nullptr ? activity->reason.c_str() : "");
}

void granted()
{
    report ({ vantrel::keepProcessScheduled(), vantrel::keepProcessScheduled() });
}

void refused()
{
    platform::setProcessActivityRefused (true);
    const bool first = vantrel::keepProcessScheduled();
    const bool second = vantrel::keepProcessScheduled();
    platform::setProcessActivityRefused (false); // the system would grant now, but the outcome is final
    // The third call comes after the refusal is cleared, yet the expected "answers=000 requests=1"
    // shows it still refused without asking again.
    report ({ first, second, vantrel::keepProcessScheduled() });
}

void refusedThroughEnvironment()
{
    // This is set before the first call in this child; the expected line shows that call refused,
    // with one request.
    setenv ("VANTREL_TEST_REFUSE_PROCESS_ACTIVITY", "1", 1);
    report ({ vantrel::keepProcessScheduled() });
}

void concurrentFirstCalls()
{
    constexpr int threadCount = 16;
    // All threads spin on this flag so their first calls overlap as closely as possible; sixteen
    // ones with requests=1 show that only one request was made.
    std::atomic<bool> go { false };
    // Elements are char rather than bool because std::vector<bool> packs bits, and threads writing
    // neighbouring elements would then race.
    std::vector<char> answers (threadCount, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back ([&, i] {
            while (! go.load())
                std::this_thread::yield();
            answers[static_cast<size_t> (i)] = vantrel::keepProcessScheduled() ? 1 : 0;
        });
    go.store (true);
    for (auto& thread : threads)
        thread.join();
    report (std::vector<bool> (answers.begin(), answers.end()));
}

struct Scenario
{
    const char* name;
    void (*run)();
    const char* expected;
};

// gtest calls this to print the parameter, so failures show the scenario's name.
void PrintTo (const Scenario& scenario, std::ostream* os)
{
    *os << scenario.name;
}

class KeepProcessScheduled : public ::testing::TestWithParam<Scenario>
{
};

// The outcome is once per process, so each scenario runs in a fresh child process.
TEST_P (KeepProcessScheduled, AsksTheSystemOnceAndKeepsTheOutcome)
{
    // With the threadsafe style, the child re-runs the test binary instead of forking a process
    // that may already hold threads.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const auto& scenario = GetParam();
    // _Exit skips static destructors and atexit handlers, so stderr holds only the flushed report
    // line and the exit code is 0.
    EXPECT_EXIT (
        {
            scenario.run();
            std::fflush (stderr);
            std::_Exit (0);
        },
        ::testing::ExitedWithCode (0), ::testing::StrEq (std::string (scenario.expected) + "\n"));
}

// The last lambda names each instance after its scenario, which gives test names ending in
// "/Granted", "/Refused" and so on.
INSTANTIATE_TEST_SUITE_P (
    Scenarios, KeepProcessScheduled,
    ::testing::Values (
        Scenario { "Granted", granted, "answers=11 requests=1 activity=yes options=ff00efffff reason=[Processing audio for Vantrel]" },
        Scenario { "Refused", refused, "answers=000 requests=1 activity=no options=0 reason=[]" },
        Scenario { "RefusedThroughEnvironment", refusedThroughEnvironment, "answers=0 requests=1 activity=no options=0 reason=[]" },
        Scenario { "ConcurrentFirstCalls", concurrentFirstCalls,
                   "answers=1111111111111111 requests=1 activity=yes options=ff00efffff reason=[Processing audio for Vantrel]" }),
    [] (const auto& instance) { return std::string (instance.param.name); });
} // namespace
