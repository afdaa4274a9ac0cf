/*
 * Checks a parameter against the rules for its type, reporting each broken rule through
 * internalEffectsCheck and going on to the next. The checks on default, range and centre apply to
 * every type, External included; then the switch adds the rules for the type. A type value that no
 * case matches gets only those common checks.
 */
#include "plugins/ParameterValidation.h"

#include "plugins/ApproximatelyEqual.h"

#include <cmath>

using vantrel::approximatelyEqual;
using vantrel::internalEffectsCheck;

namespace
{
bool within (float value, float low, float high) noexcept
{
    // Any NaN makes both comparisons false, so a NaN value or bound fails the check.
    return low <= value && value <= high; // NaN anywhere breaks it
}

bool hasSteps (const Parameter& p, double expected) noexcept
{
    // A missing numSteps never matches. The comparison is made in double, so the expected count is
    // never converted to int.
    return p.numSteps.has_value() && static_cast<double> (*p.numSteps) == expected;
}
} // namespace

void validateParameter (const Parameter& p)
{
    internalEffectsCheck (within (p.defaultValue, p.min, p.max), "Default value must be between min and max");
    // Equal bounds would leave no range, so they are reported even when the default equals both.
    internalEffectsCheck (! approximatelyEqual (p.min, p.max), "Min and max values must not be equal");
    if (p.centerValue.has_value())
        internalEffectsCheck (within (*p.centerValue, p.min, p.max), "Center value must be between min and max");

    switch (p.type)
    {
        case ParameterType::Float:
            internalEffectsCheck (! p.numSteps.has_value(), "Float type parameters must not have numSteps defined");
            break;

        case ParameterType::Int:
        {
            // In double, so that absurd ranges (and NaN) never reach an integer conversion.
            const auto wholeSteps = std::floor (static_cast<double> (p.max) - static_cast<double> (p.min));
            internalEffectsCheck (std::isfinite (wholeSteps) && wholeSteps >= 0.0,
                                  "Int type parameters must have a whole number of steps between min and max");
            internalEffectsCheck (std::isfinite (wholeSteps) && hasSteps (p, wholeSteps + 1.0),
                                  "Int type parameters must have numSteps equal to the number of whole steps between min and max");
            break;
        }

        case ParameterType::Bool:
            internalEffectsCheck (approximatelyEqual (p.min, 0.0f), "Bool type parameters must have a minimum value of 0");
            internalEffectsCheck (approximatelyEqual (p.max, 1.0f), "Bool type parameters must have a maximum value of 1");
            // Together with the bounds 0 and 1 this requires exactly two positions, off and on.
            internalEffectsCheck (hasSteps (p, 2.0), "Bool type parameters must have numSteps equal to 2");
            break;

        case ParameterType::Choice:
        {
            const auto count = p.options.size();
            // With three options, max must be 2 and numSteps 3. With none, count - 1 is -1, so the
            // max and numSteps checks are reported as well, after this one.
            internalEffectsCheck (count > 0, "Choice type parameters must have options");
            internalEffectsCheck (approximatelyEqual (p.min, 0.0f), "Choice type parameters must have a minimum value of 0");
            internalEffectsCheck (approximatelyEqual (p.max, static_cast<float> (count - 1)),
                                  "Choice type parameters must have a maximum value of the number of options - 1");
            internalEffectsCheck (hasSteps (p, static_cast<double> (count)),
                                  "Choice type parameters must have numSteps equal to the number of options");
            break;
        }

        case ParameterType::External:
            // The flag lets an External entry pass without a plugin parameter.
            internalEffectsCheck (p.pluginParameter != nullptr || p.flag,
                                  "External type parameters must have an associated plugin parameter");
            break;
    }
}
