#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace vantrel::fuzz
{
// Reads one payload and checks what must hold for any input: the reader stays within its
// limits, what it read writes back and reads again unchanged, and a payload in the writer's
// own form reads exactly as JUCE's reader takes it. Returns what failed, or an empty text.
juce::String checkPayload (const uint8_t* data, size_t size);
} // namespace vantrel::fuzz
