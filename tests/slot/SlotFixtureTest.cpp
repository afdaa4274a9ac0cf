// The slot with the test plugins built for it: the exact parameter layout through JUCE's VST3
// host, instruments and the one accepted, a mono-only effect, a plugin that really delays by the
// latency it reports, a busy one, a slow one to construct.

#include "SlotSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace slottest;
using namespace std::chrono_literals;
using vantrel::LogLevel;

namespace
{
enum class Mode
{
    sync,
    async
};

void PrintTo (Mode mode, std::ostream* os) { *os << (mode == Mode::sync ? "Sync" : "Async"); }

std::string modeName (const ::testing::TestParamInfo<Mode>& info)
{
    return info.param == Mode::sync ? "Sync" : "Async";
}

LoadPluginResult load (Plugin& slot, const juce::PluginDescription& request, Mode mode)
{
    if (mode == Mode::sync)
        return slot.loadPlugin (request, std::nullopt);

    std::optional<LoadPluginResult> delivered;
    auto now = slot.loadPluginAsync (request, std::nullopt, [&] (LoadPluginResult r) { delivered = std::move (r); });
    if (now.has_value())
    {
        drainMessages();
        EXPECT_FALSE (delivered.has_value()) << "an immediate answer never calls back";
        return std::move (*now);
    }
    EXPECT_TRUE (pumpUntil ([&] { return delivered.has_value(); }));
    return delivered.value_or (LoadPluginResult());
}

juce::AudioProcessorParameter* pluginParameter (Plugin& slot, const juce::String& name)
{
    auto* entry = slot.parameterLayout->findParameter (name);
    return entry != nullptr ? entry->pluginParameter : nullptr;
}

class Fixtures : public ::testing::TestWithParam<Mode>
{
};

struct ExpectedParameter
{
    const char* id;
    const char* name;
    float defaultValue;
    std::optional<int> numSteps;
};
} // namespace

TEST_P (Fixtures, TheLayoutHoldsEveryParameterButTheSkippedOnesWithJucesIdsAndSteps)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck A");
    const auto result = load (slot, describe (testPluginPath ("VantrelTestParams")), GetParam());
    ASSERT_TRUE (result.errorMessage.isEmpty()) << result.errorMessage;

    // Skipped: "Internal" and "INTERNAL", and the 16 x 130 "MIDI CC c|n" parameters JUCE adds
    // for a plugin that takes MIDI; "midi cc lower" is not one of them.
    const std::vector<ExpectedParameter> expected {
        { "102865796", "Level", 60.0f / 72.0f, std::nullopt },
        { "109761319", "Steps", 3.0f / 7.0f, 8 },
        { "109399969", "Shape", 0.5f, 3 },
        { "537889601", "Enabled", 1.0f, 2 },
        { "3343967", "Many Steps", 0.0f, 10001 },
        { "3357571", "Most Steps", 0.0f, 10000 },
        { "1073146689", "midi cc lower", 0.0f, std::nullopt },
        { "1266577809", "Target", 0.5f, std::nullopt },
        { "3108362", "Edit Request", 0.0f, std::nullopt },
        { "1957247156", "Edit Thread", 0.0f, 2 },
        { "591066894", "Editor Size", 0.0f, 2 },
        { "1652125811", "Bypass", 0.0f, 2 },
    };
    EXPECT_EQ (slot.instance->getParameters().size(), 13 + 1 + 16 * 130);
    ASSERT_TRUE (result.parameterLayout.has_value());
    const auto& layout = *result.parameterLayout;
    ASSERT_EQ (layout.parameters.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE (expected[i].name);
        const auto& p = *layout.parameters[i];
        EXPECT_EQ (p.id, expected[i].id);
        EXPECT_EQ (p.name, expected[i].name);
        EXPECT_FLOAT_EQ (p.defaultValue, expected[i].defaultValue);
        EXPECT_EQ (p.numSteps, expected[i].numSteps);
        EXPECT_TRUE (p.options.isEmpty());
        EXPECT_EQ (p.type, ParameterType::External);
        EXPECT_NE (p.pluginParameter, nullptr);
    }

    // Only the step count above 10000 is reported; nothing breaks a validation rule.
    EXPECT_EQ (log.count (LogLevel::Error, "Plugin::finalizeLoadPlugin",
                          "Parameter has an invalid number of steps: 10001 (Many Steps), isDiscrete=1,  isBoolean=0,  "
                          "isChoice=0,  isMetaParameter=0,  isAutomatable=1"),
               1);
    EXPECT_EQ (log.countContaining (LogLevel::Error, "Plugin::finalizeLoadPlugin", "invalid number of steps"), 1);
    EXPECT_EQ (log.countContaining (LogLevel::Error, "vantrel::internalEffectsCheck", ""), 0);
}

