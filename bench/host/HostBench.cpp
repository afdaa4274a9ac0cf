// One block of stereo audio through the real host process, with the stereo test effect loaded
// by request and switched on through its enable word, next to the same plugin called in this
// process (JUCE's VST3 host, processBlock on a buffer of the same size).
//
// Through the host, a block costs the engine's write into shared memory, the wake-up byte, the
// lane thread's pass (ring, enable words, chain, result), and the way back: either the host's
// wake byte (Wake) or the engine spinning on the block's state word (Spin).

#include "engine/EnginePlugins.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <iostream>
#include <poll.h>
#include <unistd.h>

using namespace testengine;

namespace
{
juce::PluginDescription testEffect()
{
    static const auto description = scanPlugin (testPluginBundle ("VantrelTestEffect"));
    if (! description)
        throw std::runtime_error ("the host's scan found no VantrelTestEffect in " + testPluginBundle ("VantrelTestEffect"));
    return *description;
}

/** One host with one lane holding the test effect, switched on, gain 0.5. */
struct HostLane
{
    HostLane()
    {
        if (! engine.initLane (1, "Bench"))
            throw std::runtime_error ("init failed");
        auto attached = engine.attach (1, 0, 1);
        if (attached.reply["errorMessage"].toString().isNotEmpty() || ! attached.reply.isValid())
            throw std::runtime_error ("attach failed");
        wake = std::move (attached.wake);
        const auto loaded = loadPlugin (engine, 1, descriptionXml (testEffect()));
        if (! loaded.ok() || ! loaded.slot || ! loaded.generation || ! loaded.parameterIndex ("Gain"))
            throw std::runtime_error ("the host did not load the test effect: " + loaded.errorMessage.toStdString());
        const auto generation = static_cast<std::uint32_t> (*loaded.generation);
        setPluginEnabled (engine, 0, *loaded.slot, generation, true);
        engine.pushParameterChange (0, generation, *loaded.parameterIndex ("Gain"), 0.25f);
    }

    EngineSession engine;
    Fd wake;
    std::uint32_t sequence = 0;
};

// Both made on first use and released by main, while JUCE is still initialised.
std::unique_ptr<HostLane>& hostLaneHolder()
{
    static std::unique_ptr<HostLane> lane;
    return lane;
}

HostLane& hostLane()
{
    auto& lane = hostLaneHolder();
    if (lane == nullptr)
        lane = std::make_unique<HostLane>();
    return *lane;
}

std::unique_ptr<juce::AudioPluginInstance>& inProcessInstance()
{
    static std::unique_ptr<juce::AudioPluginInstance> instance;
    return instance;
}

enum class WaitBy
{
    wakeByte,
    spinning
};

void blockThroughHost (benchmark::State& state, WaitBy waitBy)
{
    auto& lane = hostLane();
    const auto frames = static_cast<std::size_t> (state.range (0));
    auto& region = lane.engine.region();
    for (int c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < frames; ++i)
            region.samples (0, 0, c)[i] = 0.25f * static_cast<float> (std::sin (0.01 * static_cast<double> (i)));

    BlockSpec spec;
    spec.epoch = 1;
    spec.frames = static_cast<std::uint32_t> (frames);
    spec.signalWhenDone = waitBy == WaitBy::wakeByte;
    const auto stateWord = layout::blockOffset (0, 0) + layout::block::state;
    std::int64_t failures = 0;

    for (auto _ : state)
    {
        spec.sequence = ++lane.sequence;
        lane.engine.submitBlock (0, 0, spec);
        const char byte = 1;
        (void) ::write (lane.wake.get(), &byte, 1);
        if (waitBy == WaitBy::wakeByte)
        {
            pollfd request { lane.wake.get(), POLLIN, 0 };
            if (::poll (&request, 1, 1000) != 1)
                ++failures;
            char answer[16];
            (void) ::read (lane.wake.get(), answer, sizeof (answer));
        }
        else
        {
            while (region.load32 (stateWord) != 2)
            {
            }
        }
        if (outcomeOf (lane.engine.blockResult (0, 0)) != 0)
            ++failures;
    }
    if (failures != 0)
        state.SkipWithError ("blocks came back unprocessed or late");
    state.SetItemsProcessed (state.iterations() * static_cast<std::int64_t> (frames));
}

void BM_BlockThroughHost_Wake (benchmark::State& state) { blockThroughHost (state, WaitBy::wakeByte); }
void BM_BlockThroughHost_Spin (benchmark::State& state) { blockThroughHost (state, WaitBy::spinning); }

void BM_BlockInProcess (benchmark::State& state)
{
    auto& instance = inProcessInstance();
    if (instance == nullptr)
    {
        juce::VST3PluginFormat format;
        juce::String error;
        auto made = format.createInstanceFromDescription (testEffect(), 44100.0, 2048, error);
        if (made == nullptr)
            throw std::runtime_error ("in-process load failed: " + error.toStdString());
        made->setPlayConfigDetails (2, 2, 44100.0, 2048);
        made->prepareToPlay (44100.0, 2048);
        for (auto* p : made->getParameters())
            if (p->getName (100) == "Gain")
                p->setValue (0.25f);
        instance = std::move (made);
    }

    const auto frames = static_cast<int> (state.range (0));
    juce::AudioBuffer<float> buffer (2, frames);
    juce::MidiBuffer midi;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (c, i, 0.25f * static_cast<float> (std::sin (0.01 * i)));
    for (auto _ : state)
    {
        instance->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        buffer.applyGain (2.0f); // keeps the level where it was
    }
    state.SetItemsProcessed (state.iterations() * frames);
}
} // namespace

BENCHMARK (BM_BlockThroughHost_Wake)->Arg (512)->Arg (2048)->UseRealTime();
BENCHMARK (BM_BlockThroughHost_Spin)->Arg (512)->Arg (2048)->UseRealTime();
BENCHMARK (BM_BlockInProcess)->Arg (512)->Arg (2048)->UseRealTime();

// JUCE is set up around the whole run and shut down before main returns, after the plugin and
// the host lane are gone: left to static destruction it went after JUCE's own statics.
int main (int argc, char** argv)
{
    int status = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        benchmark::Initialize (&argc, argv);
        if (benchmark::ReportUnrecognizedArguments (argc, argv))
            status = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        inProcessInstance().reset();
        hostLaneHolder().reset();
    }
    return status;
}
