#pragma once

#include <juce_core/juce_core.h>

namespace vantrel
{
extern const juce::String channelOption; // "--plugin-host-channel="
extern const juce::String regionOption;  // "--plugin-host-region="
extern const juce::String fileOption;    // "--scan-plugin="
extern const juce::String formatOption;  // "--scan-format="
extern const juce::String outputOption;  // "--scan-output="

/** The command-line text as the framework joins it, split back into arguments. */
juce::StringArray splitCommandLine (const juce::String& commandLine);

/** The rest of the first argument that begins with the prefix, or empty. */
juce::String getOptionValue (const juce::StringArray& arguments, const juce::String& prefix);

/** An option in the "--name" or "--name=value" form; a separate next argument is never its value. */
struct NamedOption
{
    bool present = false;
    juce::String value;
};
NamedOption findNamedOption (const juce::StringArray& arguments, const juce::String& name);
} // namespace vantrel