TEST_P (Fixtures, InstrumentsAreRefusedExceptLoopcloud)
{
    SlotLog log;
    ensureMessageThread();

    Plugin refused ("Deck A");
    const auto instrument = describe (testPluginPath ("VantrelTestInstrument"));
    ASSERT_TRUE (instrument.isInstrument);
    const auto result = load (refused, instrument, GetParam());
    const std::string text = "Plugin format not supported. Vantrel does not support instruments, only audio effects.\n"
                             "VantrelTestInstrument (VST3)";
    EXPECT_EQ (result.errorMessage.toStdString(), text);
    EXPECT_FALSE (result.pluginId.has_value());
    EXPECT_EQ (result.pluginDescription.name, "VantrelTestInstrument") << "the refusal keeps the request";
    EXPECT_EQ (refused.instance, nullptr);
    EXPECT_NE (log.text().find ("[PluginResult::error] PluginResult::error " + text + "\n"), std::string::npos)
        << "logged without the lane label";

    Plugin accepted ("Deck A");
    const auto loopcloud = describe (testPluginPath ("Loopcloud"));
    ASSERT_TRUE (loopcloud.isInstrument);
    const auto loaded = load (accepted, loopcloud, GetParam());
    ASSERT_TRUE (loaded.errorMessage.isEmpty()) << loaded.errorMessage;
    ASSERT_NE (accepted.instance, nullptr);
    ASSERT_TRUE (loaded.parameterLayout.has_value());
    ASSERT_EQ (loaded.parameterLayout->parameters.size(), 1u) << "only Bypass: every MIDI CC parameter is skipped";
    EXPECT_EQ (loaded.parameterLayout->parameters[0]->name, "Bypass");

    auto otherCase = loopcloud;
    otherCase.name = "loopcloud";
    Plugin caseMatters ("Deck A");
    EXPECT_TRUE (load (caseMatters, otherCase, GetParam()).errorMessage.startsWith ("Plugin format not supported."));
    EXPECT_EQ (caseMatters.instance, nullptr);
}

