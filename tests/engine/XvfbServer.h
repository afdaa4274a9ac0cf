#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

namespace vantrel::test
{
/** A private X server for tests that need windows: Xvfb picks a free display number itself and
    DISPLAY is pointed at it for this process. Stopped and reaped when destroyed. Throws
    std::runtime_error when no server reports ready within `readyBound`: where no server can
    listen, Xvfb tries every display number before it gives up, which takes many seconds. */
class XvfbServer
{
public:
    explicit XvfbServer (const std::string& screen = "1280x800x24",
                         std::chrono::milliseconds readyBound = std::chrono::seconds (20));
    ~XvfbServer();
    XvfbServer (const XvfbServer&) = delete;
    XvfbServer& operator= (const XvfbServer&) = delete;

    const std::string& display() const noexcept { return displayName; }

private:
    pid_t pid = -1;
    std::string displayName;
};
} // namespace vantrel::test
