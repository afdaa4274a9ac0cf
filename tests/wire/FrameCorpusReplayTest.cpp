#include "fuzz/FrameCheck.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace
{
// The frame reader's fuzz corpus, replayed through the same check as the fuzzer runs.
TEST (FrameCorpus, EveryInputPassesTheFuzzCheck)
{
    const juce::File folder (juce::String (VANTREL_TEST_SOURCE_DIR) + "/fuzz/frame-corpus");
    const auto files = folder.findChildFiles (juce::File::findFiles, false);
    ASSERT_GE (files.size(), 30) << folder.getFullPathName();

    for (const auto& file : files)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes)) << file.getFileName();
        EXPECT_EQ (vantrel::fuzz::checkFrames (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize()), "")
            << file.getFileName();
    }
}
} // namespace
