#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

namespace vnt
{
/** Tempo-synced stereo delay: two lines read by two heads (the second stretched by a skew),
    five voicings that route the inputs and the repeats, a spring glide or a slew and jump
    crossfade when the delay changes, a coloured, driven and DC-blocked feedback path with
    rotation and freeze, then width, pan, ducking and a balance law against the dry signal. */
class Echo final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            timeSelect,
            beatTable,
            beats,
            clock,
            timeMs,
            repeats,
            balance,
            balanceLaw,
            send,
            voicing,
            crossFeed,
            width,
            skew,
            color,
            drive,
            wobble,
            glideMs,
            jumpFadeMs,
            ducking,
            duckReleaseMs,
            wetPan,
            freeze,
            bounceStereo,
            rotateDeg,
            count
        };
    };

    enum Voicing : int
    {
        straight = 0,
        bounce = 1,
        dual = 2,
        tape = 3,
        spiral = 4,
    };

    Echo();
    ~Echo() override;

    std::string_view type() const override { return "vnt.echo"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Echo"; }
    int category() const override { return static_cast<int> (Category::Time); }
    int cpuClass() const override;
    double tailSeconds() const override;

    /** The delay in samples the values ask for at this tempo; moves the beat selection. */
    double computeTargetDelay (double bpm);

    /** One interpolated read of line A (head 0) or line B (head 1). */
    float readHead (double delaySamples, int head, bool lagrange) const noexcept;

    FlushCounter flushCounter;
    double sampleRate = 48000.0;
    DelayLine lineA;
    DelayLine lineB;
    double maxDelaySamples = 0.0;
    int beatCount = 1;
    float beatHysteresis = 0.0f;
    int beatIndex = 0;
    int beatTableKey = -1;
    double targetDelay = 24000.0;
    double currentDelay = 24000.0;
    double fadeFromDelay = 24000.0;
    double fadePhase = 0.0;
    double fadeStep = 0.0;
    bool fading = false;
    double glideVelocity = 0.0;
    double glideRate = 0.0;
    bool glideMode = false;
    double wobblePhase[3] {};
    LinearRamp balanceRamp, sendRamp, crossFeedRamp, widthRamp, panRamp;
    LinearRamp freezeRamp;
    LinearRamp inputALRamp, inputARRamp, inputBRRamp;
    LinearRamp crossFullRamp, crossParamRamp;
    LinearRamp driveWeightRamp, darkenWeightRamp;
    OnePoleSmoother feedbackSmoother;
    OnePoleSmoother colourSmoother;
    OnePoleSmoother driveSmoother;
    OnePoleSmoother wobbleSmoother;
    OnePoleSmoother skewSmoother;
    float colourLowState[2] {};
    float colourHighState[2] {};
    float darkenState[2] {};
    float colourLowCoef = 0.5f;
    float colourHighCoef = 0.5f;
    float darkenCoef = 0.5f;
    float colourAmount = 0.0f;
    bool colourIsLowPass = true;
    float dcState[4] {};
    float dcCoef = 0.999f;
    float dcGain = 0.9995f;
    float widthMatrix[4] { 1.0f, 0.0f, 0.0f, 1.0f };
    double duckSampleRate = 48000.0;
    float duckAttackCoef = 0.0f;
    float duckReleaseCoef = 0.0f;
    float duckGainDb = 0.0f;
    float duckAttackMs = 3.0f;
    int voicingIndex = -1;
    float bounceStereo = 0.0f;
    bool primed = false;

private:
    float feedbackTarget() const noexcept;
    float rampValue (int row) const noexcept;
    void applyVoicingWeights (int voicing, float b, bool snap) noexcept;
    void updateWidthMatrix() noexcept;
    void updateColour() noexcept;
    float lineChain (float x, int l, float m, float z, float U, float g) noexcept;
};
} // namespace vnt
