#pragma once

namespace vantrel::platform
{
/** Sends the window-system requests JUCE has made but its display connection still buffers.
    On X11 a window's unmap, unlike most of JUCE's window calls, is only buffered: other clients
    (the window manager among them) would see the window hidden only once some unrelated
    traffic flushes the connection. Does nothing without a display. Message thread only. */
void sendBufferedWindowRequests();
} // namespace vantrel::platform
