/*
 * Declares the filter module and the voice it runs. FilterVoiceConfig holds the structural choices
 * as plain ints. FilterFrame holds the continuous control values. FilterVoice holds coefficients
 * plus two channels of filter, saturation, DC and alignment state. Filter owns the parameter
 * smoothers, a vector of frames, two voices and buffers for blending their outputs.
 * FilterVoice::process takes a frame pointer and a flag that says whether the frames are per
 * sample.
 */
#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

#include <array>
#include <memory>
#include <vector>

namespace juce::dsp
{
template <typename SampleType>
class Oversampling;
}

namespace vnt
{
/** The structure a filter voice runs; changing any field restarts a voice. */
struct FilterVoiceConfig
{
    int mode = 0;             // 0 DJ, 1 low-pass, 2 high-pass, 3 band-pass, 4 bell, 5 all-pass, 6 notch
    int lowpassSections = 2;  // 1..3, 12 dB per octave each
    int highpassSections = 2; // 1..3
    int character = 0;        // 0 clean, 1 warm, 2 edge
    int stages = 1;           // all-pass sections, 1..16

    // Defaulted memberwise equality: two configs are equal only when all five ints match, so one
    // comparison catches a change in any of them.
    bool operator== (const FilterVoiceConfig&) const = default;
};

/** The control values of one block or one sample. */
struct FilterFrame
{
    float sweep = 0.0f;
    float log2Cutoff = 0.0f;
    float log2Q = 0.0f;
    float gainDb = 0.0f;
    float resonanceComp = 0.0f;
    float driveDb = 0.0f;
    float asymmetry = 0.0f;
    float modOctaves = 0.0f;
    float qFollow = 0.0f;
    float log2LowpassFloor = 0.0f;
    float log2LowpassTop = 0.0f;
    float log2HighpassFloor = 0.0f;
    float log2HighpassTop = 0.0f;
    float curve = 1.0f;
};

/** One complete filter engine: DJ sweep, low/high-pass cascades, band-pass, bell, all-pass
    chain and notch, with the warm and edge characters run four times oversampled. */
class FilterVoice
{
public:
    // Capacities of the fixed state arrays: maxSections bounds each cascade, maxStages the
    // all-pass chain, and maxAlign each channel's alignment ring.
    static constexpr int maxSections = 3;
    static constexpr int maxStages = 16;
    static constexpr int maxAlign = 16;

    // These are unscoped enums with an int underlying type, so the plain ints config.mode and
    // config.character compare with them directly; mode runs 0..6 and character 0..2.
    enum Mode : int
    {
        dj,
        lowpass,
        highpass,
        bandpass,
        bell,
        allpass,
        notch
    };

    enum Character : int
    {
        clean,
        warm,
        edge
    };

    // Holds maxSections state-variable sections for the main cascade, as many for the high-pass
    // side, and one standalone section, plus scalar gain and saturation terms. Gains default to 1,
    // shifts and offsets to 0, and the slope to 1.
    struct Coeffs
    {
        std::array<SvfCoefficients, maxSections> cascade {};
        std::array<SvfCoefficients, maxSections> highpassSide {};
        SvfCoefficients single {};
        float outputGain = 1.0f;
        float driveGain = 1.0f;
        float preSaturation = 0.0f;
        float asymmetryShift = 0.0f;
        float saturationOffset = 0.0f;
        float saturationSlope = 1.0f;
    };

    // Per-channel memory of the saturating section: two state values plus the previous band and
    // saturated outputs; nonlinearState keeps one of these per channel.
    struct NonlinearState
    {
        float ic1 = 0.0f;
        float ic2 = 0.0f;
        float lastBand = 0.0f;
        float lastSaturated = 0.0f;
    };

    FilterVoice();
    ~FilterVoice();
    // Copying is deleted because a voice owns its oversampler through a unique_ptr, which cannot
    // be copied.
    FilterVoice (const FilterVoice&) = delete;
    FilterVoice& operator= (const FilterVoice&) = delete;

    void prepare (double newSampleRate, int newMaxBlock);
    void start (const FilterVoiceConfig& newConfig, int latencySamples, const FilterFrame& frame);
    // Const, and writes into a caller-supplied Coeffs, so coefficients can be worked out without
    // touching the voice's own coeffs or states.
    void computeFixed (const FilterFrame& frame, double rate, Coeffs& out) const;
    void computeDjModeSections (const FilterFrame& frame, bool lowpassSide, int sections,
                                std::array<SvfCoefficients, maxSections>& out, float& gain) const;
    void process (float* const* channels, int numChannels, int numSamples, const FilterFrame* frames, bool perSampleFrames);

