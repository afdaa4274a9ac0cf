#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace vnt
{
struct LimiterOversampler;

/** Look-ahead peak limiter: drive, an optional oversampled soft clipper, a look-ahead delay, gain
    reduction from the (true) peak of the undelayed signal with hold, release and box-filter
    attack, output trim and a final safety clip at ceiling plus trim. Works in sub-blocks of at
    most 64 samples. Look-ahead, true peak and the soft clipper's presence are fixed at reset. */
class Limiter final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            drive,
            ceiling,
            trim,
            release,
            hold,
            lookAhead,
            truePeak,
            softClip,
            softness,
            count
        };
    };

    static constexpr int subBlockSize = 64;
    static constexpr int truePeakTapCount = 16;

    /** Moving average over the last `length` inputs, exactly 0 once they are all 0. */
    struct BoxFilter
    {
        std::vector<float> ring;
        int length = 1;
        int index = 0;
        int nonZero = 0;
        double sum = 0.0;

        void clear (int newLength) noexcept;
        float process (float input) noexcept;
    };

    Limiter();
    ~Limiter() override;

    std::string_view type() const override { return "vnt.limiter"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Limiter"; }
    int category() const override { return static_cast<int> (Category::Dynamics); }
    int cpuClass() const override;
    int latencySamples() const override { return latency; }

    /** The interpolation phases at 1/4, 1/2 and 3/4 of a sample: Kaiser-windowed sinc, each
        normalised to unit gain at DC. */
    static std::array<std::array<float, truePeakTapCount>, 3> makeTruePeakTaps();

    double sampleRate = 48000.0;

    int lookAheadSamples = 48;
    int truePeakDelay = 0;
    int delaySamples = 48;
    int latency = 48;

    bool truePeakOn = false;
    int truePeakRatio = 4;

    LimiterOversampler* activeOversampler = nullptr;
    std::unique_ptr<LimiterOversampler> oversampler2x, oversampler4x;

    OnePoleSmoother driveSmoother, ceilingSmoother, trimSmoother, softnessSmoother;
    LogSmoother releaseSmoother;
    LinearRamp softClipMix;

    float releaseCoefficient = 0.0f;
    float holdMs = 2.0f;
    int holdSamples = 96;

    std::array<float, subBlockSize> ceilingDb {}, trimDb {}, clipThreshold {}, ceilingGain {}, clipMix {};

    std::array<DelayLine, 2> delayLines;

    std::array<std::array<float, 2 * truePeakTapCount>, 2> peakHistory {};
    int peakIndex = 0;
    float previousPeak = 0.0f;
    std::array<std::array<float, truePeakTapCount>, 3> truePeakTaps {};

    std::vector<float> holdValues;
    std::vector<std::int64_t> holdIndices;
    std::size_t holdMask = 0;
    std::size_t holdHead = 0, holdTail = 0;
    std::int64_t sampleCounter = 0;
    float releaseDb = 0.0f;

    BoxFilter attackBox1, attackBox2;
    float attackStage1 = 0.0f, attackStage2 = 0.0f;
    float attackCoefficient = 0.0f;

    std::array<float, 2> lastClip {};
    std::array<bool, 2> clipped {};

private:
    void allocate (double rate);
    float read (int row) const noexcept;
    void setHold (float ms) noexcept;
    void processSubBlock (float* const* channels, int numChannels, int offset, int n) noexcept;
    void softClip (float* const* channels, int numChannels, int offset, int n) noexcept;
    float truePeak (int numChannels) noexcept;
    float holdMinimum (float g) noexcept;
    float attackSmoothing (float r) noexcept;

    int maxLookAhead = 240;
    std::array<float, subBlockSize> silentChannel {};

    // Gains recomputed only when their decibel value changes; NaN forces the next computation.
    float lastDriveDb = 0.0f, driveGain = 1.0f;
    float lastTrimDb = 0.0f, trimGain = 1.0f;
    float lastClipDb = 0.0f, clipLevel = 1.0f;
};
} // namespace vnt
