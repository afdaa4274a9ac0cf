// loadPlugin and loadPluginAsync: the load reply, its parameter layout, the hosted-plugin table
// and every refusal, through the lane's request handler.

#include "RequestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace requesttest;
using namespace std::chrono_literals;

namespace
{
using Names = std::vector<std::string>;

// Deserializes the reply's parameterLayout binary blob into a ValueTree. If the property is absent
// or holds no binary data, it returns an invalid tree, which has zero children, so callers can
// test isValid() or count children directly.
juce::ValueTree layoutOf (const juce::ValueTree& reply)
{
    // getBinaryData() yields nullptr when the var holds no MemoryBlock, as in replies built with
    // withoutParameterLayout or for an id already loaded.
    const auto* block = reply[messageIds::parameterLayout].getBinaryData();
    if (block == nullptr)
        return {};
    return juce::ValueTree::readFromData (block->getData(), block->getSize());
}

// Builds a loadPlugin request carrying a requestToken, so the test can see which token is
// published while the reply is sent.
Message loadWithToken (const std::string& pluginName, int token)
{
    auto message = loadRequest (messageIds::loadPlugin, pluginName);
    message.tree.setProperty (messageIds::requestToken, token, nullptr);
    return message;
}
} // namespace

// Drives one lane through load, load, remove, reload into the freed entry, a repeat load of a
// known id, and a load without layout. The generation counter keeps rising across the lane (1, 2,
// 3, then 4) while table entries are reused.
TEST (LoadReply, NumbersPluginsPerLaneAndDescribesTheLane)
{
    Lane lane;
    // 99 is the lane's standing token. Seeing 7 on the sent reply and 99 afterwards proves the
    // request token is swapped in and then restored.
    lane.setToken (99);

    // Records the count of sent messages so that sentSince isolates the messages caused by this
    // one request.
    const auto before = lane.sent.size();
    const auto first = lane.perform (loadWithToken ("VantrelTestEffect", 7));
    EXPECT_EQ (propertyNames (first),
               (Names { "messageUuid", "pluginDescription", "requestToken", "errorMessage", "pluginId", "parameterLayout",
                        "pluginGeneration", "pluginSlot", "latency", "groupOrder" }))
        << "request properties kept in place, results added in order";
    EXPECT_EQ (first[messageIds::errorMessage].toString(), "");
    const auto id1 = first[messageIds::pluginId].toString();
    EXPECT_TRUE (isDashedId (id1)) << id1;
    // The reply's dashed id must match the id stored on chain slot 0, so the reply names the
    // plugin actually placed in the chain.
    EXPECT_EQ (id1, lane.chain().slots[0]->pluginId.toDashedString());
    EXPECT_EQ (first[messageIds::pluginDescription].toString(), descriptionText (plugin ("VantrelTestEffect")));
    // The var types are pinned as well as the values: the generation must be int64 and the slot a
    // plain int.
    EXPECT_TRUE (first[messageIds::pluginGeneration].isInt64());
    EXPECT_EQ (static_cast<juce::int64> (first[messageIds::pluginGeneration]), 1);
    EXPECT_TRUE (first[messageIds::pluginSlot].isInt());
    EXPECT_EQ (static_cast<int> (first[messageIds::pluginSlot]), 0);
    EXPECT_EQ (static_cast<int> (first[messageIds::latency]), 0);
    // groupOrder is the space-separated list of loaded ids in chain order. With one plugin it is
    // just id1.
    EXPECT_EQ (first[messageIds::groupOrder].toString(), id1);
    // The token is published while the load runs and the reply goes, and put back afterwards.
    ASSERT_EQ (lane.sentSince (before).size(), 1u);
    EXPECT_EQ (lane.sentSince (before)[0].token, 7u);
    EXPECT_EQ (lane.token(), 99u);

    // This load has no token; it takes generation 2 and table entry 1, and groupOrder grows to
    // "id1 id2".
    const auto second = lane.perform (loadRequest (messageIds::loadPlugin, "VantrelTestParams"));
    const auto id2 = second[messageIds::pluginId].toString();
    EXPECT_EQ (static_cast<juce::int64> (second[messageIds::pluginGeneration]), 2);
    EXPECT_EQ (static_cast<int> (second[messageIds::pluginSlot]), 1);
    EXPECT_EQ (second[messageIds::groupOrder].toString(), id1 + " " + id2);
    // sent.back() is the reply to the second load. With no requestToken, the token it carries is
    // 0.
    EXPECT_EQ (lane.sent.back().token, 0u) << "a request without a token publishes 0";

    // A remove reply lists fewer properties than a load reply: there is no generation, slot,
    // description or layout.
    const auto removed = lane.perform (request (messageIds::removePlugin, id1));
    EXPECT_EQ (propertyNames (removed), (Names { "messageUuid", "pluginId", "errorMessage", "latency", "groupOrder" }));
    EXPECT_EQ (removed[messageIds::errorMessage].toString(), "");
    EXPECT_EQ (removed[messageIds::pluginId].toString(), id1);
    EXPECT_EQ (static_cast<int> (removed[messageIds::latency]), 0);
    EXPECT_EQ (removed[messageIds::groupOrder].toString(), id2);
    // The table reference is held so later loads can be checked against it. Removing id1 frees
    // entry 0 without moving id2 out of entry 1.
    auto& table = Access::hostedPlugins (*lane.connection);
    EXPECT_EQ (table.entry (0).plugin.load(), nullptr) << "the removed plugin's entry is free";
    EXPECT_EQ (table.findSlot (PluginInstanceId (id2)), 1);

    // The freed entry is reused with a new generation; the latency is the lane's.
    const auto third = lane.perform (loadRequest (messageIds::loadPlugin, "VantrelTestLatency"));
    const auto id3 = third[messageIds::pluginId].toString();
    EXPECT_EQ (third[messageIds::errorMessage].toString(), "");
    // The generation is 3, not 1, even though entry 0 is reused, so generations count loads per
    // lane, not per entry.
    EXPECT_EQ (static_cast<juce::int64> (third[messageIds::pluginGeneration]), 3);
    EXPECT_EQ (static_cast<int> (third[messageIds::pluginSlot]), 0);
    EXPECT_EQ (third[messageIds::groupOrder].toString(), id2 + " " + id3);
    EXPECT_GT (lane.chain().getLatency(), 0);
    EXPECT_EQ (static_cast<int> (third[messageIds::latency]), lane.chain().getLatency());
    // The table entry index (0) and the chain position (1) differ: the new plugin follows id2 in
    // the chain but takes the freed table entry.
    EXPECT_EQ (table.entry (0).plugin.load(), lane.chain().slots[1].get());

    // Loading an id the lane already has answers with its entry and loads nothing. The id may
    // come without dashes; the reply carries it dashed.
    auto again = loadRequest (messageIds::loadPlugin, "VantrelTestParams");
    // Sends id2 without dashes and in upper case. The reply must still report the canonical dashed
    // id2, so ids are normalized before lookup.
    again.tree.setProperty (messageIds::pluginId, id2.removeCharacters ("-").toUpperCase(), nullptr);
    const auto reload = lane.perform (again);
    EXPECT_EQ (reload[messageIds::errorMessage].toString(), "");
    EXPECT_EQ (reload[messageIds::pluginId].toString(), id2);
    // Nothing is loaded again, so the reply has no layout, a default (empty) description, and
    // id2's original generation 2 and slot 1.
    EXPECT_FALSE (reload.hasProperty (messageIds::parameterLayout));
    EXPECT_EQ (reload[messageIds::pluginDescription].toString(), descriptionText (juce::PluginDescription()));
    EXPECT_EQ (static_cast<juce::int64> (reload[messageIds::pluginGeneration]), 2);
    EXPECT_EQ (static_cast<int> (reload[messageIds::pluginSlot]), 1);
    EXPECT_EQ (reload[messageIds::groupOrder].toString(), id2 + " " + id3);

    auto without = loadRequest (messageIds::loadPlugin, "VantrelTestNoEditor");
    // withoutParameterLayout suppresses only the layout. The plugin still loads, into entry 2,
    // because entries 0 and 1 are taken, with generation 4.
    without.tree.setProperty (messageIds::withoutParameterLayout, true, nullptr);
    const auto bare = lane.perform (without);
    EXPECT_EQ (bare[messageIds::errorMessage].toString(), "");
    EXPECT_FALSE (bare.hasProperty (messageIds::parameterLayout));
    EXPECT_EQ (static_cast<juce::int64> (bare[messageIds::pluginGeneration]), 4);
    EXPECT_EQ (static_cast<int> (bare[messageIds::pluginSlot]), 2);
}

