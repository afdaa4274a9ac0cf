/*
 * Counts the heap allocations, heap releases and mutex locks made on one thread. It does this by
 * replacing every global operator new and delete form and by defining its own pthread_mutex_lock.
 * A thread_local Counts record is zeroed and armed by the RealtimeGuard constructor and disarmed
 * by its destructor. Every new form goes through allocate or allocateAligned, and every delete
 * form goes through release. Each of these bumps a counter only while armed and then calls malloc,
 * posix_memalign or free. The lock function counts in the same way and forwards to the next
 * pthread_mutex_lock, which dlsym finds once and an atomic caches.
 */
#include "tests/effects/RealtimeGuard.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>


namespace
{
// While armed is false nothing is counted, so operations before and after a guard's lifetime leave
// the numbers alone.
struct Counts
{
    bool armed = false;
    long allocations = 0;
    long deallocations = 0;
    long locks = 0;
};

// Each thread has its own copy, so a worker thread's allocations and locks never reach the counts
// of the thread holding the guard.
thread_local Counts counts;

using LockFunction = int (*) (pthread_mutex_t*);
// Null until the first lock needs it.
std::atomic<LockFunction> nextLock { nullptr };

// The lock this binary would have called without the interposer (the C library's, or a
// sanitizer's that forwards to it). dlsym takes the loader's lock through an internal alias,
// so looking it up cannot come back here.
LockFunction lockFunction() noexcept
{
    auto fn = nextLock.load (std::memory_order_acquire);
    // Two threads racing here may each look the function up and store it; the acquire and release
    // pair makes sure the stored pointer is seen before use.
    if (fn == nullptr)
    {
        fn = reinterpret_cast<LockFunction> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
        nextLock.store (fn, std::memory_order_release);
    }
    return fn;
}

void* allocate (std::size_t size) noexcept
{
    if (counts.armed)
        ++counts.allocations;
    // malloc (0) may return null, which allocateOrThrow would treat as failure, so a zero-size
    // request asks for one byte.
    return std::malloc (size == 0 ? 1 : size);
}

void* allocateAligned (std::size_t size, std::align_val_t alignment) noexcept
{
    if (counts.armed)
        ++counts.allocations;
    // posix_memalign needs an alignment that is a multiple of sizeof (void*), so a request for 4
    // is raised to 8 on a 64-bit target.
    const auto align = std::max (static_cast<std::size_t> (alignment), sizeof (void*));
    void* p = nullptr;
    // A nonzero result from posix_memalign is a failure and becomes nullptr, which the throwing
    // forms turn into std::bad_alloc.
    return posix_memalign (&p, align, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* allocateOrThrow (std::size_t size)
{
    if (auto* p = allocate (size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (std::size_t size, std::align_val_t alignment)
{
    if (auto* p = allocateAligned (size, alignment))
        return p;
    throw std::bad_alloc();
}

void release (void* p) noexcept
{
    // Deleting null is not counted.
    if (p != nullptr && counts.armed)
        ++counts.deallocations;
    // Memory from posix_memalign may be passed to free, so this one path serves the aligned delete
    // forms too.
    std::free (p);
}
} // namespace

namespace vnt::test
{
RealtimeGuard::RealtimeGuard() noexcept
{
    // Zeroes the counts left by any earlier guard on this thread before arming.
    counts = {};
    counts.armed = true;
}

RealtimeGuard::~RealtimeGuard()
{
    counts.armed = false;
}

long RealtimeGuard::allocations() const noexcept { return counts.allocations; }
long RealtimeGuard::deallocations() const noexcept { return counts.deallocations; }
long RealtimeGuard::locks() const noexcept { return counts.locks; }
} // namespace vnt::test

// Calls from this binary land here instead of the C library's function. A lock is counted only on
// an armed thread.
extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept
{
    if (counts.armed)
        ++counts.locks;
    return lockFunction() (mutex);
}

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void* operator new (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, a); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned (size, a); }

void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }
