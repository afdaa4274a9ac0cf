// Parameters and state through the chain: the hold after an edit inside the plugin (on a clock of
// the test's), clamping, value texts, the lookup by name, and state read and restore.

#include "ChainSupport.h"

#include <gtest/gtest.h>

using namespace chaintest;
using namespace slottest;
using vantrel::LogLevel;

namespace
{
// A clock the tests set by hand. It is not reset between tests, so each test that depends on it
// assigns it first.
double fakeNow = 0.0;
double readFakeClock()
{
    return fakeNow;
}

// Searches for the parameter by its name, truncated to 100 characters. A missing name records a
// failure and returns -1.
int parameterIndex (const juce::AudioPluginInstance& instance, const juce::String& name)
{
    const auto& parameters = instance.getParameters();
    for (int i = 0; i < parameters.size(); ++i)
        if (parameters[i]->getName (100) == name)
            return i;
    ADD_FAILURE() << "no parameter " << name;
    return -1;
}

class ChainStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureMessageThread();
        id = loadOk (lane.group, "VantrelTestEffect");
        slot = lane.group.slots[0].get();
        // From here on the slot reads time only from fakeNow, so the hold can be checked to the
        // millisecond.
        slot->clock.hiResMilliseconds = &readFakeClock;
        gain = slot->parameterLayout->findParameter ("Gain");
        ASSERT_NE (gain, nullptr);
        ASSERT_NE (gain->pluginParameter, nullptr);
        lane.group.onPluginParameterChanged = [this] (const PluginInstanceId& from, const Parameter& parameter) {
            reports.emplace_back (from, parameter.name);
        };
    }

    /** The plugin reports an edit of its gain, as its editor's edits arrive. */
    void editInsidePlugin (float value)
    {
        // Calls the slot's parameter listener directly, with the index of Gain. This is the path a
        // plugin's own edit takes.
        slot->audioProcessorParameterChanged (slot->instance.get(), parameterIndex (*slot->instance, "Gain"), value);
    }

    SlotLog log;
    Lane lane;
    PluginInstanceId id;
    Plugin* slot = nullptr;
    Parameter* gain = nullptr;
    std::vector<std::pair<PluginInstanceId, juce::String>> reports;
};

TEST_F (ChainStateTest, AnEditInsideThePluginHoldsEngineWritesFor250Ms)
{
    fakeNow = 1000.0;
    editInsidePlugin (0.3f);
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].first, id);
    EXPECT_EQ (reports[0].second, "Gain");
    EXPECT_FLOAT_EQ (gain->lastValue.load(), 0.3f);
    const auto pluginValue = gain->pluginParameter->getValue();

    // The edit at 1000 holds engine writes until 1250, so writes at 1100 and at 1249.9 change
    // neither lastValue nor the plugin's value.
    for (const auto at : { 1100.0, 1249.9 })
    {
        fakeNow = at;
        lane.group.setParameter (id, "Gain", 0.9f);
        EXPECT_FLOAT_EQ (gain->lastValue.load(), 0.3f) << "at " << at;
        EXPECT_FLOAT_EQ (gain->pluginParameter->getValue(), pluginValue) << "at " << at;
    }

    // At exactly 1000 + 250 the hold is over. The write applies and clears lastPluginEditTime, so
    // the write at 1260 applies as well.
    fakeNow = 1250.0;
    lane.group.setParameter (id, "Gain", 0.9f);
    EXPECT_FLOAT_EQ (gain->lastValue.load(), 0.9f);
    EXPECT_NEAR (gain->pluginParameter->getValue(), 0.9f, 1e-6f);
    EXPECT_EQ (gain->lastPluginEditTime.load(), 0.0);

    fakeNow = 1260.0;
    lane.group.setParameter (id, "Gain", 0.1f);
    EXPECT_NEAR (gain->pluginParameter->getValue(), 0.1f, 1e-6f);
}

TEST_F (ChainStateTest, EditsReportedOffTheMessageThreadAreIgnored)
{
    fakeNow = 1000.0;
    // An edit reported from the lane thread produces no report and sets no edit time. The engine's
    // write below therefore applies at once.
    onLaneThread ([&] { editInsidePlugin (0.3f); });
    EXPECT_TRUE (reports.empty());
    EXPECT_EQ (gain->lastPluginEditTime.load(), 0.0);

    lane.group.setParameter (id, "Gain", 0.7f);
    EXPECT_NEAR (gain->pluginParameter->getValue(), 0.7f, 1e-6f);
}

