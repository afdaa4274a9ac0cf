#pragma once

#include "effects/Module.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vnt::bench
{
inline constexpr double sampleRate = 44100.0;
inline constexpr int framesPerIteration = 8192;

/** Values written before prepare, and a hook called before every block inside the timing for
    presets that keep the module moving (new targets, per-sample signals). */
struct Preset
{
    std::string name;
    std::vector<std::pair<int, float>> values; // by row index (the module header's Row names)
    std::function<void (Module&, int block, int numSamples)> beforeBlock;
};

/** A JUCE processor timed beside the module, on the same stereo blocks. */
struct Peer
{
    std::string name;
    std::function<void (benchmark::State&)> run;
};

/** One module's benchmarks: its defaults always, then its own presets (a worst case at least),
    then its peers. Each module's bench file adds its row with a BenchRow at namespace scope. */
struct ModuleBench
{
    std::string_view typeId;
    std::vector<Preset> presets;
    std::vector<Peer> peers;
};

struct BenchRow
{
    explicit BenchRow (ModuleBench row);
};

/** Stereo test audio with a pointer table for process(). */
struct Stereo
{
    std::vector<float> left, right;
    float* channels[2];

    explicit Stereo (int numSamples);

    /** Puts the test signal back: processing in place over and over would otherwise leave a
        quietening module (a phaser at its defaults) timing subnormal arithmetic. */
    void refill() noexcept;

private:
    std::vector<float> signalLeft, signalRight;
};

/** Reports the time per stereo frame as "per_frame". */
void reportFrames (benchmark::State& state);

/** The timing loop every row shares: processBlock (blockIndex) runs once per block of
    state.range (0) frames on audio, refilled with the test signal before each block (the copy
    is timed too), framesPerIteration frames per iteration. */
template <typename ProcessBlock>
void timeBlocks (benchmark::State& state, Stereo& audio, ProcessBlock processBlock)
{
    const int blockSize = static_cast<int> (state.range (0));
    int block = 0;
    for (auto _ : state)
    {
        for (int done = 0; done < framesPerIteration; done += blockSize, ++block)
        {
            audio.refill();
            processBlock (block);
        }
        benchmark::DoNotOptimize (audio.left.data());
        benchmark::ClobberMemory();
    }
    reportFrames (state);
}
} // namespace vnt::bench
