// libFuzzer entry for the channel's frame reader; scripts/fuzz builds and runs it.
#include "fuzz/FrameCheck.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto failure = vantrel::fuzz::checkFrames (data, size);

    if (! failure.empty())
    {
        std::fprintf (stderr, "frame check failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
