// The test plugins, loaded through JUCE's VST3 hosting as the host loads them: each one keeps the
// contract written at the top of its source.

#include "engine/XvfbServer.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace
{
// Every instance in this file is created and prepared at this rate and block size, and most tests
// size their buffers to blockSize, so one block is 2048 frames.
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 2048;

// One X server and one JUCE message thread (the test thread) for the run: plugins open X
// connections of their own as soon as they load.
class JuceEnvironment : public ::testing::Environment
{
public:
    // The X server starts first so the GUI initialiser and every plugin loaded later find a
    // display; the format manager comes after JUCE is initialised, and vst3() relies on
    // addDefaultFormats registering VST3 at index 0.
    void SetUp() override
    {
        xvfb = std::make_unique<vantrel::test::XvfbServer>();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        formats = std::make_unique<juce::AudioPluginFormatManager>();
        formats->addDefaultFormats();
    }

    // Tears down in reverse order: the format manager before JUCE shuts down, and the X server
    // last, after everything that might still hold a connection to it.
    void TearDown() override
    {
        formats.reset();
        gui.reset();
        xvfb.reset();
    }

    // Static so the free helpers below can reach it without a fixture; it is null outside the span
    // between SetUp and TearDown.
    static inline std::unique_ptr<juce::AudioPluginFormatManager> formats;

private:
    std::unique_ptr<vantrel::test::XvfbServer> xvfb;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

// Registered during static initialisation; gtest takes ownership of the environment and runs SetUp
// before the first test, so the variable exists only for that side effect.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment (new JuceEnvironment);

using Instance = std::unique_ptr<juce::AudioPluginInstance>;

// The directory comes from a compile-time definition; "VantrelTestEffect" becomes
// VantrelTestEffect.vst3 inside it. Whether the bundle exists is not checked here; scan and create
// report that.
juce::File bundle (const juce::String& name)
{
    return juce::File (VANTREL_TEST_VST3_DIR).getChildFile (name + ".vst3");
}

// The name check is a non-fatal expectation, so a mismatch is recorded but the format is still
// returned and used.
juce::AudioPluginFormat& vst3()
{
    auto* format = JuceEnvironment::formats->getFormat (0);
    EXPECT_EQ (format->getName(), "VST3");
    return *format;
}

// The OwnedArray owns the descriptions and deletes them on return, so each is copied out. A file
// that does not scan, such as the truncated bundle, gives an empty vector.
std::vector<juce::PluginDescription> scan (const juce::String& name)
{
    juce::OwnedArray<juce::PluginDescription> found;
    vst3().findAllTypesForFile (found, bundle (name).getFullPathName());
    std::vector<juce::PluginDescription> result;
    for (auto* description : found)
        result.push_back (*description);
    return result;
}

// JUCE fills error when creation fails. Tests that need that message, or want to time creation
// alone, call this overload with a description they already hold.
Instance create (const juce::PluginDescription& description, juce::String& error)
{
    return JuceEnvironment::formats->createPluginInstance (description, sampleRate, blockSize, error);
}

// Scanned and created as the host does it, not yet prepared (JUCE's VST3 host asks the plugin
// about bus layouts only then); null, with a test failure, when either step fails.
Instance create (const juce::String& name)
{
    const auto found = scan (name);
    // Exactly one description is required; none and several are both failures, so callers only
    // need to check for null.
    if (found.size() != 1)
    {
        ADD_FAILURE() << name << ": the scan found " << found.size() << " plugins";
        return {};
    }
    juce::String error;
    auto instance = create (found.front(), error);
    if (instance == nullptr)
    {
        ADD_FAILURE() << name << ": " << error;
        return {};
    }
    return instance;
}

// Created and prepared at the host's rate and block size.
Instance load (const juce::String& name)
{
    // prepareToPlay is skipped on null so the caller's ASSERT_NE reports the failure instead of a
    // crash here.
    auto instance = create (name);
    if (instance != nullptr)
        instance->prepareToPlay (sampleRate, blockSize);
    return instance;
}

// The 1000-character limit keeps names from being shortened before comparison. The first match
// wins; on no match a failure is recorded and null returned, so callers check before use.
juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (1000) == name)
            return parameter;
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

// A fresh empty MIDI buffer each call; the audio buffer is processed in place, so its contents
// afterwards are the plugin's output.
void process (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    instance.processBlock (buffer, midi);
}

// Runs the message loop until the condition holds or the time is up.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000)
{
    // The condition is checked before any pumping, so one that already holds returns at once; each
    // pass then runs the message loop for up to 5 ms, which lets async work from plugins and JUCE
    // run on this thread.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

// Sample t of channel c: unique, exactly representable, negated on channel 1.
float signal (int channel, juce::int64 t) { return (float) (t + 1) / 1048576.0f * (channel == 0 ? 1.0f : -1.0f); }

// Feeds `total` samples of the signal in blocks of the given lengths (cycled) and returns what
// came out of channel c.
std::vector<std::vector<float>> stream (juce::AudioPluginInstance& instance, juce::int64 total,
                                        const std::vector<int>& lengths)
{
    // Two output vectors, one per channel: this helper assumes a stereo instance.
    std::vector<std::vector<float>> out (2);
    juce::int64 t = 0;
    // Block lengths cycle through the list: with { 2048, 1, 64, 511 } the blocks run 2048, 1, 64,
    // 511, 2048, and so on. A total of zero makes no blocks and returns two empty vectors.
    for (size_t block = 0; t < total; ++block)
    {
        // The last block is cut to what remains: a total of 3 * 2048 + 100 with { 2048 } gives
        // 2048, 2048, 2048, 100.
        const int length = (int) std::min<juce::int64> (lengths[block % lengths.size()], total - t);
        juce::AudioBuffer<float> buffer (2, length);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
                buffer.setSample (c, i, signal (c, t + i));
        process (instance, buffer);
        for (int c = 0; c < 2; ++c)
            out[(size_t) c].insert (out[(size_t) c].end(), buffer.getReadPointer (c), buffer.getReadPointer (c) + length);
        t += length;
    }
    return out;
}

// The first sample (of either channel) that is not the input delayed by `latency`, or -1.
juce::int64 firstMismatch (const std::vector<std::vector<float>>& out, int latency)
{
    // Channel 0 is scanned in full before channel 1, so the index returned is the first mismatch
    // on channel 0 when there is one, and only otherwise the first on channel 1.
    for (int c = 0; c < 2; ++c)
        for (size_t t = 0; t < out[(size_t) c].size(); ++t)
        {
            // Before the latency the output must be exactly zero; afterwards exactly the input
            // shifted back. With latency 100, out[100] must equal signal (c, 0), which is nonzero
            // because signal starts at t + 1.
            const auto expected = (juce::int64) t >= latency ? signal (c, (juce::int64) t - latency) : 0.0f;
            if (out[(size_t) c][t] != expected)
                return (juce::int64) t;
        }
    return -1;
}

// steady_clock cannot jump with wall-clock changes, so the elapsed time only grows; the result is
// in milliseconds as a double.
double millisecondsOf (const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

// What the hosted instance reports through the listener interface, and on which thread.
struct ChangeLog final : juce::AudioProcessorListener
{
    struct Change
    {
        int index;
        float value;
        bool onMessageThread;
    };

    // The plugin may report from any thread, hence the lock; each entry records whether it arrived
    // on the JUCE message thread.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        const std::scoped_lock hold (lock);
        changes.push_back ({ index, value, juce::MessageManager::existsAndIsCurrentThread() });
    }

    // Only parameter changes are of interest here, so other change notices are dropped.
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    // Searches newest first, so the latest value reported for the index is returned.
    std::optional<Change> last (int index)
    {
        const std::scoped_lock hold (lock);
        for (auto change = changes.rbegin(); change != changes.rend(); ++change)
            if (change->index == index)
                return *change;
        return std::nullopt;
    }

    // Public so a test can read the whole list directly, holding this lock while it does.
    std::mutex lock;
    std::vector<Change> changes;
};

// What the scan and the prepared instance should report for one fixture: category, channel counts,
// editor and MIDI input.
struct Shape
{
    const char* name;
    bool instrument;
    int inputs;
    int outputs;
    bool editor;
    bool midi;
};

void PrintTo (const Shape& shape, std::ostream* os) { *os << shape.name; }
} // namespace

class FixtureShape : public ::testing::TestWithParam<Shape>
{
};

// Compares the scanned description and then a prepared instance against the same expected shape,
// so the two views of one bundle must agree.
TEST_P (FixtureShape, ScanAndInstanceShowTheDeclaredPlugin)
{
    const auto& expected = GetParam();
    const auto found = scan (expected.name);
    ASSERT_EQ (found.size(), 1u);
    const auto& description = found.front();
    EXPECT_EQ (description.name, expected.name);
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_EQ (description.manufacturerName, "Vantrel Tests");
    EXPECT_EQ (description.fileOrIdentifier, bundle (expected.name).getFullPathName());
    EXPECT_EQ (description.isInstrument, expected.instrument) << description.category;
    EXPECT_EQ (description.numInputChannels, expected.inputs);
    EXPECT_EQ (description.numOutputChannels, expected.outputs);

    auto instance = load (expected.name);
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getName(), expected.name);
    // Every fixture has one input bus and one output bus, whatever their width.
    EXPECT_EQ (instance->getBusCount (true), 1);
    EXPECT_EQ (instance->getBusCount (false), 1);
    EXPECT_EQ (instance->getTotalNumInputChannels(), expected.inputs);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), expected.outputs);
    EXPECT_EQ (instance->acceptsMidi(), expected.midi);
    EXPECT_EQ (instance->hasEditor(), expected.editor);
    // Without an editor, asking for one must give null rather than a generic editor.
    if (! expected.editor)
    {
        EXPECT_EQ (instance->createEditorIfNeeded(), nullptr);
    }
    // Each fixture must expose a parameter named Bypass.
    EXPECT_NE (parameterNamed (*instance, "Bypass"), nullptr);
}

