#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::platform
{
/** Linux keeps at most 15 bytes of a thread name and refuses a longer one outright. */
inline constexpr std::size_t maxThreadNameBytes = 15;

/** The name a thread actually gets for the given name. Names that fit stay as they are; longer
    ones have their words (split at spaces and at lower-to-upper case steps) cut to their initials
    from the front, so the last word, which tells threads apart, survives:
    "Plugin host channel" becomes "P host channel". What still does not fit is cut at a UTF-8
    character boundary. Every thread name goes through here, so all of them follow one rule. */
std::string shortThreadName (std::string_view name);

/** Names the calling thread with shortThreadName (name); false when the system refused. */
bool nameCurrentThread (std::string_view name);
} // namespace vantrel::platform
