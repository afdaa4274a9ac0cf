#pragma once

#include <optional>

namespace vantrel::platform
{
/** The scale factor of the display that a native window lies on. On Linux a native handle is
    the X11 window of one of this process's desktop windows (what ComponentPeer::getNativeHandle
    gives). As with a macOS window's screen, the display is the one holding most of the window's
    area, also before the window is shown; a window on no display answers 1.0.
    nullopt when the handle is null or no window of ours. Message thread only. */
std::optional<double> nativeWindowScaleFactor (void* nativeHandle);
} // namespace vantrel::platform
