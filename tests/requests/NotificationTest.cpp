// The three notifications, raised through a slot's own callbacks as the plugin and its editor
// window raise them.

#include "RequestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace requesttest;

namespace
{
using Names = std::vector<std::string>;

// One row per parameter. type is a plain int that parameterFor casts to ParameterType, so rows can
// also use values outside the named types, such as 7 and -1. reported is the exact double the
// notification must carry.
struct ValueCase
{
    const char* label;
    int type;
    float min, max, defaultValue, lastValue;
    double reported;
};

// Only type, bounds, default and lastValue vary; id "p" and name "P" are fixed, and the checks
// below rely on them.
Parameter parameterFor (const ValueCase& c)
{
    Parameter parameter;
    parameter.id = "p";
    parameter.name = "P";
    parameter.type = static_cast<ParameterType> (c.type);
    parameter.min = c.min;
    parameter.max = c.max;
    parameter.defaultValue = c.defaultValue;
    parameter.lastValue.store (c.lastValue);
    return parameter;
}
} // namespace

TEST (Notifications, ParameterValueFollowsTheParameterType)
{
    Lane lane;
    auto& slot = *lane.chain().slots[2];
    const PluginInstanceId id ("9a8b7c6d-0000-4000-8000-00000000beef");

    // Rows labelled Float and External clamp to [min, max] and report the float widened to double:
    // 0.1f arrives as 0.10000000149011612, not 0.1. Int and Choice rows truncate toward zero,
    // bounds included: with 0.5..3.7 the range becomes 0..3, so 0.7 gives 0 and 3.7 gives 3. Bool
    // rows give 1 from 0.5 upward, and unknown types give the default.
    const std::vector<ValueCase> cases {
        { "FloatInRange", 0, 0.0f, 1.0f, 0.5f, 0.1f, 0.10000000149011612 },
        { "FloatAboveMax", 0, 0.0f, 1.0f, 0.5f, 1.5f, 1.0 },
        { "FloatBelowMin", 0, -1.0f, 1.0f, 0.0f, -3.0f, -1.0 },
        { "ExternalInRange", 4, 0.0f, 1.0f, 0.5f, 0.3f, static_cast<double> (0.3f) },
        { "ExternalAboveMax", 4, 0.0f, 1.0f, 0.5f, 2.0f, 1.0 },
        { "IntTruncates", 1, -10.0f, 10.0f, 0.0f, 2.9f, 2.0 },
        { "IntTruncatesTowardZero", 1, -10.0f, 10.0f, 0.0f, -2.9f, -2.0 },
        { "IntBoundsTruncateToo", 1, 0.5f, 3.7f, 1.0f, 0.7f, 0.0 },
        { "ChoiceAtTruncatedMax", 3, 0.5f, 3.7f, 1.0f, 3.7f, 3.0 },
        { "ChoiceAboveMax", 3, 0.0f, 2.0f, 0.0f, 5.0f, 2.0 },
        { "ChoiceBelowMin", 3, 0.0f, 2.0f, 0.0f, -1.5f, 0.0 },
        { "IntNegativeFractionIsZero", 1, -10.0f, 10.0f, 0.0f, -0.7f, 0.0 },
        { "ChoiceNegativeFractionalMinIsZero", 3, -0.5f, 3.0f, 0.0f, -2.0f, 0.0 },
        { "BoolAtHalf", 2, 0.0f, 1.0f, 0.0f, 0.5f, 1.0 },
        { "BoolBelowHalf", 2, 0.0f, 1.0f, 1.0f, 0.49f, 0.0 },
        { "UnknownTypeGivesTheDefault", 7, 0.0f, 1.0f, 0.25f, 0.9f, 0.25 },
        { "NegativeTypeGivesTheDefault", -1, 0.0f, 1.0f, 0.75f, 0.9f, 0.75 },
    };

    std::set<juce::String> uuids;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // The count taken before the call limits the checks to what this one call sent.
        const auto before = lane.sent.size();
        slot.onParameterChanged (id, parameterFor (c));

        const auto sent = lane.sentSince (before);
        ASSERT_EQ (sent.size(), 1u);
        const auto& notification = sent[0].tree;
        EXPECT_EQ (notification.getType(), messageIds::onPluginParameterChanged);
        // Exactly these four properties: no fromState, because no state is being restored.
        EXPECT_EQ (propertyNames (notification), (Names { "messageUuid", "pluginId", "parameterId", "value" }));
        EXPECT_EQ (notification[messageIds::pluginId].toString(), "9a8b7c6d-0000-4000-8000-00000000beef");
        EXPECT_EQ (notification[messageIds::parameterId].toString(), "p");
        EXPECT_TRUE (notification[messageIds::value].isDouble());
        EXPECT_EQ (static_cast<double> (notification[messageIds::value]), c.reported);
        // 0.0 and -0.0 compare equal, so only this sign check makes truncating -0.7 give +0.0
        // rather than -0.0.
        EXPECT_EQ (std::signbit (static_cast<double> (notification[messageIds::value])), std::signbit (c.reported));
        uuids.insert (notification[messageIds::messageUuid].toString());
    }
    // The set keeps only distinct texts, so its size equals the case count only if no uuid
    // repeats.
    EXPECT_EQ (uuids.size(), cases.size()) << "every notification has a messageUuid of its own";
}

