// Cost per stereo frame of each effect module at 44.1 kHz, beside its nearest JUCE peer.
// Every module row runs at its defaults and at its worst case, in blocks of 32, 256 and 2048.

#include "effects/Registry.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int blockSizes[] = { 32, 256, 2048 };
constexpr int framesPerIteration = 8192;

// Called before every block, inside the timing: writes values or hands over signals for
// presets that keep the module moving. Presets that only set values leave it empty.
using BlockHook = std::function<void (vnt::Module&, int block, int numSamples)>;

struct Preset
{
    std::string name;
    std::vector<std::pair<std::string_view, float>> values;
    BlockHook beforeBlock;
};

struct ModuleBench
{
    std::string_view typeId;
    std::vector<Preset> presets; // "defaults" is added for every row
};

int rowIndex (const vnt::Module& module, std::string_view id)
{
    const auto rows = module.params();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].id == id)
            return static_cast<int> (i);
    return -1;
}

//==============================================================================
// Trim: "moving" gives the level ramp a new target every block, as the JUCE peer's "moving"
// does; "worst" drives level and VCA per sample, the trim's costliest path.
std::vector<float> trimLevels (2048);
std::vector<float> trimVcas (2048);

ModuleBench trimBench()
{
    for (std::size_t i = 0; i < trimLevels.size(); ++i)
    {
        trimLevels[i] = -12.0f + 6.0f * static_cast<float> (std::sin (0.01 * static_cast<double> (i)));
        trimVcas[i] = 0.5f + 0.4f * static_cast<float> (std::sin (0.003 * static_cast<double> (i)));
    }
    return { "vnt.trim",
             {
                 { "moving", {}, [] (vnt::Module& m, int block, int) { m.setValue (0, (block & 1) != 0 ? -6.0f : 0.0f); } },
                 { "worst", {}, [] (vnt::Module& m, int, int)
                   {
                       auto& input = dynamic_cast<vnt::ParamSignalInput&> (m);
                       input.setParamSignal (0, trimLevels.data());
                       input.setParamSignal (1, trimVcas.data());
                   } },
             } };
}

std::vector<ModuleBench> moduleBenches()
{
    return { trimBench() };
}

//==============================================================================
struct Stereo
{
    std::vector<float> left, right;
    float* channels[2];

    explicit Stereo (int numSamples) : left (static_cast<std::size_t> (numSamples)), right (static_cast<std::size_t> (numSamples))
    {
        for (int i = 0; i < numSamples; ++i)
        {
            left[static_cast<std::size_t> (i)] = 0.25f * static_cast<float> (std::sin (0.05 * i));
            right[static_cast<std::size_t> (i)] = 0.25f * static_cast<float> (std::sin (0.07 * i));
        }
        channels[0] = left.data();
        channels[1] = right.data();
    }
};

void reportFrames (benchmark::State& state)
{
    state.counters["per_frame"] = benchmark::Counter (static_cast<double> (state.iterations()) * framesPerIteration,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runModule (benchmark::State& state, std::string_view typeId, const Preset& preset)
{
    std::unique_ptr<vnt::Module> module;
    for (const auto& [id, factory] : vnt::Registry::instance().entries())
        if (id == typeId)
            module = factory();
    if (module == nullptr)
    {
        state.SkipWithError ("not registered");
        return;
    }

    const int blockSize = static_cast<int> (state.range (0));
    for (const auto& [id, v] : preset.values)
        module->setValue (rowIndex (*module, id), v);
    module->prepare (sampleRate, blockSize);

    Stereo audio (blockSize);
    vnt::ProcessContext context;
    context.isPlaying = true;
    int block = 0;
    for (auto _ : state)
    {
        for (int done = 0; done < framesPerIteration; done += blockSize, ++block)
        {
            if (preset.beforeBlock)
                preset.beforeBlock (*module, block, blockSize);
            module->process (audio.channels, 2, blockSize, context);
            context.beatPosition += blockSize / sampleRate * 2.0;
        }
        benchmark::DoNotOptimize (audio.left.data());
        benchmark::ClobberMemory();
    }
    reportFrames (state);
}

//==============================================================================
// JUCE peers.

// juce::dsp::Gain<float> with a 20 ms ramp, the trim's level ramp.
void runJuceGain (benchmark::State& state, bool moving)
{
    const int blockSize = static_cast<int> (state.range (0));
    juce::dsp::Gain<float> gain;
    gain.setRampDurationSeconds (0.02);
    gain.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });
    gain.setGainLinear (1.0f);
    gain.reset();

    Stereo audio (blockSize);
    juce::dsp::AudioBlock<float> blockView (audio.channels, 2, static_cast<std::size_t> (blockSize));
    int block = 0;
    for (auto _ : state)
    {
        for (int done = 0; done < framesPerIteration; done += blockSize, ++block)
        {
            if (moving)
                gain.setGainDecibels ((block & 1) != 0 ? -6.0f : 0.0f);
            gain.process (juce::dsp::ProcessContextReplacing<float> (blockView));
        }
        benchmark::DoNotOptimize (audio.left.data());
        benchmark::ClobberMemory();
    }
    reportFrames (state);
}

struct PeerBench
{
    std::string name;
    std::function<void (benchmark::State&)> run;
};

// The peers of each module type, registered right after its rows.
std::vector<PeerBench> peersOf (std::string_view typeId)
{
    if (typeId == "vnt.trim")
        return {
            { "juce::dsp::Gain<float>/defaults", [] (benchmark::State& s) { runJuceGain (s, false); } },
            { "juce::dsp::Gain<float>/moving", [] (benchmark::State& s) { runJuceGain (s, true); } },
        };
    return {};
}

void registerAll()
{
    for (const auto& bench : moduleBenches())
    {
        std::vector<Preset> presets { { "defaults", {}, {} } };
        presets.insert (presets.end(), bench.presets.begin(), bench.presets.end());
        for (const auto& preset : presets)
        {
            auto* b = benchmark::RegisterBenchmark ((std::string (bench.typeId) + "/" + preset.name).c_str(),
                                                    [typeId = bench.typeId, preset] (benchmark::State& s) { runModule (s, typeId, preset); });
            for (int size : blockSizes)
                b->Arg (size);
        }
        for (const auto& peer : peersOf (bench.typeId))
        {
            auto* b = benchmark::RegisterBenchmark (peer.name.c_str(), peer.run);
            for (int size : blockSizes)
                b->Arg (size);
        }
    }
}
} // namespace

int main (int argc, char** argv)
{
    registerAll();
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
