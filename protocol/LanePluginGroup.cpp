/*
 * Builds a lane's PluginGroup, handing it the lane's gate by address.
 */
#include "protocol/LanePluginGroup.h"

#include "plugins/PluginGroup.h"

std::unique_ptr<PluginGroup> makeLanePluginGroup (const juce::String& laneName, LaneGate& gate)
{
    return std::make_unique<PluginGroup> (laneName, &gate);
}