    FilterVoiceConfig config {};
    double sampleRate = 48000.0;
    int maxBlock = 512;
    float sideStep = 1.0f;
    // Every state array has two rows indexed by channel, so a voice keeps state for two channels.
    std::array<std::array<SvfState, maxSections>, 2> lowpassState {};
    std::array<std::array<SvfState, maxSections>, 2> highpassState {};
    std::array<std::array<SvfState, maxStages>, 2> allpassState {};
    std::array<NonlinearState, 2> nonlinearState {};
    float lowpassSideGain = 0.0f;
    float highpassSideGain = 0.0f;
    bool lowpassSideActive = false;
    bool highpassSideActive = false;
    bool primeLowpass = false;
    Coeffs coeffs {};
    // This is a unique_ptr to a forward-declared type, so ~FilterVoice must be defined where the
    // full Oversampling type is visible. That is why the destructor is only declared in this
    // header.
    std::unique_ptr<juce::dsp::Oversampling<float>> oversampler;
    int oversamplingLatency = 0;
    float dcCoefficient = 0.999f;
    float dcGain = 0.9995f;
    std::array<DcBlocker::State, 2> dcState {};
    int flushCounter = 0;
    int alignDelay = 0;
    std::array<std::array<float, maxAlign>, 2> alignRing {};
    int alignIndex = 0;

private:
    void clearStates() noexcept;
    void processClean (float* const* ch, int numChannels, int offset, int length, const FilterFrame* frames, bool perSample);
    void processCharacter (float* const* ch, int numChannels, int offset, int length, const FilterFrame* frames, bool perSample);
    void processDj (float* const* ch, int numChannels, int offset, int length, const FilterFrame* frames, bool perSample);
    float saturate (float x) const noexcept;
    float saturatingTick (float x, const SvfCoefficients& s, NonlinearState& st) const noexcept;
    bool guardTripped (int numChannels) const noexcept;
    void flushStates() noexcept;

    // The oversampler always gets two channels; a mono voice lends it this one.
    std::vector<float> scratchChannel;
};

/** "vnt.filter": DJ sweep and multimode filter. Two voices: one runs, and a structure change
    starts the other and crossfades to it. */
class Filter final : public Module
{
public:
    // Parameter row indices in table order; count follows the last row and gives the number of
    // rows.
    struct Row
    {
        enum : int
        {
            mode,
            sweep,
            freq,
            q,
            gainDb,
            slopeLp,
            slopeHp,
            lpFloor,
            lpTop,
            hpFloor,
            hpTop,
            curve,
            resoComp,
            character,
            driveDb,
            asym,
            modQFollow,
            stages,
            modOct,
            count
        };
    };

    Filter();
    ~Filter() override;

    std::string_view type() const override { return "vnt.filter"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double newSampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Filter"; }
    int category() const override { return static_cast<int> (Category::FilterTone); }
    int cpuClass() const override;
    int latencySamples() const override { return latency; }

    // Builds the structural config from the current parameter values; it is const, so it can be
    // compared with a running voice's config without side effects.
    FilterVoiceConfig configFromParams() const;

    double sampleRate = 48000.0;
    int maxBlock = 512;
    int latency = 0;
    // Cutoff, Q and the four corner limits get log smoothers, the other continuous controls get
    // one-pole smoothers, and the modulation depth gets a linear ramp.
    OnePoleSmoother sweepSmoother, gainSmoother, resonanceCompSmoother, curveSmoother, driveSmoother, asymmetrySmoother;
    LogSmoother cutoffSmoother, qSmoother, lowpassFloorSmoother, lowpassTopSmoother, highpassFloorSmoother,
        highpassTopSmoother;
    LinearRamp modOctavesRamp;
    std::vector<FilterFrame> frames;
    std::array<FilterVoice, 2> voices;
    int activeVoice = 0;
    bool crossfading = false;
    int crossfadePosition = 0;
    int crossfadeLength = 1;
    std::vector<float> oldLeft, oldRight, newLeft, newRight;

private:
    void setTargets (bool snap) noexcept;
    bool anyMoving() const noexcept;
    void advance() noexcept;
    FilterFrame makeFrame() const noexcept;
};
} // namespace vnt
