/*
 * Tests the plugin-facing records. It covers the PluginResult error helpers, which clear the id
 * and log, and ParameterLayout, which keeps ids unique and looks up by id and then by name. It
 * also covers deep copies of layouts inside LoadPluginResult, an internal check that logs only
 * when it fails, and a float comparison with tolerance. LogCapture counts the exact error lines
 * each call writes, so a test fails on a missing log line as well as on an extra one.
 */
#include "LogCapture.h"

#include "plugins/ApproximatelyEqual.h"
#include "plugins/Parameter.h"
#include "plugins/PluginResult.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using vantrel::LogLevel;

namespace
{
TEST (PluginResult, ErrorClearsTheIdKeepsTheBareTextAndLogsWithTheLaneLabel)
{
    const LogCapture log;
    PluginResult result;
    result.pluginId = PluginInstanceId();

    // error changes the result in place and returns a copy with the same cleared id and bare
    // message. Only the log line adds the lane label.
    const auto copy = result.error ("The plugin refused", "Deck A");
    EXPECT_FALSE (result.pluginId.has_value());
    EXPECT_EQ (result.errorMessage, "The plugin refused");
    EXPECT_FALSE (copy.pluginId.has_value());
    EXPECT_EQ (copy.errorMessage, "The plugin refused");
    EXPECT_EQ (log.count (LogLevel::Error, "PluginResult::error", "PluginResult::error The plugin refused (for lane Deck A)"), 1);

    LoadPluginResult load;
    load.pluginId = PluginInstanceId();
    // An empty lane name drops the "(for lane ...)" suffix from the logged line.
    load.errorNotFound (PluginInstanceId::null(), {});
    const std::string notFound = "No plugin found for plugin id 00000000-0000-0000-0000-000000000000";
    EXPECT_FALSE (load.pluginId.has_value());
    EXPECT_EQ (load.errorMessage.toStdString(), notFound);
    EXPECT_EQ (log.count (LogLevel::Error, "PluginResult::error", "PluginResult::error " + notFound), 1) << "no label without a lane name";
    // Two errors in total, one from each call.
    EXPECT_EQ (log.problems(), 2);
}

// Every field is set away from its default, so the deep-copy checks notice any field a copy leaves
// behind. The pluginParameter value is only compared as a pointer in these tests.
Parameter makeParameter (const juce::String& id, const juce::String& name, float lastValue = 0.5f)
{
    Parameter parameter;
    parameter.id = id;
    parameter.name = name;
    parameter.type = ParameterType::External;
    parameter.min = -1.0f;
    parameter.max = 2.0f;
    parameter.defaultValue = 0.25f;
    parameter.numSteps = 5;
    parameter.centerValue = 0.5f;
    parameter.options = { "low", "high" };
    parameter.pluginParameter = reinterpret_cast<juce::AudioProcessorParameter*> (std::uintptr_t { 0x1000 });
    parameter.flag = true;
    parameter.lastPluginEditTime = 1234.5;
    parameter.lastValue = lastValue;
    return parameter;
}

// Two parameters share the name Drive, under ids mix and drive. Each has its own lastValue of 0.1,
// 0.2 or 0.3, so lookups and copies can be told apart.
ParameterLayout makeLayout()
{
    ParameterLayout layout;
    layout.addParameter (makeParameter ("gain", "Gain", 0.1f));
    layout.addParameter (makeParameter ("mix", "Drive", 0.2f));
    layout.addParameter (makeParameter ("drive", "Drive", 0.3f));
    return layout;
}

TEST (ParameterLayout, KeepsTheFirstOfDuplicateIds)
{
    const LogCapture log;
    ParameterLayout layout;
    layout.addParameter (makeParameter ("gain", "Gain"));
    // The second gain is refused with an error, so the first one's name stays.
    layout.addParameter (makeParameter ("gain", "Other"));
    layout.addParameter (makeParameter ("mix", "Mix"));

    ASSERT_EQ (layout.parameters.size(), 2u);
    EXPECT_EQ (layout.parameters[0]->name, "Gain");
    EXPECT_EQ (layout.parameters[1]->id, "mix") << "later parameters move up one place";
    EXPECT_EQ (layout.findParameter ("gain")->name, "Gain");
    EXPECT_EQ (layout.parametersById.size(), 2u);
    EXPECT_EQ (log.count (LogLevel::Error, "ParameterLayout::addParameter",
                          "attempting to add a duplicate parameter to the parameter layout (gain)"),
               1);
    EXPECT_EQ (log.problems(), 1);
}

TEST (ParameterLayout, FindsByIdThenByFirstName)
{
    auto layout = makeLayout();
    struct Lookup
    {
        const char* text;
        const char* expectedId; // null: nothing found
    };
    // Lookup is case-sensitive, so GAIN finds nothing. Drive reaches mix because mix was added
    // before drive.
    for (const auto& [text, expectedId] : { Lookup { "drive", "drive" }, // an id wins over an earlier name
                                            Lookup { "Drive", "mix" },   // the first parameter with that name
                                            Lookup { "Gain", "gain" },
                                            Lookup { "gain", "gain" },
                                            Lookup { "GAIN", nullptr },
                                            Lookup { "", nullptr } })
    {
        const auto* found = layout.findParameter (text);
        if (expectedId == nullptr)
            EXPECT_EQ (found, nullptr) << text;
        else
            EXPECT_TRUE (found != nullptr && found->id == expectedId) << text;
    }
}

// Each copied parameter must be a separate object, equal in every field except the pending edit
// time. The copy's id map must point at the copy's own parameters, not the source's.
void expectDeepCopy (const ParameterLayout& source, const ParameterLayout& copy)
{
    ASSERT_EQ (copy.parameters.size(), source.parameters.size());
    ASSERT_EQ (copy.parametersById.size(), source.parametersById.size());
    for (std::size_t i = 0; i < source.parameters.size(); ++i)
    {
        const auto& from = *source.parameters[i];
        const auto& to = *copy.parameters[i];
        EXPECT_NE (&from, &to);
        EXPECT_EQ (to.id, from.id);
        EXPECT_EQ (to.name, from.name);
        EXPECT_EQ (to.type, from.type);
        EXPECT_EQ (to.min, from.min);
        EXPECT_EQ (to.max, from.max);
        EXPECT_EQ (to.defaultValue, from.defaultValue);
        EXPECT_EQ (to.numSteps, from.numSteps);
        EXPECT_EQ (to.centerValue, from.centerValue);
        EXPECT_EQ (to.options, from.options);
        EXPECT_EQ (to.pluginParameter, from.pluginParameter);
        EXPECT_EQ (to.flag, from.flag);
        EXPECT_EQ (to.lastValue.load(), from.lastValue.load());
        EXPECT_EQ (to.lastPluginEditTime.load(), 0.0) << "a copy has no pending edit";
        EXPECT_EQ (copy.parametersById.at (to.id), &to) << "the map points into the copy itself";
    }
}

TEST (ParameterLayout, CopiesAreDeep)
{
    auto source = makeLayout();
    // A pending edit time on the source shows that copies drop it: the copy reads 0.0 while the
    // source keeps 99.0.
    source.parameters[1]->lastPluginEditTime = 99.0;

    const ParameterLayout copy (source);
    expectDeepCopy (source, copy);

    ParameterLayout assigned;
    assigned.addParameter (makeParameter ("old", "Old"));
    // Assignment replaces the old contents, so the earlier "old" parameter is gone.
    assigned = source;
    expectDeepCopy (source, assigned);
    EXPECT_EQ (assigned.findParameter ("old"), nullptr);

    // Writing through the copy leaves the source's 0.2 untouched.
    assigned.findParameter ("mix")->lastValue = 0.9f;
    EXPECT_EQ (source.findParameter ("mix")->lastValue.load(), 0.2f);
    EXPECT_EQ (source.parameters[1]->lastPluginEditTime.load(), 99.0);
}

TEST (LoadPluginResult, CopiesAndMovesKeepEqualLayouts)
{
    LoadPluginResult source;
    source.errorMessage = "kept";
    source.pluginDescription.name = "Echo";
    source.pluginDescription.numInputChannels = 2;
    source.parameterLayout = makeLayout();

    const LoadPluginResult copy (source);
    expectDeepCopy (*source.parameterLayout, *copy.parameterLayout);

    // The moved-from record still has an equal layout, and the later assignments compare against
    // moved-from records in the same way.
    LoadPluginResult moved (std::move (source));
    EXPECT_EQ (moved.errorMessage, "kept");
    EXPECT_EQ (moved.pluginDescription.name, "Echo");
    EXPECT_EQ (moved.pluginDescription.numInputChannels, 2);
    ASSERT_TRUE (source.parameterLayout.has_value()) << "the moved-from record keeps its layout";
    expectDeepCopy (*source.parameterLayout, *moved.parameterLayout);

    // Move assignment is covered in three states: both sides have layouts, only the source has
    // one, and only the target has one. In the last, assigning an empty record removes the
    // target's layout.
    LoadPluginResult bothPresent;
    bothPresent.parameterLayout.emplace();
    bothPresent.parameterLayout->addParameter (makeParameter ("x", "X"));
    bothPresent = std::move (moved);
    expectDeepCopy (*moved.parameterLayout, *bothPresent.parameterLayout);

    LoadPluginResult onlySource;
    onlySource = std::move (bothPresent);
    expectDeepCopy (*bothPresent.parameterLayout, *onlySource.parameterLayout);

    LoadPluginResult onlyTarget;
    onlyTarget.parameterLayout = makeLayout();
    onlyTarget = LoadPluginResult {};
    EXPECT_FALSE (onlyTarget.parameterLayout.has_value());
}

TEST (InternalEffectsCheck, LogsOnlyAFailedCondition)
{
    const LogCapture log;
    // A passing condition returns true and writes nothing.
    EXPECT_TRUE (vantrel::internalEffectsCheck (true, "never shown"));
    EXPECT_EQ (log.problems(), 0);
    EXPECT_FALSE (vantrel::internalEffectsCheck (false, "Min and max values must not be equal (for lane B)"));
    EXPECT_EQ (log.count (LogLevel::Error, "vantrel::internalEffectsCheck", "Min and max values must not be equal (for lane B)"), 1);
    EXPECT_EQ (log.problems(), 1);
}

// One case: two floats and whether they count as equal.
struct Comparison
{
    float a, b;
    bool equal;
};

TEST (ApproximatelyEqual, FollowsTheFloatToleranceRules)
{
    constexpr auto epsilon = std::numeric_limits<float>::epsilon();
    constexpr auto smallestNormal = std::numeric_limits<float>::min();
    constexpr auto largest = std::numeric_limits<float>::max();
    constexpr auto infinity = std::numeric_limits<float>::infinity();
    const auto nan = std::numeric_limits<float>::quiet_NaN();

    // Near 1, values one epsilon apart are equal and two apart are not, and large neighbours like
    // 1e30 still match, so the tolerance scales with magnitude. Near zero, up to the smallest
    // normal float matches 0, but twice that does not. Infinities equal only the same sign, and
    // NaN equals nothing, not even NaN.
    for (const auto& [a, b, equal] : std::vector<Comparison> {
             { 1.0f, 1.0f + epsilon, true },
             { 1.0f, 1.0f + 2.0f * epsilon, false },
             { -1.0f, -1.0f - epsilon, true }, // JUCE 7 scales by the signed maximum and says no
             { -2.0f, -2.0f, true },
             { -1.0f, -1.001f, false },
             { 0.0f, smallestNormal, true },
             { 0.0f, -smallestNormal, true },
             { 0.0f, 2.0f * smallestNormal, false },
             { 1.0e30f, std::nextafter (1.0e30f, infinity), true },
             { largest, -largest, false },
             { infinity, infinity, true },
             { -infinity, -infinity, true },
             { infinity, -infinity, false },
             { infinity, largest, false },
             { nan, nan, false },
             { nan, 0.0f, false },
         })
    {
        EXPECT_EQ (vantrel::approximatelyEqual (a, b), equal) << a << " vs " << b;
        // Both orders are checked, so the rule has to be symmetric.
        EXPECT_EQ (vantrel::approximatelyEqual (b, a), equal) << b << " vs " << a;
    }
    // The double overload works at double precision. A gap of 1e-12 near 0.1 is refused, though it
    // is far inside a float-sized tolerance of about 1e-8.
    EXPECT_TRUE (vantrel::approximatelyEqual (-0.1, -0.1 - std::numeric_limits<double>::epsilon() * 0.05));
    EXPECT_FALSE (vantrel::approximatelyEqual (0.1, 0.1 + 1.0e-12));
}
} // namespace
