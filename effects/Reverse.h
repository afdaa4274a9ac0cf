#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

#include <array>
#include <cstdint>

namespace vnt
{
/** "vnt.reverse": plays the music backwards in beat-sized slices. Every slice boundary starts a
    grain that reads the slice just heard in reverse, crossfaded with the previous grain; slice
    time follows the host's beats under grid lock, else an own counter. */
class Reverse final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            sliceSelect,
            sliceSteps,
            slice1,
            slice2,
            slice3,
            slice4,
            slice5,
            slice6,
            balance,
            soften,
            gridLock,
            tailMode,
            triggerMode,
            engage,
            count
        };
    };

    struct Grain
    {
        bool active = false;
        double position = 0.0; // samples since its boundary; read delay 2 x position + 2
        double age = 0.0;
        double length = 0.0;
        double fadeIn = 0.0;
        double hardFadeIn = 0.0;
        bool releasing = false;
        double releasePos = 0.0;
        double releaseLength = 0.0;
    };

    Reverse();
    ~Reverse() override;

    std::string_view type() const override { return "vnt.reverse"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double newSampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Reverse"; }
    int category() const override { return static_cast<int> (Category::Time); }
    int cpuClass() const override { return 0; }
    double tailSeconds() const override;

    void onBoundary (double offsetSamples, double bpm);
    void startGrain (double offsetSamples, double bpm, bool hard);

    double sampleRate = 48000.0;
    std::array<DelayLine, 2> lines;
    std::array<Grain, 3> grains {};
    LinearRamp balanceRamp;
    double sliceBeats = 0.0;
    std::int64_t sliceIndex = 0;
    double pendingBeats = 0.0;
    double switchBeat = 0.0;
    bool switchAligned = false;
    bool gridReady = false;
    double ownBeat = 0.0;
    std::int64_t recordedSamples = 0;
    int sliceSelection = -1;
    bool engaged = false;
    bool latchOn = false;
    bool oneShotArmed = false;
    bool oneShotActive = false;
    float balanceAmount = 0.0f;

private:
    int triggerMode() const noexcept;
    float gateValue() const noexcept;
};
} // namespace vnt
