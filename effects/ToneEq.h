#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vnt
{
/** Eight-band equaliser: each band a bell, shelf, cut, notch or tilt of one to four
    state-variable sections, on both channels, the mid or the side signal, optionally following
    a global shift in octaves. A global depth scales every band gain; an output gain follows.
    A change of shape fades the band out and in again over 5 ms. */
class ToneEq final : public Module
{
public:
    static constexpr int numBands = 8;
    static constexpr int maxSections = 4;

    /** The seven rows of one band, in order. */
    struct BandRow
    {
        enum : int
        {
            kind,
            freq,
            gain,
            q,
            steep,
            chan,
            follow,
            count
        };
    };

    struct Row
    {
        enum : int
        {
            shift,
            depth,
            out,
            firstBand,
            count = firstBand + numBands * BandRow::count
        };

        /** Row of a band's field; band counts from 0. */
        static constexpr int of (int band, int field) noexcept { return firstBand + band * BandRow::count + field; }
    };

    enum Kind : int
    {
        off,
        bell,
        lowShelf,
        highShelf,
        lowCut,
        highCut,
        notch,
        tilt,
    };

    enum Channel : int
    {
        both,
        mid,
        side,
    };

    struct Band
    {
        int appliedKind = off, appliedSteep = 1, appliedChannel = both;
        int requestedKind = off, requestedSteep = 1, requestedChannel = both;
        float fade = 0.0f;
        OnePoleSmoother frequencySmoother; // log2 of Hz
        OnePoleSmoother gainSmoother;      // dB
        OnePoleSmoother qSmoother;         // log2 of Q
        OnePoleSmoother followSmoother;    // 0 or 1
        std::array<SvfCoefficients, maxSections> sections {};
        std::array<std::array<SvfState, 2>, maxSections> state {};
        int activeSections = 0;
        bool needsUpdate = true;

        bool shapeRequested() const noexcept
        {
            return requestedKind == appliedKind && requestedSteep == appliedSteep && requestedChannel == appliedChannel;
        }
    };

    ToneEq();
    ~ToneEq() override;

    std::string_view type() const override { return "vnt.toneeq"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Tone EQ"; }
    int category() const override { return static_cast<int> (Category::FilterTone); }
    int cpuClass() const override { return 1; }

    FlushCounter flushCounter;
    double sampleRate = 48000.0;
    int maxBlock = 0;
    float fadeStep = 1.0f;
    OnePoleSmoother shiftSmoother;
    LinearRamp depthRamp;
    LinearRamp outputRamp;
    bool shiftMoving = false;
    bool depthMoving = false;
    std::vector<float> shiftBuffer;
    std::vector<float> depthBuffer;
    std::array<Band, numBands> bands {};

    // How many times band coefficients were designed; lets a caller see that settled bands
    // cost nothing but their sections.
    std::uint64_t coefficientUpdates = 0;

private:
    void processBlock (float* const* channels, int numChannels, int numSamples) noexcept;
    void setBandTargets (int band) noexcept;
    void processBand (int band, float* left, float* right, int numSamples) noexcept;
    void design (Band& band, float depth, float shift) noexcept;
    void flushState() noexcept;
    float outputGain() const noexcept;
};
} // namespace vnt
