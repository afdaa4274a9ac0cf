#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

// Numbers the engine sends can arrive as any value kind. juce::var converts a double to an
// integer with a plain cast, which is undefined for NaN, infinities and values out of range, so
// requests read their integers through here.
namespace vantrel::values
{
/** The value as a 64-bit integer the way juce::var converts it, except that a double that is
    not finite or lies outside the 64-bit range gives nothing. */
std::optional<std::int64_t> toInt64 (const juce::var& value);

/** The value when it is exactly a signed 32-bit integer's worth; nothing otherwise. */
std::optional<std::int32_t> toInt32 (const juce::var& value);
} // namespace vantrel::values
