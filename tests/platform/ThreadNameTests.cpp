/*
 * Tests shortThreadName, which fits a thread name into maxThreadNameBytes, and nameCurrentThread,
 * which gives the calling thread that short name. The table test fixes the exact output for
 * typical, boundary and multi-byte names, and a second test keeps the host's own names apart after
 * shortening. The last two tests name a std::thread and a juce::Thread from inside themselves and
 * read back the name the kernel reports in /proc.
 */
#include "platform/ThreadName.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

namespace
{
using vantrel::platform::maxThreadNameBytes;
using vantrel::platform::shortThreadName;

// The names the host gives its threads.
const std::vector<std::string> hostThreadNames { "InternalEffectsLogger", "Plugin host channel", "Plugin host lane",
                                                 "VNT Convolver IR" };

// Reads the name the kernel keeps for one thread of this process. getline drops the trailing
// newline, and a file that cannot be read gives an empty string, which no expected name matches.
std::string commOfThread (pid_t tid)
{
    std::ifstream file ("/proc/self/task/" + std::to_string (tid) + "/comm");
    std::string name;
    std::getline (file, name);
    return name;
}

TEST (ShortThreadName, Rule)
{
    const struct
    {
        std::string name, expected;
    } cases[] = {
        { "InternalEffectsLogger", "IEffectsLogger" },
        { "Plugin host channel", "P host channel" },
        { "Plugin host lane", "P host lane" },
        { "VNT Convolver IR", "V Convolver IR" },
        { "Plugin host abc", "Plugin host abc" },       // exactly 15 bytes: unchanged
        { "message", "message" },
        { "", "" },
        { "Supercalifragilistic", "Supercalifragil" }, // one word: cut
        { "a b c d e f g h i", "a b c d e f g h" },    // initials gain nothing: cut
        { "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84", // 8 x "Ä", 16 bytes
          "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84" },       // never half a character
        { "\xC3\x9C" "berlange Thread Namen", "\xC3\x9C Thread Namen" }, // a multi-byte initial stays whole
    };
    // Each case is checked three ways, so the size limit and UTF-8 validity are still tested when
    // an expected value is wrong. For example, "Plugin host channel" (19 bytes) must become "P
    // host channel" (14 bytes).
    for (const auto& c : cases)
    {
        const auto result = shortThreadName (c.name);
        EXPECT_EQ (result, c.expected) << c.name;
        EXPECT_LE (result.size(), maxThreadNameBytes) << c.name;
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (result.c_str(), static_cast<int> (result.size()))) << c.name;
    }
}

TEST (ShortThreadName, HostThreadsStayDistinguishable)
{
    std::set<std::string> names;
    for (const auto& name : hostThreadNames)
        names.insert (shortThreadName (name));
    // Equal sizes mean no two host names collapse into the same short name.
    EXPECT_EQ (names.size(), hostThreadNames.size());
}

TEST (NameCurrentThread, ThreadCarriesTheShortName)
{
    for (const auto& name : hostThreadNames)
    {
        bool named = false;
        std::string comm;
        // The naming and the read both run on the new thread, because nameCurrentThread names only
        // its caller. join() comes before the checks so that named and comm are safe to read.
        std::thread thread ([&] {
            named = vantrel::platform::nameCurrentThread (name);
            comm = commOfThread (gettid());
        });
        thread.join();
        EXPECT_TRUE (named) << name;
        EXPECT_EQ (comm, shortThreadName (name));
    }
}

// JUCE names its threads itself and fails silently on long names; a juce::Thread keeps its full
// name and renames itself first thing in run().
TEST (NameCurrentThread, JuceThreadRenamedInRunCarriesTheShortName)
{
    struct Probe final : juce::Thread
    {
        Probe() : juce::Thread ("InternalEffectsLogger") {}
        void run() override
        {
            named = vantrel::platform::nameCurrentThread (getThreadName().toStdString());
            comm = commOfThread (gettid());
        }
        bool named = false;
        std::string comm;
    } probe;

    ASSERT_TRUE (probe.startThread());
    // Waits at most 5000 ms, so a hung run() fails the test instead of blocking it.
    ASSERT_TRUE (probe.waitForThreadToExit (5000));
    EXPECT_TRUE (probe.named);
    EXPECT_EQ (probe.comm, "IEffectsLogger");
}
} // namespace
