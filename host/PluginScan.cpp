/*
 * Scan mode: resolves the output path against the working directory, asks every loaded format
 * whose name matches exactly for the types in the plugin file, and writes their descriptions as
 * children of one PLUGINS element.
 */
#include "host/PluginScan.h"

#include "host/CommandLine.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace vantrel
{
int runPluginScan (const juce::StringArray& arguments)
{
    const auto pluginText = getOptionValue (arguments, fileOption);
    const auto formatName = getOptionValue (arguments, formatOption);
    const auto outputText = getOptionValue (arguments, outputOption);
    // An empty output option leaves a default File whose path is empty, which the check below
    // refuses with code 2.
    const auto outputFile = outputText.isEmpty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (outputText);

    if (pluginText.isEmpty() || formatName.isEmpty() || outputFile.getFullPathName().isEmpty())
        return 2;

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();

    juce::XmlElement root ("PLUGINS");
    // An unknown format name matches nothing: an empty document is still written and the result is
    // 1.
    for (auto* format : formats.getFormats())
    {
        if (format->getName() != formatName)
            continue;

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, pluginText);
        for (auto* description : found)
            root.addChildElement (description->createXml().release());
    }

    // Written to a temporary file beside the target and moved over it, so the target is
    // replaced whole or not at all.
    if (! root.writeTo (outputFile, {}))
        return 2;

    return root.getNumChildElements() > 0 ? 0 : 1;
}
} // namespace vantrel
