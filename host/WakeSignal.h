#pragma once

#include "host/OwnedHandle.h"

namespace vantrel
{
/** A lane's wake-up socket: the engine writes bytes to wake the lane thread, the lane thread
    writes one byte back when the engine asked to be told a block is done. Non-blocking. */
struct WakeSignal
{
    OwnedHandle socket;
    /** Set when a read found the engine's end closed; the lane thread then stops waiting. */
    bool peerClosed = false;

    /** Writes one byte of value 1 without waiting; a full socket drops it. Safe on the lane
        thread: one system call, no allocation. */
    static void signalContext (void* wakeSignal) noexcept;
};
} // namespace vantrel
