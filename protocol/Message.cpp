#include "protocol/Message.h"

#include "protocol/Payload.h"

juce::String pluginInstanceIdText (const juce::Uuid& id)
{
    return id.toDashedString();
}

Message::Message (const juce::Identifier& type)
    : tree (type)
{
    tree.setProperty (messageIds::messageUuid, juce::Uuid().toString(), nullptr);
}

void Message::setProperty (const juce::Identifier& name, const juce::Uuid& id)
{
    tree.setProperty (name, pluginInstanceIdText (id), nullptr);
}

std::optional<juce::PluginDescription> Message::getPluginDescription() const
{
    const auto text = tree[messageIds::pluginDescription].toString();

    // A description is one element with attributes. JUCE's parser recurses once per nested
    // element and expands DTD entities recursively, so damaged text could exhaust the stack:
    // only the outer element is read, and text with a DTD is refused.
    if (text.containsIgnoreCase ("<!DOCTYPE"))
        return std::nullopt;

    juce::XmlDocument document (text);
    const auto xml = document.getDocumentElement (true);

    if (xml == nullptr || ! xml->hasTagName ("PLUGIN"))
        return std::nullopt;

    juce::PluginDescription description;
    description.loadFromXml (*xml);
    return description;
}

Message Message::fromBinaryData (const juce::MemoryBlock& payload)
{
    Message message;
    message.tree = vantrel::payload::read (payload.getData(), payload.getSize());
    return message;
}

juce::String Message::toXmlString() const
{
    if (! tree.isValid())
        return {};

    const auto xml = tree.createXml();
    return xml != nullptr ? xml->toString() : juce::String();
}
