#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

/** Keeps a lane's real-time thread (the reader) away from the lane's plugins while the message
    thread (the writer) replaces, removes or restores them. A reader never waits: when the gate
    is closed it is refused and leaves the plugins alone. A writer closes the gate and waits,
    sleeping, until no reader is inside. */
class LaneGate
{
public:
    enum class Entry
    {
        refused = 0,
        entered = 1,
    };

    /** Reader side. Every `entered` must be followed by `leave`. */
    Entry tryEnter() noexcept;
    void leave (Entry entry) noexcept;

    static constexpr std::chrono::milliseconds defaultCloseTimeout { 2000 };

    /** Writer side, message thread only. True when closed with no reader inside; false when a
        reader stayed inside for the close time-out (2 seconds unless set), in which case the gate
        is open again. */
    bool closeAndWait();
    void reopen() noexcept;

    /** Writer side: how long closeAndWait waits for a reader to leave. Tests that do not test
        the wait itself shorten it. */
    void setCloseTimeout (std::chrono::milliseconds timeout) noexcept { closeTimeout = timeout; }

    std::int32_t readersInside() const noexcept { return active.load(); }
    bool isClosed() const noexcept { return closed.load(); }

    /** A reader's entry for one scope. */
    class ScopedEntry
    {
    public:
        explicit ScopedEntry (LaneGate& g) noexcept : gate (g), entry (g.tryEnter()) {}
        ~ScopedEntry() { gate.leave (entry); }
        ScopedEntry (const ScopedEntry&) = delete;
        ScopedEntry& operator= (const ScopedEntry&) = delete;

        bool entered() const noexcept { return entry == Entry::entered; }

    private:
        LaneGate& gate;
        const Entry entry;
    };

    /** A writer's closing for one scope; reopens the gate on every path when the close worked. */
    class ScopedClose
    {
    public:
        explicit ScopedClose (LaneGate& g) : gate (g), isClosed (g.closeAndWait()) {}
        ~ScopedClose()
        {
            if (isClosed)
                gate.reopen();
        }
        ScopedClose (const ScopedClose&) = delete;
        ScopedClose& operator= (const ScopedClose&) = delete;

        bool closed() const noexcept { return isClosed; }

    private:
        LaneGate& gate;
        const bool isClosed;
    };

private:
    // Sequentially consistent throughout: a reader reads `closed` only after counting itself in,
    // a writer reads `active` only after closing, so one of them always sees the other.
    std::atomic<std::int32_t> active { 0 };
    std::atomic<bool> closed { false };
    std::chrono::milliseconds closeTimeout = defaultCloseTimeout;
};
