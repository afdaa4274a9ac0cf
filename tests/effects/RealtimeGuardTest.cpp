#include "tests/effects/RealtimeGuard.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vnt::test
{
namespace
{
    // The counters the module harness relies on must see what they claim to see.
    TEST (RealtimeGuard, CountsHeapOperationsAndLocksOnItsThread)
    {
        std::mutex mutex;
        long allocations = 0, deallocations = 0, locks = 0;
        {
            RealtimeGuard guard;
            void* volatile p = ::operator new (64);
            ::operator delete (p);
            std::vector<float> v (100, 1.0f);
            v.resize (1000);
            {
                const std::lock_guard<std::mutex> lock (mutex);
            }
            allocations = guard.allocations();
            deallocations = guard.deallocations();
            locks = guard.locks();
        }
        EXPECT_EQ (allocations, 3);
        EXPECT_EQ (deallocations, 2);
        EXPECT_EQ (locks, 1);
    }

    TEST (RealtimeGuard, IgnoresOtherThreadsAndTheTimeOutsideIt)
    {
        std::vector<int> before (10);
        long allocations = -1;
        {
            RealtimeGuard guard;
            std::thread worker ([] { std::vector<int> v (1000); });
            worker.join();
            allocations = guard.allocations();
        }
        std::vector<int> after (10);
        // Starting a thread allocates its state on this thread; the worker's vector is not counted.
        EXPECT_LE (allocations, 1);
        RealtimeGuard fresh;
        EXPECT_EQ (fresh.allocations(), 0);
    }
} // namespace
} // namespace vnt::test