// Checks that the serialized layout mirrors the slot's ParameterLayout one child per parameter, in
// the same order and with the same fields.
TEST (LoadReply, ParameterLayoutIsTheSlotsLayoutInOrder)
{
    Lane lane;
    const auto reply = lane.perform (loadRequest (messageIds::loadPlugin, "VantrelTestParams"));
    ASSERT_EQ (reply[messageIds::errorMessage].toString(), "");
    const auto& layout = *lane.chain().slots[0]->parameterLayout;

    const auto tree = layoutOf (reply);
    ASSERT_TRUE (tree.isValid());
    EXPECT_EQ (tree.getType().toString(), "ParameterLayout");
    // The root carries only its own messageUuid; everything else is in the Parameter children.
    EXPECT_EQ (propertyNames (tree), Names { "messageUuid" });
    ASSERT_EQ (tree.getNumChildren(), static_cast<int> (layout.parameters.size()));
    ASSERT_GT (tree.getNumChildren(), 5);

    // The set starts with the root's and the reply's uuids, and each child adds one. It reaches
    // children + 2 only if no two uuids coincide.
    std::set<juce::String> uuids { tree[messageIds::messageUuid].toString(), reply[messageIds::messageUuid].toString() };
    bool sawSteps = false;
    for (int i = 0; i < tree.getNumChildren(); ++i)
    {
        const auto child = tree.getChild (i);
        const auto& parameter = *layout.parameters[static_cast<std::size_t> (i)];
        SCOPED_TRACE (parameter.id.toStdString());
        EXPECT_EQ (child.getType().toString(), "Parameter");
        uuids.insert (child["messageUuid"].toString());

        // numSteps is appended after the fixed keys only when the parameter has a step count.
        Names names { "messageUuid", "id", "name", "type", "min", "max", "defaultValue" };
        if (parameter.numSteps.has_value())
            names.push_back ("numSteps");
        EXPECT_EQ (propertyNames (child), names);

        EXPECT_EQ (child["id"].toString(), parameter.id);
        EXPECT_EQ (child["name"].toString(), parameter.name);
        // Every parameter of this plugin is written with type 4 and a double range of 0 to 1, so
        // these values are fixed for the whole loop.
        EXPECT_EQ (static_cast<int> (child["type"]), 4);
        EXPECT_TRUE (child["min"].isDouble());
        EXPECT_EQ (static_cast<double> (child["min"]), 0.0);
        EXPECT_EQ (static_cast<double> (child["max"]), 1.0);
        EXPECT_EQ (static_cast<double> (child["defaultValue"]), static_cast<double> (parameter.defaultValue));
        // A parameter without steps must yield a void var, not 0, which confirms the key is truly
        // absent.
        EXPECT_EQ (child["numSteps"], parameter.numSteps.has_value() ? juce::var (*parameter.numSteps) : juce::var());
        // Records that the parameter named "Steps" arrived with numSteps 8, guarding against step
        // counts being dropped.
        sawSteps = sawSteps || (parameter.name == "Steps" && static_cast<int> (child["numSteps"]) == 8);
    }
    EXPECT_TRUE (sawSteps) << "the stepped int parameter keeps its step count";
    EXPECT_EQ (uuids.size(), static_cast<std::size_t> (tree.getNumChildren()) + 2) << "every tree has its own messageUuid";
}