INSTANTIATE_TEST_SUITE_P (Fixtures, FixtureShape,
                          ::testing::Values (Shape { "VantrelTestEffect", false, 2, 2, true, false },
                                             Shape { "VantrelTestLatency", false, 2, 2, true, false },
                                             Shape { "VantrelTestMono", false, 1, 1, true, false },
                                             Shape { "VantrelTestInstrument", true, 2, 2, true, true },
                                             Shape { "Loopcloud", true, 2, 2, true, true },
                                             Shape { "VantrelTestBusy", false, 2, 2, true, false },
                                             Shape { "VantrelTestSlowLoad", false, 2, 2, true, false },
                                             Shape { "VantrelTestNoEditor", false, 2, 2, false, false },
                                             Shape { "VantrelTestParams", false, 2, 2, true, true }),
                          [] (const auto& test) { return std::string (test.param.name); });

TEST (TestPlugins, LoadedTogetherEachKeepsItsOwnBehaviour)
{
    // Every bundle carries its own copy of JUCE; side by side they must not reach into each other.
    std::set<int> ids;
    // The ids of all nine bundles go into one set; with one description per bundle, nine distinct
    // ids means no two of them collide.
    for (auto name : { "VantrelTestEffect", "VantrelTestLatency", "VantrelTestMono", "VantrelTestInstrument",
                       "Loopcloud", "VantrelTestBusy", "VantrelTestSlowLoad", "VantrelTestNoEditor", "VantrelTestParams" })
        for (const auto& description : scan (name))
            ids.insert (description.uniqueId);
    EXPECT_EQ (ids.size(), 9u);

    auto effect = load ("VantrelTestEffect");
    auto mono = load ("VantrelTestMono");
    auto latency = load ("VantrelTestLatency");
    auto params = load ("VantrelTestParams");
    ASSERT_TRUE (effect && mono && latency && params);
    // Gain is set on the effect only; the mono plugin's output is still expected at half the
    // input, so a setting on one instance must not change another's copy.
    parameterNamed (*effect, "Gain")->setValue (0.25f); // x 0.5

    // Two rounds check that the behaviour holds again after each instance has already processed a
    // block with the others loaded.
    for (int round = 0; round < 2; ++round)
    {
        juce::AudioBuffer<float> stereo (2, blockSize);
        juce::AudioBuffer<float> single (1, blockSize);
        juce::AudioBuffer<float> plain (2, blockSize);
        for (int i = 0; i < blockSize; ++i)
        {
            for (int c = 0; c < 2; ++c)
            {
                stereo.setSample (c, i, signal (c, i));
                plain.setSample (c, i, signal (c, i));
            }
            single.setSample (0, i, signal (0, i));
        }
        process (*effect, stereo);
        process (*mono, single);
        process (*params, plain);
        EXPECT_EQ (stereo.getSample (1, 1000), signal (1, 1000) * 0.5f);
        EXPECT_EQ (single.getSample (0, 1000), signal (0, 1000) * 0.5f);
        // The params plugin passes audio through unchanged.
        EXPECT_EQ (plain.getSample (1, 1000), signal (1, 1000));
    }
    // The latency plugin at its default of 100 samples must delay three full blocks exactly, while
    // the others stay loaded.
    EXPECT_EQ (firstMismatch (stream (*latency, 3 * blockSize, { blockSize }), 100), -1);
}

