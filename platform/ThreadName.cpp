/*
 * Shortens thread names to Linux's byte limit. A name is split into words, and more and more
 * leading words are abbreviated to their first UTF-8 character until the result fits. As a last
 * resort the name is cut at a character boundary. nameCurrentThread applies the result with
 * pthread_setname_np.
 */
#include "platform/ThreadName.h"

#include <pthread.h>
#include <vector>

namespace vantrel::platform
{
namespace
{
bool isContinuationByte (char c) noexcept
{
    return (static_cast<unsigned char> (c) & 0xC0u) == 0x80u;
}

bool isLower (char c) noexcept { return c >= 'a' && c <= 'z'; }
bool isUpper (char c) noexcept { return c >= 'A' && c <= 'Z'; }

// Bytes of the first UTF-8 character of a non-empty word.
std::size_t firstCharacterLength (std::string_view word) noexcept
{
    std::size_t length = 1;
    while (length < word.size() && isContinuationByte (word[length]))
        ++length;
    return length;
}

std::string cutAtCharacterBoundary (std::string text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    auto end = maxBytes;
    // Backs up over continuation bytes so the cut lands at the start of a character, dropping a
    // partial multi-byte character; text[end] is in range because the size exceeds maxBytes.
    while (end > 0 && isContinuationByte (text[end]))
        --end;
    text.resize (end);
    return text;
}

struct Word
{
    std::string_view separator; // the spaces before the word
    std::string_view text;
};

std::vector<Word> splitWords (std::string_view name)
{
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < name.size())
    {
        const auto separatorStart = i;
        while (i < name.size() && name[i] == ' ')
            ++i;
        const auto wordStart = i;
        while (i < name.size() && name[i] != ' ')
        {
            ++i;
            // Ends the word at a lowercase-to-uppercase step, so "ThreadPool" yields "Thread" and
            // "Pool" with an empty separator between them.
            if (i < name.size() && isLower (name[i - 1]) && isUpper (name[i]))
                break;
        }
        words.push_back ({ name.substr (separatorStart, wordStart - separatorStart),
                           name.substr (wordStart, i - wordStart) });
    }
    return words;
}

std::string join (const std::vector<Word>& words, std::size_t abbreviatedCount)
{
    std::string result;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        result += words[i].separator;
        const auto& text = words[i].text;
        result += (i < abbreviatedCount && ! text.empty()) ? text.substr (0, firstCharacterLength (text)) : text;
    }
    return result;
}
} // namespace

std::string shortThreadName (std::string_view name)
{
    if (name.size() <= maxThreadNameBytes)
        return std::string (name);

    const auto words = splitWords (name);
    auto candidate = std::string (name);
    // Starting at 1 and stopping before words.size() leaves the last word whole; "Plugin host
    // channel" (19 bytes) becomes "P host channel" (14 bytes) on the first pass and the loop
    // stops.
    for (std::size_t abbreviated = 1; abbreviated < words.size() && candidate.size() > maxThreadNameBytes; ++abbreviated)
        candidate = join (words, abbreviated);

    return cutAtCharacterBoundary (std::move (candidate), maxThreadNameBytes);
}

bool nameCurrentThread (std::string_view name)
{
    const auto shortName = shortThreadName (name);
    return pthread_setname_np (pthread_self(), shortName.c_str()) == 0;
}
} // namespace vantrel::platform
