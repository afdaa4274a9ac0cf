#pragma once

#include <cstdint>
#include <optional>

/*  What activation hand-back needs of the desktop: whether this process is the active
    application, which processes are applications and with what activation policy, and
    handing activation to one of them. These are AppKit's on macOS.

    Linux desktops have no active-application status that a process holds and hands on, and
    no registry of running applications by process id, so the system's stand-in says that this
    process is never the active application and that no process is an application. */

namespace vantrel::platform
{
/** NSApplicationActivationPolicy, with its values. */
enum class ActivationPolicy : std::int64_t
{
    regular = 0,
    accessory = 1,
    prohibited = 2,
};

// NSApplicationActivationOptions bits.
inline constexpr std::uint64_t activateAllWindows = 1;
inline constexpr std::uint64_t activateIgnoringOtherApps = 2;

class Applications
{
public:
    virtual ~Applications() = default;

    /** Whether this process runs as an app extension. */
    virtual bool isRunningInAppExtension() const = 0;

    /** Whether this process is the active application. */
    virtual bool isActive() const = 0;

    /** The activation policy of the application running as pid; nothing when pid is no
        application. */
    virtual std::optional<ActivationPolicy> applicationPolicy (int pid) const = 0;

    /** Whether this process can yield its activation to another (macOS 14 and later); without
        it the other application activates itself over the others. */
    virtual bool canYieldActivation() const = 0;

    virtual void yieldActivationTo (int pid) = 0;
    virtual void activate (int pid, std::uint64_t options) = 0;
};

/** The system's applications (the stand-in above on Linux). */
Applications& systemApplications();
} // namespace vantrel::platform
