// Cost per stereo frame of each effect module at 44.1 kHz, beside its nearest JUCE peer, in
// blocks of 32, 256 and 2048.

#include "bench/effects/EffectsBench.h"

#include "tests/effects/support/ModuleLookup.h"

#include <algorithm>
#include <cmath>

namespace vnt::bench
{
namespace
{
    // Each preset and peer is registered once for each of these sizes.
    constexpr int blockSizes[] = { 32, 256, 2048 };

    std::vector<ModuleBench>& rows()
    {
        // A function-local static exists before first use, so BenchRow objects in other files can
        // add rows during static initialisation whatever order those files initialise in.
        static std::vector<ModuleBench> all;
        return all;
    }

    void runModule (benchmark::State& state, std::string_view typeId, const Preset& preset)
    {
        auto module = lookup::createModule (typeId);
        if (module == nullptr)
        {
            // A type that cannot be created skips its benchmark with an error instead of stopping
            // the run.
            state.SkipWithError ("not registered");
            return;
        }

        const int blockSize = static_cast<int> (state.range (0));
        for (const auto& [row, v] : preset.values)
        {
            // Preset values refer to rows by index; an index the module does not have ends this
            // run with an error.
            if (! lookup::isRow (*module, row))
            {
                state.SkipWithError ("unknown parameter row");
                return;
            }
            module->setValue (row, v);
        }
        // Prepared after the values are written, so preparation sees the preset.
        module->prepare (sampleRate, blockSize);

        Stereo audio (blockSize);
        ProcessContext context;
        context.isPlaying = true;
        timeBlocks (state, audio, [&] (int block)
                    {
                        if (preset.beforeBlock)
                            preset.beforeBlock (*module, block, blockSize);
                        module->process (audio.channels, 2, blockSize, context);
                        // Advances by two beats per second, i.e. 120 BPM: a 256-sample block adds
                        // 256 / 44100 · 2 ≈ 0.0116 beats.
                        context.beatPosition += blockSize / sampleRate * 2.0;
                    });
    }

    void registerAll()
    {
        // registerAll must run before benchmark::Initialize, which main ensures; the stable sort
        // keeps ties in the order the files added them.
        auto& all = rows();
        // Rows run in registration order; a type that is not registered goes last.
        std::stable_sort (all.begin(), all.end(), [] (const ModuleBench& a, const ModuleBench& b)
                          { return lookup::registrationIndex (a.typeId) < lookup::registrationIndex (b.typeId); });

        for (const auto& row : all)
        {
            // The defaults preset comes first, with no values and no hook.
            std::vector<Preset> presets { { "defaults", {}, {} } };
            presets.insert (presets.end(), row.presets.begin(), row.presets.end());
            for (const auto& preset : presets)
            {
                auto* b = benchmark::RegisterBenchmark ((std::string (row.typeId) + "/" + preset.name).c_str(),
                                                        [typeId = row.typeId, preset] (benchmark::State& s) { runModule (s, typeId, preset); });
                for (int size : blockSizes)
                    b->Arg (size);
            }
            for (const auto& peer : row.peers)
            {
                auto* b = benchmark::RegisterBenchmark (peer.name.c_str(), peer.run);
                for (int size : blockSizes)
                    b->Arg (size);
            }
        }
    }
} // namespace

BenchRow::BenchRow (ModuleBench row)
{
    rows().push_back (std::move (row));
}

Stereo::Stereo (int numSamples)
    : left (static_cast<std::size_t> (numSamples)), right (static_cast<std::size_t> (numSamples))
{
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        // Two sines at 0.05 and 0.07 radians per sample with amplitude 0.25, different on each
        // side so the channels are not identical.
        left[i] = 0.25f * static_cast<float> (std::sin (0.05 * static_cast<double> (i)));
        right[i] = 0.25f * static_cast<float> (std::sin (0.07 * static_cast<double> (i)));
    }
    // channels points into the vectors, which are never resized afterwards.
    channels[0] = left.data();
    channels[1] = right.data();
    // Kept copies of the test signal, which refill restores before each block.
    signalLeft = left;
    signalRight = right;
}

void Stereo::refill() noexcept
{
    std::copy (signalLeft.begin(), signalLeft.end(), left.begin());
    std::copy (signalRight.begin(), signalRight.end(), right.begin());
}

void reportFrames (benchmark::State& state)
{
    // kIsRate divides the frame count by elapsed time and kInvert turns that into seconds per
    // frame.
    state.counters["per_frame"] = benchmark::Counter (static_cast<double> (state.iterations()) * framesPerIteration,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace vnt::bench

int main (int argc, char** argv)
{
    vnt::bench::registerAll();
    benchmark::Initialize (&argc, argv);
    // Any flag the library did not consume ends the program with status 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
