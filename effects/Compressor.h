#pragma once

#include "effects/DynCore.h"
#include "effects/Module.h"

namespace vnt
{
/** Downward compressor with soft knee, peak, RMS or instant detection, manual and automatic
    makeup, a side-chain high-pass and a dry/wet blend; the whole path is a DynCore. */
class Compressor final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            threshold,
            ratio,
            knee,
            attack,
            release,
            detector,
            rmsWindow,
            makeup,
            autoMakeup,
            autoMakeupReference,
            keyHighPass,
            blend,
            count
        };
    };

    Compressor();
    ~Compressor() override;

    std::string_view type() const override { return "vnt.compressor"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Compressor"; }
    int category() const override { return static_cast<int> (Category::Dynamics); }
    int cpuClass() const override { return 0; }

    dyn::DynSettings settingsFromParams() const;

    dyn::DynCore core;
};
} // namespace vnt
