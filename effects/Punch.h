#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

#include <cstdint>
#include <vector>

namespace vnt
{
/** Transient shaper: one linked peak level over a sliding 12 ms window (of an optionally
    high-passed copy of the input), four dB followers giving an onset and a sustain measure,
    and a smoothed, slew-limited gain of -24..+18 dB on the unfiltered input. */
class Punch final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            punchDb,
            bodyDb,
            response,
            focusHz,
            count
        };
    };

    struct Follower
    {
        float attack = 0.0f;
        float release = 0.0f;
        float levelDb = -100.0f;
    };

    Punch();
    ~Punch() override;

    std::string_view type() const override { return "vnt.punch"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Punch"; }
    int category() const override { return static_cast<int> (Category::Dynamics); }
    int cpuClass() const override { return 0; }

    FlushCounter samplesSinceFlush;
    double sampleRate = 48000.0;
    OnePoleSmoother punchDb;
    OnePoleSmoother bodyDb;
    LogSmoother response;
    LogSmoother focusHz;
    Follower punchFast, punchSlow, bodyFast, bodySlow;
    float gainSmoothing = 0.0f;
    float gainDb = 0.0f;
    float gain = 1.0f;
    float slewPerSample = 0.009f;
    bool focusOn = false;
    SvfCoefficients focus;
    SvfState focusState[2];

    // Sliding maximum: a monotonic queue in two parallel power-of-two rings.
    std::vector<float> peakValues;
    std::vector<std::int64_t> peakIndices;
    std::size_t peakMask = 0;
    std::int64_t peakHead = 0;
    std::int64_t peakTail = 0;
    std::int64_t sampleCount = 0;
    int windowLength = 1;

    /** The peak over the window as it stands after the last sample. */
    float windowPeak() const noexcept { return peakValues[static_cast<std::size_t> (peakHead) & peakMask]; }

private:
    void sizeWindow (int length);
    void updateFollowers() noexcept;
    void updateFocus() noexcept;
};
} // namespace vnt
