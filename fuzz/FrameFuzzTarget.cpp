// libFuzzer entry for the channel's frame reader; scripts/fuzz builds and runs it.
#include "fuzz/FrameCheck.h"

#include <cstdio>
#include <cstdlib>

namespace
{
constexpr std::uint32_t mostBytesAllocatedAtOnce = 1024 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Under ASan, poisoning a buffer of hundreds of megabytes takes most of a second, and
    // nothing on the reader's path depends on a size that no input here can fill. Such headers
    // stay in the corpus replay; headers over the limit cost nothing and are fuzzed.
    if (vantrel::fuzz::largestDeclaredPayload (data, size) > mostBytesAllocatedAtOnce)
        return -1;

    const auto failure = vantrel::fuzz::checkFrames (data, size);

    if (! failure.empty())
    {
        std::fprintf (stderr, "frame check failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
