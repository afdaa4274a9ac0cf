/*
 * Copies parameters and parameter layouts deeply, finds parameters by id or name, and reports
 * failed checks. The atomics in Parameter cannot be copied by default, so its copy operations load
 * the last value by hand and reset the pending edit time to 0. A layout owns each parameter
 * through a unique_ptr and keeps raw pointers to them in the id map; a copy rebuilds both so that
 * the map points into its own vector.
 */
#include "plugins/Parameter.h"

#include "host/Logger.h"

using vantrel::LogLevel;

// Each field is copied by hand because std::atomic has no copy constructor; the value is read with
// a relaxed load.
Parameter::Parameter (const Parameter& other)
    : id (other.id),
      name (other.name),
      type (other.type),
      min (other.min),
      max (other.max),
      defaultValue (other.defaultValue),
      numSteps (other.numSteps),
      centerValue (other.centerValue),
      options (other.options),
      pluginParameter (other.pluginParameter),
      flag (other.flag),
      lastPluginEditTime (0.0),
      lastValue (other.lastValue.load (std::memory_order_relaxed))
{
}

Parameter& Parameter::operator= (const Parameter& other)
{
    if (this != &other)
    {
        id = other.id;
        name = other.name;
        type = other.type;
        min = other.min;
        max = other.max;
        defaultValue = other.defaultValue;
        numSteps = other.numSteps;
        centerValue = other.centerValue;
        options = other.options;
        pluginParameter = other.pluginParameter;
        flag = other.flag;
        // The pending edit time is cleared here too, as in the copy constructor, whatever the
        // other parameter held.
        lastPluginEditTime.store (0.0, std::memory_order_relaxed);
        lastValue.store (other.lastValue.load (std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
}

ParameterLayout::ParameterLayout()
{
    // A load factor of 1.0 keeps buckets at least as many as entries, so reserve(n) in the copy
    // constructor makes room for n ids without a rehash.
    parametersById.max_load_factor (1.0f);
}

ParameterLayout::ParameterLayout (const ParameterLayout& other)
{
    parametersById.max_load_factor (1.0f);
    parametersById.reserve (other.parameters.size());
    parameters.reserve (other.parameters.size());
    for (const auto& source : other.parameters)
    {
        // Parameters sit behind unique_ptr, so the pointers kept in the map stay valid when the
        // vector reallocates.
        auto& copy = parameters.emplace_back (std::make_unique<Parameter> (*source));
        parametersById.try_emplace (copy->id, copy.get());
    }
}

ParameterLayout& ParameterLayout::operator= (const ParameterLayout& other)
{
    if (this != &other)
    {
        // Copy and swap: if building the copy throws, this layout is unchanged, and the old
        // contents are destroyed along with the copy at the end of the block.
        ParameterLayout copy (other);
        parameters.swap (copy.parameters);
        parametersById.swap (copy.parametersById);
    }
    return *this;
}

void ParameterLayout::addParameter (const Parameter& parameter)
{
    if (parametersById.find (parameter.id) != parametersById.end())
    {
        VANTREL_LOG_AT (LogLevel::Error, "ParameterLayout::addParameter",
                        "attempting to add a duplicate parameter to the parameter layout (" + parameter.id + ")");
        return;
    }

    auto& copy = parameters.emplace_back (std::make_unique<Parameter> (parameter));
    parametersById.emplace (copy->id, copy.get());
}

Parameter* ParameterLayout::findParameter (const juce::String& text) noexcept
{
    // Both overloads share the const lookup; casting away const is sound because this object is
    // not const.
    return const_cast<Parameter*> (std::as_const (*this).findParameter (text));
}

const Parameter* ParameterLayout::findParameter (const juce::String& text) const noexcept
{
    if (const auto found = parametersById.find (text); found != parametersById.end())
        return found->second;

    // The name search is linear and in layout order, so with duplicate names the earliest
    // parameter wins.
    for (const auto& parameter : parameters)
        if (parameter->name == text)
            return parameter.get();

    return nullptr;
}

namespace vantrel
{
// Only a failure is logged; the condition is passed through so callers can branch on it.
bool internalEffectsCheck (bool condition, const juce::String& message)
{
    if (! condition)
        VANTREL_LOG_AT (LogLevel::Error, "vantrel::internalEffectsCheck", message);
    return condition;
}
} // namespace vantrel
