#pragma once

struct _XDisplay;

namespace vantrel::test
{
/** A connection of the test's own to the X server on DISPLAY, as a window manager or any other
    client has one. Closed when destroyed. */
class XConnection
{
public:
    XConnection();
    ~XConnection();
    XConnection (const XConnection&) = delete;
    XConnection& operator= (const XConnection&) = delete;

    bool open() const noexcept { return display != nullptr; }
    _XDisplay* get() const noexcept { return display; }

    /** Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW), and
        returns once the server has passed the request on. */
    void requestClose (unsigned long window);

private:
    _XDisplay* display;
};
} // namespace vantrel::test
