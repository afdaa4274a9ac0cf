// The slot with plugins nobody on this project wrote: Debian's zam-plugins (DPF-based VST3).
// They differ from our own in what the host must cope with: sidechain buses, mono-only buses,
// a latency, ids that are plain numbers, huge step counts, their own state format.

#include "SlotSupport.h"
#include "platform/PluginBinary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dlfcn.h>

// These plugins leak on unload and at exit; that is theirs to fix, not ours to report. Suppressed:
// what their own code allocates, and the host context JUCE makes for each instance, which they
// keep a reference to and never release. Every other leak is still reported.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:/usr/lib/vst3/\n"
           "leak:juce::VST3ComponentHolder::VST3ComponentHolder\n";
}

using namespace slottest;
using vantrel::LogLevel;

namespace
{
enum class Mode
{
    sync,
    async
};

void PrintTo (Mode mode, std::ostream* os) { *os << (mode == Mode::sync ? "Sync" : "Async"); }

/** Keeps a plugin's shared object mapped until the process ends, so the leak report at exit can
    still name the module that allocated and the suppression above can match it. */
void keepMapped (const std::string& bundle)
{
    const auto library = vantrel::platform::vst3SharedObject (juce::File (bundle));
    EXPECT_NE (dlopen (library.getFullPathName().toRawUTF8(), RTLD_LAZY | RTLD_NODELETE), nullptr) << dlerror();
}

LoadPluginResult load (Plugin& slot, const std::string& bundle, Mode mode)
{
    keepMapped (bundle);
    const auto request = describe (bundle);
    if (mode == Mode::sync)
        return slot.loadPlugin (request, std::nullopt);

    std::optional<LoadPluginResult> delivered;
    auto now = slot.loadPluginAsync (request, std::nullopt, [&] (LoadPluginResult r) { delivered = std::move (r); });
    if (now.has_value())
        return std::move (*now);
    EXPECT_TRUE (pumpUntil ([&] { return delivered.has_value(); }));
    return delivered.value_or (LoadPluginResult());
}

juce::AudioBuffer<float> noise (int frames, juce::Random& random)
{
    juce::AudioBuffer<float> block (2, frames);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            block.setSample (c, i, 0.9f * (2.0f * random.nextFloat() - 1.0f));
    return block;
}

float parameterValue (const Plugin& slot, const juce::String& name)
{
    const auto* p = slot.parameterLayout->findParameter (name);
    return p != nullptr && p->pluginParameter != nullptr ? p->pluginParameter->getValue() : -1.0f;
}

struct StereoPlugin
{
    const char* name;
    int latency;
    /** A setting that makes the plugin change its input, when its defaults leave it alone. */
    const char* shaping;
    float shapingValue;
    /** A parameter the state round trip moves, and where to. */
    const char* parameter;
    float value;
};

void PrintTo (const StereoPlugin& plugin, std::ostream* os) { *os << plugin.name; }

class ThirdPartyStereo : public ::testing::TestWithParam<std::tuple<StereoPlugin, Mode>>
{
};

std::string stereoName (const ::testing::TestParamInfo<std::tuple<StereoPlugin, Mode>>& info)
{
    return std::string (std::get<0> (info.param).name) + (std::get<1> (info.param) == Mode::sync ? "Sync" : "Async");
}
} // namespace