TEST (BrokenBundle, IsATruncatedObjectThatNeitherScansNorLoads)
{
    // The shared object inside the broken bundle is read directly, so the test can check what it
    // is before asking JUCE to load it.
    const auto object = bundle ("VantrelTestBroken").getChildFile ("Contents/x86_64-linux/VantrelTestBroken.so");
    juce::MemoryBlock bytes;
    ASSERT_TRUE (object.loadFileAsData (bytes));
    EXPECT_EQ (bytes.getSize(), 512u);
    // The escape is written as a separate literal because a hex escape would otherwise take the
    // following E, itself a hex digit, into its value; the check is that the file starts with the
    // ELF magic yet is only 512 bytes.
    EXPECT_EQ (bytes.toString().substring (0, 4), "\x7f" "ELF");

    EXPECT_TRUE (scan ("VantrelTestBroken").empty());

    // Built by hand because the scan yields nothing to create from; the failure must then come
    // from loading the object itself.
    juce::PluginDescription description;
    description.name = "VantrelTestBroken";
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = bundle ("VantrelTestBroken").getFullPathName();
    juce::String error;
    EXPECT_EQ (create (description, error), nullptr);
    EXPECT_EQ (error, "Unable to load VST-3 plug-in file");
}

class LatencyValues : public ::testing::TestWithParam<int>
{
};

