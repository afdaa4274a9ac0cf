/*
 * Keeps a Membership of the holder on one dedicated thread, created in loop, and gives it one job
 * at a time: run stores the job, clears done and waits until loop has run it under the mutex and
 * set done. The destructor sets stop and joins; a job still waiting runs first, and the membership
 * is destroyed as loop returns.
 */
#include "LaneStandIn.h"

namespace vantrel::test
{
LaneStandIn::LaneStandIn (HelperWorkgroup& holder) : thread ([this, &holder] { loop (holder); }) {}

LaneStandIn::~LaneStandIn()
{
    {
        const std::lock_guard lock (mutex);
        stop = true;
    }
    changed.notify_all();
    thread.join();
}

std::uint32_t LaneStandIn::pass()
{
    std::uint32_t status = 0;
    run ([&status] (HelperWorkgroup::Membership& membership) {
        membership.update();
        status = membership.status();
    });
    return status;
}

void LaneStandIn::run (const std::function<void (HelperWorkgroup::Membership&)>& work)
{
    std::unique_lock lock (mutex);
    job = work;
    done = false;
    changed.notify_all();
    changed.wait (lock, [this] { return done; });
}

void LaneStandIn::loop (HelperWorkgroup& holder)
{
    HelperWorkgroup::Membership membership (holder);
    std::unique_lock lock (mutex);
    for (;;)
    {
        changed.wait (lock, [this] { return stop || job != nullptr; });
        if (job != nullptr)
        {
            job (membership);
            job = nullptr;
            done = true;
            changed.notify_all();
        }
        else if (stop)
            return; // the membership leaves as it goes, as at a lane thread's end
    }
}
} // namespace vantrel::test