TEST_P (ThirdPartyStereo, LoadsProcessesAndRoundTripsItsState)
{
    const auto& [plugin, mode] = GetParam();
    SlotLog log;
    ensureMessageThread();
    const auto bundle = thirdPartyPluginPath (plugin.name);

    Plugin slot ("Deck A");
    const auto result = load (slot, bundle, mode);
    ASSERT_TRUE (result.errorMessage.isEmpty()) << result.errorMessage;
    ASSERT_NE (slot.instance, nullptr);
    EXPECT_EQ (slot.instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (slot.instance->getMainBusNumOutputChannels(), 2);
    EXPECT_GE (slot.localBuffer.getNumChannels(), 2);
    EXPECT_EQ (slot.localBuffer.getNumChannels(), std::max ({ 2, slot.instance->getTotalNumInputChannels(),
                                                               slot.instance->getTotalNumOutputChannels() }));

    // Every parameter is in the layout, in the plugin's order, under its VST3 id.
    const auto& parameters = slot.instance->getParameters();
    ASSERT_TRUE (result.parameterLayout.has_value());
    const auto& layout = *result.parameterLayout;
    ASSERT_EQ (static_cast<int> (layout.parameters.size()), parameters.size());
    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto& entry = *layout.parameters[static_cast<size_t> (i)];
        const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (parameters[i]);
        ASSERT_NE (hosted, nullptr);
        EXPECT_EQ (entry.id, hosted->getParameterID());
        EXPECT_EQ (entry.name, parameters[i]->getName (1000));
        EXPECT_EQ (entry.numSteps.has_value(), parameters[i]->isDiscrete());
    }
    // DPF's "Buffer Size" has more steps than a parameter should: reported, captured all the same.
    const auto* bufferSize = layout.findParameter ("Buffer Size");
    ASSERT_NE (bufferSize, nullptr);
    EXPECT_EQ (bufferSize->numSteps, std::optional (32768));
    EXPECT_EQ (log.count (LogLevel::Error, "Plugin::finalizeLoadPlugin",
                          "Parameter has an invalid number of steps: 32768 (Buffer Size), isDiscrete=1,  isBoolean=0,  "
                          "isChoice=0,  isMetaParameter=0,  isAutomatable=0"),
               1);

    // Switched on: finite output that differs from the input.
    if (plugin.shaping != nullptr)
        slot.parameterLayout->findParameter (plugin.shaping)->pluginParameter->setValue (plugin.shapingValue);
    slot.enableProcessing (true);
    juce::Random random (42);
    bool changed = false, finite = true;
    onLaneThread ([&] {
        for (const auto frames : { 2048, 2048, 511, 2048 })
        {
            auto block = noise (frames, random);
            const juce::AudioBuffer<float> input (block);
            slot.process (block, AudioPlayhead());
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < frames; ++i)
                {
                    finite = finite && std::isfinite (block.getSample (c, i));
                    changed = changed || block.getSample (c, i) != input.getSample (c, i);
                }
        }
    });
    EXPECT_TRUE (finite);
    EXPECT_TRUE (changed);
    EXPECT_EQ (slot.instance->getLatencySamples(), plugin.latency);

    // State: moved parameter, read (after a block has carried the change into the plugin), then
    // restored into a second instance.
    auto* moved = slot.parameterLayout->findParameter (plugin.parameter);
    ASSERT_NE (moved, nullptr);
    ASSERT_NE (moved->pluginParameter, nullptr);
    moved->pluginParameter->setValue (plugin.value);
    onLaneThread ([&] {
        auto block = noise (2048, random);
        slot.process (block, AudioPlayhead());
    });
    juce::MemoryBlock state;
    slot.instance->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    Plugin restored ("Deck B");
    ASSERT_TRUE (load (restored, bundle, mode).errorMessage.isEmpty());
    EXPECT_NE (parameterValue (restored, plugin.parameter), parameterValue (slot, plugin.parameter));
    restored.instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    drainMessages();
    EXPECT_NEAR (parameterValue (restored, plugin.parameter), parameterValue (slot, plugin.parameter), 1.0e-4f);

    juce::MemoryBlock again;
    restored.instance->getStateInformation (again);
    EXPECT_EQ (again, state);
}