TEST_P (LatencyValues, ReportedLatencyIsTheDelayOfTheAudio)
{
    const int latency = GetParam();
    auto instance = load ("VantrelTestLatency");
    ASSERT_NE (instance, nullptr);
    auto* parameter = parameterNamed (*instance, "Latency");
    ASSERT_NE (parameter, nullptr);
    // The test maps n samples to a normalised value of n / 1000000: 3000 samples become 0.003.
    parameter->setValue ((float) latency / 1000000.0f);
    juce::AudioBuffer<float> silence (2, blockSize);
    silence.clear();
    // One block carries the new value into the plugin before its text is read.
    process (*instance, silence);
    EXPECT_EQ (parameter->getCurrentValueAsText(), juce::String (latency));
    EXPECT_EQ (parameter->getLabel(), "samples");

    // A re-activation reports the new latency at once.
    instance->releaseResources();
    // After a release and a fresh prepare the instance must report the new latency at once, with
    // no message loop run in between.
    instance->prepareToPlay (sampleRate, blockSize);
    EXPECT_EQ (instance->getLatencySamples(), latency);

    // Latency plus three blocks of audio, in mixed lengths including 1 and 511, so the delay line
    // is crossed at many odd offsets; for 500000 that is hundreds of blocks.
    const auto out = stream (*instance, latency + 3 * blockSize, { blockSize, 1, 64, 511 });
    EXPECT_EQ (firstMismatch (out, latency), -1);
}

