// The rules a captured parameter is checked against: each broken rule is one ERROR line with
// its text, and the check goes on.

#include "SlotSupport.h"
#include "plugins/ParameterValidation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using slottest::SlotLog;
using vantrel::LogLevel;

namespace
{
// `make` edits a valid External parameter into the case. `broken` lists the error texts expected,
// each exactly once; an empty list means the result must pass.
struct RuleCase
{
    const char* label;
    std::function<void (Parameter&)> make;
    std::vector<std::string> broken;
};

void PrintTo (const RuleCase& c, std::ostream* os)
{
    *os << c.label;
}

// The base every case edits. With flag true it passes as is. ExternalWithPluginParameter and
// ExternalWithout show that with flag false, a non-null pluginParameter is what keeps it valid.
Parameter external()
{
    Parameter p;
    p.type = ParameterType::External;
    p.min = 0.0f;
    p.max = 1.0f;
    p.flag = true;
    return p;
}

std::string ruleName (const ::testing::TestParamInfo<RuleCase>& rule)
{
    return rule.param.label;
}

class Validation : public ::testing::TestWithParam<RuleCase>
{
};

// Texts that several cases expect.
const std::string between = "Default value must be between min and max";
const std::string unequal = "Min and max values must not be equal";
} // namespace

TEST_P (Validation, ReportsEveryBrokenRuleOnce)
{
    const auto& c = GetParam();
    SlotLog log;
    auto p = external();
    c.make (p);
    validateParameter (p);

    // Counting every error line from the check and comparing with the list size rules out extra
    // and duplicate lines. The loop then requires each listed text once, so one broken rule does
    // not stop the others being reported.
    EXPECT_EQ (log.countContaining (LogLevel::Error, "vantrel::internalEffectsCheck", ""), static_cast<int> (c.broken.size()));
    for (const auto& text : c.broken)
        EXPECT_EQ (log.count (LogLevel::Error, "vantrel::internalEffectsCheck", text), 1) << text;
}

// Int: min 0 and max 8 hold nine whole values, so numSteps 9 passes and 8 fails; min 3 with max 1
// breaks three rules at once. Bool needs min 0, max 1 and numSteps 2. Choice with three options
// needs max 2 and numSteps 3. With no options the expected max is -1, so max 1 fails. In
// ChoiceWrong the default 1 lies inside 0.5 to 3, so the default rule is not broken.
INSTANTIATE_TEST_SUITE_P (
    Rules, Validation,
    ::testing::Values (
        RuleCase { "ExternalWithPluginParameter", [] (Parameter& p) { p.flag = false; p.pluginParameter = reinterpret_cast<juce::AudioProcessorParameter*> (8); }, {} },
        RuleCase { "ExternalWithout", [] (Parameter& p) { p.flag = false; }, { "External type parameters must have an associated plugin parameter" } },
        RuleCase { "DefaultAbove", [] (Parameter& p) { p.defaultValue = 1.5f; }, { between } },
        RuleCase { "DefaultNaN", [] (Parameter& p) { p.defaultValue = std::numeric_limits<float>::quiet_NaN(); }, { between } },
        RuleCase { "EqualRange", [] (Parameter& p) { p.min = p.max = 1.0f; p.defaultValue = 1.0f; }, { unequal } },
        RuleCase { "CentreOutside", [] (Parameter& p) { p.centerValue = 2.0f; }, { "Center value must be between min and max" } },
        RuleCase { "FloatWithSteps", [] (Parameter& p) { p.type = ParameterType::Float; p.numSteps = 3; },
                   { "Float type parameters must not have numSteps defined" } },
        RuleCase { "IntGood", [] (Parameter& p) { p.type = ParameterType::Int; p.max = 8.0f; p.numSteps = 9; }, {} },
        RuleCase { "IntWrongSteps", [] (Parameter& p) { p.type = ParameterType::Int; p.max = 8.0f; p.numSteps = 8; },
                   { "Int type parameters must have numSteps equal to the number of whole steps between min and max" } },
        RuleCase { "IntReversed", [] (Parameter& p) { p.type = ParameterType::Int; p.min = 3.0f; p.max = 1.0f; p.defaultValue = 2.0f; p.numSteps = 1; },
                   { between, "Int type parameters must have a whole number of steps between min and max",
                     "Int type parameters must have numSteps equal to the number of whole steps between min and max" } },
        RuleCase { "BoolGood", [] (Parameter& p) { p.type = ParameterType::Bool; p.numSteps = 2; }, {} },
        RuleCase { "BoolWrong", [] (Parameter& p) { p.type = ParameterType::Bool; p.min = -1.0f; p.max = 2.0f; },
                   { "Bool type parameters must have a minimum value of 0", "Bool type parameters must have a maximum value of 1",
                     "Bool type parameters must have numSteps equal to 2" } },
        RuleCase { "ChoiceGood", [] (Parameter& p) { p.type = ParameterType::Choice; p.options = { "A", "B", "C" }; p.max = 2.0f; p.numSteps = 3; }, {} },
        RuleCase { "ChoiceWithoutOptions", [] (Parameter& p) { p.type = ParameterType::Choice; p.max = 1.0f; p.numSteps = 0; },
                   { "Choice type parameters must have options",
                     "Choice type parameters must have a maximum value of the number of options - 1" } },
        RuleCase { "ChoiceWrong", [] (Parameter& p) { p.type = ParameterType::Choice; p.options = { "A", "B" }; p.min = 0.5f; p.max = 3.0f; p.defaultValue = 1.0f; },
                   { "Choice type parameters must have a minimum value of 0",
                     "Choice type parameters must have a maximum value of the number of options - 1",
                     "Choice type parameters must have numSteps equal to the number of options" } }),
    ruleName);
