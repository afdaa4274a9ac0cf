#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

#include <array>
#include <cstdint>

namespace vnt
{
namespace freqshift
{
    /** One family of the Hilbert all-pass pair: design rate, band edge in Hz, largest phase error in
        degrees, then the twelve coefficients (even ones chain A, odd ones chain B). */
    using Family = std::array<double, 15>;
    extern const std::array<Family, 2> allpassFamilies;

    /** Family 1 from this rate on, family 0 below. */
    inline constexpr double familySwitchRate = 66150.0;

    /** Six second-order all-pass sections in series, double precision. */
    struct AllpassChain
    {
        struct Section
        {
            double c = 0.0;
            double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        };
        std::array<Section, 6> sections {};

        double process (double x) noexcept
        {
            for (auto& s : sections)
            {
                const double y = s.c * (x + s.y2) - s.x2;
                s.x2 = s.x1;
                s.x1 = x;
                s.y2 = s.y1;
                s.y1 = y;
                x = y;
            }
            return x;
        }

        void clear() noexcept
        {
            for (auto& s : sections)
                s.x1 = s.x2 = s.y1 = s.y2 = 0.0;
        }

        void flush() noexcept
        {
            for (auto& s : sections)
            {
                flushDenormal (s.x1);
                flushDenormal (s.x2);
                flushDenormal (s.y1);
                flushDenormal (s.y2);
            }
        }
    };
} // namespace freqshift

/** "vnt.freqshift": single-sideband frequency shifter. A double-precision all-pass Hilbert pair
    and a quadrature oscillator move every component by the same number of hertz; spread turns
    the second channel into the mirror shift, and a downward shift either folds components below
    0 Hz back or cuts them first with a high-pass. */
class FreqShifter final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            hz,
            spread,
            fold,
            mix,
            count
        };
    };

    struct Channel
    {
        freqshift::AllpassChain chainA, chainB;
        double delayedInput = 0.0; // chain B runs one sample behind
        DcBlocker::State dc;
        std::array<SvfState, 2> cut {};
    };

    FreqShifter();
    ~FreqShifter() override;

    std::string_view type() const override { return "vnt.freqshift"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double newSampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Frequency Shifter"; }
    int category() const override { return static_cast<int> (Category::Pitch); }
    int cpuClass() const override { return 0; }

    /** Index of the all-pass family the prepared rate uses. */
    int family() const noexcept { return sampleRate < freqshift::familySwitchRate ? 0 : 1; }

    FlushCounter flushCounter;
    double sampleRate = 48000.0;
    DcBlocker dcBlocker;
    std::array<Channel, 2> channelState {};
    std::array<SvfCoefficients, 4> cutSections {}; // two per channel
    OnePoleSmoother shift;
    LinearRamp spread;
    LinearRamp mix;
    LinearRamp fold;
    double phase = 0.0;
    float gate = 0.0f;
    float gateStep = 0.0f;
    std::uint64_t coefficientCounter = 0;

private:
    float shiftTarget() const noexcept;
    float spreadTarget() const noexcept;
    void designCutSections (float s, float p) noexcept;
};
} // namespace vnt
