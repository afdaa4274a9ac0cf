#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

enum class ParameterType : std::int32_t
{
    Float = 0,
    Int = 1,
    Bool = 2,
    Choice = 3,
    /** A hosted plugin's own parameter, normalised 0 to 1. */
    External = 4,
};

/** One parameter as the engine sees it. A copy keeps everything but the pending edit time,
    which starts at 0: an edit made inside one plugin instance says nothing about another. */
struct Parameter
{
    juce::String id;
    juce::String name;
    ParameterType type = ParameterType::Float;
    float min = 0.0f;
    float max = 0.0f;
    float defaultValue = 0.0f;
    std::optional<int> numSteps;
    std::optional<float> centerValue;
    juce::StringArray options;
    /** Owned by the plugin instance; null unless the entry drives a hosted plugin's parameter. */
    juce::AudioProcessorParameter* pluginParameter = nullptr;
    /** Lets an External entry without a plugin parameter pass the layout validation. */
    bool flag = false;
    /** High-resolution milliseconds of the last change made inside the plugin, 0 when none is
        pending. Written by the lane and message threads, hence atomic. */
    std::atomic<double> lastPluginEditTime { 0.0 };
    /** The last value set or reported, clamped to min..max. */
    std::atomic<float> lastValue { 0.0f };

    Parameter() = default;
    Parameter (const Parameter& other);
    Parameter& operator= (const Parameter& other);
    ~Parameter() = default;
};

/** A plugin's parameters in layout order, which is their index in shared-memory parameter
    changes, with a map by id. Ids are unique; a layout's parameters are its own. Copies are
    deep; there is deliberately no move, so a moved-from holder keeps its layout. */
struct ParameterLayout
{
    std::vector<std::unique_ptr<Parameter>> parameters;
    std::unordered_map<juce::String, Parameter*> parametersById;

    ParameterLayout();
    ParameterLayout (const ParameterLayout& other);
    ParameterLayout& operator= (const ParameterLayout& other);
    ~ParameterLayout() = default;

    /** Appends a copy unless the id is taken (logged at ERROR; the first stays). */
    void addParameter (const Parameter& parameter);

    /** By id, else the first parameter with that name, else null. */
    Parameter* findParameter (const juce::String& text) noexcept;
    const Parameter* findParameter (const juce::String& text) const noexcept;
};

namespace vantrel
{
/** Reports a failed validation rule at ERROR and lets the caller go on; returns the condition. */
bool internalEffectsCheck (bool condition, const juce::String& message);
} // namespace vantrel
