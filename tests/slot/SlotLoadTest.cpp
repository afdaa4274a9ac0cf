// Loading into a slot with our own stereo test effect: synchronous and asynchronous loads, the
// parameter layout through JUCE's VST3 host, ids, every refusal text, a busy lane before the
// unload and before the install, a slot that goes before its load completes.

#include "SlotSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace slottest;
using namespace std::chrono_literals;
using vantrel::LogLevel;
namespace fs = std::filesystem;

namespace
{
const std::string testEffect = testPluginPath ("VantrelTestEffect");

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

/** A load the way the chain makes it; for an asynchronous one, waits for the callback and checks
    that it comes exactly once (or never, when the load answered at once). */
LoadPluginResult load (Plugin& slot, const juce::PluginDescription& request, std::optional<PluginInstanceId> id, Mode mode)
{
    if (mode == Mode::sync)
        return slot.loadPlugin (request, id);

    int calls = 0;
    LoadPluginResult delivered;
    auto now = slot.loadPluginAsync (request, id, [&] (LoadPluginResult r) {
        ++calls;
        delivered = std::move (r);
    });
    if (now.has_value())
    {
        drainMessages();
        EXPECT_EQ (calls, 0) << "an immediate answer never calls back";
        return std::move (*now);
    }
    EXPECT_EQ (calls, 0) << "the callback comes from the message loop";
    EXPECT_TRUE (pumpUntil ([&] { return calls > 0; }));
    drainMessages();
    EXPECT_EQ (calls, 1);
    return delivered;
}

struct ExpectedParameter
{
    const char* id;
    const char* name;
    float defaultValue;
    std::optional<int> numSteps;
};

void expectEmpty (const Plugin& slot)
{
    EXPECT_EQ (slot.instance, nullptr);
    EXPECT_EQ (slot.parameterLayout, nullptr);
    EXPECT_FALSE (slot.description.has_value());
    EXPECT_FALSE (slot.pluginReset.has_value());
    EXPECT_TRUE (slot.pluginId.isNull());
    EXPECT_EQ (slot.processingLogName, slot.laneLabel);
    EXPECT_FALSE (slot.processingEnabled.load());
}

/** A copy of the test effect's bundle whose shared object is cut short. */
class BrokenBundle
{
public:
    BrokenBundle()
    {
        const auto source = juce::File (testEffect);
        bundle = folder.getFile().getChildFile ("VantrelTestEffect.vst3");
        EXPECT_TRUE (folder.getFile().createDirectory());
        EXPECT_TRUE (source.copyDirectoryTo (bundle));
        const auto library = bundle.getChildFile ("Contents/x86_64-linux/VantrelTestEffect.so");
        EXPECT_TRUE (library.existsAsFile());
        fs::resize_file (library.getFullPathName().toStdString(), 4096);
    }
    ~BrokenBundle() { folder.getFile().deleteRecursively(); }
    BrokenBundle (const BrokenBundle&) = delete;
    BrokenBundle& operator= (const BrokenBundle&) = delete;

    juce::File bundle;

private:
    juce::TemporaryFile folder;
};

class SlotLoad : public ::testing::TestWithParam<Mode>
{
};
} // namespace

