#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace vantrel
{
/** Whether two values are equal within the default float tolerances: a difference of at most the
    smallest normal value, or of at most epsilon times the larger magnitude. Infinities and NaN
    only compare equal when identical (NaN never). JUCE 7's approximatelyEqual scales by the
    signed maximum, which fails for negative values, and has no rule for non-finite ones. */
template <typename Type>
constexpr bool approximatelyEqual (Type a, Type b) noexcept
{
    static_assert (std::is_floating_point_v<Type>);

    if (! (std::isfinite (a) && std::isfinite (b)))
        return a == b;

    const auto difference = std::abs (a - b);
    return difference <= std::numeric_limits<Type>::min()
           || difference <= std::numeric_limits<Type>::epsilon() * std::max (std::abs (a), std::abs (b));
}
} // namespace vantrel