// Builds a LoadPluginResult by hand and passes it to addLoadPluginResult, which reaches layout
// fields such as centerValue and options that the test plugins do not produce.
TEST (LoadReply, LayoutWritesOptionalKeysOnlyWhenPresentAndWidensFloats)
{
    Lane lane;
    LoadPluginResult result;
    // The error message is set, yet the layout must still be written. Layout writing does not
    // depend on success.
    result.errorMessage = "refused"; // a layout is written whatever the outcome
    result.parameterLayout.emplace();

    Parameter cutoff;
    cutoff.id = "cut";
    cutoff.name = "Cutoff";
    cutoff.type = ParameterType::Float;
    // 0.1f cannot be stored exactly. Widened to double it becomes 0.10000000149011612, which the
    // later check expects, proving that floats are widened, not reparsed from text.
    cutoff.min = 0.1f;
    cutoff.max = 20000.0f;
    cutoff.defaultValue = 1000.0f;
    cutoff.centerValue = 440.5f;
    result.parameterLayout->addParameter (cutoff);

    Parameter shape;
    shape.id = "shape";
    shape.name = "Shape";
    shape.type = ParameterType::Choice;
    shape.max = 2.0f;
    // A choice parameter with both numSteps and options. Options are joined with "|", giving
    // "Sine|Saw|Square".
    shape.numSteps = 3;
    shape.options = { "Sine", "Saw", "Square" };
    result.parameterLayout->addParameter (shape);

    Parameter only;
    only.id = "only";
    only.name = "Only";
    only.type = ParameterType::Choice;
    // A single option is written as "One" with no separator, and numSteps is omitted because it
    // was never set.
    only.options = { "One" };
    result.parameterLayout->addParameter (only);

    // A bare Message holds only messageUuid, so the property order checked below shows exactly
    // what addLoadPluginResult appends.
    Message reply (messageIds::loadPlugin);
    Access::addLoadPluginResult (*lane.connection, reply, result);

    const auto tree = layoutOf (reply.tree);
    ASSERT_EQ (tree.getNumChildren(), 3);
    const auto first = tree.getChild (0);
    EXPECT_EQ (propertyNames (first), (Names { "messageUuid", "id", "name", "type", "min", "max", "defaultValue", "centerValue" }));
    EXPECT_EQ (static_cast<int> (first["type"]), 0);
    EXPECT_EQ (static_cast<double> (first["min"]), 0.10000000149011612);
    EXPECT_EQ (static_cast<double> (first["centerValue"]), 440.5);
    const auto second = tree.getChild (1);
    EXPECT_EQ (propertyNames (second),
               (Names { "messageUuid", "id", "name", "type", "min", "max", "defaultValue", "numSteps", "options" }));
    EXPECT_EQ (static_cast<int> (second["type"]), 3);
    EXPECT_EQ (second["options"].toString(), "Sine|Saw|Square");
    EXPECT_EQ (tree.getChild (2)["options"].toString(), "One");

    // The refusal registers nothing.
    EXPECT_EQ (propertyNames (reply.tree),
               (Names { "messageUuid", "errorMessage", "pluginDescription", "parameterLayout", "latency", "groupOrder" }));

    // An empty but present layout still produces a ParameterLayout root, with zero children.
    LoadPluginResult empty;
    empty.parameterLayout.emplace();
    Message emptyReply (messageIds::loadPlugin);
    Access::addLoadPluginResult (*lane.connection, emptyReply, empty);
    const auto emptyTree = layoutOf (emptyReply.tree);
    EXPECT_EQ (emptyTree.getType().toString(), "ParameterLayout");
    EXPECT_EQ (emptyTree.getNumChildren(), 0);
}

