#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

namespace vnt
{
/** Stereo image: side scaling (spread), balance by a plain or a folding law, mono below a
    crossover, and a time offset of one channel (delaying it, or adding a delayed mid to the
    side). A change of the offset crosses over between two reads with a 20 ms smoothstep.
    Neutral settings leave the audio untouched; needs two channels. */
class Stereo final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            spread,
            balance,
            panLaw,
            monoBelow,
            offsetSide,
            offsetMs,
            offsetMode,
            count
        };
    };

    struct Targets
    {
        float spread;
        float balance;
        float foldLaw;
        bool monoOn;
        float monoHz;
        float offsetLeft;
        float offsetRight;
        float channelOffset;
        float sideGain;
        double delaySamples;
    };

    Stereo();
    ~Stereo() override;

    std::string_view type() const override { return "vnt.stereo"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Stereo"; }
    int category() const override { return static_cast<int> (Category::Space); }
    int cpuClass() const override { return 0; }
    double tailSeconds() const override;

    Targets readTargets() const noexcept;
    void snapTo (const Targets& t) noexcept;
    float readTap (int line, double delay) const noexcept;

    FlushCounter samplesSinceFlush;
    double sampleRate = 48000.0;
    int tapFadeLength = 960;
    LinearRamp spread;
    OnePoleSmoother balance;
    LogSmoother monoHz;
    LinearRamp monoAmount;
    LinearRamp offsetLeft, offsetRight, channelOffset, sideGain, foldLaw;
    float cachedBalance = 0.0f, cachedFold = 0.0f;
    float gainLL = 1.0f, gainLR = 0.0f, gainRR = 1.0f, gainRL = 0.0f;
    SvfCoefficients crossover;

    // Channel stage: per input the first section and the low and high second sections; per tap
    // the first and the high second section. Side stage: two high-pass sections.
    struct Split
    {
        SvfState first, low, high;
    };
    Split splitL, splitR, splitTapL, splitTapR;
    Split splitSide;
    bool channelCrossoverRunning = false;
    bool sideCrossoverRunning = false;

    DelayLine lines[2];

    double tapDelay = 0.0;
    double tapFadeTarget = 0.0;
    double tapPending = 0.0;
    int tapFadePosition = 0;
    int settleCount = 0;
    bool tapFading = false;

private:
    void updateCrossover (float hz) noexcept;
    void updateBalanceLaw (float b, float f) noexcept;
    void flushCrossovers() noexcept;
    struct Bands
    {
        float low, high;
    };
    Bands bands (float x, Split& s) const noexcept;
    float highBand (float x, Split& s) const noexcept;
};
} // namespace vnt
