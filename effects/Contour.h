#pragma once

#include "effects/DynCore.h"
#include "effects/Module.h"

namespace vnt
{
/** Level shaper: squashes above an upper level and lifts or expands below a lower one, with
    drive, output, one amount that scales every ratio and one factor on attack and release. */
class Contour final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            drive,
            upperLevel,
            upperRatio,
            lowerLevel,
            lowerMode,
            lowerRatio,
            liftMax,
            liftFloor,
            expandRange,
            knee,
            attack,
            release,
            releaseShape,
            detector,
            output,
            blend,
            amount,
            time,
            count
        };
    };

    Contour();
    ~Contour() override;

    std::string_view type() const override { return "vnt.contour"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Contour"; }
    int category() const override { return static_cast<int> (Category::Dynamics); }
    int cpuClass() const override { return 0; }

    dyn::DynSettings settingsFromParams() const;

    dyn::DynCore core;
};
} // namespace vnt
