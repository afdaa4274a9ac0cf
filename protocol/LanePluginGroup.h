#pragma once

#include "host/LaneGate.h"
#include "plugins/PluginGroup.h"

#include <juce_core/juce_core.h>

#include <memory>

/** Builds the plugin chain of a new lane; the lane's request handler owns it. The only place that
    decides which chain a lane gets. */
std::unique_ptr<PluginGroup> makeLanePluginGroup (const juce::String& laneName, LaneGate& gate);
