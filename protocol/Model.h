#pragma once

#include <juce_core/juce_core.h>

// Property names of one "Parameter" child in a load reply's parameter layout.
namespace ParameterLayoutIds
{
inline const juce::String id { "id" };
inline const juce::String name { "name" };
inline const juce::String type { "type" };
inline const juce::String min { "min" };
inline const juce::String max { "max" };
inline const juce::String defaultValue { "defaultValue" };
inline const juce::String numSteps { "numSteps" };
inline const juce::String centerValue { "centerValue" };
inline const juce::String options { "options" };
} // namespace ParameterLayoutIds
