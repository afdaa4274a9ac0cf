/*
 * Provides helpers for end-to-end suites. Test plugin bundles are scanned into description XML, a
 * suite's engine session is started and stopped, and lanes are handed out, numbered from 1 and
 * attached to region slots from 0 up to the lane count passed to start(). Requests go through
 * ask() and loadOk(), which record a missing reply or an error as a non-fatal failure and return
 * an empty value, so the test can assert and end cleanly. collect() syncs before draining
 * messages, and testSignal() derives each sample from its absolute frame, so consecutive blocks
 * join without a seam.
 */
#include "E2eSupport.h"

#include <cmath>

namespace e2e
{
namespace
{
std::string tail (HostProcess& process)
{
    const auto lines = process.outputLines();
    std::string text;
    for (auto i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
        text += lines[i] + "\n";
    return text + process.standardError();
}
} // namespace

juce::String pluginXml (const std::string& name)
{
    const auto description = scanPlugin (testPluginBundle (name));
    EXPECT_TRUE (description.has_value()) << "the host's scan found nothing in " << name;
    // On a failed scan it returns an empty string after recording the failure, so the caller's own
    // assert stops the test.
    return description ? descriptionXml (*description) : juce::String();
}

juce::String thirdPartyXml (const std::string& name)
{
    const auto description = scanPlugin (thirdPartyBundle (name), true);
    EXPECT_TRUE (description.has_value()) << "the host's scan found nothing in " << name;
    return description ? descriptionXml (*description) : juce::String();
}

juce::PluginDescription pluginDescription (const std::string& name)
{
    const auto description = scanPlugin (testPluginBundle (name));
    EXPECT_TRUE (description.has_value()) << "the host's scan found nothing in " << name;
    return description.value_or (juce::PluginDescription());
}

// Counters are reset, so each session hands out lane 1 and slot 0 first, and slots caps the slots
// lane() may use.
void SuiteHost::start (EngineSession::Options options)
{
    slots = options.laneCount;
    nextLane = 1;
    nextSlot = 0;
    session = std::make_unique<EngineSession> (std::move (options));
}

void SuiteHost::stop()
{
    // Calling stop() without a running session does nothing, so it is harmless to call it twice.
    if (session == nullptr)
        return;
    const auto status = session->quit();
    EXPECT_EQ (status, std::optional (0)) << "the host did not end normally; its last output:\n" << tail (session->host());
    session.reset();
}

TestLane SuiteHost::lane (const juce::String& name, bool attach)
{
    TestLane lane;
    lane.number = nextLane++;
    EXPECT_TRUE (session->initLane (lane.number, name));
    // A lane that is not attached gets no slot and no wake object.
    if (! attach)
        return lane;

    // Past the cap the failure is recorded, but the slot is still assigned.
    EXPECT_LT (nextSlot, slots) << "the suite's region has too few lane slots";
    lane.slot = nextSlot++;
    auto attached = session->attach (lane.number, static_cast<int> (lane.slot), 1);
    EXPECT_TRUE (attached.reply.isValid());
    EXPECT_EQ (attached.reply["errorMessage"].toString(), "");
    lane.wake = std::move (attached.wake);
    return lane;
}

juce::ValueTree ask (EngineSession& engine, std::uint32_t lane, const juce::ValueTree& request, std::chrono::milliseconds timeout)
{
    // A timeout gives an empty ValueTree, which fails any later property check without crashing.
    const auto reply = engine.request (lane, request, {}, timeout);
    EXPECT_TRUE (reply.has_value()) << "no reply to " << request.getType().toString();
    return reply ? reply->tree : juce::ValueTree();
}

LoadReply loadOk (EngineSession& engine, std::uint32_t lane, const juce::String& xml, const LoadOptions& options)
{
    auto reply = loadPlugin (engine, lane, xml, options);
    EXPECT_TRUE (reply.tree.isValid()) << "no load reply";
    EXPECT_EQ (reply.errorMessage, "");
    return reply;
}

std::vector<ReceivedMessage> collect (EngineSession& engine)
{
    // The sync makes sure every message the engine sent up to now has arrived before the zero-wait
    // drain.
    EXPECT_TRUE (engine.sync());
    std::vector<ReceivedMessage> messages;
    while (auto next = engine.receive (0ms))
        messages.push_back (std::move (*next));
    return messages;
}

StereoAudio testSignal (std::size_t frames, std::int64_t firstFrame, float level)
{
    StereoAudio audio { std::vector<float> (frames), std::vector<float> (frames) };
    for (std::size_t i = 0; i < frames; ++i)
    {
        // Time comes from the absolute frame index at 44100 Hz: 441 Hz on the left, and 110.25 Hz
        // shifted by 0.5 rad on the right, so the two channels differ.
        const auto t = static_cast<double> (firstFrame + static_cast<std::int64_t> (i)) / 44100.0;
        audio.left[i] = level * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 441.0 * t));
        audio.right[i] = level * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 110.25 * t + 0.5));
    }
    return audio;
}
} // namespace e2e
