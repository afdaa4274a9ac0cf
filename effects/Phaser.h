#pragma once

#include "effects/Module.h"
#include "effects/dsp/Flush.h"
#include "effects/dsp/Lfo.h"
#include "effects/dsp/Smoothers.h"

#include <cstdint>

namespace vnt
{
/** A chain of first-order allpass stages per channel, two per notch, with feedback, mixed with
    the dry signal. An LFO sweeps the stages around a centre; a change of the notch count
    crossfades to a second set of chains. */
class Phaser final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            amount,
            center_hz,
            range_oct,
            cycle,
            speed_hz,
            shape,
            notches,
            spacing,
            feedback,
            stereo_deg,
            start_deg,
            polarity,
            count
        };
    };

    static constexpr int maxStages = 12;

    struct AllpassChain
    {
        std::int32_t stageCount = 6;
        float state[maxStages] {};
        float coefficient[maxStages] {};
        float coefficientStep[maxStages] {};
        float lastOutput = 0.0f;
    };

    Phaser();
    ~Phaser() override;

    std::string_view type() const override { return "vnt.phaser"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Phaser"; }
    int category() const override { return static_cast<int> (Category::Modulation); }
    int cpuClass() const override { return 1; }

    FlushCounter flushCounter;
    double sampleRate = 48000.0;
    OnePoleSmoother amountSmoother;   // amount / 100, 20 ms
    OnePoleSmoother rangeSmoother;    // octaves, 20 ms
    OnePoleSmoother feedbackSmoother; // feedback / 100, signed, 20 ms
    OnePoleSmoother stereoSmoother;   // cycles, 20 ms
    LogSmoother centerSmoother;       // Hz, 20 ms
    LogSmoother spacingSmoother;      // ratio, 20 ms
    LinearRamp polarityRamp;          // wet sign, 10 ms
    FlangerLfo lfo;
    AllpassChain chains[2][2]; // [channel][set]
    std::int32_t activeSet = 0;
    std::int32_t crossfadeLength = 960; // 20 ms
    std::int32_t crossfadeRemaining = 0;
    std::uint64_t sampleCounter = 0;
    bool snapCoefficients = true;
    float sideCenterHz[2] { 700.0f, 700.0f };

private:
    int notchCount() const noexcept;
    float rangeTarget() const noexcept;
    void aimStages (AllpassChain& chain, float centreHz, bool snap) const noexcept;
};
} // namespace vnt
