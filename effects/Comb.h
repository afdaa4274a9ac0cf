#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

namespace vnt
{
/** Feed-forward comb: each channel mixed with itself delayed by one period of the spacing, for
    peaks or notches at its multiples; "complementary" adds the delayed mid to the left and
    subtracts it from the right. */
class Comb final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            amount,
            spacing,
            root,
            stereo,
            count
        };
    };

    static constexpr double minDelaySamples = 2.0;

    Comb();
    ~Comb() override;

    std::string_view type() const override { return "vnt.comb"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Comb"; }
    int category() const override { return static_cast<int> (Category::FilterTone); }
    int cpuClass() const override { return 0; }
    double tailSeconds() const override;

    void updateSignTargets() noexcept;

    double sampleRate = 48000.0;
    double maxDelaySamples = 2400.0;
    LinearRamp amount;
    LogSmoother spacing;
    LinearRamp ownWetLeft;
    LinearRamp ownWetRight;
    LinearRamp midWetLeft;
    LinearRamp midWetRight;
    DelayLine lineLeft;
    DelayLine lineRight;

private:
    double delayFor (float spacingHz) const noexcept;
};
} // namespace vnt