TEST_P (SlotLoad, InstallsTheStereoEffectWithItsLayoutAndLeavesProcessingOff)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck A");
    auto request = describe (testEffect);
    request.version = "as requested";

    const auto result = load (slot, request, std::nullopt, GetParam());
    ASSERT_TRUE (result.errorMessage.isEmpty()) << result.errorMessage;
    ASSERT_NE (slot.instance, nullptr);
    ASSERT_TRUE (result.pluginId.has_value());
    EXPECT_FALSE (result.pluginId->isNull());
    EXPECT_EQ (*result.pluginId, slot.pluginId);

    EXPECT_EQ (result.pluginDescription.version, "as requested") << "the result reports the request";
    ASSERT_TRUE (slot.description.has_value());
    EXPECT_NE (slot.description->version, "as requested") << "the slot keeps the instance's own";
    EXPECT_EQ (slot.description->name, "VantrelTestEffect");

    // JUCE's VST3 host names parameters by their VST3 id in decimal; the wrapper adds "Bypass".
    const std::vector<ExpectedParameter> expected {
        { "3165055", "Gain", 0.5f, std::nullopt },
        { "3357091", "Mode", 0.0f, 3 },
        { "963780566", "Invert", 0.0f, 2 },
        { "1652125811", "Bypass", 0.0f, 2 },
    };
    ASSERT_TRUE (result.parameterLayout.has_value());
    ASSERT_NE (slot.parameterLayout, nullptr);
    const auto& layout = *result.parameterLayout;
    ASSERT_EQ (layout.parameters.size(), expected.size());
    ASSERT_EQ (slot.parameterLayout->parameters.size(), expected.size());
    const auto& pluginParameters = slot.instance->getParameters();
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE (expected[i].name);
        const auto& p = *layout.parameters[i];
        EXPECT_EQ (p.id, expected[i].id);
        EXPECT_EQ (p.name, expected[i].name);
        EXPECT_EQ (p.type, ParameterType::External);
        EXPECT_EQ (p.min, 0.0f);
        EXPECT_EQ (p.max, 1.0f);
        EXPECT_EQ (p.defaultValue, expected[i].defaultValue);
        EXPECT_EQ (p.lastValue.load(), expected[i].defaultValue);
        EXPECT_EQ (p.numSteps, expected[i].numSteps);
        EXPECT_FALSE (p.centerValue.has_value());
        EXPECT_TRUE (p.options.isEmpty()) << "JUCE's VST3 host gives no value texts";
        EXPECT_FALSE (p.flag);
        EXPECT_EQ (p.pluginParameter, pluginParameters[static_cast<int> (i)]);

        const auto& own = *slot.parameterLayout->parameters[i];
        EXPECT_NE (&own, &p);
        EXPECT_EQ (own.id, p.id);
        EXPECT_EQ (own.pluginParameter, p.pluginParameter);
        EXPECT_EQ (slot.parameterLayout->findParameter (p.id), &own);
    }

    EXPECT_FALSE (slot.processingEnabled.load());
    EXPECT_EQ (slot.localBuffer.getNumChannels(), 2);
    EXPECT_EQ (slot.localBuffer.getNumSamples(), 2048);
    ASSERT_TRUE (slot.pluginReset.has_value());
    EXPECT_FALSE (slot.pluginReset->isAudioUnit());
    EXPECT_EQ (slot.processingLogName, slot.getReadablePluginString() + " (for lane Deck A)");

    const auto loading = GetParam() == Mode::sync ? std::pair { "Plugin::loadPlugin", "Loading plugin: <?xml" }
                                                   : std::pair { "Plugin::loadPluginAsync", "Loading plugin async: <?xml" };
    EXPECT_EQ (log.countContaining (LogLevel::Info, loading.first, loading.second), 1);
    EXPECT_NE (log.text().find ("<PLUGIN name=\"VantrelTestEffect\""), std::string::npos);
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::finalizeLoadPlugin",
                          "Loading plugin " + request.fileOrIdentifier.toStdString() + " succes ("
                              + slot.getReadablePluginString().toStdString() + ") (for lane Deck A)"),
               1);
    EXPECT_EQ (log.problems(), 0);
}