TEST_P (Fixtures, AMonoOnlyEffectIsRefusedWithItsBusesListed)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck A");
    const auto result = load (slot, describe (testPluginPath ("VantrelTestMono")), GetParam());

    const std::string text = "Plugin does not support stereo. Vantrel only supports stereo effect plugins.\n"
                             "VantrelTestMono (VST3) [1:1]";
    EXPECT_EQ (result.errorMessage.toStdString(), text);
    EXPECT_FALSE (result.parameterLayout.has_value());
    EXPECT_EQ (slot.instance, nullptr);
    const auto* const at = "Plugin::finalizeLoadPlugin";
    EXPECT_EQ (log.count (LogLevel::Info, at, "Could not initialize input to stereo for VantrelTestMono (VST3)"), 1);
    EXPECT_EQ (log.count (LogLevel::Info, at, "Could not initialize output to stereo for VantrelTestMono (VST3)"), 1);
    EXPECT_EQ (log.count (LogLevel::Info, at, "Input Bus 0\t: 1"), 3);
    EXPECT_EQ (log.count (LogLevel::Info, at, "Output Bus 0\t: 1"), 3);
    EXPECT_NE (log.text().find ("[PluginResult::error] PluginResult::error " + text + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P (Modes, Fixtures, ::testing::Values (Mode::sync, Mode::async), modeName);

TEST (FixtureSlowLoad, AnAsynchronousLoadReturnsAtOnceAndTheSlotStaysEmptyUntilItCompletes)
{
    ensureMessageThread();
    const auto request = describe (testPluginPath ("VantrelTestSlowLoad")); // constructs one itself
    Plugin slot ("Deck A");

    std::optional<LoadPluginResult> delivered;
    const auto before = std::chrono::steady_clock::now();
    const auto now = slot.loadPluginAsync (request, std::nullopt, [&] (LoadPluginResult r) { delivered = std::move (r); });
    EXPECT_LT (std::chrono::steady_clock::now() - before, 1000ms);
    ASSERT_FALSE (now.has_value());
    EXPECT_EQ (slot.instance, nullptr);

    ASSERT_TRUE (pumpUntil ([&] { return delivered.has_value(); }));
    EXPECT_GE (std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_TRUE (delivered->errorMessage.isEmpty()) << delivered->errorMessage;
    EXPECT_NE (slot.instance, nullptr);
}

// Latency ---------------------------------------------------------------------------------------

namespace
{
/** Ramp blocks through the slot on a lane thread; every output sample must be `expected`. */
void runRamp (Plugin& slot, int& t, const std::vector<int>& lengths, int blocks,
              const std::function<float (int)>& expected, const std::function<void (int)>& beforeBlock = {})
{
    onLaneThread ([&] {
        for (int k = 0; k < blocks; ++k)
        {
            if (beforeBlock)
                beforeBlock (k);
            const auto frames = lengths[static_cast<size_t> (k) % lengths.size()];
            auto block = rampBlock (frames, 1 + t);
            slot.process (block, AudioPlayhead());
            for (int i = 0; i < frames; ++i)
            {
                ASSERT_EQ (block.getSample (0, i), expected (t + i)) << "sample " << t + i << ", block " << k << " of " << frames;
                ASSERT_EQ (block.getSample (1, i), -expected (t + i)) << "sample " << t + i << ", block " << k;
            }
            t += frames;
        }
    });
}

float inputAt (int t)
{
    return static_cast<float> (1 + t);
}

/** Sets the latency plugin's delay and runs one processed block so it takes it, then waits for
    JUCE to hand the new latency to the host and switches the slot off. Returns where the slot's
    ring restarted: at that block when the slot saw the new latency there already (a switch-on
    re-activates the plugin, which then reports it at once), else after it. */
int changeLatency (Plugin& slot, int samples, int& t)
{
    pluginParameter (slot, "Latency")->setValue (static_cast<float> (samples) / 1000000.0f);
    slot.enableProcessing (true);
    const auto start = t;
    onLaneThread ([&] {
        auto block = rampBlock (64, 1 + t);
        slot.process (block, AudioPlayhead());
    });
    t += 64;
    EXPECT_TRUE (pumpUntil ([&] { return slot.instance->getLatencySamples() == samples; }));
    slot.enableProcessing (false);
    return slot.sampleDelay.getMaxDelay() == std::min (samples, Plugin::maxLatencySamples) ? start : t;
}

const std::vector<int> allLengths { 1, 64, 511, 2048 };
} // namespace

TEST (FixtureLatency, SwitchedOffTheBlockComesOutDelayedByExactlyTheLatency)
{
    SlotLog log;
    auto slot = loadInto (testPluginPath ("VantrelTestLatency"));
    ASSERT_EQ (slot->instance->getLatencySamples(), 100);
    const auto name = slot->getReadablePluginString().toStdString();

    int t = 0;
    runRamp (*slot, t, allLengths, 16, [] (int at) { return at < 100 ? 0.0f : inputAt (at - 100); });
    for (const auto frames : allLengths)
        runRamp (*slot, t, { frames }, 5, [] (int at) { return inputAt (at - 100); });

    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::process", "Plugin " + name + " latency changed to 100 (for lane Deck A)"), 1);
    EXPECT_EQ (slot->sampleDelay.getSize(), 2148);
}

TEST (FixtureLatency, SwitchingOnAndOffNeverMovesTheChainsDelay)
{
    auto slot = loadInto (testPluginPath ("VantrelTestLatency"));

    // On for two blocks, off for two, and so on. Each switch-on resets the plugin, whose own delay
    // line then starts silent; apart from that every sample is the input 100 samples back,
    // processed or bypassed.
    int t = 0;
    int switchedOnAt = -1000000;
    runRamp (
        *slot, t, { 2048, 1, 64, 511, 2048, 511, 64 }, 28,
        [&] (int at) { return at < 100 || at - switchedOnAt < 100 ? 0.0f : inputAt (at - 100); },
        [&] (int k) {
            const auto on = (k / 2) % 2 == 0;
            if (on && ! slot->processingEnabled.load())
                switchedOnAt = t;
            if (on != slot->processingEnabled.load())
                slot->enableProcessing (on);
        });
}

TEST (FixtureLatency, ALatencyChangeResizesTheRingAndRestartsTheBypassDelay)
{
    SlotLog log;
    auto slot = loadInto (testPluginPath ("VantrelTestLatency"));
    const auto name = slot->getReadablePluginString().toStdString();

    int t = 0;
    runRamp (*slot, t, { 2048 }, 2, [] (int at) { return at < 100 ? 0.0f : inputAt (at - 100); });

    const auto changedAt = changeLatency (*slot, 3000, t);
    runRamp (*slot, t, allLengths, 12, [&] (int at) { return at - changedAt < 3000 ? 0.0f : inputAt (at - 3000); });
    EXPECT_EQ (slot->sampleDelay.getSize(), 5048);
    EXPECT_EQ (slot->sampleDelay.getCapacity(), 5048);

    const auto shrunkAt = changeLatency (*slot, 250, t);
    runRamp (*slot, t, allLengths, 8, [&] (int at) { return at - shrunkAt < 250 ? 0.0f : inputAt (at - 250); });
    EXPECT_EQ (slot->sampleDelay.getSize(), 2298);
    EXPECT_EQ (slot->sampleDelay.getCapacity(), 5048) << "the storage only grows";

    for (const auto latency : { 3000, 250 })
        EXPECT_EQ (log.count (LogLevel::Info, "Plugin::process",
                              "Plugin " + name + " latency changed to " + std::to_string (latency) + " (for lane Deck A)"),
                   1);
}

TEST (FixtureLatency, ALatencyBeyondTheLanesRangeIsClampedForTheRing)
{
    SlotLog log;
    auto slot = loadInto (testPluginPath ("VantrelTestLatency"));
    const auto name = slot->getReadablePluginString().toStdString();

    int t = 0;
    const auto changedAt = changeLatency (*slot, 1000000, t);
    runRamp (*slot, t, { 2048 }, 441000 / 2048 + 3,
             [&] (int at) { return at - changedAt < 441000 ? 0.0f : inputAt (at - 441000); });

    EXPECT_EQ (slot->sampleDelay.getDelay(), 441000);
    EXPECT_EQ (slot->sampleDelay.getSize(), 443048);
    EXPECT_EQ (log.count (LogLevel::Warn, "Plugin::process",
                          "Plugin " + name + " reports a latency of 1000000 samples, outside 0 to 441000; its bypass is "
                          "delayed by 441000 (for lane Deck A)"),
               1);
}

// A busy plugin ---------------------------------------------------------------------------------

TEST (FixtureBusy, ASlowBlockIsReportedAndALaneInsideItPastTheCloseTimeOutKeepsTheOldPlugin)
{
    SlotLog log;
    LaneGate laneGate;
    laneGate.setCloseTimeout (100ms);
    auto slot = loadInto (testPluginPath ("VantrelTestBusy"));
    slot->gate = &laneGate;
    const auto name = slot->getReadablePluginString().toStdString();
    auto* const busyInstance = slot->instance.get();
    const auto request = describe (testPluginPath ("VantrelTestEffect"));

    pluginParameter (*slot, "Busy Time")->setValue (1000.0f / 5000.0f);
    slot->enableProcessing (true);

    std::atomic<bool> inside { false };
    std::thread lane ([&] {
        const LaneGate::ScopedEntry entry (laneGate);
        inside = entry.entered();
        auto block = rampBlock (2048, 1);
        slot->process (block, AudioPlayhead());
    });
    while (! inside.load())
        std::this_thread::yield();

    const auto before = std::chrono::steady_clock::now();
    const auto result = slot->loadPlugin (request, std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - before;
    lane.join();

    EXPECT_EQ (result.errorMessage, "The lane stays busy, cannot load a plugin");
    EXPECT_GE (waited, 100ms);
    EXPECT_LT (waited, LaneGate::defaultCloseTimeout);
    EXPECT_EQ (slot->instance.get(), busyInstance);

    // The slow block: reported at once through the real-time hand-over, with its time.
    const std::string head = "A single plugin spent more than half of the available audio processing time in 1 block(s), the slowest ";
    const auto tail = " us: " + name + " (for lane Deck A)";
    ASSERT_TRUE (pumpUntil ([&] { return log.countContaining (LogLevel::Warn, "Plugin::process", head) == 1; }, 3000));
    long microseconds = -1;
    for (const auto& line : log.lines())
        if (const auto at = line.find (head); at != std::string::npos)
        {
            EXPECT_TRUE (line.ends_with (tail)) << line;
            microseconds = std::stol (line.substr (at + head.size()));
        }
    EXPECT_GE (microseconds, 1000000);
    EXPECT_LT (microseconds, 10000000);

    // Another slow block at once: kept for the next report, not written.
    pluginParameter (*slot, "Busy Time")->setValue (30.0f / 5000.0f);
    onLaneThread ([&] {
        auto block = rampBlock (2048, 1);
        slot->process (block, AudioPlayhead());
    });
    EXPECT_EQ (slot->slowBlockReport.slowBlockCount, 1u);
    EXPECT_GE (slot->slowBlockReport.slowestMs, 30.0);
    juce::Thread::sleep (100);
    EXPECT_EQ (log.countContaining (LogLevel::Warn, "Plugin::process", "A single plugin spent"), 1);
}
