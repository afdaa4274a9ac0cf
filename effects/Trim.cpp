#include "effects/Trim.h"

#include "effects/Registry.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <limits>

namespace vnt
{
namespace
{
    constexpr ParamInfo trimParams[] = {
        { "level", "Level", "dB", ParamKind::Decibels, -60.0f, 12.0f, 0.0f, 1, {} },
        { "vca", "VCA", "", ParamKind::Linear, 0.0f, 1.0f, 1.0f, 1, {} },
    };

    static_assert (std::size (trimParams) == Trim::Row::count);
    constexpr int level = Trim::Row::level;
    constexpr int vca = Trim::Row::vca;

    // The bottom of the level range is silence, not -60 dB. Above the top the level keeps
    // raising the gain, which holds at the largest float where it would overflow.
    float levelToGain (float decibels) noexcept
    {
        return decibels <= -60.0f ? 0.0f : std::min (decibelsToGain (decibels), std::numeric_limits<float>::max());
    }

    // A signal sample reads as a value does: infinities as the row's bound, NaN as its default.
    float signalValue (float v, int row) noexcept { return finiteRowValue (v, trimParams[row]); }

    float clampVca (float v) noexcept
    {
        return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    }

    const detail::Registrar<Trim> registrar;
} // namespace

Trim::Trim()
{
    loadDefaults();
}

Trim::~Trim() = default;

std::span<const ParamInfo> Trim::params() const
{
    return trimParams;
}

void Trim::prepare (double sampleRate, int)
{
    levelRamp.prepare (sampleRate, 20.0);
    vcaSmoother.prepare (sampleRate, 1.0, 1e-6f);
    reset();
}

void Trim::reset()
{
    levelRamp.reset (levelToGain (value (level)));
    vcaSmoother.reset (clampVca (value (vca)));
    levelSignal = nullptr;
    vcaSignal = nullptr;
}

void Trim::process (float* const* channels, int numChannels, int numSamples, const ProcessContext&)
{
    // A signal applies to this block only.
    const float* const levels = levelSignal;
    const float* const vcas = vcaSignal;
    levelSignal = nullptr;
    vcaSignal = nullptr;

    if (levels == nullptr)
        levelRamp.setTarget (levelToGain (value (level)));
    if (vcas == nullptr)
        vcaSmoother.setTarget (clampVca (value (vca)));

    if (levels == nullptr && vcas == nullptr && levelRamp.remaining <= 0 && ! vcaSmoother.active)
    {
        const float gain = levelRamp.current * vcaSmoother.current;
        if (numSamples > 0 && numChannels > 0 && gain != 1.0f)
            for (int ch = 0; ch < numChannels; ++ch)
                juce::FloatVectorOperations::multiply (channels[ch], gain, numSamples);
        return;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        float levelGain;
        if (levels != nullptr)
        {
            // The ramp continues from the signal once it ends.
            levelGain = levelToGain (signalValue (levels[i], level));
            levelRamp.reset (levelGain);
        }
        else
        {
            levelRamp.next();
            levelGain = levelRamp.current;
        }

        if (vcas != nullptr)
            vcaSmoother.setTarget (clampVca (signalValue (vcas[i], vca)));
        vcaSmoother.next();

        const float gain = levelGain * vcaSmoother.current;
        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] *= gain;
    }
}

bool Trim::acceptsParamSignal (int index) const
{
    return index == level || index == vca;
}

void Trim::setParamSignal (int index, const float* samples)
{
    if (index == level)
        levelSignal = samples;
    else if (index == vca)
        vcaSignal = samples;
}
} // namespace vnt
