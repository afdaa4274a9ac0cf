// Showing an editor in a process that has no X display: no window, an error answer, and the
// process goes on. A binary of its own, since JUCE keeps its display for the whole process.

#include "plugins/PluginGroup.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace
{
TEST (NoDisplay, ShowingAnEditorAnswersAnErrorAndMakesNoWindow)
{
    // No server answers on this display.
    ASSERT_EQ (setenv ("DISPLAY", ":9731", 1), 0);
    const juce::ScopedJuceInitialiser_GUI juce;
    ASSERT_TRUE (juce::Desktop::getInstance().getDisplays().displays.isEmpty());

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, std::string (VANTREL_TEST_VST3_DIR) + "/VantrelTestEffect.vst3");
    ASSERT_FALSE (found.isEmpty());

    {
        LaneGate gate;
        PluginGroup group ("Deck A", &gate);
        const auto loaded = group.loadPlugin (*found[0], std::nullopt);
        ASSERT_TRUE (loaded.errorMessage.isEmpty()) << loaded.errorMessage;
        const auto id = *loaded.pluginId;

        const auto shown = group.setPluginGuiVisibility (id, PluginVisibility::visible);
        EXPECT_EQ (shown.errorMessage, "Cannot show the plugin window: no display");
        EXPECT_EQ (group.slots[0]->window, nullptr);
        EXPECT_TRUE (PluginEditors::getWindows().empty());
        const auto visibility = group.getPluginGuiVisibility (id);
        EXPECT_TRUE (visibility.errorMessage.isEmpty());
        EXPECT_EQ (visibility.visibility, PluginVisibility::hidden);

        const auto toggled = group.togglePluginGuiVisibility (id);
        EXPECT_EQ (toggled.errorMessage, "Cannot show the plugin window: no display");
        EXPECT_EQ (group.slots[0]->window, nullptr);
    }
}
} // namespace
