#pragma once

#include <juce_core/juce_core.h>

namespace vantrel
{
/** Scan mode: writes the descriptions found in one plugin file as a "PLUGINS" document.
    Returns 0 when something was found, 1 when nothing was, 2 when options are missing or the
    document could not be written. */
int runPluginScan (const juce::StringArray& arguments);
} // namespace vantrel
