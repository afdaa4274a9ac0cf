/*
 * Tests Message, the protocol's wrapper around a juce::ValueTree. Each new Message carries only a
 * fresh random UUID, and copies share one tree. Plugin ids are stored as dashed lowercase text,
 * and the messageIds vocabulary matches fixed protocol strings. Plugin descriptions are parsed
 * from XML text in the tree, which may be deep or hostile. A tree written by
 * vantrel::payload::write and read by Message::fromBinaryData comes back equal, with its value
 * types kept, and toXmlString gives stable log text.
 */
#include "protocol/Message.h"
#include "protocol/MessageIds.h"
#include "protocol/Model.h"
#include "protocol/Payload.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace
{
// Accepts only digits and a to f, so uppercase hex fails; the checks below therefore also prove
// the text is lowercase.
bool isLowerHex (juce::juce_wchar c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Makes 64 messages. Each must hold exactly one property, messageUuid, as 32 lowercase hex digits
// with no dashes.
TEST (Message, NewMessageCarriesOnlyAFreshVersion4Uuid)
{
    std::set<juce::String> seen;

    for (int i = 0; i < 64; ++i)
    {
        const Message message (messageIds::hostPong);
        ASSERT_EQ (message.tree.getType(), messageIds::hostPong);
        ASSERT_EQ (message.tree.getNumProperties(), 1);
        ASSERT_EQ (message.tree.getPropertyName (0), messageIds::messageUuid);

        const auto& value = message.tree[messageIds::messageUuid];
        ASSERT_TRUE (value.isString());
        const auto uuid = value.toString();
        ASSERT_EQ (uuid.length(), 32);

        for (auto c : uuid)
            ASSERT_TRUE (isLowerHex (c)) << uuid;

        // In the dashed form the version digit sits at index 14, after two dashes, so without
        // dashes it is at 14 - 2 = 12. The variant digit at dashed index 19 moves to 19 - 3 = 16.
        EXPECT_EQ (uuid[12], '4') << uuid;
        // The variant digit must be one of 8, 9, a or b.
        EXPECT_TRUE (juce::String ("89ab").containsChar (uuid[16])) << uuid;
        // A repeat among the 64 means the UUIDs are not fresh per message.
        EXPECT_TRUE (seen.insert (uuid).second) << "repeated " << uuid;
    }
}

TEST (Message, PluginIdIsWrittenInDashedLowercaseForm)
{
    Message message (messageIds::removePlugin);
    message.setProperty (messageIds::pluginId, juce::Uuid::null());
    EXPECT_EQ (message.tree[messageIds::pluginId].toString(), "00000000-0000-0000-0000-000000000000");

    for (int i = 0; i < 16; ++i)
    {
        const juce::Uuid id;
        message.setProperty (messageIds::pluginId, id);
        const auto text = message.tree[messageIds::pluginId].toString();
        ASSERT_EQ (text.length(), 36);

        for (int k = 0; k < 36; ++k)
        {
            // Dashes at 8, 13, 18 and 23 give groups of 8, 4, 4, 4 and 12 hex digits.
            if (k == 8 || k == 13 || k == 18 || k == 23)
                ASSERT_EQ (text[k], '-') << text;
            else
                ASSERT_TRUE (isLowerHex (text[k])) << text;
        }

        // Parsing the text back must give the same id, and the helper must write the same text.
        EXPECT_EQ (juce::Uuid (text), id);
        EXPECT_EQ (pluginInstanceIdText (id), text);
    }

    // Set again, it keeps its place after messageUuid.
    ASSERT_EQ (message.tree.getNumProperties(), 2);
    // Only two properties remain after 17 sets, so setting pluginId again replaces its value in
    // place rather than adding another.
    EXPECT_EQ (message.tree.getPropertyName (1), messageIds::pluginId);
}

TEST (Message, CopiesShareOneTree)
{
    Message request (messageIds::getState);
    const auto handle = [] (Message reply) { reply.tree.setProperty (messageIds::errorMessage, "", nullptr); };
    // handle takes its Message by value, yet the property it sets shows up on request: copies
    // refer to the same tree.
    handle (request);
    EXPECT_TRUE (request.tree.hasProperty (messageIds::errorMessage));

    // Children built as messages carry uuids of their own.
    const Message child ("plugin");
    request.tree.appendChild (child.tree, nullptr);
    // A child made as its own Message has a UUID different from its parent's.
    EXPECT_NE (request.tree.getChild (0)[messageIds::messageUuid], request.tree[messageIds::messageUuid]);
}

TEST (Message, VocabularyMatchesTheProtocolText)
{
    const std::vector<std::pair<const juce::Identifier*, const char*>> vocabulary {
        { &messageIds::init, "init" },
        { &messageIds::onPluginParameterChanged, "onPluginParameterChanged" },
        { &messageIds::getParameterValueAsText, "getParameterValueAsText" },
        { &messageIds::getParameterValue, "getParameterValue" },
        { &messageIds::loadPlugin, "loadPlugin" },
        { &messageIds::loadPluginAsync, "loadPluginAsync" },
        { &messageIds::removePlugin, "removePlugin" },
        { &messageIds::setPluginGuiVisibility, "setPluginGuiVisibility" },
        { &messageIds::getPluginGuiVisibility, "getPluginGuiVisibility" },
        { &messageIds::togglePluginGuiVisibility, "togglePluginGuiVisibility" },
        { &messageIds::restorePluginGuiVisibility, "restorePluginGuiVisibility" },
        { &messageIds::getState, "getState" },
        { &messageIds::setState, "setState" },
        { &messageIds::getProcessCpuPerformancePerPlugin, "getProcessCpuPerformancePerPlugin" },
        { &messageIds::attachSharedMemory, "attachSharedMemory" },
        { &messageIds::detachSharedMemory, "detachSharedMemory" },
        { &messageIds::laneRestored, "laneRestored" },
        { &messageIds::removeLane, "removeLane" },
        { &messageIds::hello, "hello" },
        { &messageIds::hostPing, "hostPing" },
        { &messageIds::hostPong, "hostPong" },
        { &messageIds::workgroupChanged, "workgroupChanged" },
        { &messageIds::quit, "quit" },
        { &messageIds::bringPluginEditorsToFront, "bringPluginEditorsToFront" },
        { &messageIds::setPluginEditorsHidden, "setPluginEditorsHidden" },
        { &messageIds::pluginEditorClosed, "pluginEditorClosed" },
        { &messageIds::pluginEditorMoved, "pluginEditorMoved" },
        { &messageIds::laneId, "laneId" },
        { &messageIds::messageUuid, "messageUuid" },
        { &messageIds::parameterLayout, "parameterLayout" },
        { &messageIds::pluginDescription, "pluginDescription" },
        { &messageIds::pluginId, "pluginId" },
        { &messageIds::enabled, "enabled" },
        { &messageIds::parameterId, "parameterId" },
        { &messageIds::value, "value" },
        { &messageIds::pluginVisibility, "pluginVisibility" },
        { &messageIds::memoryBlock, "memoryBlock" },
        { &messageIds::errorMessage, "errorMessage" },
        { &messageIds::latency, "latency" },
        { &messageIds::slotIndex, "slotIndex" },
        { &messageIds::epoch, "epoch" },
        { &messageIds::restoring, "restoring" },
        { &messageIds::groupOrder, "groupOrder" },
        { &messageIds::pid, "pid" },
        { &messageIds::buildId, "buildId" },
        { &messageIds::sequence, "sequence" },
        { &messageIds::hidden, "hidden" },
        { &messageIds::editorX, "editorX" },
        { &messageIds::editorY, "editorY" },
        { &messageIds::pluginGeneration, "pluginGeneration" },
        { &messageIds::fromState, "fromState" },
        { &messageIds::pluginSlot, "pluginSlot" },
        { &messageIds::requestToken, "requestToken" },
        { &messageIds::withoutParameterLayout, "withoutParameterLayout" },
    };

    // Both counts must equal 54, so no two ids share a text. Adding an id means adding its pair
    // and raising both numbers.
    ASSERT_EQ (vocabulary.size(), 54u);
    std::set<juce::String> distinct;

    for (const auto& [id, text] : vocabulary)
    {
        EXPECT_STREQ (id->toString().toRawUTF8(), text);
        distinct.insert (id->toString());
    }

    EXPECT_EQ (distinct.size(), 54u);

    // The layout keys are plain strings rather than Identifiers, so they are compared as raw
    // UTF-8.
    const std::vector<std::pair<const juce::String*, const char*>> layoutKeys {
        { &ParameterLayoutIds::id, "id" },
        { &ParameterLayoutIds::name, "name" },
        { &ParameterLayoutIds::type, "type" },
        { &ParameterLayoutIds::min, "min" },
        { &ParameterLayoutIds::max, "max" },
        { &ParameterLayoutIds::defaultValue, "defaultValue" },
        { &ParameterLayoutIds::numSteps, "numSteps" },
        { &ParameterLayoutIds::centerValue, "centerValue" },
        { &ParameterLayoutIds::options, "options" },
    };

    for (const auto& [key, text] : layoutKeys)
        EXPECT_STREQ (key->toRawUTF8(), text);
}

// Fills every field with a distinct value, so a round trip that dropped or swapped one would show
// up.
juce::PluginDescription sampleDescription()
{
    juce::PluginDescription d;
    d.name = "ZaMaximX2";
    d.descriptiveName = "Maximiser";
    d.pluginFormatName = "VST3";
    d.category = "Fx|Dynamics";
    d.manufacturerName = "Damien Zammit";
    d.version = "4.1.0";
    d.fileOrIdentifier = "/usr/lib/vst3/ZaMaximX2.vst3";
    d.uniqueId = 0x1234abcd;
    d.deprecatedUid = 77;
    d.isInstrument = false;
    d.numInputChannels = 2;
    d.numOutputChannels = 2;
    d.hasSharedContainer = true;
    d.hasARAExtension = false;
    return d;
}

// A void var leaves pluginDescription unset. Any other value is stored as is, and
// getPluginDescription does the parsing.
std::optional<juce::PluginDescription> descriptionFrom (const juce::var& text)
{
    Message request (messageIds::loadPlugin);

    if (! text.isVoid())
        request.tree.setProperty (messageIds::pluginDescription, text, nullptr);

    return request.getPluginDescription();
}

TEST (Message, PluginDescriptionIsReadOnlyFromAPluginElement)
{
    const auto expected = sampleDescription();
    const auto read = descriptionFrom (expected.createXml()->toString());
    ASSERT_TRUE (read.has_value());
    EXPECT_TRUE (read->isDuplicateOf (expected));
    EXPECT_EQ (read->createXml()->toString(), expected.createXml()->toString());

    // A lowercase tag is still read as a plugin element.
    const auto lowerCase = descriptionFrom ("<plugin name=\"Lower\" format=\"VST3\"/>");
    ASSERT_TRUE (lowerCase.has_value());
    EXPECT_EQ (lowerCase->name, "Lower");

    // Absent, empty and non-XML text, a different root tag, and a plugin element wrapped in a list
    // all give no description. Only a root plugin element counts.
    for (const auto& text : { juce::var(), juce::var (""), juce::var ("not xml at all"),
                              juce::var ("<OTHER name=\"x\"/>"), juce::var ("<PLUGINS><PLUGIN name=\"x\"/></PLUGINS>") })
        EXPECT_FALSE (descriptionFrom (text).has_value()) << text.toString();
}

TEST (Message, DamagedDescriptionTextCannotExhaustTheStack)
{
    // Far deeper than the stack allows for a recursive parse.
    juce::String nested;
    // The text is 20 + 3 x 200,000 = 600,020 bytes, so reserving space up front avoids growing the
    // string while appending.
    nested.preallocateBytes (2'000'000);
    nested << "<PLUGIN name=\"Deep\">";

    for (int i = 0; i < 200'000; ++i)
        nested << "<a>";

    // The parse must still succeed and give the name, despite the 200,000 levels of nesting.
    const auto deep = descriptionFrom (nested);
    ASSERT_TRUE (deep.has_value());
    EXPECT_EQ (deep->name, "Deep");

    // JUCE expands this entity into itself without end. A description never carries a DTD.
    EXPECT_FALSE (descriptionFrom ("<!DOCTYPE PLUGIN [<!ENTITY e \"&xe;\">]><PLUGIN name=\"&e;\"/>").has_value());
}

TEST (Message, EmptyPayloadIsAnInvalidMessage)
{
    // Both an empty block and three zero bytes must give an invalid tree with no type and no
    // properties, whose XML text is empty.
    for (const auto& payload : { juce::MemoryBlock(), juce::MemoryBlock ("\0\0\0", 3) })
    {
        const auto message = Message::fromBinaryData (payload);
        EXPECT_FALSE (message.tree.isValid());
        EXPECT_TRUE (message.tree.getType().isNull());
        EXPECT_EQ (message.tree.getNumProperties(), 0);
        EXPECT_EQ (message.toXmlString(), "");
    }
}

TEST (Message, XmlTextForLogs)
{
    Message message (messageIds::hostPing);
    message.tree.setProperty (messageIds::sequence, 12, nullptr);
    message.tree.setProperty (messageIds::errorMessage, "a \"quoted\" <text> that is long enough to make the line wrap", nullptr);
    const auto xml = message.toXmlString();

    EXPECT_TRUE (xml.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<hostPing messageUuid=\"")) << xml;
    // Attributes wrap once a line passes 60 characters, indented under the tag.
    EXPECT_TRUE (xml.contains (" sequence=\"12\"\r\n          errorMessage=\"")) << xml;
    EXPECT_TRUE (xml.contains ("&quot;quoted&quot; &lt;text&gt;")) << xml;
    // With every CRLF removed, no newline may remain, so each line ends in CRLF.
    EXPECT_FALSE (xml.replace ("\r\n", "").containsChar ('\n')) << xml;
}

TEST (Message, PayloadRoundTripKeepsTheMessage)
{
    Message message (messageIds::loadPlugin);
    message.setProperty (messageIds::pluginId, juce::Uuid());
    message.tree.setProperty (messageIds::latency, 480, nullptr);
    // 1 << 40 is beyond 32-bit range, so it can only survive the round trip as a 64-bit integer.
    message.tree.setProperty (messageIds::pluginGeneration, (juce::int64) 1 << 40, nullptr);
    message.tree.setProperty (messageIds::value, 0.1, nullptr);
    message.tree.setProperty (messageIds::fromState, true, nullptr);
    message.tree.setProperty (messageIds::memoryBlock, juce::MemoryBlock ("\0\1\2", 3), nullptr);
    const Message child ("plugin");
    message.tree.appendChild (child.tree, nullptr);

    const auto back = Message::fromBinaryData (vantrel::payload::write (message.tree));
    ASSERT_TRUE (back.tree.isValid());
    EXPECT_TRUE (back.tree.isEquivalentTo (message.tree));
    EXPECT_EQ (back.tree[messageIds::messageUuid], message.tree[messageIds::messageUuid]);
    // The value types are checked on their own, besides equivalence: the number must still be an
    // int64 and the block still binary data.
    EXPECT_TRUE (back.tree[messageIds::pluginGeneration].isInt64());
    EXPECT_TRUE (back.tree[messageIds::memoryBlock].isBinaryData());
    EXPECT_EQ (back.toXmlString(), message.toXmlString());
}
} // namespace
