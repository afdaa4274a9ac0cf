/*
 * Decodes standard Base64 by hand, four characters at a time, while encoding is left to JUCE's
 * Base64 class. Each group's four sextets are packed into 24 bits and written as three bytes,
 * fewer when padded.
 */
#include "protocol/Base64Text.h"

namespace vantrel::base64
{
namespace
{
int sextet (juce::juce_wchar c) noexcept
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<int> (c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<int> (c - 'a') + 26;
    if (c >= '0' && c <= '9')
        return static_cast<int> (c - '0') + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // -1 marks '=' and any other character outside the alphabet.
    return -1;
}
} // namespace

juce::String encode (const juce::MemoryBlock& data)
{
    return juce::Base64::toBase64 (data.getData(), data.getSize());
}

juce::MemoryBlock decode (const juce::String& text)
{
    juce::MemoryOutputStream out;
    auto p = text.getCharPointer();

    for (;;)
    {
        std::uint32_t bits = 0;
        int padding = 0;

        for (int i = 0; i < 4; ++i)
        {
            const auto c = p.getAndAdvance();
            const auto value = sextet (c);
            // After an '=' only another '=' is accepted, so "QQ=A" stops the decode.
            if (value >= 0 && padding == 0)
            {
                bits = (bits << 6) | static_cast<std::uint32_t> (value);
            }
            else if (c == '=' && i >= 2)
            {
                // An '=' counts as a zero sextet, and only in the third or fourth position; "QQ=="
                // has padding 2.
                bits <<= 6;
                ++padding;
            }
            else
            {
                // The end of the text or an invalid character: this group is lost.
                return out.getMemoryBlock();
            }
        }

        const char bytes[3] = { static_cast<char> (bits >> 16), static_cast<char> (bits >> 8), static_cast<char> (bits) };
        // One padding character drops the last byte, two drop the last two.
        out.write (bytes, static_cast<size_t> (3 - padding));

        if (padding > 0)
            return out.getMemoryBlock();
    }
}
} // namespace vantrel::base64
