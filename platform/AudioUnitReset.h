#pragma once

#include <cstdint>

namespace vantrel::platform
{
/** Resets an Audio Unit's internal state (AudioToolbox's AudioUnitReset on macOS). There are no
    Audio Units on Linux: no unit handle can exist here, so this answers "not available" and
    touches nothing. */
inline std::int32_t audioUnitReset (void* unit, std::uint32_t scope, std::uint32_t element) noexcept
{
    (void) unit;
    (void) scope;
    (void) element;
    constexpr std::int32_t unimplemented = -4; // the system's unimpErr
    return unimplemented;
}

constexpr std::uint32_t audioUnitScopeGlobal = 0;
} // namespace vantrel::platform
