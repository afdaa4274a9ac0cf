#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"
#include "effects/dsp/DriveShaper.h"
#include "effects/dsp/HalfBand.h"

#include <array>

namespace vnt
{
/** Waveshaper with four anti-aliased curves, asymmetry, a pre-shaper low cut, a post-shaper
    tone low-pass, automatic level from the measured makeup table, punch (the dry signal's
    short-term level restored), output and amount. The shaper runs at the base rate or inside a
    2x half-band oversampler, crossfading over 20 ms whenever the path changes. */
class Drive final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            mode,
            drive,
            mix,
            asym,
            autoGain,
            punch,
            tone,
            outDb,
            quality,
            preLowCut,
            count
        };
    };

    struct ChannelState
    {
        SvfState lowCutState;
        float previousInput = 0.0f;
        double previousDriven = 0.0;
        double previousOddWet = 0.0;
        float previousOddDry = 0.0f;
        drive::HalfBandUpsampler drivenUp;
        drive::HalfBandUpsampler rawUp;
        drive::HalfBandDownsampler wetDown;
        drive::HalfBandDownsampler dryDown;
        float toneState = 0.0f;
        DcBlocker::State dc;
        std::array<float, 4> latencyRing {};
        std::array<float, 4> nativeWetRing {};
        std::array<float, 4> nativeDryRing {};
    };

    Drive();
    ~Drive() override;

    std::string_view type() const override { return "vnt.drive"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Drive"; }
    int category() const override { return static_cast<int> (Category::Distortion); }
    int cpuClass() const override { return 1; }
    int latencySamples() const override { return latency; }

    /** One anti-aliased, biased shaper step for the current curve, crossfade included. */
    double shape (double x, double xPrevious, double asymNow, double asymPrevious) const noexcept;

    FlushCounter flushCounter;
    double sampleRate = 48000.0;
    int latency = 0;
    int nativeDelay = 0;
    OnePoleSmoother driveDb;
    OnePoleSmoother outputDb;
    LinearRamp mix;
    LinearRamp asym;
    LinearRamp autoLevel;
    LinearRamp punch;
    LogSmoother toneHz;
    LogSmoother lowCutHz;
    LinearRamp wetGate;
    LinearRamp curveFade;
    LinearRamp oversampleFade;
    int curve = drive::soft;
    int nextCurve = drive::soft;
    bool curveFading = false;
    bool oversampleWanted = false;
    bool oversampledActive = false;
    bool nativeActive = true;
    bool wetActive = true;
    double curveFadePosition = 0.0;
    double negativeScale = 1.0;
    double previousAsym = 0.0;
    int ringIndex = 0;
    float toneCoefficient = 0.5f;
    SvfCoefficients lowCut;
    float toneAmount = 0.0f;
    float lowCutAmount = 0.0f;
    DcBlocker dcBlocker;
    float envelopeAttack = 0.0f;
    float envelopeRelease = 0.0f;
    float dryEnvelope = 0.0f;
    float wetEnvelope = 0.0f;
    std::array<ChannelState, 2> channels {};

    // Corners the filter coefficients were last made for.
    float toneDesignedHz = 0.0f;
    float lowCutDesignedHz = 0.0f;

private:
    double shapeCurve (int c, double x, double xPrevious, double asymNow, double asymPrevious) const noexcept;
    void updateTone() noexcept;
    void updateLowCut() noexcept;
    void passThroughLatency (float* const* io, int numChannels, int start, int end) noexcept;
    void primeOversampled() noexcept;
    void primeNative() noexcept;
    void clearProcessing() noexcept;
    void flush() noexcept;
};
} // namespace vnt