INSTANTIATE_TEST_SUITE_P (Zam, ThirdPartyStereo,
                          ::testing::Combine (::testing::Values (StereoPlugin { "ZamVerb", 0, nullptr, 0.0f, "Wet / Dry", 0.9f },
                                                                 StereoPlugin { "ZaMaximX2", 480, nullptr, 0.0f, "Release", 0.75f },
                                                                 StereoPlugin { "ZamCompX2", 0, "Threshold", 0.0f, "Ratio", 0.6f },
                                                                 StereoPlugin { "ZamGateX2", 0, nullptr, 0.0f, "Attack", 0.5f },
                                                                 StereoPlugin { "ZaMultiCompX2", 0, nullptr, 0.0f, "Master Trim", 0.8f }),
                                              ::testing::Values (Mode::sync, Mode::async)),
                          stereoName);

namespace
{
class ThirdPartyMono : public ::testing::TestWithParam<const char*>
{
};
} // namespace

TEST_P (ThirdPartyMono, IsRefusedWithItsBusesListed)
{
    const std::string name = GetParam();
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck A");
    const auto result = load (slot, thirdPartyPluginPath (name), Mode::sync);

    const auto label = name + " (VST3)";
    const auto expected = "Plugin does not support stereo. Vantrel only supports stereo effect plugins.\n" + label + " [1:1]";
    EXPECT_EQ (result.errorMessage.toStdString(), expected);
    EXPECT_FALSE (result.pluginId.has_value());
    EXPECT_FALSE (result.parameterLayout.has_value());
    EXPECT_EQ (slot.instance, nullptr);
    EXPECT_TRUE (slot.pluginId.isNull());

    const auto* const at = "Plugin::finalizeLoadPlugin";
    EXPECT_EQ (log.count (LogLevel::Info, at, "Could not initialize input to stereo for " + label), 1);
    EXPECT_EQ (log.count (LogLevel::Info, at, "Could not initialize output to stereo for " + label), 1);
    // Listed after each of the three failed steps.
    EXPECT_EQ (log.count (LogLevel::Info, at, "Input Bus 0\t: 1"), 3);
    EXPECT_EQ (log.count (LogLevel::Info, at, "Output Bus 0\t: 1"), 3);
    EXPECT_NE (log.text().find ("[PluginResult::error] PluginResult::error " + expected + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P (Zam, ThirdPartyMono, ::testing::Values ("ZamComp", "ZamEQ2", "ZamDelay", "ZamTube"),
                          [] (const auto& plugin) { return std::string (plugin.param); });

TEST (ThirdPartyLatency, SwitchedOffTheLimiterDelaysByExactlyItsLatency)
{
    SlotLog log;
    keepMapped (thirdPartyPluginPath ("ZaMaximX2"));
    auto slot = loadInto (thirdPartyPluginPath ("ZaMaximX2"));
    ASSERT_EQ (slot->instance->getLatencySamples(), 480);
    const auto name = slot->getReadablePluginString().toStdString();

    onLaneThread ([&] {
        int t = 0;
        for (int round = 0; round < 3; ++round)
            for (const auto frames : { 1, 64, 511, 2048 })
            {
                auto block = rampBlock (frames, 1 + t);
                slot->process (block, AudioPlayhead());
                for (int i = 0; i < frames; ++i)
                {
                    const auto source = t + i - 480;
                    ASSERT_EQ (block.getSample (0, i), source < 0 ? 0.0f : static_cast<float> (1 + source)) << t + i;
                }
                t += frames;
            }
    });
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::process", "Plugin " + name + " latency changed to 480 (for lane Deck A)"), 1);

    // The next plugin in this slot has the same latency: nothing to change, nothing logged.
    ASSERT_TRUE (slot->loadPlugin (describe (thirdPartyPluginPath ("ZaMaximX2")), std::nullopt).errorMessage.isEmpty());
    onLaneThread ([&] {
        auto block = rampBlock (2048, 1);
        slot->process (block, AudioPlayhead());
    });
    EXPECT_EQ (log.countContaining (LogLevel::Info, "Plugin::process", "latency changed"), 1);
}
