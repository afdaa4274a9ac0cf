/*
 * Implements the gate with a reader count and a closed flag. A reader counts itself in and backs
 * out if it finds the gate closed. A writer closes the gate, then polls the count every 100 µs
 * until it reaches zero or the time-out passes.
 */
#include "host/LaneGate.h"

#include <chrono>
#include <thread>

namespace
{
constexpr auto pollInterval = std::chrono::microseconds (100);
} // namespace

LaneGate::Entry LaneGate::tryEnter() noexcept
{
    active.fetch_add (1);
    if (closed.load())
    {
        active.fetch_sub (1);
        return Entry::refused;
    }
    return Entry::entered;
}

void LaneGate::leave (Entry entry) noexcept
{
    if (entry == Entry::entered)
        active.fetch_sub (1);
}

bool LaneGate::closeAndWait()
{
    closed.exchange (true);
    const auto start = std::chrono::steady_clock::now();
    // With no reader inside, the close returns at once without sleeping.
    if (active.load() == 0)
        return true;

    while (true)
    {
        if (std::chrono::steady_clock::now() >= start + closeTimeout)
        {
            closed.exchange (false);
            return false;
        }
        std::this_thread::sleep_for (pollInterval);
        if (active.load() == 0)
            return true;
    }
}

void LaneGate::reopen() noexcept
{
    closed.exchange (false);
}
