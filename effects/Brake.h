/*
 * Declares the brake module's thirteen parameter rows, its six playback states and the public
 * per-instance state that processing works on. That state includes two delay lines, a darkening
 * filter state with its coefficient and countdown, and the read head's speed, lag and progress. It
 * also holds ramped mix and gain values and the engage, brake-request and pending-start flags.
 */
#pragma once

#include "effects/Dsp.h"
#include "effects/Module.h"

#include <cstdint>

namespace vnt
{
/** Turntable stop and start: a read head behind the recorded input slows to a stop (or spins
    backwards), holds silence, spins back up and crossfades to the live input. A depth mode
    holds the playback at a reduced speed instead. */
class Brake final : public Module
{
public:
    // Indices of the parameter rows; count follows the last row, so it equals the number of rows,
    // 13.
    struct Row
    {
        enum : int
        {
            engage,
            brakeTime,
            brakeBeats,
            brakeClock,
            brakeShape,
            restartTime,
            fade,
            darken,
            triggerMode,
            triggerPoint,
            quantizeStart,
            direction,
            spinSpeed,
            count
        };
    };

    // A state is kept in the plain int field state, which starts at idle.
    enum State : int
    {
        idle = 0,
        braking = 1,
        stopped = 2,
        restarting = 3,
        returning = 4,
        depth = 5,
    };

    Brake();
    ~Brake() override;

    std::string_view type() const override { return "vnt.brake"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Brake"; }
    int category() const override { return static_cast<int> (Category::Time); }
    int cpuClass() const override { return 0; }
    double tailSeconds() const override;

    FlushCounter flushCounter;
    double sampleRate = 48000.0;
    DelayLine lines[2];
    float darkenState[2] {};
    float darkenCoef = 0.5f;
    int darkenCountdown = 0;
    bool captureInput = false;
    int state = idle;
    double speed = 1.0;
    double lag = 0.0;
    double progress = 0.0;
    double startSpeed = 1.0;
    double shapeExp = 1.0;
    bool backSpin = false;
    double spinSpeed = 3.0;
    // Mix and gain each keep a current value, a target and a per-sample step, and start at unity
    // with no step.
    float mix = 1.0f;
    float mixTarget = 1.0f;
    float mixStep = 0.0f;
    float gain = 1.0f;
    float gainTarget = 1.0f;
    float gainStep = 0.0f;
    bool engaged = false;
    bool brakeRequested = false;
    std::int64_t pendingStart = -1;

private:
    void beginRestart (double restartMs, float shapeValue);
    void beginBrake();
    float readLine (const DelayLine& line, double lagBefore) const noexcept;
};
} // namespace vnt
