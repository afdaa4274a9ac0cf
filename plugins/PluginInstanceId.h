#pragma once

#include <juce_core/juce_core.h>

/** Names one hosted plugin within a lane; all zero means none. */
using PluginInstanceId = juce::Uuid;
