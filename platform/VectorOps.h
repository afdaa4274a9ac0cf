#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace vantrel::platform
{
/** Sets `count` floats to zero (vDSP_vclr on macOS). Real-time safe. */
inline void clearFloats (float* destination, int count) noexcept
{
    if (count > 0)
        juce::FloatVectorOperations::clear (destination, count);
}
} // namespace vantrel::platform
