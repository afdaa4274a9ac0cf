#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

namespace vnt
{
/** Noise gate: linked peak detector with an open level and a close hysteresis, a raised-cosine
    opening, hold, exponential close and a floor. The automatic look-ahead is fixed at prepare
    and reported as latency. */
class Gate final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            openDb,
            hystDb,
            attackMs,
            holdMs,
            releaseMs,
            floorDb,
            lookahead,
            count
        };
    };

    enum State : int
    {
        closed = 0,
        opening = 1,
        open = 2
    };

    Gate();
    ~Gate() override;

    std::string_view type() const override { return "vnt.gate"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Gate"; }
    int category() const override { return static_cast<int> (Category::Dynamics); }
    int cpuClass() const override { return 0; }
    int latencySamples() const override { return lookAheadSamples; }

    double sampleRate = 48000.0;
    DelayLine lines[2];
    int maxLookAheadSamples = 0;
    int lookAheadSamples = 0;

    OnePoleSmoother openLevel;  // dB
    OnePoleSmoother hysteresis; // dB
    OnePoleSmoother floorGain;  // linear
    LogSmoother closeTime;      // ms

    int state = closed;
    float envelope = 0.0f;
    float phase = 0.0f;
    float phaseIncrement = 1.0f;
    float closeCoefficient = 0.0f;
    float openPower = 0.0f;
    float closePower = 0.0f;
    int holdSamples = 0;
    int holdCounter = 0;
    int controlCounter = 0;
    int warmupRemaining = 0;

private:
    float floorTarget() const noexcept;
    float closeTarget() const noexcept;
    void startOpening() noexcept;
    void openingStep() noexcept;
    void closeStep() noexcept;
};
} // namespace vnt
