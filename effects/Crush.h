#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

#include <cstdint>

namespace vnt
{
/** Bit-crusher: a sample-and-hold triggered between samples, a quantiser with level-dependent
    triangular dither, low-passes before and after the hold, a thin high-pass and a dry/wet
    amount. Idle (audio untouched) while the amount is 0. */
class Crush final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            rateHz,
            bits,
            dither,
            preFilter,
            postSmooth,
            thinHz,
            mix,
            count
        };
    };

    struct ChannelState
    {
        SvfState pre, post, thin;
        float previous = 0.0f; // last pre-filtered input
        float held = 0.0f;
    };

    Crush();
    ~Crush() override;

    std::string_view type() const override { return "vnt.crush"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Crush"; }
    int category() const override { return static_cast<int> (Category::Distortion); }
    int cpuClass() const override { return 0; }

    double sampleRate = 48000.0;
    LogSmoother rate;
    LogSmoother thin;
    OnePoleSmoother bits;
    LinearRamp dither;
    LinearRamp preFilter;
    LinearRamp postSmooth;
    LinearRamp mix;
    double phase = 0.0;
    float envelope = 0.0f;
    float envelopeAttack = 0.0f;
    float envelopeRelease = 0.0f;
    XorShift32 rng;
    bool active = true;
    SvfCoefficients preSection;
    SvfCoefficients postSection;
    SvfCoefficients thinSection;
    float thinAmount = 0.0f;
    ChannelState channelState[2];

private:
    void updateRateSections() noexcept;
    void updateThinSection() noexcept;
    void wake() noexcept;
    double holdIncrement() const noexcept;
};
} // namespace vnt