// An all-zero requested id is what every empty slot carries: it once answered success for a
// load that loaded nothing and put the empty slot into the hosted-plugin table.
TEST (LoadReply, AnAllZeroRequestedIdLoadsThePluginUnderANewId)
{
    // Each of the three requested ids runs on a fresh lane. None may be kept as the plugin's id;
    // the reply must carry a newly made non-null id bound to a loaded instance.
    for (const juce::String requested : { "00000000-0000-0000-0000-000000000000", "0", "" })
    {
        SCOPED_TRACE (requested.toStdString());
        Lane lane;
        auto message = loadRequest (messageIds::loadPlugin, "VantrelTestEffect");
        message.tree.setProperty (messageIds::pluginId, requested, nullptr);
        const auto reply = lane.perform (message);

        EXPECT_EQ (reply[messageIds::errorMessage].toString(), "");
        const PluginInstanceId id (reply[messageIds::pluginId].toString());
        EXPECT_FALSE (id.isNull());
        // Checks that an instance really exists in slot 0, not merely that the reply reports
        // success.
        ASSERT_NE (lane.chain().slots[0]->instance, nullptr) << "the plugin is loaded";
        EXPECT_EQ (lane.chain().slots[0]->pluginId, id);
        EXPECT_EQ (static_cast<int> (reply[messageIds::pluginSlot]), 0);
        // The table entry must point at the chain slot that now holds the instance.
        EXPECT_EQ (Access::hostedPlugins (*lane.connection).entry (0).plugin.load(), lane.chain().slots[0].get());
        EXPECT_TRUE (reply.hasProperty (messageIds::parameterLayout));
    }
}

