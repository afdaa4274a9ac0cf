/*
 * Declares the isolator module. Row names each parameter's index in the table, Targets carries the
 * values readTargets derives from them, and the public fields hold the ramps, splitter and band
 * buffers that prepare sets up and process uses.
 */
#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"
#include "effects/dsp/BandSplitter.h"

#include <array>
#include <utility>
#include <vector>

namespace vnt
{
/** "vnt.isolator": three-band DJ isolator. Each band can be cut (iso or eq curve), killed or
    boosted, and the whole effect faded in with the amount. */
class BandIsolator final : public Module
{
public:
    // The values index the parameter table in BandIsolator.cpp and must follow its order; count
    // equals the table size.
    struct Row
    {
        enum : int
        {
            lowCut,
            midCut,
            highCut,
            lowKill,
            midKill,
            highKill,
            lowBoost,
            midBoost,
            highBoost,
            amount,
            xoverLow,
            xoverHigh,
            curve,
            mode,
            count
        };
    };

    struct Targets
    {
        float lowGain, midGain, highGain, amount, fxBand, crossoverLow, crossoverHigh;
    };

    BandIsolator();
    ~BandIsolator() override;

    std::string_view type() const override { return "vnt.isolator"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double newSampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Band Isolator"; }
    int category() const override { return static_cast<int> (Category::FilterTone); }
    int cpuClass() const override { return 0; }

    Targets readTargets() const;
    void snapToTargets();

    double sampleRate = 48000.0;
    int maxBlock = 0;
    // The unfloored crossovers last sent to the splitter.
    std::pair<float, float> lastCrossovers { 0.0f, 0.0f };
    BandSplitter splitter;
    LinearRamp lowGain, midGain, highGain;
    LinearRamp amount;
    std::vector<float> bandBuffers;
    // bandPointers[b][c] points into bandBuffers and is rebuilt in prepare whenever that vector is
    // reassigned.
    std::array<std::array<float*, 2>, 3> bandPointers {};
};
} // namespace vnt