TEST_F (ChainStateTest, WritesAreClampedIntoLastValue)
{
    // 1.5 and -0.5 lie outside Gain's range and are stored as its max and min.
    lane.group.setParameter (id, "Gain", 1.5f);
    EXPECT_FLOAT_EQ (gain->lastValue.load(), gain->max);
    lane.group.setParameter (id, "Gain", -0.5f);
    EXPECT_FLOAT_EQ (gain->lastValue.load(), gain->min);
}

TEST_F (ChainStateTest, ValueTextIsThePluginsTextABlankAndItsLabel)
{
    EXPECT_EQ (lane.group.getParameterValueAsText (id, "Gain"), "1.0000000 x");
    EXPECT_FLOAT_EQ (lane.group.getParameterValue (id, "Gain"), 0.5f);

    const auto params = loadOk (lane.group, "VantrelTestParams");
    // The text is the plugin's value text, a blank, and then the label. Steps has an empty label,
    // which leaves "4 " with its trailing blank.
    EXPECT_EQ (lane.group.getParameterValueAsText (params, "Steps"), "4 ");
    EXPECT_EQ (lane.group.getParameterValueAsText (params, "Level"), "0.0 dB");
}

TEST_F (ChainStateTest, UnknownParametersAndPluginsAreLogged)
{
    const auto readable = slot->getReadablePluginString().toStdString();
    lane.group.setParameter (id, "Nope", 0.5f);
    // An unknown name reads as 0 and as an empty text. Each of the three calls logs once, under
    // its own source.
    EXPECT_EQ (lane.group.getParameterValue (id, "Nope"), 0.0f);
    EXPECT_EQ (lane.group.getParameterValueAsText (id, "Nope"), "");
    const std::string message = "No such parameter exists: \"Nope\" (" + readable + ") (for lane Deck A)";
    EXPECT_EQ (log.count (LogLevel::Error, "setParameter", message), 1);
    EXPECT_EQ (log.count (LogLevel::Error, "Plugin::getParameterValue", message), 1);
    EXPECT_EQ (log.count (LogLevel::Error, "Plugin::getParameterValueAsText", message), 1);

    const juce::Uuid unknown ("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    // An id that no slot carries fails the plugin lookup before any parameter is searched, and it
    // is logged as such.
    lane.group.setParameter (unknown, "Gain", 0.5f);
    EXPECT_EQ (lane.group.getParameterValue (unknown, "Gain"), 0.0f);
    const auto missing = "Cannot find plugin for (" + unknown.toDashedString().toStdString() + ") for parameter Gain (for lane Deck A)";
    EXPECT_EQ (log.count (LogLevel::Error, "setParameter", missing), 1);
    EXPECT_EQ (log.count (LogLevel::Error, "PluginGroup::getParameterValue", missing), 1);
}

TEST_F (ChainStateTest, StateRoundTripsAndARestoreEndsTheHold)
{
    lane.group.setParameter (id, "Gain", 0.25f);
    const auto saved = lane.group.getState (id);
    EXPECT_TRUE (saved.errorMessage.isEmpty());
    EXPECT_GT (saved.state.getSize(), 0u);

    lane.group.setParameter (id, "Gain", 0.75f);
    // Starts a hold at 5000, which the restore below has to end.
    fakeNow = 5000.0;
    editInsidePlugin (0.75f);

    const auto restored = lane.group.setState (id, saved.state);
    EXPECT_TRUE (restored.errorMessage.isEmpty());
    EXPECT_EQ (restored.pluginId, id);
    EXPECT_NEAR (lane.group.getParameterValue (id, "Gain"), 0.25f, 1e-6f);
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::setState", "setState: " + slot->getReadablePluginString().toStdString() + " (for lane Deck A)"), 1);

    // Same instant as the edit: the restore cleared it.
    lane.group.setParameter (id, "Gain", 0.6f);
    EXPECT_NEAR (gain->pluginParameter->getValue(), 0.6f, 1e-6f);
}

TEST_F (ChainStateTest, AnEmptySlotHasNoState)
{
    const auto read = lane.group.getState (PluginInstanceId::null());
    EXPECT_EQ (read.errorMessage, "tried to get plugin state but no plugin is loaded");
    EXPECT_EQ (read.state.getSize(), 0u);
    // Both calls are refused because the slot found for the null id has no plugin. The write
    // reports no id.
    const auto written = lane.group.setState (PluginInstanceId::null(), juce::MemoryBlock (8, true));
    EXPECT_EQ (written.errorMessage, "setState : tried to set state but no plugin is loaded");
    EXPECT_FALSE (written.pluginId.has_value());
}
} // namespace