// Feeds addLoadPluginResult success results whose ids match no loaded slot. The reply echoes the
// id dashed but gets no generation or slot, and every table entry stays empty.
TEST (LoadReply, OnlyASlotThatHoldsAPluginIsRegistered)
{
    Lane lane;
    // Success results that name no loaded plugin: the empty slots' all-zero id, and an id no
    // slot carries.
    for (const auto& id : { PluginInstanceId::null(), PluginInstanceId() })
    {
        LoadPluginResult result;
        result.pluginId = id;
        Message reply (messageIds::loadPlugin);
        Access::addLoadPluginResult (*lane.connection, reply, result);
        EXPECT_EQ (reply.tree[messageIds::pluginId].toString(), id.toDashedString());
        EXPECT_FALSE (reply.tree.hasProperty (messageIds::pluginGeneration));
        EXPECT_FALSE (reply.tree.hasProperty (messageIds::pluginSlot));
    }
    for (int i = 0; i < HostedPlugins::numEntries; ++i)
        EXPECT_EQ (Access::hostedPlugins (*lane.connection).entry (i).plugin.load(), nullptr);
}

// Refusals ------------------------------------------------------------------------------------

namespace
{
// One refusal case. loaded names are loaded beforehand, and an empty pluginName sends no
// description. change edits the description before it is sent, and text computes the expected
// error from that edited description.
struct Refusal
{
    const char* label;
    std::vector<std::string> loaded; // loaded first
    std::string pluginName;          // "" for no description
    std::function<void (juce::PluginDescription&)> change;
    std::function<std::string (const juce::PluginDescription&)> text;
};

// Lets gtest print a case by its label instead of dumping the struct's bytes.
void PrintTo (const Refusal& refusal, std::ostream* os) { *os << refusal.label; }

// Ignores the description and returns a constant. It is bound with _1 to match the text signature.
std::string fixed (const char* text, const juce::PluginDescription&)
{
    return text;
}

std::vector<Refusal> refusals()
{
    using namespace std::placeholders;
    const auto none = [] (juce::PluginDescription&) {};
    return {
        { "MissingDescription", {}, "", none, std::bind (fixed, "Missing plugin description argument", _1) },
        { "SameName", { "VantrelTestEffect" }, "VantrelTestEffect", none,
          std::bind (fixed, "Plugin with same name is already loaded", _1) },
        { "NoFreeSlot", { "VantrelTestEffect", "VantrelTestParams", "VantrelTestLatency", "VantrelTestNoEditor" }, "VantrelTestBusy",
          none, std::bind (fixed, "No free plugin slots available", _1) },
        { "NoCompatibleFormat", {}, "VantrelTestEffect", [] (auto& d) { d.pluginFormatName = "AudioUnit"; },
          [] (const juce::PluginDescription& d) {
              // The expected text embeds the edited description's descriptiveName and
              // fileOrIdentifier, so it is computed per run.
              return "No compatible plug-in format exists for this plug-in (" + d.descriptiveName.toStdString()
                     + ", AudioUnit, '" + d.fileOrIdentifier.toStdString() + "')";
          } },
        { "BrokenBundle", {}, "VantrelTestEffect",
          [] (auto& d) {
              // Points name and file at the broken test bundle, so the load fails while opening
              // the file.
              d.name = d.descriptiveName = "VantrelTestBroken";
              d.fileOrIdentifier = juce::String (slottest::testPluginPath ("VantrelTestBroken"));
          },
          [] (const juce::PluginDescription& d) {
              return "Unable to load VST-3 plug-in file (VantrelTestBroken, VST3, '" + d.fileOrIdentifier.toStdString() + "')";
          } },
        { "Instrument", {}, "VantrelTestInstrument", none,
          std::bind (fixed,
                     "Plugin format not supported. Vantrel does not support instruments, only audio effects.\n"
                     "VantrelTestInstrument (VST3)",
                     _1) },
        { "MonoOnly", {}, "VantrelTestMono", none,
          std::bind (fixed,
                     "Plugin does not support stereo. Vantrel only supports stereo effect plugins.\n"
                     "VantrelTestMono (VST3) [1:1]",
                     _1) },
    };
}

// Each case pairs a Refusal with a flag: false sends loadPlugin, true sends loadPluginAsync.
class LoadRefusal : public ::testing::TestWithParam<std::tuple<Refusal, bool>>
{
};
} // namespace

