/*
 * Splits the framework's joined command line back into arguments and finds options in them. An
 * option is found either by a prefix that includes the '=' or by an exact name before the first
 * '='.
 */
#include "host/CommandLine.h"

namespace vantrel
{
const juce::String channelOption ("--plugin-host-channel=");
const juce::String regionOption ("--plugin-host-region=");
const juce::String fileOption ("--scan-plugin=");
const juce::String formatOption ("--scan-format=");
const juce::String outputOption ("--scan-output=");

juce::StringArray splitCommandLine (const juce::String& commandLine)
{
    const juce::ArgumentList list ({}, commandLine);
    juce::StringArray arguments;
    for (int i = 0; i < list.size(); ++i)
        arguments.add (list[i].text);
    return arguments;
}

juce::String getOptionValue (const juce::StringArray& arguments, const juce::String& prefix)
{
    for (const auto& argument : arguments)
        if (argument.startsWith (prefix))
            return argument.substring (prefix.length());
    return {};
}

NamedOption findNamedOption (const juce::StringArray& arguments, const juce::String& name)
{
    for (const auto& argument : arguments)
    {
        const auto equals = argument.indexOfChar ('=');
        // The key is everything before the first '='. So "--name" matches both "--name" and
        // "--name=a=b" (value "a=b"), but not "--names".
        const auto key = equals < 0 ? argument : argument.substring (0, equals);
        if (key == name)
            return { true, equals < 0 ? juce::String() : argument.substring (equals + 1) };
    }
    return {};
}
} // namespace vantrel
