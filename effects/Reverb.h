#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"
#include "effects/dsp/ReverbNetwork.h"

#include <cstdint>

namespace vnt
{
/** Stereo reverberation: a predelay in ms or beats, a DC blocker, the diffusion and feedback
    network, early and late balance, spread, low and high cut with a resonant sweep, two mix
    laws, freeze and room-size changes that fade out, rebuild and fade in. Until something loud
    enough arrives it passes its input through. */
class Reverb final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            mix,
            tail,
            spread,
            filter,
            freeze,
            air,
            body,
            scale,
            reflections,
            predelay,
            predelayBeats,
            lowcut,
            highcut,
            motion,
            mixLaw,
            count
        };
    };

    /** One output filter: a state-variable section on two channels. */
    struct FilterSection
    {
        double sampleRate = 48000.0;
        SvfCoefficients coefficients;
        SvfState state[2];
    };

    Reverb();
    ~Reverb() override;

    std::string_view type() const override { return "vnt.reverb"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Reverb"; }
    int category() const override { return static_cast<int> (Category::Space); }
    int cpuClass() const override { return 1; }
    double tailSeconds() const override;

    /** Zeroes the predelay, the network and the filter and DC states. */
    void clearState() noexcept;

    double sampleRate = 48000.0;
    std::int64_t sampleCounter = 0;
    bool awaitingInput = true;
    int quietSamples = 0;
    int idleHoldSamples = 4800;
    std::array<DelayLine, 2> predelay;
    ReverbNetwork network;
    DcBlocker dcBlocker;
    DcBlocker::State dcState[2];
    FilterSection lowCut;
    FilterSection highCut;
    LinearRamp mixRamp;
    LinearRamp spreadRamp;
    LinearRamp reflectionsRamp;
    LinearRamp freezeRamp;
    LinearRamp inputGate;
    OnePoleSmoother predelaySmoother;
    OnePoleSmoother motionSmoother;
    LogSmoother tailSmoother;
    LogSmoother airSmoother;
    LogSmoother bodySmoother;
    LogSmoother lowCutSmoother;
    LogSmoother highCutSmoother;
    OnePoleSmoother lowCutResonance;
    OnePoleSmoother highCutResonance;
    bool crossfadeLaw = false;
    float dryGain = 1.0f;
    float sendGain = 0.0f;
    float earlyGain = 0.0f;
    float lateGain = 1.0f;
    float pendingScale = 1.0f;
    bool scaleChangeActive = false;
    bool scaleFadeInStarted = false;

private:
    void applyMixLaw() noexcept;
    void applyReflectionsLaw() noexcept;
    void controlStep() noexcept;
    void handleRoomSize() noexcept;
};
} // namespace vnt