TEST_P (LoadRefusal, ReachesTheReplyAndRegistersNothing)
{
    const auto& [refusal, async] = GetParam();
    Lane lane;
    juce::StringArray order;
    // order holds the ids of the preloaded plugins. The refused load must leave groupOrder equal
    // to them, joined by spaces.
    for (const auto& name : refusal.loaded)
        order.add (lane.load (name));

    const auto type = async ? messageIds::loadPluginAsync : messageIds::loadPlugin;
    Message message (type);
    juce::PluginDescription description;
    if (! refusal.pluginName.empty())
    {
        description = plugin (refusal.pluginName);
        refusal.change (description);
        message.tree.setProperty (messageIds::pluginDescription, descriptionText (description), nullptr);
    }
    // A 32-character id without dashes. A refusal echoes it exactly as sent, unlike a success,
    // which reports the dashed form, and it must not appear in the table.
    const juce::String requested ("0123456789ABCDEF0123456789ABCDEF");
    message.tree.setProperty (messageIds::pluginId, requested, nullptr);

    // performAndWait serves both modes, so an async refusal is awaited before the checks.
    const auto reply = lane.performAndWait (message);
    ASSERT_TRUE (reply.isValid());
    EXPECT_EQ (reply[messageIds::errorMessage].toString().toStdString(), refusal.text (description));
    EXPECT_EQ (reply[messageIds::pluginId].toString(), requested) << "the request's id stays as it was sent";
    EXPECT_FALSE (reply.hasProperty (messageIds::pluginGeneration));
    EXPECT_FALSE (reply.hasProperty (messageIds::pluginSlot));
    // The reply carries the chain's current latency, which the refusal leaves unchanged.
    EXPECT_EQ (static_cast<int> (reply[messageIds::latency]), lane.chain().getLatency());
    EXPECT_EQ (reply[messageIds::groupOrder].toString(), order.joinIntoString (" "));
    EXPECT_EQ (Access::hostedPlugins (*lane.connection).findSlot (PluginInstanceId (requested)), -1);
}

namespace
{
// Builds test names such as "SameNameAsync" from the label and the async flag.
std::string refusalName (const ::testing::TestParamInfo<std::tuple<Refusal, bool>>& info)
{
    return std::string (std::get<0> (info.param).label) + (std::get<1> (info.param) ? "Async" : "Sync");
}
} // namespace

