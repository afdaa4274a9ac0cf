#pragma once

#include "host/WorkgroupHandoff.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vantrel::test
{
/** A thread that follows a workgroup holder the way a lane thread does, one pass at a time on
    the test's request. Memberships are per thread, so every call runs on that thread. */
class LaneStandIn
{
public:
    explicit LaneStandIn (HelperWorkgroup& holder);
    ~LaneStandIn();

    /** One pass: the membership follows the holder. Returns the lane's workgroup status word. */
    std::uint32_t pass();

    /** Runs work on the lane's thread and waits for it. */
    void run (const std::function<void (HelperWorkgroup::Membership&)>& work);

private:
    void loop (HelperWorkgroup& holder);

    std::mutex mutex;
    std::condition_variable changed;
    std::function<void (HelperWorkgroup::Membership&)> job;
    bool done = false;
    bool stop = false;
    std::thread thread;
};
} // namespace vantrel::test