TEST (Notifications, FromStateOnlyWhileAStateIsRestored)
{
    Lane lane;
    auto& slot = *lane.chain().slots[0];
    const auto parameter = parameterFor ({ "", 4, 0.0f, 1.0f, 0.0f, 0.5f, 0.5 });

    for (const bool restoring : { true, false })
    {
        // Writes the connection's private flag directly. The loop ends on false, so the lane is
        // left not restoring.
        Access::restoringState (*lane.connection) = restoring;
        slot.onParameterChanged (PluginInstanceId(), parameter);
        // Only the latest message is read; this relies on each call sending one notification.
        const auto& notification = lane.sent.back().tree;
        if (restoring)
        {
            EXPECT_EQ (propertyNames (notification), (Names { "messageUuid", "pluginId", "parameterId", "value", "fromState" }));
            EXPECT_EQ (notification[messageIds::fromState], juce::var (true));
        }
        else
        {
            EXPECT_FALSE (notification.hasProperty (messageIds::fromState)) << "never sent as false";
        }
    }
}

TEST (Notifications, EditorMovesAndClosesNameThePlugin)
{
    Lane lane;
    auto& slot = *lane.chain().slots[3];
    const PluginInstanceId id;

    // Negative coordinates check that they arrive unclamped and as int values.
    slot.onEditorMoved (id, { -20, -30 });
    const auto moved = lane.sent.back().tree;
    EXPECT_EQ (moved.getType(), messageIds::pluginEditorMoved);
    EXPECT_EQ (propertyNames (moved), (Names { "messageUuid", "pluginId", "editorX", "editorY" }));
    EXPECT_EQ (moved[messageIds::pluginId].toString(), id.toDashedString());
    EXPECT_TRUE (moved[messageIds::editorX].isInt());
    EXPECT_EQ (static_cast<int> (moved[messageIds::editorX]), -20);
    EXPECT_EQ (static_cast<int> (moved[messageIds::editorY]), -30);

    slot.onEditorClosed (id);
    const auto closed = lane.sent.back().tree;
    EXPECT_EQ (closed.getType(), messageIds::pluginEditorClosed);
    EXPECT_EQ (propertyNames (closed), (Names { "messageUuid", "pluginId" }));
    EXPECT_EQ (closed[messageIds::pluginId].toString(), id.toDashedString());
    EXPECT_NE (closed[messageIds::messageUuid], moved[messageIds::messageUuid]);
    // Exactly two messages in total: neither editor callback sends anything more.
    EXPECT_EQ (lane.sent.size(), 2u);
}
