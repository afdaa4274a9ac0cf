// The lane requests besides the loads: what each reads from its request, does around the chain
// and writes into its reply.

#include "RequestSupport.h"
#include "protocol/Base64Text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace requesttest;
using namespace std::chrono_literals;

namespace
{
using Names = std::vector<std::string>;

// The same unknown id in plain and dashed form. Requests send the plain form, while the error
// texts quote the dashed one.
const juce::String unknownPlain ("0123456789abcdef0123456789abcdef");
const juce::String unknownDashed ("01234567-89ab-cdef-0123-456789abcdef");

// Decodes with JUCE's Base64, which keeps the check apart from vantrel::base64, and fails the test
// if the text is rejected.
juce::MemoryBlock fromBase64 (const juce::String& text)
{
    juce::MemoryOutputStream out;
    EXPECT_TRUE (juce::Base64::convertFromBase64 (out, text)) << text;
    return out.getMemoryBlock();
}

// One request case: its type, an optional pluginId, more properties to set, the reply's property
// names in exact order, and the values some of them must hold.
struct Expectation
{
    const char* label;
    juce::Identifier type;
    // With nullopt the request is sent without a pluginId, for the cases that target an empty slot
    // or a missing id.
    std::optional<juce::String> pluginId;
    std::vector<std::pair<juce::Identifier, juce::var>> extra; // request properties besides pluginId
    Names names;                                                // the reply's properties, in order
    // Checked with == and for a matching isDouble, so an int 0 cannot pass where a double 0.0 is
    // expected.
    std::vector<std::pair<juce::Identifier, juce::var>> values;
};
} // namespace

