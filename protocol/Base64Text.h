#pragma once

#include <juce_core/juce_core.h>

// Plugin states travel on the channel as Base64 text (RFC 4648: standard alphabet, "=" padding,
// no line breaks).
namespace vantrel::base64
{
juce::String encode (const juce::MemoryBlock& data);

/** Never fails: text that is not valid Base64 gives the bytes of the complete groups of four
    characters before the first invalid character. A padded group ends the data. */
juce::MemoryBlock decode (const juce::String& text);
} // namespace vantrel::base64
