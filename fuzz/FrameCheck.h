#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::fuzz
{
/** Plays one input into a real channel over a socketpair and checks what the reader makes of it.

    The input: one option byte (bit 0: the channel accepts descriptors), then records of
    [d][n lo][n hi][n bytes]: one write of n bytes (cut at the end of the input) carrying d & 31
    descriptors. A record without bytes writes nothing, since a stream socket drops descriptors
    sent with no data. At most 64 descriptors travel per input. A write with descriptors goes out
    once the channel has read everything before it, so they reach it with the write's first byte.

    Checked: the frames delivered, with their descriptors, are those of a reference parser of the
    frame layout; the channel ends on its own where the reference says the stream breaks, and
    otherwise at the end of the stream; the end is reported exactly once; no descriptor is left
    open. Returns what failed, or an empty text. */
std::string checkFrames (const std::uint8_t* data, std::size_t size);

/** The largest payload size declared by a valid header of the input: the reader allocates a
    frame whole as soon as its header has arrived. */
std::uint32_t largestDeclaredPayload (const std::uint8_t* data, std::size_t size);
} // namespace vantrel::fuzz
