/*
 * Holds one Xlib connection, opened on DISPLAY when constructed and closed when destroyed, and
 * sends a window the close request a window manager's close button sends.
 */
#include "engine/XConnection.h"

#include <X11/Xlib.h>

namespace vantrel::test
{
XConnection::XConnection() : display (XOpenDisplay (nullptr)) {}

XConnection::~XConnection()
{
    if (display != nullptr)
        XCloseDisplay (display);
}

void XConnection::requestClose (unsigned long window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long> (XInternAtom (display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent (display, window, False, NoEventMask, &event);
    // XSync waits until the server has handled the send request, so the event has been passed on
    // when this returns.
    XSync (display, False);
}
} // namespace vantrel::test