// The values cover no delay, less than a block, exactly one block, more than a block and a delay
// far longer than any block.
INSTANTIATE_TEST_SUITE_P (Samples, LatencyValues, ::testing::Values (0, 100, 2048, 3000, 500000),
                          [] (const auto& latency) { return "Latency" + std::to_string (latency.param); });

TEST (LatencyPlugin, ChangeAtRunTimeReachesTheHostThroughItsMessageLoop)
{
    auto instance = load ("VantrelTestLatency");
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getLatencySamples(), 100);
    EXPECT_EQ (firstMismatch (stream (*instance, 2 * blockSize, { blockSize }), 100), -1);

    parameterNamed (*instance, "Latency")->setValue (3000.0f / 1000000.0f);
    juce::AudioBuffer<float> silence (2, blockSize);
    silence.clear();
    process (*instance, silence);
    // Right after processing the host still reports the old value: the new latency only reaches it
    // once its message loop has run.
    EXPECT_EQ (instance->getLatencySamples(), 100) << "the host has not run its message loop yet";
    EXPECT_TRUE (pumpUntil ([&] { return instance->getLatencySamples() == 3000; }));

    // The delay line restarted at the change: silence, then the input 3000 samples late.
    EXPECT_EQ (firstMismatch (stream (*instance, 3000 + 2 * blockSize, { blockSize }), 3000), -1);
}

// Created without preparing, because JUCE's VST3 host negotiates bus layouts before prepareToPlay.
TEST (MonoPlugin, AcceptsMonoBusesOnly)
{
    auto instance = create ("VantrelTestMono");
    ASSERT_NE (instance, nullptr);
    // Stereo is refused on either bus on its own.
    EXPECT_FALSE (instance->setChannelLayoutOfBus (true, 0, juce::AudioChannelSet::stereo()));
    EXPECT_FALSE (instance->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::stereo()));

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    EXPECT_FALSE (instance->checkBusesLayoutSupported (layout));
    layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
    // A mono input with a stereo output is refused too; only mono on both sides is accepted.
    EXPECT_FALSE (instance->checkBusesLayoutSupported (layout));
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    EXPECT_TRUE (instance->checkBusesLayoutSupported (layout));
    EXPECT_EQ (instance->getTotalNumInputChannels(), 1);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 1);

    instance->prepareToPlay (sampleRate, blockSize);
    juce::AudioBuffer<float> buffer (1, blockSize);
    for (int i = 0; i < blockSize; ++i)
        buffer.setSample (0, i, signal (0, i));
    process (*instance, buffer);
    // The mono plugin halves its input without any parameter being set.
    EXPECT_EQ (buffer.getSample (0, 7), signal (0, 7) * 0.5f);
}

TEST (EffectPlugin, SetsUpAsStereoAndItsStateRoundTrips)
{
    auto instance = create ("VantrelTestEffect");
    ASSERT_NE (instance, nullptr);
    // The effect accepts stereo on both buses before being prepared.
    EXPECT_TRUE (instance->setChannelLayoutOfBus (true, 0, juce::AudioChannelSet::stereo()));
    EXPECT_TRUE (instance->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::stereo()));
    instance->prepareToPlay (sampleRate, blockSize);

    // Three settings are changed, then one block is processed so they reach the plugin before its
    // state is read.
    parameterNamed (*instance, "Gain")->setValue (0.125f); // 0.25
    parameterNamed (*instance, "Mode")->setValue (0.5f);   // "Warm"
    parameterNamed (*instance, "Invert")->setValue (1.0f);
    juce::AudioBuffer<float> buffer (2, blockSize);
    buffer.clear();
    process (*instance, buffer);
    juce::MemoryBlock state;
    instance->getStateInformation (state);

    auto fresh = load ("VantrelTestEffect");
    ASSERT_NE (fresh, nullptr);
    // A fresh, already prepared instance takes the state; its texts and its audio must then match
    // the three settings.
    fresh->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (parameterNamed (*fresh, "Gain")->getCurrentValueAsText(), "0.2500000");
    EXPECT_EQ (parameterNamed (*fresh, "Mode")->getCurrentValueAsText(), "Warm");
    EXPECT_EQ (parameterNamed (*fresh, "Invert")->getCurrentValueAsText(), "On");
    for (int i = 0; i < blockSize; ++i)
        for (int c = 0; c < 2; ++c)
            buffer.setSample (c, i, signal (c, i));
    process (*fresh, buffer);
    // Invert and a gain of 0.25 together turn sample 9 of channel 0 into -0.25 times the input.
    EXPECT_EQ (buffer.getSample (0, 9), -0.25f * signal (0, 9));
}

