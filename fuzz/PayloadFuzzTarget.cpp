// libFuzzer entry for the payload reader; scripts/fuzz-payload builds and runs it.
#include "fuzz/PayloadCheck.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto failure = vantrel::fuzz::checkPayload (data, size);

    if (failure.isNotEmpty())
    {
        std::fprintf (stderr, "payload check failed: %s\n", failure.toRawUTF8());
        std::abort();
    }

    // Names from earlier inputs would otherwise pile up in JUCE's pool until its own clean-up
    // every 30 s, and slow every later input down.
    juce::StringPool::getGlobalPool().garbageCollect();
    return 0;
}
