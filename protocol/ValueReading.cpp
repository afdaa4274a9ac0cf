/*
 * Turns a juce::var into a fixed-width integer, and gives nothing for doubles whose plain cast
 * would be undefined. toInt32 narrows toInt64's result and gives nothing outside the 32-bit range.
 */
#include "protocol/ValueReading.h"

#include <cmath>
#include <limits>

namespace vantrel::values
{
std::optional<std::int64_t> toInt64 (const juce::var& value)
{
    if (value.isDouble())
    {
        const auto number = static_cast<double> (value);
        // 2^63 itself is out of range; every double below it converts exactly after truncation.
        constexpr double limit = 9223372036854775808.0;
        if (! std::isfinite (number) || number >= limit || number < -limit)
            return std::nullopt;
        // The cast truncates toward zero, so 3.9 gives 3 and -3.9 gives -3.
        return static_cast<std::int64_t> (number);
    }
    return static_cast<juce::int64> (value);
}

std::optional<std::int32_t> toInt32 (const juce::var& value)
{
    const auto wide = toInt64 (value);
    // For example, 3e9 passes toInt64 as 3000000000 but exceeds 2147483647, so the result is
    // nothing.
    if (! wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t> (*wide);
}
} // namespace vantrel::values
