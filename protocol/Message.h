#pragma once

#include "protocol/MessageIds.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <optional>

// The text of a plugin instance id on the channel: 36 lowercase characters in groups of 8, 4,
// 4, 4 and 12 joined by "-".
juce::String pluginInstanceIdText (const juce::Uuid& id);

// One protocol message: a tree whose type is the message type. Copies share the tree, so a
// handler that takes a request by value and adds its results is writing the reply. Users work
// on `tree` directly, always without an undo manager.
struct Message
{
    // No tree: an invalid message, with an empty type and no properties.
    Message() = default;

    // A new tree of that type whose only property is a new messageUuid.
    explicit Message (const juce::Identifier& type);

    // Sets the property to the id's dashed text.
    void setProperty (const juce::Identifier& name, const juce::Uuid& id);

    // The description in pluginDescription, when it is a PLUGIN element.
    std::optional<juce::PluginDescription> getPluginDescription() const;

    // The message held in a frame payload; damage after the type leaves what could be read.
    static Message fromBinaryData (const juce::MemoryBlock& payload);

    // The tree as XML for log lines; empty for an invalid message.
    juce::String toXmlString() const;

    juce::ValueTree tree;
};