TEST (InstrumentPlugins, CarryOnlyJuceParametersAndPassAudioThrough)
{
    for (auto name : { "VantrelTestInstrument", "Loopcloud" })
    {
        SCOPED_TRACE (name);
        auto instance = create (name);
        ASSERT_NE (instance, nullptr);
        EXPECT_TRUE (instance->setChannelLayoutOfBus (true, 0, juce::AudioChannelSet::stereo()));
        EXPECT_TRUE (instance->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::stereo()));
        instance->prepareToPlay (sampleRate, blockSize);

        const auto& parameters = instance->getParameters();
        // Bypass plus 16 groups of 130 is 2081 parameters; the names count channel and controller
        // from zero, so the last, at index 2080, is "MIDI CC 15|129".
        ASSERT_EQ (parameters.size(), 1 + 16 * 130);
        EXPECT_EQ (parameters[0]->getName (1000), "Bypass");
        EXPECT_EQ (parameters[1]->getName (1000), "MIDI CC 0|0");
        EXPECT_EQ (parameters[16 * 130]->getName (1000), "MIDI CC 15|129");

        juce::AudioBuffer<float> buffer (2, blockSize);
        for (int i = 0; i < blockSize; ++i)
            for (int c = 0; c < 2; ++c)
                buffer.setSample (c, i, signal (c, i));
        process (*instance, buffer);
        // The last sample of channel 1 comes out exactly as it went in.
        EXPECT_EQ (buffer.getSample (1, 2047), signal (1, 2047));
    }
}

TEST (BusyPlugin, ProcessingTakesTheTimeItsParameterSets)
{
    auto instance = load ("VantrelTestBusy");
    ASSERT_NE (instance, nullptr);
    auto* busy = parameterNamed (*instance, "Busy Time");
    ASSERT_NE (busy, nullptr);
    EXPECT_EQ (busy->getLabel(), "ms");
    juce::AudioBuffer<float> buffer (2, blockSize);
    buffer.clear();

    // Measured first with the busy time still at zero, as the baseline.
    const auto idle = millisecondsOf ([&] { process (*instance, buffer); });
    // The test maps a busy time of n ms to a normalised n / 5000, so 0.012 reads back as "60.0".
    busy->setValue (60.0f / 5000.0f);
    const auto slow = millisecondsOf ([&] { process (*instance, buffer); });
    EXPECT_EQ (busy->getCurrentValueAsText(), "60.0");
    busy->setValue (0.0f);
    const auto again = millisecondsOf ([&] { process (*instance, buffer); });

    EXPECT_LT (idle, 30.0);
    EXPECT_GE (slow, 60.0);
    // The slow block must take at least the set 60 ms, with up to 500 ms of slack for a loaded
    // machine.
    EXPECT_LT (slow, 60.0 + 500.0);
    EXPECT_LT (again, 30.0);
}

TEST (SlowLoadPlugin, ScanningAndCreatingAnInstanceTakeItsConstructionTime)
{
    std::vector<juce::PluginDescription> found;
    // Scanning alone must take at least the plugin's construction time, so the scan itself builds
    // the plugin.
    EXPECT_GE (millisecondsOf ([&] { found = scan ("VantrelTestSlowLoad"); }), 1500.0);
    ASSERT_EQ (found.size(), 1u);
    Instance instance;
    juce::String error;
    const auto elapsed = millisecondsOf ([&] { instance = create (found.front(), error); });
    ASSERT_NE (instance, nullptr) << error;
    EXPECT_GE (elapsed, 1500.0);
    // Creating the instance pays that time again, and the upper bound catches a hang.
    EXPECT_LT (elapsed, 10000.0);
}