TEST_P (SlotLoad, ReportsTheRequestedIdOrANewOneEveryLoadAndUnloadsTheOldPluginFirst)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck A");
    const auto request = describe (testEffect);
    const PluginInstanceId asked ("0badcafe-1111-4222-8333-444455556666");

    const auto first = load (slot, request, asked, GetParam());
    ASSERT_EQ (first.pluginId, std::optional (asked));
    EXPECT_EQ (slot.pluginId, asked);

    const auto second = load (slot, request, std::nullopt, GetParam());
    const auto third = load (slot, request, std::nullopt, GetParam());
    ASSERT_TRUE (second.pluginId.has_value() && third.pluginId.has_value());
    EXPECT_NE (*second.pluginId, asked);
    EXPECT_NE (*third.pluginId, *second.pluginId);
    EXPECT_EQ (slot.pluginId, *third.pluginId);

    // The old plugin goes before the new one is created.
    const auto text = log.text();
    const auto installed = text.find (" succes (VantrelTestEffect-0badcafe) (for lane Deck A)\n");
    const auto unloading = text.find ("[Plugin::unloadUnderGate] Unloading plugin: VantrelTestEffect-0badcafe (for lane Deck A)\n");
    ASSERT_NE (installed, std::string::npos);
    ASSERT_NE (unloading, std::string::npos);
    EXPECT_LT (installed, unloading);
    EXPECT_LT (unloading, text.find ("Loading plugin", installed));
}

TEST_P (SlotLoad, ALoadThatFailsAfterTheUnloadLeavesTheSlotEmpty)
{
    SlotLog log;
    auto slot = loadInto (testEffect);
    const auto old = slot->getReadablePluginString().toStdString();
    auto request = describe (testEffect);
    request.pluginFormatName = "AudioUnit";

    const auto result = load (*slot, request, std::nullopt, GetParam());
    EXPECT_FALSE (result.errorMessage.isEmpty());
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::unloadUnderGate", "Unloading plugin: " + old + " (for lane Deck A)"), 1);
    expectEmpty (*slot);
}

INSTANTIATE_TEST_SUITE_P (Modes, SlotLoad, ::testing::Values (Mode::sync, Mode::async), modeName);

// Refusals -----------------------------------------------------------------------------------

namespace
{
struct Refusal
{
    const char* label;
    std::function<void (juce::PluginDescription&)> change;
    std::function<std::string (const juce::PluginDescription&)> error;
    int emptyDescriptionChecks;
    int emptyFileChecks;
};

void PrintTo (const Refusal& refusal, std::ostream* os) { *os << refusal.label; }

const auto noFormat = [] (const juce::PluginDescription& d) {
    const auto name = d.descriptiveName.isEmpty() ? d.name : d.descriptiveName;
    return "No compatible plug-in format exists for this plug-in (" + name.toStdString() + ", "
           + d.pluginFormatName.toStdString() + ", '" + d.fileOrIdentifier.toStdString() + "')";
};

std::vector<Refusal> refusals()
{
    return {
        { "AudioUnit", [] (auto& d) { d.pluginFormatName = "AudioUnit"; }, noFormat, 0, 0 },
        { "NoFormatName", [] (auto& d) { d.pluginFormatName = ""; }, noFormat, 1, 0 },
        { "NoFile", [] (auto& d) { d.fileOrIdentifier = ""; }, noFormat, 0, 1 },
        { "NoDescriptiveName", [] (auto& d) { d.descriptiveName = ""; d.name = "Plain Name"; d.pluginFormatName = "AudioUnit"; },
          noFormat, 0, 0 },
        { "MissingBundle", [] (auto& d) { d.fileOrIdentifier = "/nonexistent/VantrelTestEffect.vst3"; }, noFormat, 0, 0 },
    };
}

class SlotRefusal : public ::testing::TestWithParam<std::tuple<Refusal, Mode>>
{
};

std::string refusalName (const ::testing::TestParamInfo<std::tuple<Refusal, Mode>>& info)
{
    return std::string (std::get<0> (info.param).label) + (std::get<1> (info.param) == Mode::sync ? "Sync" : "Async");
}
} // namespace

