#pragma once

namespace vantrel::platform
{
/** JUCE's X11 layer dispatches window-system events only when the display connection's socket
    becomes readable. Events that a round trip elsewhere on the message thread has already read
    into Xlib's queue (a close request, a move) would then wait for the next event to arrive,
    however long that takes. While any QueuedWindowEventsWatch exists, such events are dispatched
    within a few milliseconds. Message thread only. */
class QueuedWindowEventsWatch
{
public:
    static constexpr int checkIntervalMs = 10;

    QueuedWindowEventsWatch();
    ~QueuedWindowEventsWatch();
    QueuedWindowEventsWatch (const QueuedWindowEventsWatch&) = delete;
    QueuedWindowEventsWatch& operator= (const QueuedWindowEventsWatch&) = delete;

    /** Whether any watch exists, and so the message thread checks the queue. */
    static bool isActive();
};

/** Dispatches the events already read from JUCE's display connection, as JUCE does when the
    socket becomes readable; false when none were queued or there is no display. Message thread
    only. */
bool dispatchQueuedWindowEvents();
} // namespace vantrel::platform
