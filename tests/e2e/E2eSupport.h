#pragma once

// What the end-to-end suites share: one real host per suite, a fresh lane (attached to its own
// region slot) per test, plugin descriptions from the host's scan, and short request helpers.

#include "engine/EnginePlugins.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace e2e
{
using namespace testengine;
using namespace std::chrono_literals;

inline const juce::String zeroId = "00000000-0000-0000-0000-000000000000";

/** The description XML of one of our test plugins or of a zam plugin; empty (and a failure)
    when the host's scan finds nothing. */
juce::String pluginXml (const std::string& name);
juce::String thirdPartyXml (const std::string& name);
juce::PluginDescription pluginDescription (const std::string& name);

/** A lane of the suite's host: its number, its region slot and the engine's wake-up end. */
struct TestLane
{
    std::uint32_t number = 0;
    std::uint32_t slot = 0;
    Fd wake;
};

/** One host for a whole suite. Lanes are never reused, so each test starts from empty ones. */
class SuiteHost
{
public:
    void start (EngineSession::Options options = {});
    void stop();
    EngineSession& engine() { return *session; }
    bool running() const { return session != nullptr; }

    /** A new lane, attached to a new region slot unless `attach` is false. */
    TestLane lane (const juce::String& name = "Deck A", bool attach = true);

private:
    std::unique_ptr<EngineSession> session;
    std::uint32_t nextLane = 1;
    std::uint32_t nextSlot = 0;
    std::uint32_t slots = 0;
};

/** Sends and waits for the reply; an invalid tree when none came. */
juce::ValueTree ask (EngineSession& engine, std::uint32_t lane, const juce::ValueTree& request,
                     std::chrono::milliseconds timeout = 10s);

/** A load that must succeed. */
LoadReply loadOk (EngineSession& engine, std::uint32_t lane, const juce::String& xml, const LoadOptions& options = {});

/** Everything the host sent up to a ping's pong through its message thread, in order. */
std::vector<ReceivedMessage> collect (EngineSession& engine);

/** A suite with one host of its own, started before its first test and quit after its last.
    Each suite passes itself as `Suite`, so each has its own host. */
template <typename Suite, std::uint32_t laneCount = 8, bool loadsForeignPlugins = false>
class HostSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        EngineSession::Options options;
        options.laneCount = laneCount;
        options.loadsForeignPlugins = loadsForeignPlugins;
        host.start (options);
    }
    static void TearDownTestSuite() { host.stop(); }

    EngineSession& engine() { return host.engine(); }

    static inline SuiteHost host;
};

/** A test signal: a sine on the left, a slower one on the right, continuous across blocks. */
StereoAudio testSignal (std::size_t frames, std::int64_t firstFrame, float level = 0.5f);
} // namespace e2e
