#pragma once

// The convolver's engine: impulse responses, the worker that builds them, the beds and the
// per-sample state. Shared with the tests.

#include "effects/Convolver.h"
#include "effects/dsp/Filters.h"
#include "effects/dsp/Smoothers.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vnt::convolver
{
/** An impulse response ready for use. */
struct GeneratedIr
{
    std::vector<float> left, right;
    double sampleRate = 48000.0;
    float peakGain = 1.0f; // brings the largest spectral magnitude of the response to 1
};

using Heads = std::array<std::array<float, 64>, 2>;

inline constexpr int headLength = 64;

/** Head size of the non-uniform engine that runs the tail: zero latency, and its larger
    partitions are transformed once per head size rather than on every 64-sample call. */
inline constexpr int engineHeadSize = 4096;

/** Length factor of a request key: its percent over 8, at least 0.1 and at most 1.5. */
double lengthFactor (std::uint32_t key) noexcept;

/** FFT order of the synthesis frames at a rate: 10, 11 above 64 kHz, 12 above 128 kHz. */
int synthesisOrder (double sampleRate) noexcept;

/** The process-wide transform of an order, made on first use. */
juce::dsp::FFT& sharedFft (int order);

/** Mean power over the bins from 707.1 to 1414.2 Hz and the largest magnitude of any bin. */
std::pair<double, double> analyse (const std::vector<float>& x, double sampleRate);

/** A generated voicing (0 hall, 1 room, 2 burst) at a length factor, normalised. */
GeneratedIr generateIr (int voicing, double factor, double sampleRate);

/** A loaded asset resampled to the rate (and stretched to length samples when length > 0),
    through the process-wide cache of four. */
GeneratedIr fileIr (const AssetData& asset, std::uint32_t key, int length, double sampleRate);

/** Names of the cached entries, most recently inserted first. */
std::vector<std::string> fileIrCacheNames();

/** White noise band-passed by colour. */
struct NoiseBed
{
    double sampleRate = 48000.0;
    std::uint32_t rngState = 0x2545f491u;
    SvfCoefficients highPass1, highPass2, lowPass;
    std::array<SvfState, 3> state {};
    float gain = 1.0f;

    // Corners chosen by the last setColour, for the tests.
    double highPassHz = 1500.0;
    double lowPassHz = 14000.0;

    void setColour (float colour) noexcept;
    float next() noexcept;
};
} // namespace vnt::convolver

namespace vnt
{
struct Convolver::Impl
{
    /** A head size of 0 gives JUCE's default uniform engine, which only the benchmark asks for
        (to time it beside the chosen one); the constructor is the only place it is read. */
    explicit Impl (Convolver& owner, int engineHeadSizeToUse = convolver::engineHeadSize);
    ~Impl();

    Impl (const Impl&) = delete;
    Impl& operator= (const Impl&) = delete;

    class Worker : public juce::Thread
    {
    public:
        explicit Worker (Impl& i) : juce::Thread ("VNT Convolver IR"), impl (i) {}
        void run() override;

    private:
        Impl& impl;
    };

    convolver::GeneratedIr makeIr (std::uint32_t key, int length) const;
    static juce::AudioBuffer<float> splitIr (const convolver::GeneratedIr& ir, convolver::Heads& heads);

    void prepare (double newSampleRate);
    void readParams (const ProcessContext& context);
    void snapAll();
    void clearConvolution();
    void resetBeds();
    void process (float* const* channels, int numChannels, int numSamples);

    float value (int row) const { return owner.value (row); }
    int requestKeyFor (int code) const;
    int requestedLengthFor (double tempo, int previous) const;
    void setOscillatorIncrements() noexcept;
    void setShiftRotation() noexcept;
    void setColour() noexcept;
    void convolutionPath (int len, int numChannels);
    void bedPath (int len, int numChannels);
    void endOfSubBlock (int numChannels);

    Convolver& owner;
    double sampleRate = 48000.0;
    int blockSize = 128;
    bool prepared = false;
    juce::dsp::Convolution convolution;
    Worker worker { *this };

    // Hand-off: the request flows to the worker, a built response back through irPending.
    std::atomic<std::uint32_t> requestKey { 0 };
    std::atomic<std::int32_t> requestLength { 0 };
    std::atomic<std::int32_t> irPending { 0 };
    juce::AudioBuffer<float> pendingTail;
    convolver::Heads pendingHead {};
    std::uint32_t pendingKey = 0;
    std::int32_t pendingLength = 0;
    float pendingPeakGain = 1.0f;
    std::int32_t pendingIrSamples = 0;

    std::uint32_t builtKey = 0, requestedKey = 0, activeKey = 0;
    std::int32_t builtLength = 0, requestedLength = 0, activeLength = 0;
    double tempoBpm = 120.0;
    float activePeakGain = 1.0f;
    std::int32_t activeIrSamples = 0;
    int source = 1;
    int irSource = 1;

    LinearRamp convGainRamp, toneBedGainRamp, noiseBedGainRamp;
    LinearRamp mixRamp, toneRamp, regenRamp, levelRamp;
    LinearRamp bedPitchRamp, bedOffsetRamp, bedColourRamp;

    float lastMix = -1.0f, dryGain = 1.0f, wetGain = 0.0f;
    float toneLowGain = 1.0f, toneHighGain = 1.0f;

    std::array<std::vector<float>, 2> wetInput, headOut, previousHeadOut, wetOutput, regenRing;
    std::vector<float> dryGains, convGains, toneBedGains, noiseBedGains, headFades;
    int regenPos = 0;
    std::array<convolver::Heads, 2> heads {};
    int activeHead = 0;
    LinearRamp headFade;
    std::array<std::vector<float>, 2> history, tailOut;
    int subPos = 0;
    bool subInputSilent = true, subConvUsed = false, subBedsUsed = false;
    float subPeak = 0.0f;
    bool convActive = false, bedsActive = false;

    // Beds: the follow window, four oscillators through a colour low-pass and a Weaver shifter,
    // and the noise bed.
    std::vector<std::int64_t> followRing;
    std::size_t followMask = 0;
    std::uint64_t followWrite = 0;
    std::int64_t followSum = 0;
    std::int32_t followCount = 1;
    std::int32_t followTarget = 1;
    std::int32_t followMax = 1;
    double bedSampleRate = 48000.0;
    double carrierHz = 9000.0;
    std::array<double, 4> oscPhase {};
    std::array<double, 4> oscIncrement {};
    SvfCoefficients colourFilter;
    double colourHz = 2000.0;
    std::array<SvfState, 2> colourState {};
    std::array<SvfCoefficients, 4> weaverFilter {};
    std::array<std::array<SvfState, 8>, 2> weaverState {}; // per channel: in-phase 0..3, quadrature 4..7
    std::array<double, 2> carrierRotation { 1.0, 0.0 }, shiftRotation { 1.0, 0.0 };
    std::array<double, 2> carrierPhasor { 1.0, 0.0 }, shiftPhasor { 1.0, 0.0 };
    std::int32_t phasorCounter = 0;
    convolver::NoiseBed noiseBed;

    float tiltCoefficient = 0.0f;
    std::array<float, 2> tiltState {};
    bool waitingForInput = true;
    std::int64_t silentInputSamples = 0, silentOutputSamples = 0;
};
} // namespace vnt
