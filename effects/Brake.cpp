/*
 * A brake and back-spin effect. Every input sample is recorded into a per-channel delay line.
 * While active, the output is read at a lag that grows as the playback speed falls below 1, or
 * goes negative for a back spin. process reads the parameters once per block to start, schedule or
 * restart a brake, or to follow engage directly in depth mode. Per sample it then advances the
 * state (braking, stopped, restarting, returning, depth, back to idle), the speed, lag, gain and
 * mix ramps. readLine interpolates the recording, and an optional low-pass and vinyl fade shape it
 * before an equal-power crossfade to dry. prepare must run before process, because it sizes the
 * lines.
 */
#include "effects/Brake.h"

#include "effects/Registry.h"
#include "effects/dsp/PointOfUse.h"

#include <cmath>

namespace vnt
{
namespace
{
    constexpr std::string_view clockOptions[] = { "ms", "beats" };
    constexpr std::string_view triggerOptions[] = { "hold", "latch", "depth" };
    constexpr std::string_view quantizeOptions[] = { "off", "1/16", "1/4", "1 beat" };
    constexpr std::string_view directionOptions[] = { "brake", "back_spin" };

    // Rows must stay in Brake::Row order; the static_assert checks only the count.
    constexpr ParamInfo brakeParams[] = {
        { "engage", "Brake", "", ParamKind::Linear, 0.0f, 1.0f, 0.0f, 1, {} },
        { "brake_time", "Brake length", "ms", ParamKind::Time, 50.0f, 8000.0f, 800.0f, 1, {} },
        { "brake_beats", "Brake length (beats)", "beats", ParamKind::Beats, 0.0625f, 16.0f, 2.0f, 1, {} },
        { "brake_clock", "Brake clock", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, clockOptions },
        { "brake_shape", "Brake shape", "", ParamKind::Linear, -1.0f, 1.0f, 0.0f, 0, {} },
        { "restart_time", "Restart", "ms", ParamKind::Linear, 0.0f, 4000.0f, 0.0f, 0, {} },
        { "fade", "Vinyl fade", "", ParamKind::Linear, 0.0f, 1.5f, 0.0f, 0, {} },
        { "darken", "Darken", "%", ParamKind::Linear, 0.0f, 100.0f, 0.0f, 0, {} },
        { "trigger_mode", "Trigger", "", ParamKind::Choice, 0.0f, 2.0f, 0.0f, 0, triggerOptions },
        { "trigger_point", "Trigger point", "", ParamKind::Linear, 0.1f, 0.9f, 0.5f, 0, {} },
        { "quantize_start", "Quantise", "", ParamKind::Choice, 0.0f, 3.0f, 0.0f, 0, quantizeOptions },
        { "direction", "Direction", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, directionOptions },
        { "spin_speed", "Spin speed", "x", ParamKind::Linear, 1.0f, 10.0f, 3.0f, 0, {} },
    };

    using R = Brake::Row;
    static_assert (std::size (brakeParams) == R::count);


