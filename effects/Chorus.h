#pragma once

#include "effects/Module.h"
#include "effects/dsp/DelayLine.h"
#include "effects/dsp/Filters.h"
#include "effects/dsp/Flush.h"
#include "effects/dsp/Smoothers.h"

#include <cstdint>

namespace vnt
{
/** A bank of 2 to 8 modulated delay voices over the filtered input, each panned with equal power.
    Controls and voice delays move at a control rate of one tick every 8 samples; a change of
    layout, voice count or LFO kind crossfades to a second bank in 25 ms. */
class Chorus final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            mode,
            amount,
            depth,
            detune,
            speed,
            width,
            voices,
            delay,
            shape,
            lowcut,
            tone,
            cycle,
            intensity,
            count
        };
    };

    enum class Layout : std::int32_t
    {
        classic = 0,
        rich = 1,
        ensemble = 2,
    };

    enum class LfoKind : std::int32_t
    {
        sine = 0,
        triangle = 1,
        drift = 2,   // smoothed random
        strings = 3, // raised cosine plus a 6 Hz vibrato
    };

    static constexpr int maxVoices = 8;
    static constexpr int maxPairs = 4;
    static constexpr int controlInterval = 8;

    struct Voice
    {
        std::int32_t side = -1; // -1 left, +1 right, 0 centre
        float spread = 1.0f;
        double phaseOffset = 0.0;
        float delayScale = 1.0f;
        std::int32_t pairIndex = 0;
        std::uint32_t seed = 0;
        float panLeft = 0.70710677f;
        float panRight = 0.70710677f;
        double smoothedDelay = 0.0;
        double startDelay = 0.0;
        double delayStep = 0.0;
        double endDelay = 0.0;
        float gainLeftStart = 0.0f;
        float gainLeftStep = 0.0f;
        float gainLeftTarget = 0.0f;
        float gainRightStart = 0.0f;
        float gainRightStep = 0.0f;
        float gainRightTarget = 0.0f;
    };

    struct Bank
    {
        Layout layout = Layout::classic;
        LfoKind lfoKind = LfoKind::sine;
        std::int32_t voiceCount = 0;
        std::int32_t pairCount = 0;
        bool configured = false;
        float lastWidth = -1.0f;
        float fade = 0.0f;
        float fadeTarget = 0.0f;
        Voice voices[maxVoices];
        double pairPhase[maxPairs] {};
        float pairRate[maxPairs] {};
    };

    struct Targets
    {
        float depthMs, speedHz, delayMs, width, detuneCents;
    };

    Chorus();
    ~Chorus() override;

    std::string_view type() const override { return "vnt.chorus"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Chorus"; }
    int category() const override { return static_cast<int> (Category::Modulation); }
    int cpuClass() const override;
    double tailSeconds() const override;

    Targets currentTargets() const noexcept;
    void updateFilters (bool force) noexcept;
    void configureBank (Bank& bank, Layout layout, int count, LfoKind kind) const noexcept;
    double rawDelaySamples (const Bank& bank, const Voice& voice) const noexcept;

    /** Value noise in -1..1 for a seed and an integer, and its smooth interpolation. */
    static float noise (std::uint32_t seed, std::int64_t n) noexcept;
    static float smoothNoise (std::uint32_t seed, double x) noexcept;

    FlushCounter flushCounter;
    double sampleRate = 48000.0;
    double maxDelaySamples = 4800.0; // 100 ms
    DelayLine rings[2];
    SvfState lowCutState[2];
    float toneState[2] {};
    SvfCoefficients lowCutSection;
    float toneCoefficient = 0.5f;
    LinearRamp amountRamp;            // amount / 100, 15 ms
    OnePoleSmoother depthSmoother;    // ms, 30 ms
    OnePoleSmoother widthSmoother;    // fraction, 15 ms (pan)
    OnePoleSmoother widthSlowSmoother; // fraction, 250 ms (right voices' phase offset)
    OnePoleSmoother detuneSmoother;   // cents, 100 ms
    LogSmoother speedSmoother;        // Hz, 50 ms
    LogSmoother delaySmoother;        // ms, 80 ms
    LogSmoother lowCutSmoother;       // Hz, 30 ms
    LogSmoother toneSmoother;         // Hz, 30 ms
    Bank banks[2];
    std::int32_t activeBank = 0;
    float voiceNorm = 0.0f;
    double lfoPhase = 0.0; // cycles, not wrapped
    bool phaseUnset = true;
    std::uint64_t controlTicks = 0;
    std::int32_t controlCountdown = 0;
    float delayGlide = 0.0f; // 2 ms at the control rate
    float phaseLock = 0.0f;  // 250 ms at the control rate
    float fadeStep = 0.0f;   // 25 ms bank crossfade per tick
    double timeSeconds = 0.0;
    double delaySeconds = 0.005;
    double depthSeconds = 0.002;
    double detuneExcess = 0.0;
    std::int32_t silentSamples = 0;
    std::int32_t idleLength = 2400; // 50 ms
    bool idle = false;
    bool snapVoices = false;

private:
    struct Configuration
    {
        Layout layout;
        int count;
        LfoKind kind;
    };

    Configuration configuration() const noexcept;
    float heldValue (int index) const noexcept;
    void setPan (Voice& voice) const noexcept;
    void placeVoices (Bank& bank, float gainScale, bool newPan) const noexcept;
    void controlTick (int sampleIndex, const ProcessContext& context, double beatsPerSample, bool transportFinite) noexcept;
};
} // namespace vnt