namespace
{
struct ExpectedParameter
{
    const char* id;
    const char* name;
    int steps; // 0: continuous
    float defaultValue;
    const char* label;
    const char* text;
};

// JUCE's string hash masked to 31 bits so it cannot be negative, printed in decimal: the parameter
// id the host is expected to report for each declared id string.
juce::String vst3Id (const char* id) { return juce::String (juce::String (id).hashCode() & 0x7fffffff); }
} // namespace

TEST (ParamsPlugin, HostSeesTheDeclaredLayout)
{
    auto instance = load ("VantrelTestParams");
    ASSERT_NE (instance, nullptr);
    // Listed in the plugin's declared order. Level's default of 60/72 reads "0.0" dB and 1.0 reads
    // "12.0"; Steps at 3/7 with 8 steps reads "4".
    const ExpectedParameter expected[] = {
        { "level", "Level", 0, 60.0f / 72.0f, "dB", "0.0" },
        { "steps", "Steps", 8, 3.0f / 7.0f, "", "4" },
        { "shape", "Shape", 3, 0.5f, "", "Saw" },
        { "enabled", "Enabled", 2, 1.0f, "", "On" },
        { "many", "Many Steps", 10001, 0.0f, "", "0" },
        { "most", "Most Steps", 10000, 0.0f, "", "0" },
        { "internal", "Internal", 0, 0.0f, "", "0.00" },
        { "internal2", "INTERNAL", 0, 0.0f, "", "0.00" },
        { "midicc", "midi cc lower", 0, 0.0f, "", "0.00" },
        { "target", "Target", 0, 0.5f, "", "0.50" },
        { "edit", "Edit Request", 0, 0.0f, "", "0.00" },
        { "editThread", "Edit Thread", 2, 0.0f, "", "Message" },
        { "editorSize", "Editor Size", 2, 0.0f, "", "400x300" },
    };
    const auto& parameters = instance->getParameters();
    // The declared parameters, then Bypass, then the 2080 MIDI CC parameters: 13 + 1 + 2080 =
    // 2094.
    ASSERT_EQ (parameters.size(), (int) std::size (expected) + 1 + 16 * 130);
    for (int i = 0; i < (int) std::size (expected); ++i)
    {
        const auto& e = expected[i];
        auto* p = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameters[i]);
        ASSERT_NE (p, nullptr);
        SCOPED_TRACE (e.name);
        EXPECT_EQ (p->getParameterID(), vst3Id (e.id));
        EXPECT_EQ (p->getName (1000), e.name);
        EXPECT_EQ (p->isDiscrete(), e.steps != 0);
        // Continuous parameters report JUCE's default step count rather than zero.
        EXPECT_EQ (p->getNumSteps(), e.steps != 0 ? e.steps : juce::AudioProcessor::getDefaultNumParameterSteps());
        // Even the two-step parameters are not boolean, and none offers a list of value strings.
        EXPECT_FALSE (p->isBoolean());
        EXPECT_TRUE (p->getAllValueStrings().isEmpty());
        EXPECT_FLOAT_EQ (p->getDefaultValue(), e.defaultValue);
        EXPECT_EQ (p->getLabel(), e.label);
        EXPECT_EQ (p->getCurrentValueAsText(), e.text);
    }
    EXPECT_EQ (parameters[(int) std::size (expected)]->getName (1000), "Bypass");
    EXPECT_EQ (parameters[(int) std::size (expected) + 1]->getName (1000), "MIDI CC 0|0");

    parameterNamed (*instance, "Level")->setValue (1.0f);
    parameterNamed (*instance, "Shape")->setValue (0.0f);
    parameterNamed (*instance, "Enabled")->setValue (0.0f);
    EXPECT_EQ (parameterNamed (*instance, "Level")->getCurrentValueAsText(), "12.0");
    EXPECT_EQ (parameterNamed (*instance, "Shape")->getCurrentValueAsText(), "Sine");
    EXPECT_EQ (parameterNamed (*instance, "Enabled")->getCurrentValueAsText(), "Off");
}

