#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::platform
{
// The activity option bits of the macOS process-information object, kept with their system values.
inline constexpr std::uint64_t activityIdleSystemSleepDisabled = 1ull << 20;
inline constexpr std::uint64_t activityUserInitiated = 0x00FFFFFFull | activityIdleSystemSleepDisabled;
inline constexpr std::uint64_t activityUserInitiatedAllowingIdleSystemSleep =
    activityUserInitiated & ~activityIdleSystemSleepDisabled;
inline constexpr std::uint64_t activityLatencyCritical = 0xFF00000000ull;

/** A begun process activity. It lasts as long as the process; nothing ends it. */
struct ProcessActivity
{
    std::uint64_t options = 0;
    std::string reason;
};

/** Asks the system to treat the process as doing the given kind of work. Returns the activity's
    token, valid for the life of the process, or nullptr when the system refuses.

    Linux has no App Nap and no power throttling of background processes, so this stands in for
    the system: it records the activity and grants it, unless refusal was asked for through
    setProcessActivityRefused or the environment variable VANTREL_TEST_REFUSE_PROCESS_ACTIVITY
    is "1" (so the refusal can be shown through the real executable). Thread-safe. */
const ProcessActivity* beginProcessActivity (std::uint64_t options, std::string_view reason);

/** Makes the stand-in refuse (or grant again) every later request. For tests. */
void setProcessActivityRefused (bool refused);

/** How many times the system was asked, granted or not. For tests. */
std::size_t processActivityRequestCount();

/** The most recently granted activity, or nullptr. For tests. */
const ProcessActivity* lastProcessActivity();
} // namespace vantrel::platform
