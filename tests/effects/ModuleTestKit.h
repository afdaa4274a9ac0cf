#pragma once

#include "effects/Module.h"
#include "tests/effects/ModuleCases.h"
#include "tests/effects/support/ModuleLookup.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vnt::test
{
/** Planar audio owned by a test. The channel pointer table is refreshed in place, so handing
    a module any window of the audio allocates nothing. */
class Audio
{
public:
    static constexpr int maxChannels = 8;

    Audio (int numChannels, int numSamples);

    int numChannels() const noexcept { return static_cast<int> (data.size()); }
    int numSamples() const noexcept { return frames; }

    float* channel (int c) noexcept { return data[static_cast<std::size_t> (c)].data(); }
    const float* channel (int c) const noexcept { return data[static_cast<std::size_t> (c)].data(); }
    std::vector<float>& samples (int c) { return data[static_cast<std::size_t> (c)]; }
    const std::vector<float>& samples (int c) const { return data[static_cast<std::size_t> (c)]; }

    /** Channel pointers starting at frame offset. */
    float* const* at (int offset) noexcept;

    bool allFinite() const noexcept;
    bool anySubnormal() const noexcept;
    float peak() const noexcept;

    bool operator== (const Audio& other) const { return data == other.data; }

private:
    std::vector<std::vector<float>> data;
    int frames = 0;
    std::array<float*, maxChannels> pointers {};
};

/** A deterministic test signal: a sine per channel, noise and a few impulses, about
    amplitude in peak. */
Audio testSignal (int numChannels, int numSamples, double sampleRate, std::uint32_t seed = 1, float amplitude = 0.5f);

/** Runs a module over audio in place with a playing transport at 120 beats per minute that
    follows the samples processed. */
class Driver
{
public:
    Driver (Module& moduleToRun, double rate) : module (moduleToRun), sampleRate (rate) {}

    void process (Audio& audio, int offset, int numSamples);
    void processInBlocks (Audio& audio, int blockSize);
    void processPartition (Audio& audio, const std::vector<int>& blockSizes);

    ProcessContext context() const noexcept;

private:
    Module& module;
    double sampleRate;
    std::int64_t position = 0;
};

using lookup::createModule;
using lookup::rowIndex;

/** Writes a preset; a row the module does not have fails the calling test. */
void applyPreset (Module& module, const Preset& preset);

/** Largest absolute difference between two equally shaped buffers; infinity for NaN. */
float maxDifference (const Audio& a, const Audio& b);
} // namespace vnt::test
