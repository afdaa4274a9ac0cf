#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

namespace vnt
{
/** Gain stage: a level in dB times a linear VCA factor, on every channel it is given. Either
    control can be driven per sample for one block through ParamSignalInput. */
class Trim final : public Module, public ParamSignalInput
{
public:
    struct Row
    {
        enum : int
        {
            level,
            vca,
            count
        };
    };

    Trim();
    ~Trim() override;

    std::string_view type() const override { return "vnt.trim"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Trim"; }
    int category() const override { return static_cast<int> (Category::Utility); }
    int cpuClass() const override { return 0; }

    bool acceptsParamSignal (int index) const override;
    void setParamSignal (int index, const float* samples) override;

    LinearRamp levelRamp;        // linear gain of the level row, 20 ms
    OnePoleSmoother vcaSmoother; // VCA factor, 1 ms
    const float* levelSignal = nullptr;
    const float* vcaSignal = nullptr;
};
} // namespace vnt