TEST (ParamsPlugin, EditorMakesTheRequestedEditOnTheHostMessageThread)
{
    auto instance = load ("VantrelTestParams");
    ASSERT_NE (instance, nullptr);
    ChangeLog log;
    instance->addListener (&log);
    auto* target = parameterNamed (*instance, "Target");
    auto* request = parameterNamed (*instance, "Edit Request");
    ASSERT_TRUE (target && request);
    const int targetIndex = target->getParameterIndex();

    request->setValue (0.75f);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    // Without an editor on screen the plugin does not act on the request, even after 300 ms of
    // message loop.
    EXPECT_FALSE (log.last (targetIndex).has_value()) << "no editor on screen, no edit";

    auto window = std::make_unique<juce::DocumentWindow> ("VantrelTestParams", juce::Colours::black, 0, true);
    auto* editor = instance->createEditorIfNeeded();
    ASSERT_NE (editor, nullptr);
    // The window owns the editor from here, so destroying the window destroys the editor.
    window->setContentOwned (editor, true);
    window->setVisible (true);
    // The edit the request asked for arrives once the editor is showing, reported on the message
    // thread with the requested value.
    ASSERT_TRUE (pumpUntil ([&] { return log.last (targetIndex).has_value(); }));
    const auto change = *log.last (targetIndex);
    EXPECT_FLOAT_EQ (change.value, 0.75f);
    EXPECT_TRUE (change.onMessageThread);
    EXPECT_FLOAT_EQ (target->getValue(), 0.75f);

    EXPECT_EQ (editor->getBounds().withZeroOrigin(), juce::Rectangle<int> (400, 300));
    parameterNamed (*instance, "Editor Size")->setValue (1.0f);
    // Setting Editor Size to 1.0 makes the editor grow from 400x300 to 600x400 through the message
    // loop.
    EXPECT_TRUE (pumpUntil ([&] { return editor->getBounds().withZeroOrigin() == juce::Rectangle<int> (600, 400); }));

    // JUCE 7.0.5's XEmbedComponent answers each X configure event of the plugin's window with a
    // callAsync that holds a plain `this`: let those run before the editor goes.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    // Destroys the window and with it the editor.
    window.reset();

    request->setValue (0.5f);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    EXPECT_FLOAT_EQ (target->getValue(), 0.75f) << "the editor is gone again";
    {
        const std::scoped_lock hold (log.lock);
        // setValue does not notify listeners, so the editor's single edit is the only entry; the
        // later request made none.
        EXPECT_EQ (log.changes.size(), 1u);
    }
    // The log is destroyed before the instance, so it is removed while the instance still exists.
    instance->removeListener (&log);
}

TEST (ParamsPlugin, EditFromProcessingReachesTheStateButNotTheHostsListeners)
{
    auto instance = load ("VantrelTestParams");
    ASSERT_NE (instance, nullptr);
    ChangeLog log;
    instance->addListener (&log);
    auto* target = parameterNamed (*instance, "Target");
    ASSERT_NE (target, nullptr);
    // Edit Thread at 1.0 moves the requested edit from the message thread into processing.
    parameterNamed (*instance, "Edit Thread")->setValue (1.0f);
    parameterNamed (*instance, "Edit Request")->setValue (0.25f);
    juce::AudioBuffer<float> buffer (2, blockSize);
    buffer.clear();
    // The edit happens during this block.
    process (*instance, buffer);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    EXPECT_FALSE (log.last (target->getParameterIndex()).has_value());
    // No listener hears of it and the host's parameter keeps its 0.5 default, yet the plugin's
    // state has changed.
    EXPECT_FLOAT_EQ (target->getValue(), 0.5f);
    instance->removeListener (&log);

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    auto fresh = load ("VantrelTestParams");
    ASSERT_NE (fresh, nullptr);
    fresh->setStateInformation (state.getData(), (int) state.getSize());
    // The saved state carries the edit made during processing: a fresh instance restored from it
    // reads 0.25.
    EXPECT_FLOAT_EQ (parameterNamed (*fresh, "Target")->getValue(), 0.25f);
}
