#pragma once

namespace vnt::test
{
/** Counts, on the calling thread only, the heap operations and mutex locks made while it
    lives. The test binary replaces global operator new/delete and interposes
    pthread_mutex_lock to feed it; a module's own worker threads are not counted. */
class RealtimeGuard
{
public:
    RealtimeGuard() noexcept;
    ~RealtimeGuard();

    RealtimeGuard (const RealtimeGuard&) = delete;
    RealtimeGuard& operator= (const RealtimeGuard&) = delete;

    long allocations() const noexcept;
    long deallocations() const noexcept;
    long locks() const noexcept;
};
} // namespace vnt::test