TEST_P (SlotRefusal, RefusesWithTheTextAndLeavesTheSlotEmpty)
{
    const auto& [refusal, mode] = GetParam();
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck A");
    auto request = describe (testEffect);
    refusal.change (request);
    const auto expected = refusal.error (request);

    const auto result = load (slot, request, PluginInstanceId(), mode);
    EXPECT_EQ (result.errorMessage.toStdString(), expected);
    EXPECT_FALSE (result.pluginId.has_value());
    EXPECT_FALSE (result.parameterLayout.has_value());
    EXPECT_EQ (result.pluginDescription.name, juce::String()) << "a failed creation reports no description";
    expectEmpty (slot);

    // Logged without the lane label: the line ends with the text itself.
    EXPECT_NE (log.text().find ("[PluginResult::error] PluginResult::error " + expected + "\n"), std::string::npos);
    EXPECT_EQ (log.count (LogLevel::Error, "Plugin::finalizeLoadPlugin", "Audio plugin format manager failed to load the plugin!"), 1);
    EXPECT_EQ (log.countContaining (LogLevel::Error, "vantrel::internalEffectsCheck", "Plugin description is empty: <?xml"),
               refusal.emptyDescriptionChecks);
    EXPECT_EQ (log.countContaining (LogLevel::Error, "vantrel::internalEffectsCheck", "File or identifier is empty: <?xml"),
               refusal.emptyFileChecks);
}

INSTANTIATE_TEST_SUITE_P (Texts, SlotRefusal,
                          ::testing::Combine (::testing::ValuesIn (refusals()), ::testing::Values (Mode::sync, Mode::async)),
                          refusalName);

TEST_P (SlotLoad, BrokenBundlesFailWithTheFormatsText)
{
    ensureMessageThread();
    const BrokenBundle cutAtFourKilobytes;
    const std::vector<std::pair<juce::String, juce::String>> bundles {
        { "VantrelTestBroken", testPluginPath ("VantrelTestBroken") }, // 512 bytes left
        { "VantrelTestEffect", cutAtFourKilobytes.bundle.getFullPathName() },
    };
    for (const auto& [name, path] : bundles)
    {
        SCOPED_TRACE (path);
        Plugin slot ("Deck A");
        auto request = describe (testEffect);
        request.name = request.descriptiveName = name;
        request.fileOrIdentifier = path;

        const auto result = load (slot, request, std::nullopt, GetParam());
        EXPECT_EQ (result.errorMessage, "Unable to load VST-3 plug-in file (" + name + ", VST3, '" + path + "')");
        expectEmpty (slot);
    }
}

// The gate ------------------------------------------------------------------------------------

TEST_P (SlotLoad, ALaneThatStaysBusyKeepsTheOldPlugin)
{
    SlotLog log;
    LaneGate laneGate;
    laneGate.setCloseTimeout (100ms);
    auto slot = loadInto (testEffect);
    slot->gate = &laneGate;
    const auto oldId = slot->pluginId;
    auto* const oldInstance = slot->instance.get();

    ReaderInside lane (laneGate);
    ASSERT_TRUE (lane.entered);
    const auto before = std::chrono::steady_clock::now();
    const auto result = load (*slot, describe (testEffect), std::nullopt, GetParam());
    const auto waited = std::chrono::steady_clock::now() - before;
    lane.leave();

    EXPECT_EQ (result.errorMessage, "The lane stays busy, cannot load a plugin");
    EXPECT_FALSE (result.pluginId.has_value());
    EXPECT_GE (waited, 100ms);
    EXPECT_LT (waited, LaneGate::defaultCloseTimeout);
    EXPECT_EQ (log.count (LogLevel::Error, "PluginResult::error",
                          "PluginResult::error The lane stays busy, cannot load a plugin (for lane Deck A)"),
               1);
    EXPECT_EQ (slot->instance.get(), oldInstance);
    EXPECT_EQ (slot->pluginId, oldId);
    EXPECT_FALSE (laneGate.isClosed());

    // The old plugin still runs.
    slot->parameterLayout->findParameter ("Gain")->pluginParameter->setValue (0.25f);
    slot->enableProcessing (true);
    auto block = rampBlock (64, 4);
    onLaneThread ([&] { slot->process (block, AudioPlayhead()); });
    EXPECT_EQ (block.getSample (0, 0), 2.0f);
}