// Combine crosses the 7 refusal rows with both bools, giving 14 instances.
INSTANTIATE_TEST_SUITE_P (Texts, LoadRefusal, ::testing::Combine (::testing::ValuesIn (refusals()), ::testing::Bool()),
                          refusalName);

TEST (LoadRefusal, ALaneThatStaysBusyRefusesTheLoad)
{
    Lane lane;
    // Bounds how long the load waits on the gate. The reader below keeps the gate entered, so the
    // wait runs out and the load is refused.
    Access::gate (*lane.connection).setCloseTimeout (100ms);
    slottest::ReaderInside reader (Access::gate (*lane.connection));
    ASSERT_TRUE (reader.entered);
    const auto reply = lane.perform (loadRequest (messageIds::loadPlugin, "VantrelTestEffect"));
    // The reader leaves only after perform returns, so the gate stays held for the whole load
    // attempt.
    reader.leave();

    EXPECT_EQ (reply[messageIds::errorMessage].toString(), "The lane stays busy, cannot load a plugin");
    EXPECT_FALSE (reply.hasProperty (messageIds::pluginGeneration));
    // Nothing was loaded, so groupOrder is empty and slot 0 has no instance.
    EXPECT_EQ (reply[messageIds::groupOrder].toString(), "");
    EXPECT_EQ (lane.chain().slots[0]->instance, nullptr);
}

// Asynchronous loads ----------------------------------------------------------------------------

TEST (AsyncLoad, AnswersWhenTheLoadCompletesWithTheTokenAlreadyBack)
{
    // Async loads publish the request token only while the load starts. The reply is sent later,
    // after the lane's standing token is back.
    Lane lane;
    lane.setToken (99);

    auto message = loadRequest (messageIds::loadPluginAsync, "VantrelTestParams");
    message.tree.setProperty (messageIds::requestToken, 5, nullptr);
    const auto before = lane.sent.size();
    const auto reply = lane.performAndWait (message);
    ASSERT_TRUE (reply.isValid());

    // The reply keeps the request type loadPluginAsync.
    EXPECT_EQ (reply.getType(), messageIds::loadPluginAsync);
    EXPECT_EQ (reply[messageIds::errorMessage].toString(), "");
    EXPECT_EQ (static_cast<juce::int64> (reply[messageIds::pluginGeneration]), 1);
    EXPECT_EQ (static_cast<int> (reply[messageIds::pluginSlot]), 0);
    EXPECT_EQ (layoutOf (reply).getNumChildren(), static_cast<int> (lane.chain().slots[0]->parameterLayout->parameters.size()));
    EXPECT_EQ (reply[messageIds::groupOrder].toString(), reply[messageIds::pluginId].toString());
    ASSERT_EQ (lane.sentSince (before).size(), 1u);
    // The completed async reply carries 99, the standing token, not the request's 5.
    EXPECT_EQ (lane.sentSince (before)[0].token, 99u) << "the token is only published while the load starts";

    // Answered at once, the reply goes while the token is still published.
    struct Immediate
    {
        std::string pluginName;
        int token;
        const char* text;
    };
    // Refusals decided before the load starts are answered inside perform while the request token
    // is still published, so the reply carries 6 or 8.
    for (const auto& immediate : { Immediate { "VantrelTestParams", 6, "Plugin with same name is already loaded" },
                                   Immediate { "", 8, "Missing plugin description argument" } })
    {
        // With an empty name, loadRequest's message produces the missing-description refusal
        // expected for token 8.
        auto refused = loadRequest (messageIds::loadPluginAsync, immediate.pluginName);
        refused.tree.setProperty (messageIds::requestToken, immediate.token, nullptr);
        const auto at = lane.sent.size();
        const auto answer = lane.perform (refused);
        EXPECT_EQ (answer[messageIds::errorMessage].toString(), immediate.text);
        ASSERT_EQ (lane.sentSince (at).size(), 1u);
        EXPECT_EQ (lane.sentSince (at)[0].token, static_cast<std::uint32_t> (immediate.token));
        // After each immediate answer, the standing token 99 is restored.
        EXPECT_EQ (lane.token(), 99u);
    }
}
