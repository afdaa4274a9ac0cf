#include "fuzz/PayloadCheck.h"

#include <gtest/gtest.h>

namespace
{
// The fuzz target's regression corpus, replayed through the same check as the fuzzer runs.
TEST (PayloadCorpus, EveryInputPassesTheFuzzCheck)
{
    const juce::File folder (juce::String (VANTREL_TEST_SOURCE_DIR) + "/fuzz/corpus");
    const auto files = folder.findChildFiles (juce::File::findFiles, false);
    ASSERT_GE (files.size(), 20) << folder.getFullPathName();

    for (const auto& file : files)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes)) << file.getFileName();
        EXPECT_EQ (vantrel::fuzz::checkPayload (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize()), "")
            << file.getFileName();
    }
}
} // namespace
