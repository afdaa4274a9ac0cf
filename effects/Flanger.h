#pragma once

#include "effects/Module.h"
#include "effects/dsp/DelayLine.h"
#include "effects/dsp/Filters.h"
#include "effects/dsp/Flush.h"
#include "effects/dsp/Lfo.h"
#include "effects/dsp/Smoothers.h"

namespace vnt
{
/** Short modulated delay with regeneration, mixed with the dry signal. The right channel runs at
    a phase offset and a longer delay set by the width; an optional wet low cut keeps the lows dry. */
class Flanger final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            amount,
            position_ms,
            regen,
            width,
            sweep_oct,
            cycle,
            speed_hz,
            shape,
            start_deg,
            tone_hz,
            polarity,
            retrig,
            direction,
            low_cut_hz,
            regen_comp,
            count
        };
    };

    Flanger();
    ~Flanger() override;

    std::string_view type() const override { return "vnt.flanger"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Flanger"; }
    int category() const override { return static_cast<int> (Category::Modulation); }
    int cpuClass() const override { return 1; }
    double tailSeconds() const override;

    FlushCounter flushCounter;
    double sampleRate = 48000.0;
    float maxDelaySamples = 1920.0f; // 40 ms
    OnePoleSmoother amountSmoother;  // amount / 100, 15 ms
    OnePoleSmoother regenSmoother;   // regen / 100, signed, 20 ms
    OnePoleSmoother widthSmoother;   // width / 100, 20 ms
    OnePoleSmoother sweepSmoother;   // octaves, 20 ms
    LogSmoother positionSmoother;    // ms, 15 ms
    LogSmoother toneSmoother;        // Hz, 30 ms
    LogSmoother lowCutSmoother;      // Hz, 20 ms
    LinearRamp polarityRamp;         // wet sign, 10 ms
    LinearRamp lowCutRamp;           // crossover blend, 10 ms
    FlangerLfo lfo;
    DelayLine rings[2];
    DcBlocker::State dcState[2];
    float toneState[2] {};
    SvfState dryState[2][3];
    SvfState wetState[2][3];
    DcBlocker dcCoefficients;
    float toneCoefficient = 0.5f;
    SvfCoefficients lowCutSection;

private:
    float heldValue (int index) const noexcept;
    void setTone (float hz) noexcept;
    void setLowCut (float hz) noexcept;
};
} // namespace vnt
