/*
 * Helpers shared by the chain tests: plugin descriptions cached by bundle name, a synchronous load
 * whose failure is recorded with EXPECT so the test keeps running, and the plugin names of the
 * chain slot by slot.
 */
#include "ChainSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace chaintest
{
const juce::PluginDescription& plugin (const std::string& name)
{
    // Lives for the whole run, so each bundle is described once. The returned references stay
    // valid because std::map does not move its nodes on insert.
    static std::map<std::string, juce::PluginDescription> described;
    auto found = described.find (name);
    if (found == described.end())
        found = described.emplace (name, slottest::describe (slottest::testPluginPath (name))).first;
    return found->second;
}

PluginInstanceId loadOk (PluginGroup& group, const std::string& name)
{
    const auto result = group.loadPlugin (plugin (name), std::nullopt);
    EXPECT_TRUE (result.errorMessage.isEmpty()) << name << ": " << result.errorMessage;
    EXPECT_TRUE (result.pluginId.has_value());
    // On failure this returns the null id, so the caller can continue after the recorded failure.
    return result.pluginId.value_or (PluginInstanceId::null());
}

std::vector<std::string> chainNames (const PluginGroup& group)
{
    std::vector<std::string> names;
    for (const auto& slot : group.slots)
        names.push_back (slot->description.has_value() ? slot->description->name.toStdString() : std::string());
    return names;
}
} // namespace chaintest