TEST (SlotInstall, ALaneBusyAtTheInstallDropsTheNewPlugin)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck A");
    slot.gate->setCloseTimeout (100ms);
    std::optional<LoadPluginResult> delivered;
    const auto now = slot.loadPluginAsync (describe (testEffect), std::nullopt, [&] (LoadPluginResult r) { delivered = std::move (r); });
    ASSERT_FALSE (now.has_value());

    // The lane thread gets in between the unload and the completion.
    ReaderInside lane (*slot.gate);
    ASSERT_TRUE (pumpUntil ([&] { return delivered.has_value(); }));
    lane.leave();

    EXPECT_EQ (delivered->errorMessage, "The lane stays busy, cannot load the plugin (VantrelTestEffect (VST3))");
    EXPECT_FALSE (delivered->pluginId.has_value());
    ASSERT_TRUE (delivered->parameterLayout.has_value()) << "the result keeps the layout it captured";
    EXPECT_EQ (delivered->parameterLayout->parameters.size(), 4u);
    EXPECT_EQ (log.count (LogLevel::Error, "PluginResult::error",
                          "PluginResult::error The lane stays busy, cannot load the plugin (VantrelTestEffect (VST3)) (for lane Deck A)"),
               1);
    expectEmpty (slot);
}

TEST (SlotInstall, ASlotDestroyedBeforeItsLoadCompletesIsNeverCalledBack)
{
    ensureMessageThread();
    for (const auto keepFormats : { true, false })
    {
        SCOPED_TRACE (keepFormats ? "format manager kept by another slot" : "last slot gone");
        SlotLog log;
        std::optional<Plugin> other;
        if (keepFormats)
            other.emplace ("Deck B");

        auto slot = std::make_unique<Plugin> ("Deck A");
        int calls = 0;
        const auto now = slot->loadPluginAsync (describe (testEffect), std::nullopt, [&] (LoadPluginResult) { ++calls; });
        ASSERT_FALSE (now.has_value());
        slot.reset();

        drainMessages();
        drainMessages();
        EXPECT_EQ (calls, 0);
        EXPECT_EQ (log.countContaining (LogLevel::Info, "Plugin::finalizeLoadPlugin", "succes"), 0);
    }
}

TEST (SlotInstall, RefusesToInstallOffTheMessageThread)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck A");
    LoadPluginResult result;
    onLaneThread ([&] {
        LoadPluginResult incoming;
        incoming.pluginId = PluginInstanceId();
        result = slot.finalizeLoadPlugin (std::move (incoming), nullptr);
    });
    EXPECT_EQ (result.errorMessage, "not called from the main thread");
    EXPECT_FALSE (result.pluginId.has_value());
    EXPECT_EQ (log.count (LogLevel::Error, "PluginResult::error",
                          "PluginResult::error not called from the main thread (for lane Deck A)"),
               1);
    expectEmpty (slot);
}

TEST (SlotConstruction, ANewSlotIsEmptyWithItsOwnGateAndASilentRing)
{
    ensureMessageThread();
    const Plugin named ("Deck A");
    EXPECT_EQ (named.laneLabel, " (for lane Deck A)");
    EXPECT_EQ (named.processingLogName, " (for lane Deck A)");
    EXPECT_EQ (named.gate, &named.fallbackGate);
    EXPECT_EQ (named.localBuffer.getNumChannels(), 0);
    EXPECT_EQ (named.sampleDelay.getSize(), 4096);
    EXPECT_EQ (named.visibility, PluginVisibility::hidden);
    expectEmpty (named);

    const Plugin unnamed ("");
    EXPECT_EQ (unnamed.laneLabel, "");
}