TEST (LaneRequests, UnknownAndEmptyIdsAnswerWithTheChainsTexts)
{
    Lane lane;
    // load returns the dashed id, which is compared below against the slot's toDashedString.
    const auto loaded = lane.load ("VantrelTestEffect");
    const auto notFound = "No plugin found for plugin id " + unknownDashed;
    const juce::String emptyId ("Cannot retreive plugin visibility with an empty plugin instance id");

    // RemoveUnknown still reports latency 0 and a groupOrder equal to the one loaded id.
    // ValueUnknown answers 0.0 and TextUnknown answers empty text, and neither adds an
    // errorMessage.
    const std::vector<Expectation> cases {
        { "RemoveUnknown", messageIds::removePlugin, unknownPlain, {},
          { "messageUuid", "pluginId", "errorMessage", "latency", "groupOrder" },
          { { messageIds::errorMessage, notFound }, { messageIds::pluginId, unknownPlain }, { messageIds::latency, 0 },
            { messageIds::groupOrder, loaded } } },
        { "GetStateUnknown", messageIds::getState, unknownPlain, {}, { "messageUuid", "pluginId", "errorMessage", "memoryBlock" },
          { { messageIds::errorMessage, notFound }, { messageIds::pluginId, unknownPlain }, { messageIds::memoryBlock, "" } } },
        { "GetStateOfAnEmptySlot", messageIds::getState, std::nullopt, {}, { "messageUuid", "errorMessage", "memoryBlock" },
          { { messageIds::errorMessage, "tried to get plugin state but no plugin is loaded" }, { messageIds::memoryBlock, "" } } },
        { "SetStateUnknown", messageIds::setState, unknownPlain, { { messageIds::memoryBlock, "QUJD" } },
          { "messageUuid", "pluginId", "memoryBlock", "errorMessage" }, { { messageIds::errorMessage, notFound } } },
        { "SetStateOfAnEmptySlot", messageIds::setState, std::nullopt, { { messageIds::memoryBlock, "QUJD" } },
          { "messageUuid", "memoryBlock", "errorMessage" },
          { { messageIds::errorMessage, "setState : tried to set state but no plugin is loaded" } } },
        { "GetVisibilityUnknown", messageIds::getPluginGuiVisibility, unknownPlain, {},
          { "messageUuid", "pluginId", "pluginVisibility", "errorMessage" },
          { { messageIds::errorMessage, notFound }, { messageIds::pluginVisibility, 0 }, { messageIds::pluginId, unknownPlain } } },
        { "GetVisibilityWithoutId", messageIds::getPluginGuiVisibility, std::nullopt, {},
          { "messageUuid", "pluginVisibility", "errorMessage" },
          { { messageIds::errorMessage, emptyId }, { messageIds::pluginVisibility, 0 } } },
        { "ToggleUnknown", messageIds::togglePluginGuiVisibility, unknownPlain, {},
          { "messageUuid", "pluginId", "pluginVisibility", "errorMessage" }, { { messageIds::errorMessage, notFound } } },
        { "ToggleWithoutId", messageIds::togglePluginGuiVisibility, std::nullopt, {},
          { "messageUuid", "pluginVisibility", "errorMessage" }, { { messageIds::errorMessage, emptyId } } },
        { "SetVisibilityUnknown", messageIds::setPluginGuiVisibility, unknownPlain, { { messageIds::pluginVisibility, 1 } },
          { "messageUuid", "pluginId", "pluginVisibility", "errorMessage" }, { { messageIds::errorMessage, notFound } } },
        { "ValueUnknown", messageIds::getParameterValue, unknownPlain, { { messageIds::parameterId, "gain" } },
          { "messageUuid", "pluginId", "parameterId", "value" }, { { messageIds::value, 0.0 } } },
        { "TextUnknown", messageIds::getParameterValueAsText, unknownPlain, { { messageIds::parameterId, "gain" } },
          { "messageUuid", "pluginId", "parameterId", "value" }, { { messageIds::value, "" } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // The extra properties are set after request builds the message, so they go on top of the
        // request's own properties.
        auto message = request (c.type, c.pluginId);
        for (const auto& [name, value] : c.extra)
            message.tree.setProperty (name, value, nullptr);
        const auto reply = lane.perform (message);
        ASSERT_TRUE (reply.isValid());
        // Names are compared as an ordered list, so extra properties, missing ones or a changed
        // order all fail.
        EXPECT_EQ (propertyNames (reply), c.names);
        for (const auto& [name, value] : c.values)
        {
            EXPECT_EQ (reply[name], value) << name.toString() << ": " << reply[name].toString();
            // == on vars would let an int and a double of equal value match, so the kind is
            // checked apart.
            EXPECT_EQ (reply[name].isDouble(), value.isDouble()) << name.toString();
        }
    }

    // Nothing of it touched the loaded plugin.
    EXPECT_EQ (lane.chain().slots[0]->pluginId.toDashedString(), loaded);
    EXPECT_NE (lane.chain().slots[0]->instance, nullptr);
}

TEST (LaneRequests, ParameterValuesAreWidenedAndTextsCarryTheLabel)
{
    Lane lane;
    const auto id = lane.load ("VantrelTestParams");
    const auto& layout = *lane.chain().slots[0]->parameterLayout;
    const auto* level = layout.findParameter ("Level");
    ASSERT_NE (level, nullptr);

    auto valueRequest = request (messageIds::getParameterValue, id);
    valueRequest.tree.setProperty (messageIds::parameterId, level->id, nullptr);
    const auto value = lane.perform (valueRequest);
    // The parameter's float value must come back as a double and equal the plugin's getValue once
    // widened, not just come close to it.
    EXPECT_TRUE (value[messageIds::value].isDouble());
    EXPECT_EQ (static_cast<double> (value[messageIds::value]), static_cast<double> (level->pluginParameter->getValue()));
    EXPECT_NEAR (static_cast<double> (value[messageIds::value]), 60.0 / 72.0, 1e-6);
    EXPECT_FALSE (value.hasProperty (messageIds::errorMessage));

    struct TextCase
    {
        const char* name;
        const char* text;
    };
    // The texts are expected to end in the label after a space, so "Steps" keeps a trailing space.
    for (const auto& c : { TextCase { "Level", "0.0 dB" }, TextCase { "Steps", "4 " } })
    {
        auto textRequest = request (messageIds::getParameterValueAsText, id);
        textRequest.tree.setProperty (messageIds::parameterId, layout.findParameter (c.name)->id, nullptr);
        EXPECT_EQ (lane.perform (textRequest)[messageIds::value].toString(), c.text);
    }
}

TEST (LaneRequests, StateRoundTripsThroughBase64AndRestoredChangesComeFromTheState)
{
    Lane lane;
    // The token set here must still be in place after each restore, even though the restore
    // requests carry token 31.
    lane.setToken (99);
    const auto id = lane.load ("VantrelTestParams");
    const PluginInstanceId pluginId (id);
    auto& slot = *lane.chain().slots[0];
    const auto levelId = slot.parameterLayout->findParameter ("Level")->id;

    // Level is set to 0.25 before the state is read, so the saved state holds that value.
    lane.chain().setParameter (pluginId, levelId, 0.25f);
    const auto got = lane.perform (request (messageIds::getState, id));
    EXPECT_EQ (propertyNames (got), (Names { "messageUuid", "pluginId", "errorMessage", "memoryBlock" }));
    EXPECT_EQ (got[messageIds::errorMessage].toString(), "");
    const auto text = got[messageIds::memoryBlock].toString();
    ASSERT_TRUE (text.isNotEmpty());
    // Standard Base64 with padding always comes in whole four-character groups from the alphabet
    // listed below.
    EXPECT_EQ (text.length() % 4, 0);
    EXPECT_TRUE (text.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")) << text;
    // The decoded text equals the bytes the slot itself reads as its state.
    EXPECT_EQ (fromBase64 (text), slot.readState().state);

    // Malformed text restores what comes before the damage.
    for (const auto& stateText : { text, text + "!not base64", text + "QQ" })
    {
        // Level is moved to 0.75 first, so the restore has a change to undo.
        lane.chain().setParameter (pluginId, levelId, 0.75f);
        ASSERT_NEAR (lane.chain().getParameterValue (pluginId, levelId), 0.75f, 1e-6f);

        // The id is sent without dashes. The reply must still carry it in dashed form.
        auto restore = request (messageIds::setState, id.removeCharacters ("-"));
        restore.tree.setProperty (messageIds::memoryBlock, stateText, nullptr);
        restore.tree.setProperty (messageIds::requestToken, 31, nullptr);
        // Sends made before this request are skipped, so only what the restore caused is checked.
        const auto before = lane.sent.size();
        const auto restored = lane.perform (restore);

        EXPECT_EQ (restored[messageIds::errorMessage].toString(), "");
        EXPECT_EQ (restored[messageIds::pluginId].toString(), id) << "the result's id, dashed";
        EXPECT_NEAR (lane.chain().getParameterValue (pluginId, levelId), 0.25f, 1e-6f);

        // Every change the plugin reported while it restored came before the reply, marked.
        const auto sent = lane.sentSince (before);
        // At least one parameter notification plus the setState reply itself.
        ASSERT_GE (sent.size(), 2u);
        EXPECT_EQ (sent.back().tree.getType(), messageIds::setState);
        EXPECT_EQ (sent.back().token, 31u);
        bool sawLevel = false;
        // Every message before the reply is a parameter change marked fromState, and each one
        // names the restored plugin.
        for (std::size_t i = 0; i + 1 < sent.size(); ++i)
        {
            const auto& notification = sent[i].tree;
            EXPECT_EQ (notification.getType(), messageIds::onPluginParameterChanged);
            EXPECT_EQ (notification[messageIds::fromState], juce::var (true));
            EXPECT_EQ (notification[messageIds::pluginId].toString(), id);
            if (notification[messageIds::parameterId].toString() == levelId)
                sawLevel = std::abs (static_cast<double> (notification[messageIds::value]) - 0.25) < 1e-6;
        }
        EXPECT_TRUE (sawLevel);
        // Once the reply is sent, the restoring flag is cleared and the lane's token is back to
        // 99.
        EXPECT_FALSE (Access::restoringState (*lane.connection));
        EXPECT_EQ (lane.token(), 99u);
    }
}

TEST (LaneRequests, ABusyLaneAnswersWithTheBusyTextsAndChangesNothing)
{
    Lane lane;
    const auto id = lane.load ("VantrelTestEffect");
    // The id goes out without dashes and in upper case. The busy replies echo it exactly as sent.
    const auto asSent = id.removeCharacters ("-").toUpperCase();
    auto& gate = Access::gate (*lane.connection);
    // A short close timeout makes each request give up quickly while the reader holds the gate.
    gate.setCloseTimeout (100ms);

    // A reader inside the gate keeps it from closing, so the remove and state requests must fail
    // as busy.
    slottest::ReaderInside reader (gate);
    ASSERT_TRUE (reader.entered);

    struct Busy
    {
        juce::Identifier type;
        const char* text;
    };
    for (const auto& busy : { Busy { messageIds::removePlugin, "The lane stays busy, cannot remove the plugin" },
                              Busy { messageIds::getState, "The lane stays busy, cannot get the plugin state" },
                              Busy { messageIds::setState, "The lane stays busy, cannot set the plugin state" } })
    {
        SCOPED_TRACE (busy.type.toString());
        auto message = request (busy.type, asSent);
        // setState is given an empty memoryBlock property so that it reaches the gate.
        if (busy.type == messageIds::setState)
            message.tree.setProperty (messageIds::memoryBlock, "", nullptr);
        const auto reply = lane.perform (message);
        EXPECT_EQ (reply[messageIds::errorMessage].toString(), busy.text);
        EXPECT_EQ (reply[messageIds::pluginId].toString(), asSent);
        EXPECT_EQ (reply[messageIds::memoryBlock].toString(), "") << "no state read, none sent";
        // A failed close leaves the gate open, so normal traffic is not blocked.
        EXPECT_FALSE (gate.isClosed());
    }
    reader.leave();

    // The plugin is still loaded after the busy requests, and its entry is still found at slot 0.
    EXPECT_NE (lane.chain().slots[0]->instance, nullptr);
    EXPECT_EQ (Access::hostedPlugins (*lane.connection).findSlot (PluginInstanceId (id)), 0) << "the entry stays";

    // A reply built while the gate is closed leaves the latency out.
    ASSERT_TRUE (gate.closeAndWait());
    Message reply (messageIds::removePlugin);
    Access::addGroupLatency (*lane.connection, reply);
    gate.reopen();
    EXPECT_FALSE (reply.tree.hasProperty (messageIds::latency));
    // Once the gate reopens, the latency is added, and it is 0.
    Access::addGroupLatency (*lane.connection, reply);
    EXPECT_EQ (static_cast<int> (reply.tree[messageIds::latency]), 0);
}

TEST (LaneRequests, ProcessingCostHasOneChildPerPluginInIdOrder)
{
    Lane lane;
    // With nothing loaded the reply has only its messageUuid and no children.
    const auto empty = lane.perform (request (messageIds::getProcessCpuPerformancePerPlugin));
    EXPECT_EQ (propertyNames (empty), Names { "messageUuid" });
    EXPECT_EQ (empty.getNumChildren(), 0);

    // The high id is loaded first and the low id second, so chain order is the reverse of id
    // order.
    const juce::String high ("ffffffff-ffff-ffff-ffff-ffffffffffff");
    const juce::String low ("00000000-0000-0000-0000-000000000001");
    for (const auto& [name, id] : { std::pair { "VantrelTestEffect", high }, std::pair { "VantrelTestParams", low } })
    {
        auto load = loadRequest (messageIds::loadPlugin, name);
        load.tree.setProperty (messageIds::pluginId, id, nullptr);
        // A load that carries a pluginId must keep it and echo it back.
        ASSERT_EQ (lane.perform (load)[messageIds::pluginId].toString(), id);
    }

    const auto reply = lane.perform (request (messageIds::getProcessCpuPerformancePerPlugin));
    EXPECT_EQ (propertyNames (reply), Names { "messageUuid" }) << "no errorMessage";
    ASSERT_EQ (reply.getNumChildren(), 2);
    // The set starts with the reply's uuid. Three entries at the end mean each child has a uuid of
    // its own, different from the reply's and from each other.
    std::set<juce::String> uuids { reply[messageIds::messageUuid].toString() };
    for (int i = 0; i < 2; ++i)
    {
        const auto child = reply.getChild (i);
        EXPECT_EQ (child.getType().toString(), "plugin");
        EXPECT_EQ (propertyNames (child), (Names { "messageUuid", "pluginId", "value" }));
        EXPECT_TRUE (child[messageIds::value].isDouble());
        EXPECT_GE (static_cast<double> (child[messageIds::value]), 0.0);
        // Each child's cost is a double from 0 to 100.
        EXPECT_LE (static_cast<double> (child[messageIds::value]), 100.0);
        uuids.insert (child[messageIds::messageUuid].toString());
    }
    EXPECT_EQ (reply.getChild (0)[messageIds::pluginId].toString(), low) << "by id, not by chain order";
    EXPECT_EQ (reply.getChild (1)[messageIds::pluginId].toString(), high);
    EXPECT_EQ (uuids.size(), 3u);
}

TEST (LaneRequests, EditorPositionIsStoredBeforeTheVisibilityOnlyWithBothCoordinates)
{
    Lane lane;
    const auto id = lane.load ("VantrelTestEffect");
    auto& slot = *lane.chain().slots[0];

    struct Case
    {
        const char* label;
        juce::String pluginId;
        std::optional<int> x, y;
        std::optional<juce::Point<int>> stored;
        juce::String error;
    };
    // A position is stored only when both coordinates are present and the id matches. The unknown
    // id also gets the not-found text and leaves the slot alone.
    const std::vector<Case> cases {
        { "OnlyX", id, 30, std::nullopt, std::nullopt, "" },
        { "OnlyY", id, std::nullopt, 30, std::nullopt, "" },
        { "OtherPlugin", unknownPlain, -40, 25, std::nullopt, "No plugin found for plugin id " + unknownDashed },
        { "Both", id, -40, 25, juce::Point<int> (-40, 25), "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // The stored position is cleared before each case, so a value left over from an earlier
        // case cannot pass.
        slot.lastEditorPosition.reset();
        auto message = request (messageIds::setPluginGuiVisibility, c.pluginId);
        // Visibility 0 is sent in each case, so the position alone is what the case checks.
        message.tree.setProperty (messageIds::pluginVisibility, 0, nullptr);
        if (c.x)
            message.tree.setProperty (messageIds::editorX, *c.x, nullptr);
        if (c.y)
            message.tree.setProperty (messageIds::editorY, *c.y, nullptr);
        const auto reply = lane.perform (message);
        EXPECT_EQ (reply[messageIds::errorMessage].toString(), c.error);
        EXPECT_EQ (reply[messageIds::pluginId].toString(), c.pluginId);
        // The comparison covers the optional as a whole, so "nothing stored" and a stored point
        // are told apart.
        EXPECT_EQ (slot.lastEditorPosition, c.stored);
    }

    // The restore is never answered, and is no unknown request either.
    slottest::SlotLog log;
    const auto before = lane.sent.size();
    // The restore gets no reply at all: an invalid tree, and nothing added to what the lane sent.
    EXPECT_FALSE (lane.perform (request (messageIds::restorePluginGuiVisibility)).isValid());
    EXPECT_EQ (lane.sent.size(), before);
    EXPECT_EQ (log.countContaining (vantrel::LogLevel::Warn, "handleMainThreadMessage", "Unkown message"), 0);
}

TEST (StateText, EncodesAsTheStandardAlphabetWithPadding)
{
    struct Case
    {
        const char* bytes;
        const char* text;
    };
    // Lengths 0 to 6 cover both padding cases, "==" after one leftover byte and "=" after two.
    for (const auto& c : { Case { "", "" }, Case { "f", "Zg==" }, Case { "fo", "Zm8=" }, Case { "foo", "Zm9v" },
                           Case { "foob", "Zm9vYg==" }, Case { "fooba", "Zm9vYmE=" }, Case { "foobar", "Zm9vYmFy" } })
        EXPECT_EQ (vantrel::base64::encode (juce::MemoryBlock (c.bytes, std::strlen (c.bytes))), c.text);

    // These bytes give the six-bit groups 62, 63, 62, 63, which map to "+" and "/" in the standard
    // alphabet.
    const unsigned char high[] = { 0xfb, 0xff, 0xbf };
    EXPECT_EQ (vantrel::base64::encode (juce::MemoryBlock (high, sizeof (high))), "+/+/");
    EXPECT_EQ (vantrel::base64::decode ("+/+/"), juce::MemoryBlock (high, sizeof (high)));
}

TEST (StateText, DecodingKeepsTheCompleteGroupsBeforeTheFirstInvalidCharacter)
{
    struct Case
    {
        const char* text;
        const char* bytes;
    };
    // Decoding keeps only the whole four-character groups before the first bad character or bad
    // padding. "Zm9vYmE" therefore keeps "Zm9v", giving "foo", and "Zg==Zm9v" stops after its
    // padded first group.
    for (const auto& c : { Case { "Zm9vYmFy", "foobar" },
                           Case { "Zm9vYg==", "foob" },
                           Case { "Zm9vYmE=", "fooba" },
                           Case { "Zm9vYmE", "foo" },         // an incomplete group at the end
                           Case { "Zm9v!mFy", "foo" },        // an invalid character
                           Case { "Zm9v\nYmFy", "foo" },      // line breaks are not Base64
                           Case { "Zm9vY===", "foo" },        // padding after one character
                           Case { "Zm9vYg=y", "foo" },        // a character after padding
                           Case { "Zg==Zm9v", "f" },          // padding ends the data
                           Case { "", "" },
                           Case { "====", "" } })
    {
        SCOPED_TRACE (c.text);
        // The decoded bytes are compared as text, so an empty result matches the empty expected
        // string.
        EXPECT_EQ (vantrel::base64::decode (c.text).toString(), c.bytes);
    }
}
