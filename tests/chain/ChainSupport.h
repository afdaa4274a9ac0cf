#pragma once

#include "slot/SlotSupport.h"

#include "plugins/PluginGroup.h"

#include <string>
#include <vector>

namespace chaintest
{
/** A group on a gate of its own, as a lane's request handler makes it. */
struct Lane
{
    explicit Lane (const juce::String& name = "Deck A") : group (name, &gate) {}

    LaneGate gate;
    PluginGroup group;
};

/** The test plugin's description, read once per bundle. */
const juce::PluginDescription& plugin (const std::string& name);

/** Loads synchronously; fails the test when the load fails. */
PluginInstanceId loadOk (PluginGroup& group, const std::string& name);

/** The names of the chain's plugins in order, "" for an empty slot. */
std::vector<std::string> chainNames (const PluginGroup& group);
} // namespace chaintest
