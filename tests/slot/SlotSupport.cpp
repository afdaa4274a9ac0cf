/*
 * Starts JUCE and an X server of its own on the first ensureMessageThread call and keeps both in a
 * gtest global environment, which shuts them down after the last test. The thread that makes that
 * first call becomes JUCE's message thread. pumpUntil and drainMessages run that loop from the
 * test thread. SlotLog flushes the logger before it counts or waits on captured lines. loadInto
 * scans a VST3 bundle through describe and loads its first plugin into a new slot.
 */
#include "SlotSupport.h"

#include "engine/XvfbServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace slottest
{
namespace
{
/** JUCE lives from the first test to the end of the run, and is shut down before static
    destruction begins: JUCE's shutdown list is itself a static made on first use. */
class JuceEnvironment final : public ::testing::Environment
{
public:
    // JUCE goes first so it closes while its X server still runs; stopping the server under an
    // open display would end the process through Xlib.
    void TearDown() override
    {
        juce.reset();
        display.reset();
    }

    // JUCE-built plugins open the X display as they load. An X server of our own keeps them
    // away from whatever other tests start and stop on the default display.
    std::unique_ptr<vantrel::test::XvfbServer> display;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

// Registered during static initialisation; gtest takes ownership and calls TearDown after every
// test has run.
JuceEnvironment* const environment =
    static_cast<JuceEnvironment*> (::testing::AddGlobalTestEnvironment (new JuceEnvironment()));

// Read only when JUCE first starts, so a WithoutDisplay must clear it before the first
// ensureMessageThread call.
bool ownDisplay = true;
} // namespace

WithoutDisplay::WithoutDisplay()
{
    ownDisplay = false;
}

void ensureMessageThread()
{
    // Once JUCE is up, every later call returns here, so only the first caller's thread is the
    // message thread.
    if (environment->juce != nullptr)
        return;
    // Plugins built with JUCE open the display as they load, and Xlib ends a process whose
    // server goes away; a display nobody serves cannot go away.
    if (ownDisplay)
        environment->display = std::make_unique<vantrel::test::XvfbServer>();
    else
        setenv ("DISPLAY", ":32767", 1);
    environment->juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    ensureMessageThread();
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        // Runs in 5 ms slices, so the condition is checked often and a timeout can run about one
        // slice late.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

void drainMessages()
{
    // The message queue runs in order, so once this message runs, every earlier one has run too.
    // The flag is shared so it outlives this call if the wait times out and the message runs
    // later.
    auto handled = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([handled] { handled->store (true); });
    EXPECT_TRUE (pumpUntil ([handled] { return handled->load(); }));
}

std::string testPluginPath (const std::string& name)
{
    return std::string (VANTREL_TEST_VST3_DIR) + "/" + name + ".vst3";
}

std::string thirdPartyPluginPath (const std::string& name)
{
    return "/usr/lib/vst3/" + name + ".vst3";
}

juce::PluginDescription describe (const std::string& bundlePath)
{
    ensureMessageThread();
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundlePath);
    EXPECT_FALSE (found.isEmpty()) << "no plugin in " << bundlePath;
    // EXPECT only marks the test failed; an empty description is returned so the caller carries
    // on.
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

juce::AudioBuffer<float> rampBlock (int frames, int start)
{
    juce::AudioBuffer<float> block (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        block.setSample (0, i, static_cast<float> (start + i));
        block.setSample (1, i, -static_cast<float> (start + i));
    }
    return block;
}

int SlotLog::count (vantrel::LogLevel level, const std::string& location, const std::string& text) const
{
    // Flushes first, so lines still buffered in the logger are counted.
    vantrel::Logger::logger.WriteToFile (false);
    return LogCapture::count (level, location, text);
}

int SlotLog::countContaining (vantrel::LogLevel level, const std::string& location, const std::string& part) const
{
    vantrel::Logger::logger.WriteToFile (false);
    // A line matches when it has the level marker and the location marker, and part appears after
    // the location; searching from where keeps the level and location text from matching part.
    const auto head = std::string ("] [") + vantrel::logLevelName (level) + "] [";
    const auto at = "[" + location + "] ";
    const auto all = lines();
    return static_cast<int> (std::count_if (all.begin(), all.end(), [&] (const std::string& line) {
        const auto where = line.find (at);
        return line.find (head) != std::string::npos && where != std::string::npos
               && line.find (part, where) != std::string::npos;
    }));
}

std::string SlotLog::text() const
{
    vantrel::Logger::logger.WriteToFile (false);
    std::string all;
    for (const auto& line : lines())
        all += line + "\n";
    return all;
}

bool SlotLog::waitFor (vantrel::LogLevel level, const std::string& location, const std::string& text, int expected,
                       int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    // count flushes on each round, so lines the logger's thread writes during the wait are seen.
    while (count (level, location, text) < expected)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

void onLaneThread (const std::function<void()>& work)
{
    // A fresh thread each time, never the message thread; a failing ASSERT inside work ends only
    // work, and join holds the test until it is done.
    std::thread lane (work);
    lane.join();
}

std::unique_ptr<Plugin> loadInto (const std::string& bundlePath, const juce::String& laneName)
{
    ensureMessageThread();
    auto slot = std::make_unique<Plugin> (laneName);
    // Loaded with no instance id.
    const auto result = slot->loadPlugin (describe (bundlePath), std::nullopt);
    // Non-fatal, so the slot is returned even when the load fails.
    EXPECT_TRUE (result.errorMessage.isEmpty()) << result.errorMessage;
    EXPECT_NE (slot->instance, nullptr);
    return slot;
}
} // namespace slottest
