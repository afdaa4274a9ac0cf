#pragma once

// Reading a value that may lie outside its row.

#include "effects/Module.h"

#include <cmath>

namespace vnt
{
/** The value with an infinity held at the row's bound on its side: a smoother that took an
    infinity would keep it after the value is finite again. Finite values pass unchanged. */
inline float finiteAtRowBounds (float v, const ParamInfo& row) noexcept
{
    return std::isinf (v) ? (v > 0.0f ? row.maxValue : row.minValue) : v;
}
} // namespace vnt
