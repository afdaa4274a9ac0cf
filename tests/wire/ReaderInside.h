#pragma once

#include "host/LaneGate.h"

#include <atomic>
#include <thread>

namespace vantrel::test
{
/** A reader on its own thread that stays inside the gate until told to leave, as a lane thread
    stuck in a slow plugin would. */
class ReaderInside
{
public:
    explicit ReaderInside (LaneGate& gate)
        : thread ([this, &gate] {
              const auto entry = gate.tryEnter();
              entered = entry == LaneGate::Entry::entered;
              inside.test_and_set();
              inside.notify_all();
              release.wait (false);
              gate.leave (entry);
          })
    {
        inside.wait (false);
    }

    ~ReaderInside() { leave(); }

    ReaderInside (const ReaderInside&) = delete;
    ReaderInside& operator= (const ReaderInside&) = delete;

    void leave()
    {
        release.test_and_set();
        release.notify_all();
        if (thread.joinable())
            thread.join();
    }

    bool entered = false;

private:
    std::atomic_flag inside, release;
    std::thread thread;
};
} // namespace vantrel::test