    const detail::Registrar<Brake> registrar;
} // namespace

Brake::Brake()
{
    loadDefaults();
}

Brake::~Brake() = default;

std::span<const ParamInfo> Brake::params() const
{
    return brakeParams;
}

double Brake::tailSeconds() const
{
    // A NaN engage also returns 0, because the negated comparison is true.
    if (! (value (R::engage) > 0.0f))
        return 0.0;
    // Outside their rows these would give a negative or NaN tail.
    const double brakeSeconds = isOn (value (R::brakeClock)) ? clampOrLow (value (R::brakeBeats), 0.0625, 16.0)
                                                             : clampOrLow (value (R::brakeTime), 50.0, 8000.0) / 1000.0;
    // Brake time plus restart time: 800 ms and 0 ms give a 0.8 s tail.
    return brakeSeconds + clampOrLow (value (R::restartTime), 0.0, 4000.0) / 1000.0;
}

void Brake::prepare (double newSampleRate, int)
{
    // A non-positive or non-finite rate falls back to 48000.
    sampleRate = newSampleRate > 0.0 && std::isfinite (newSampleRate) ? newSampleRate : 48000.0;
    // 10.5 s plus 16 samples: 504016 at 48 kHz, above maxLag (10.45 s) in process.
    const int largest = static_cast<int> (std::ceil (10.5 * sampleRate)) + 16;
    for (auto& line : lines)
        line.prepare (largest);
    reset();
}

void Brake::reset()
{
    for (auto& line : lines)
        line.reset();
    flushCounter.reset();
    darkenState[0] = darkenState[1] = 0.0f;
    state = idle;
    darkenCountdown = 0;
    captureInput = false;
    speed = 1.0;
    lag = 0.0;
    progress = 0.0;
    startSpeed = 1.0;
    shapeExp = 1.0;
    backSpin = false;
    mix = mixTarget = 1.0f;
    mixStep = 0.0f;
    gain = gainTarget = 1.0f;
    // Gain moves fully in 5 ms, which is 1/240 per sample at 48 kHz.
    gainStep = static_cast<float> (1.0 / (0.005 * sampleRate));
    engaged = brakeRequested = false;
    // -1 means no start is scheduled; 0 or more counts samples until the brake starts.
    pendingStart = -1;
}

void Brake::beginRestart (double restartMs, float shapeValue)
{
    const auto fadeStep = static_cast<float> (1.0 / (0.012 * sampleRate));
    // Negated, so a NaN or sub-sample restart time takes the instant path: only a 12 ms fade back
    // to dry.
    if (! (restartMs * 0.001 * sampleRate >= 1.0))
    {
        mixTarget = 1.0f;
        mixStep = fadeStep;
        // Depth would set its own crossfade target again on every sample: leaving it without a
        // restart time is an instant restart, then the crossfade.
        if (state == depth)
        {
            state = returning;
            speed = 1.0;
        }
        return;
    }
    // shapeExp = 2^(-1.5 x shape): -1 gives about 2.83, 0 gives 1, and 1 gives about 0.354.
    shapeExp = std::exp2 (-1.5 * clampOrLow (shapeValue, -1.0, 1.0));
    startSpeed = state == stopped ? 0.0 : speed;
    progress = 0.0;
    gainTarget = 1.0f;
    // mix is the dry share, so 0 holds the output fully wet during the restart ramp.
    mixTarget = 0.0f;
    mixStep = fadeStep;
    state = restarting;
}

// The average of the linearly interpolated recording over the distances the head swept in this
// sample: reading one point faster than real time would alias.
float Brake::readLine (const DelayLine& line, double lagBefore) const noexcept
{
    const double maxD = line.maxDelay;
    auto linearAt = [&] (double d)
    {
        d = std::clamp (d, 0.0, maxD);
        const auto n = static_cast<int> (std::floor (d));
        const double t = d - n;
        const double a = line.tap (n);
        return a + t * (static_cast<double> (line.tap (n + 1)) - a);
    };

    const double from = lagBefore + 1.0;
    // Up to 1x speed, or when the head moved exactly one sample, a single point is read: cubic
    // from lag 1 upward, linear below.
    if (std::fabs (speed) <= 1.0 || std::fabs (lag - from) <= 1e-6)
    {
        if (lag >= 1.0)
        {
            const double q = std::min (maxD, lag);
            const auto n = static_cast<long> (std::floor (q));
            return line.readCubic (n, static_cast<float> (q - static_cast<double> (n)));
        }
        return static_cast<float> (linearAt (std::max (lag, 0.0)));
    }

    // Otherwise the swept span is integrated with trapezoids split at whole samples. For example,
    // lagBefore 10 and speed 3.5 give lag 7.5, so the span 7.5..11 is cut at 8, 9 and 10, and the
    // sum is divided by 3.5.
    const double lo = std::clamp (std::min (from, lag), 0.0, maxD);
    const double hi = std::clamp (std::max (from, lag), 0.0, maxD);
    if (hi - lo <= 1e-12)
        return static_cast<float> (linearAt (lo));
    double sum = 0.0;
    double x0 = lo;
    double y0 = linearAt (x0);
    while (x0 < hi)
    {
        const double x1 = std::min (std::floor (x0) + 1.0, hi);
        const double y1 = linearAt (x1);
        sum += (x1 - x0) * 0.5 * (y0 + y1);
        x0 = x1;
        y0 = y1;
    }
    return static_cast<float> (sum / (hi - lo));
}

void Brake::process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context)
{
    if (numChannels <= 0 || numSamples <= 0)
        return;
    const int numCh = std::min (numChannels, 2);
    const double sr = sampleRate;

    // Samples per beat from the clamped tempo: 120 BPM at 48 kHz gives 24000.
    const double bpm = std::isfinite (context.tempoBpm) ? std::clamp (context.tempoBpm, 20.0, 300.0) : 120.0;
    const double spb = 60.0 * sr / bpm;

    const float engage = value (R::engage);
    const float tp = value (R::triggerPoint);
    const bool wasEngaged = engaged;
    // Hysteresis of 0.05 around the trigger point: at 0.5 it engages above 0.55 and releases below
    // 0.45.
    if (! engaged && engage > tp + 0.05f)
        engaged = true;
    else if (engaged && engage < tp - 0.05f)
        engaged = false;
    // True only on the block where engaged switches on.
    const bool rising = engaged && ! wasEngaged;

    const double rawLength = isOn (value (R::brakeClock)) ? value (R::brakeBeats) * spb
                                                          : value (R::brakeTime) * 0.001 * sr;
    // L is the brake length in samples, held between 0.05 s and 8 s.
    const double L = clampOrLow (rawLength, 0.05 * sr, 8.0 * sr);
    const double restartMs = value (R::restartTime);
    // R is the restart length in samples, at least 1; NaN gives 1.
    const double R = std::isnan (restartMs) ? 1.0 : std::max (restartMs * 0.001 * sr, 1.0);
    // S is the lag cap while stopped: 10.4 s minus the restart seconds. A restart adds at most R
    // samples of lag, so S + R stays below maxLag. A restart of 2000 ms gives 8.4 s, clamped to 8
    // s.
    const double S = clampOrLow (10.4 - restartMs / 1000.0, 0.5, 8.0) * sr;
    // A negative exponent would raise slow speeds to infinite gain.
    const double fadeExp = std::max (static_cast<double> (value (R::fade)), 0.0);
    // An infinite darken becomes 0 or 1; a NaN fails the z > 0 tests below, so no darkening
    // happens.
    float z = value (R::darken) * 0.01f;
    if (std::isinf (z))
        z = z > 0.0f ? 1.0f : 0.0f;
    const float shapeValue = value (R::brakeShape);
    const bool backSpinValue = isOn (value (R::direction));
    // Faster spins would sweep ever longer stretches of the recording per sample.
    const double spinValue = clampOrLow (value (R::spinSpeed), 1.0, 10.0);
    const auto fade12 = static_cast<float> (1.0 / (0.012 * sr));
    const auto fade30 = static_cast<float> (1.0 / (0.03 * sr));

    double D = 1.0;
    const int mode = choiceIndex (value (R::triggerMode), 3);
    if (mode >= 2)
    {
        brakeRequested = false;
        pendingStart = -1;
        // Engage from 0.02 to 0.98 maps to a depth d from 0 to 1; engage 0.5 gives target speed D
        // = 0.5.
        const double d = clampOrLow ((engage - 0.02) / 0.96, 0.0, 1.0);
        D = 1.0 - d;
        if (state == idle && d > 0.0)
        {
            state = depth;
            speed = 1.0;
            lag = 0.0;
            mix = mixTarget = 0.0f;
            captureInput = true;
        }
        else if (state != idle && state != depth)
        {
            state = depth;
            gainTarget = 1.0f;
        }
    }
    else
    {
        // Leaving depth mode restarts playback toward normal speed.
        if (state == depth)
        {
            brakeRequested = false;
            pendingStart = -1;
            beginRestart (restartMs, shapeValue);
        }
        // Hold follows engaged. Latch flips brakeRequested on each rising edge, so a second press
        // while latched gives want false.
        const bool want = mode == 0 ? engaged : (brakeRequested != rising);
        if (want && ! brakeRequested)
        {
            brakeRequested = true;
            const int grid = choiceIndex (value (R::quantizeStart), 4);
            const double b = context.beatPosition;
            if (grid >= 1 && context.isPlaying && std::isfinite (b))
            {
                const double g = grid == 1 ? 0.0625 : (grid == 2 ? 0.25 : 1.0);
                // Next grid point at or after b, and the wait until it in whole samples: b 3.1 on
                // a 1/4 grid gives 3.25, so 0.15 x 24000 = 3600 samples.
                const double next = std::ceil (b / g - 1e-9) * g;
                const double wait = std::ceil ((next - b) * spb - 1e-6);
                pendingStart = static_cast<std::int64_t> (std::clamp (wait, 0.0, 1e12));
            }
            else
            {
                pendingStart = 0;
            }
        }
        else if (! want && brakeRequested)
        {
            brakeRequested = false;
            // A release before the scheduled start only cancels it.
            if (pendingStart >= 0)
                pendingStart = -1;
            else if (state != idle)
                beginRestart (restartMs, shapeValue);
        }
    }

    // Kept just under the 10.5 s the lines were sized for in prepare.
    const double maxLag = 10.45 * sr;
    for (int i = 0; i < numSamples; ++i)
    {
        if (flushCounter.step())
        {
            flushDenormal (darkenState[0]);
            flushDenormal (darkenState[1]);
        }

        // The start lands on the sample that the countdown reaches, not the one before it.
        if (pendingStart > 0)
        {
            --pendingStart;
        }
        else if (pendingStart == 0)
        {
            pendingStart = -1;
            shapeExp = std::exp2 (-1.5 * clampOrLow (shapeValue, -1.0, 1.0));
            backSpin = backSpinValue;
            spinSpeed = spinValue;
            // A brake from stopped starts at speed 0, from idle at full speed and fully wet, and
            // otherwise from the current speed.
            if (state == stopped)
            {
                startSpeed = 0.0;
            }
            else if (state == idle)
            {
                startSpeed = 1.0;
                speed = 1.0;
                lag = 0.0;
                mix = 0.0f;
                captureInput = true;
            }
            else
            {
                startSpeed = speed;
            }
            mixTarget = 0.0f;
            mixStep = fade12;
            progress = 0.0;
            gainTarget = 1.0f;
            state = braking;
        }

        // A non-finite input would otherwise be played back long after the input recovered.
        for (int c = 0; c < numCh; ++c)
        {
            const float x = channels[c][i];
            lines[c].push (std::isfinite (x) ? x : 0.0f);
        }

        // While idle the input is only recorded and passes through untouched.
        if (state == idle)
            continue;

        if (captureInput)
        {
            // Seeds the darken filter with the newest recorded sample rather than starting it from
            // 0.
            for (int c = 0; c < numCh; ++c)
                darkenState[c] = lines[c].tap (0);
            darkenCountdown = 0;
            captureInput = false;
        }

        const double lagBefore = lag;
        double newLag = lagBefore + 1.0;
        if (state == braking)
        {
            double step = 1.0 / L;
            if (backSpin)
                step = 1.0 / std::min (8.0 * sr / (spinSpeed / (shapeExp + 1.0) + 1.0), L);
            progress += step;
            const double c = progress < 1.0 ? std::pow (1.0 - progress, shapeExp) : 0.0;
            speed = backSpin ? -spinSpeed * c : startSpeed * c;
            // Once the curve ends or the speed drops below 0.01, gain fades out, and stopped
            // follows when gain reaches 0.
            if (progress >= 1.0 || std::fabs (speed) < 0.01)
                gainTarget = 0.0f;
            if (gainTarget == 0.0f && gain == 0.0f)
                state = stopped;
        }

        if (state == stopped)
        {
            speed = 0.0;
            // The head stays still while the recording moves on, so lag grows by one per sample up
            // to S.
            newLag = std::min (lagBefore + 1.0, S);
        }
        else
        {
            if (state == restarting)
            {
                progress += 1.0 / R;
                if (progress < 1.0)
                {
                    // Speed rises from startSpeed to 1 along progress^shapeExp over R samples.
                    speed = startSpeed + (1.0 - startSpeed) * std::pow (progress, shapeExp);
                }
                else
                {
                    speed = 1.0;
                    state = returning;
                    mixTarget = 1.0f;
                    mixStep = fade30;
                }
            }
            else if (state == returning)
            {
                speed = 1.0;
            }
            else if (state == depth)
            {
                const double move = 1.0 / L;
                // Moves toward D by 1/L per sample, so a full swing from 0 to 1 takes L samples.
                speed = speed < D ? std::min (speed + move, D) : std::max (speed - move, D);
                gainTarget = speed > 0.01 || D > 0.01 ? 1.0f : 0.0f;
                // Dry fades back once both D and speed reach 1, or once lag passes 8 s.
                if ((D >= 1.0 && speed >= 1.0) || lagBefore > 8.0 * sr)
                {
                    mixTarget = 1.0f;
                    mixStep = fade30;
                }
                else
                {
                    mixTarget = 0.0f;
                    mixStep = fade12;
                }
            }
            // Speed 1 keeps the lag, speed 0 adds one sample, and a negative speed adds more.
            newLag = lagBefore + 1.0 - speed;
        }
        lag = std::clamp (newLag, 0.0, maxLag);

        gain = gain < gainTarget ? std::min (gain + gainStep, gainTarget) : std::max (gain - gainStep, gainTarget);
        mix = mix < mixTarget ? std::min (mix + mixStep, mixTarget) : std::max (mix - mixStep, mixTarget);

        const double absSpeed = std::fabs (speed);
        // The level follows |speed|^fade: speed 0.5 with fade 1 gives 0.5.
        const auto vinyl = fadeExp > 0.0 ? static_cast<float> (std::pow (std::min (1.0, absSpeed), fadeExp)) : 1.0f;
        if (z > 0.0f)
        {
            if (darkenCountdown <= 0)
            {
                // The cutoff runs from 18 kHz at full speed down to a 150 Hz floor and is
                // recomputed every 16 samples.
                const double fc = SvfCoefficients::clampCorner (std::max (150.0, 18000.0 * std::min (1.0, absSpeed)), sr);
                const double g = std::tan (pi * fc / sr);
                darkenCoef = static_cast<float> (g / (1.0 + g));
                darkenCountdown = 16;
            }
            --darkenCountdown;
        }

        float dry = 0.0f;
        float wet = 1.0f;
        if (mix > 0.0f)
        {
            // Equal-power crossfade: mix 0 is wet only, 1 is dry only, and 0.5 gives about 0.707
            // of each.
            const double angle = static_cast<double> (mix) * pi * 0.5;
            dry = static_cast<float> (std::sin (angle));
            wet = static_cast<float> (std::cos (angle));
        }

        for (int c = 0; c < numCh; ++c)
        {
            float y = readLine (lines[c], lagBefore);
            if (z > 0.0f)
            {
                float& s = darkenState[c];
                const float u = (y - s) * darkenCoef;
                const float lp = s + u;
                s = lp + u;
                // A one-pole low-pass with coefficient g/(1+g); z blends toward its output, and 1
                // is fully filtered.
                y += z * (lp - y);
            }
            y *= vinyl * gain;
            channels[c][i] = mix > 0.0f ? dry * channels[c][i] + wet * y : y;
        }

        if (mix >= 1.0f && mixTarget >= 1.0f)
        {
            // Depth still below full speed, now fully dry after passing 8 s of lag: the head jumps
            // back to live input and goes wet again.
            if (state == depth && D < 1.0)
            {
                lag = 0.0;
                mix = mixTarget = 0.0f;
            }
            else
            {
                // Otherwise the brake is over, and every ramp returns to its idle values.
                state = idle;
                speed = 1.0;
                lag = 0.0;
                progress = 0.0;
                gain = gainTarget = 1.0f;
            }
        }
    }
}
} // namespace vnt
