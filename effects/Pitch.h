/*
 * Declares the pitch-shifter module: parameter row indices, the state of one group of read heads,
 * the Module overrides, and the delay, analysis, anti-alias, smoothing and fade state that process
 * and the private helpers work on. runHeads takes the head set to run, the ratio, the semitones,
 * the near-unity flag and the scatter amount as arguments rather than reading them from members.
 * Two HeadSet values sit side by side, with an active index and fields for fading between them.
 */
#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vnt
{
/** "vnt.pitch": delay-line pitch shifter. Read heads move through the recent input at the pitch
    ratio and restart once per window under Hann weights; "aligned" (2 heads) starts each head
    where the waveform best matches the other head, "grain" (4 heads) may scatter and detune its
    grains. Near unity it fades to an exact pass-through. */
class Pitch final : public Module
{
public:
    // Row indices into the parameter table; count follows the last row and so equals the number of
    // rows.
    struct Row
    {
        enum : int
        {
            semis,
            fine,
            glide,
            character,
            window,
            scatter,
            snap,
            mix,
            count
        };
    };

    // State of one group of read heads. The per-head arrays hold four entries, the most any mode
    // uses, while count says how many are live; the defaults describe the two-head mode.
    struct HeadSet
    {
        int count = 2;
        int grain = 0;
        double window = 2880.0;
        // Starts as the reciprocal of window; 2880 samples is 60 ms at the default 48 kHz rate,
        // the same as the windowMs default.
        double invWindow = 1.0 / 2880.0;
        float norm = 1.0f;
        double phase = 0.0;
        std::array<double, 4> headPhase {};
        std::array<double, 4> delay {};
        std::array<double, 4> rate {};
        int quietCount = 0;
    };

    Pitch();
    ~Pitch() override;

    std::string_view type() const override { return "vnt.pitch"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double newSampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Pitch"; }
    int category() const override { return static_cast<int> (Category::Pitch); }
    int cpuClass() const override;
    double tailSeconds() const override;

    void runHeads (HeadSet& set, double r, float semitones, bool nearUnity, float scatter, int numChannels, float* out);

    FlushCounter flushCounter;
    double sampleRate = 48000.0;
    double minDelay = 1.0;
    double maxDelaySamples = 1.0;
    // 576 samples is 12 ms at the default 48 kHz rate.
    double alignRange = 576.0;
    int decimation = 4;
    int corrLength = 120;
    std::uint64_t sampleCounter = 0;
    std::array<DelayLine, 2> lines;
    std::vector<float> analysisBuffer;
    std::size_t analysisMask = 0;
    std::uint64_t analysisWritten = 0;
    std::vector<float> scratch;
    float analysisLowState = 0.0f;
    float analysisLowCoef = 0.5f;
    std::array<SvfState, 2> antiAliasState {};
    SvfCoefficients antiAliasCoefs;
    float antiAliasEnable = 0.0f;
    float antiAliasStep = 0.0f;
    OnePoleSmoother pitchSmoother;
    float requestedSemitones = 0.0f;
    float appliedSemitones = 0.0f;
    double ratio = 1.0;
    float glideMs = -1.0f;
    LinearRamp mixRamp;
    LinearRamp scatterRamp;
    // Two head sets: activeSet selects one, and setFading, setFade and setFadeStep hold the fade
    // between them.
    std::array<HeadSet, 2> headSets {};
    int activeSet = 0;
    bool setFading = false;
    float setFade = 0.0f;
    float setFadeStep = 0.0f;
    int grainMode = 0;
    float windowMs = 60.0f;
    float idleFade = 0.0f;
    float idleFadeStep = 0.0f;
    bool idle = false;
    std::uint32_t scatterSeed = 0x5eed1234u;
    std::uint64_t restartCounter = 0;

private:
    float requestedTransposition() const noexcept;
    float safeWindowMs() const noexcept;
    float heldValue (int index) const noexcept;
    bool nearUnity (float semitones) const noexcept;
    void setGlide (float glide) noexcept;
    void designAntiAlias() noexcept;
    void configure (HeadSet& set) const noexcept;
    void initialiseHeads (HeadSet& set, double r) const noexcept;
    void restartHead (HeadSet& set, int k, double r, float semitones, bool quiet, bool scatterOn, float scatter) noexcept;
    double alignedStart (const HeadSet& set, int k, double start) noexcept;
};
} // namespace vnt
