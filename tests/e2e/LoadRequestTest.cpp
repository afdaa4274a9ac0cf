// Load requests against the real host with our test plugins: the whole load reply and its
// parameter layout, hosted-plugin slots and generations across a removal, reload by id, the
// layout left out on request, every refusal, the active request token around a slow load, and
// the request queue filling up behind it.

#include "E2eSupport.h"

#include <atomic>
#include <set>
#include <thread>

#include <poll.h>

using namespace e2e;

namespace
{
// Eight lanes and no foreign plugins. The parameterised fixtures below derive from this class and
// so share its one static SuiteHost.
class LoadRequestTest : public HostSuite<LoadRequestTest>
{
};

enum class Kind
{
    sync,
    async
};

// gtest finds this PrintTo through argument-dependent lookup and uses it to show a Kind in failure
// messages.
void PrintTo (Kind kind, std::ostream* os) { *os << (kind == Kind::sync ? "loadPlugin" : "loadPluginAsync"); }

// Names each instance after the request type it sends, for example
// Both/LoadReplyTest.CarriesTheRequestTheDescriptionTheLayoutAndItsEntry/loadPluginAsync.
std::string kindName (const ::testing::TestParamInfo<Kind>& info) { return info.param == Kind::sync ? "loadPlugin" : "loadPluginAsync"; }

class LoadReplyTest : public LoadRequestTest, public ::testing::WithParamInterface<Kind>
{
};

// The expected parameter id: the JUCE hashCode of the parameter's string id, masked to 31 bits so
// that it is never negative, written as decimal text.
juce::String hashId (const char* id) { return juce::String (juce::String (id).hashCode() & 0x7fffffff); }
} // namespace

TEST_P (LoadReplyTest, CarriesTheRequestTheDescriptionTheLayoutAndItsEntry)
{
    const auto lane = host.lane ("Deck A", false);
    const auto xml = pluginXml ("VantrelTestEffect");
    LoadOptions options;
    // The same expectations must hold for the synchronous and the asynchronous request.
    options.async = GetParam() == Kind::async;
    options.requestToken = 5;
    const auto request = makeLoadRequest (xml, options);
    // A 30 s bound, because the reply only comes once the plugin has been made.
    const auto reply = readLoadReply (ask (engine(), lane.number, request, 30s));
    ASSERT_TRUE (reply.tree.isValid());

    // The request itself comes back, the results added in their order.
    EXPECT_EQ (reply.tree.getType(), request.getType());
    EXPECT_EQ (reply.tree["messageUuid"].toString(), request["messageUuid"].toString());
    EXPECT_EQ (propertyNames (reply.tree),
               (std::vector<std::string> { "messageUuid", "pluginDescription", "requestToken", "errorMessage", "pluginId",
                                           "parameterLayout", "pluginGeneration", "pluginSlot", "latency", "groupOrder" }));
    EXPECT_EQ (reply.errorMessage, "");
    EXPECT_TRUE (isDashedId (reply.pluginId)) << reply.pluginId;
    EXPECT_EQ (reply.tree["pluginDescription"].toString(), xml) << "the description asked for comes back";
    EXPECT_TRUE (reply.tree["pluginGeneration"].isInt64());
    // The first plugin on a fresh lane takes entry 0 and generation 1.
    EXPECT_EQ (reply.generation, std::optional<juce::int64> (1));
    EXPECT_EQ (reply.slot, std::optional (0));
    EXPECT_EQ (reply.latency, std::optional (0));
    // With one plugin loaded, the group order is just that plugin's id.
    EXPECT_EQ (reply.groupOrder, reply.pluginId);

    // The layout: its own message, one child per parameter of the plugin, as a VST3 host sees them.
    ASSERT_TRUE (reply.layout.has_value());
    EXPECT_EQ (reply.layout->type, "ParameterLayout");
    // The layout has its own 32-character messageUuid, which differs from the request's.
    EXPECT_EQ (reply.layout->messageUuid.length(), 32);
    EXPECT_NE (reply.layout->messageUuid, request["messageUuid"].toString());

    struct Expected
    {
        juce::String name, id;
        double defaultValue;
        std::optional<int> numSteps;
    };
    // Bypass has no id to compare; it is the only entry whose id is skipped below.
    const std::vector<Expected> expected {
        { "Gain", hashId ("gain"), 0.5, std::nullopt },
        { "Mode", hashId ("mode"), 0.0, 3 },
        { "Invert", hashId ("invert"), 0.0, 2 },
        { "Bypass", {}, 0.0, 2 },
    };
    ASSERT_EQ (reply.layout->parameters.size(), expected.size());
    // Seeded with the request's and the layout's uuids, so a child that reuses either one, or
    // another child's, fails the insert.
    std::set<juce::String> uuids { request["messageUuid"].toString(), reply.layout->messageUuid };
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const auto& p = reply.layout->parameters[i];
        SCOPED_TRACE (p.name);
        EXPECT_EQ (p.name, expected[i].name);
        if (expected[i].id.isNotEmpty())
        {
            EXPECT_EQ (p.id, expected[i].id);
        }
        EXPECT_EQ (p.type, 4);
        EXPECT_EQ (p.min, 0.0);
        EXPECT_EQ (p.max, 1.0);
        EXPECT_EQ (p.defaultValue, expected[i].defaultValue);
        EXPECT_EQ (p.numSteps, expected[i].numSteps);
        // Exactly these keys, with numSteps present only for stepped parameters.
        auto keys = std::vector<std::string> { "messageUuid", "id", "name", "type", "min", "max", "defaultValue" };
        if (expected[i].numSteps)
            keys.push_back ("numSteps");
        EXPECT_EQ (p.keys, keys) << "no centre value, no options";
        EXPECT_TRUE (uuids.insert (p.messageUuid).second) << "every child is a new message";
    }
}

// Runs the reply test once for each request type.
INSTANTIATE_TEST_SUITE_P (Both, LoadReplyTest, ::testing::Values (Kind::sync, Kind::async), kindName);

TEST_F (LoadRequestTest, SlotsAndGenerationsFollowLoadsRemovalsAndReloads)
{
    const auto lane = host.lane ("Deck A", false);
    const auto a = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"));
    const auto b = loadOk (engine(), lane.number, pluginXml ("VantrelTestLatency"));
    // Loads take entries in order, and the generation counts every load on the lane: 1, then 2.
    EXPECT_EQ (a.slot, std::optional (0));
    EXPECT_EQ (a.generation, std::optional<juce::int64> (1));
    EXPECT_EQ (b.slot, std::optional (1));
    EXPECT_EQ (b.generation, std::optional<juce::int64> (2));
    EXPECT_EQ (b.latency, std::optional (100));
    // The group order is the loaded ids in load order, separated by single spaces.
    EXPECT_EQ (b.groupOrder, a.pluginId + " " + b.pluginId);

    // A removal reply adds latency and groupOrder, with the removed plugin's id echoed.
    const auto removal = ask (engine(), lane.number, makePluginRequest ("removePlugin", a.pluginId));
    EXPECT_EQ (propertyNames (removal),
               (std::vector<std::string> { "messageUuid", "pluginId", "errorMessage", "latency", "groupOrder" }));
    EXPECT_EQ (removal["errorMessage"].toString(), "");
    EXPECT_EQ (removal["pluginId"].toString(), a.pluginId);
    // Removing the 0-latency effect leaves the lane latency at the remaining plugin's 100.
    EXPECT_EQ (static_cast<int> (removal["latency"]), 100);
    EXPECT_EQ (removal["groupOrder"].toString(), b.pluginId);

    // The freed entry is filled again, with a new generation; the chain appends.
    const auto c = loadOk (engine(), lane.number, pluginXml ("VantrelTestNoEditor"));
    EXPECT_EQ (c.slot, std::optional (0));
    // Entry 0 is filled again, but the generation keeps counting to 3; it is never reused.
    EXPECT_EQ (c.generation, std::optional<juce::int64> (3));
    EXPECT_EQ (c.groupOrder, b.pluginId + " " + c.pluginId);

    // Asking for a loaded id answers with its entry and loads nothing.
    const auto loadsBefore = engine().countLog ("Loading plugin: ");
    LoadOptions again;
    again.pluginId = b.pluginId;
    const auto reloaded = loadOk (engine(), lane.number, pluginXml ("VantrelTestLatency"), again);
    EXPECT_EQ (reloaded.pluginId, b.pluginId);
    EXPECT_EQ (reloaded.slot, b.slot);
    EXPECT_EQ (reloaded.generation, b.generation);
    EXPECT_EQ (reloaded.groupOrder, c.groupOrder);
    // Waits on sync before counting the log lines again.
    EXPECT_TRUE (engine().sync());
    EXPECT_EQ (engine().countLog ("Loading plugin: "), loadsBefore);

    // A requested id in plain hexadecimal is the plugin's id, dashed; the layout can be left out.
    LoadOptions chosen;
    // Mixed-case hexadecimal comes back lower-case and dashed as 8-4-4-4-12.
    chosen.pluginId = "0123456789abcdef0123456789ABCDEF";
    chosen.withoutParameterLayout = true;
    const auto d = loadOk (engine(), lane.number, pluginXml ("VantrelTestBusy"), chosen);
    EXPECT_EQ (d.pluginId, "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_FALSE (d.tree.hasProperty ("parameterLayout"));
    // The next free entry after 0 and 1 is 2, and the generation goes on to 4.
    EXPECT_EQ (d.slot, std::optional (2));
    EXPECT_EQ (d.generation, std::optional<juce::int64> (4));
    EXPECT_EQ (d.latency, std::optional (100));
    EXPECT_EQ (d.groupOrder, b.pluginId + " " + c.pluginId + " " + d.pluginId);
}

TEST_F (LoadRequestTest, AnAllZeroOrEmptyRequestedIdLoadsThePluginUnderANewId)
{
    const auto lane = host.lane ("Deck A", false);
    // Three requested ids that are each answered with a newly made id.
    const std::vector<std::pair<const char*, juce::String>> loads { { "VantrelTestEffect", zeroId },
                                                                    { "VantrelTestLatency", "" },
                                                                    { "VantrelTestNoEditor", "0000" } };
    juce::StringArray order;
    for (std::size_t i = 0; i < loads.size(); ++i)
    {
        SCOPED_TRACE (loads[i].first);
        LoadOptions options;
        options.pluginId = loads[i].second;
        const auto reply = loadOk (engine(), lane.number, pluginXml (loads[i].first), options);
        EXPECT_TRUE (isDashedId (reply.pluginId)) << reply.pluginId;
        EXPECT_NE (reply.pluginId, zeroId);
        // Each load takes the next entry: nothing empty was registered on the way.
        EXPECT_EQ (reply.slot, std::optional (static_cast<int> (i)));
        EXPECT_EQ (reply.generation, std::optional<juce::int64> (static_cast<juce::int64> (i) + 1));
        order.add (reply.pluginId);
        EXPECT_EQ (reply.groupOrder, order.joinIntoString (" "));
    }
}

// Refusals ----------------------------------------------------------------------------------------

namespace
{
// xml and error are functions, because refusals() runs when the tests are registered, before any
// host has scanned the plugins that pluginXml reads.
struct Refusal
{
    const char* label;
    std::vector<const char*> loadedFirst;
    std::function<juce::String()> xml;
    std::function<juce::String()> error;
};

// Takes a scanned description, applies one edit and turns it back into XML.
juce::String changed (const char* plugin, const std::function<void (juce::PluginDescription&)>& change)
{
    auto description = pluginDescription (plugin);
    change (description);
    return descriptionXml (description);
}

juce::String pluginPath (const char* name) { return testPluginBundle (name); }

// Each refusal names the plugins loaded before it, the description it sends and the exact text it
// expects.
std::vector<Refusal> refusals()
{
    return {
        { "MissingDescription", {}, [] { return juce::String(); }, [] { return juce::String ("Missing plugin description argument"); } },
        { "NotAPluginElement", {}, [] { return juce::String ("<PLUGINS/>"); },
          [] { return juce::String ("Missing plugin description argument"); } },
        { "SameName", { "VantrelTestEffect" }, [] { return pluginXml ("VantrelTestEffect"); },
          [] { return juce::String ("Plugin with same name is already loaded"); } },
        { "NoFreeSlot", { "VantrelTestEffect", "VantrelTestLatency", "VantrelTestNoEditor", "VantrelTestBusy" },
          [] { return pluginXml ("VantrelTestParams"); }, [] { return juce::String ("No free plugin slots available"); } },
        { "NoCompatibleFormat", {}, [] { return changed ("VantrelTestEffect", [] (auto& d) { d.pluginFormatName = "AudioUnit"; }); },
          [] {
              // The text ends with the bundle path the description points to, in quotes.
              return "No compatible plug-in format exists for this plug-in (VantrelTestEffect, AudioUnit, '"
                     + pluginPath ("VantrelTestEffect") + "')";
          } },
        { "BrokenBundle", {},
          [] {
              return changed ("VantrelTestEffect", [] (auto& d) {
                  d.name = d.descriptiveName = "VantrelTestBroken";
                  d.fileOrIdentifier = pluginPath ("VantrelTestBroken");
              });
          },
          [] { return "Unable to load VST-3 plug-in file (VantrelTestBroken, VST3, '" + pluginPath ("VantrelTestBroken") + "')"; } },
        { "Instrument", {}, [] { return pluginXml ("VantrelTestInstrument"); },
          [] { return juce::String ("Plugin format not supported. Vantrel does not support instruments, only audio effects.\n"
                                    "VantrelTestInstrument (VST3)"); } },
        { "MonoOnly", {}, [] { return pluginXml ("VantrelTestMono"); },
          [] { return juce::String ("Plugin does not support stereo. Vantrel only supports stereo effect plugins.\n"
                                    "VantrelTestMono (VST3) [1:1]"); } },
    };
}

// Shows only the label in failure messages.
void PrintTo (const Refusal& refusal, std::ostream* os) { *os << refusal.label; }

class RefusalTest : public LoadRequestTest, public ::testing::WithParamInterface<std::tuple<Refusal, Kind>>
{
};

// Gives names such as SameNameAsync.
std::string refusalName (const ::testing::TestParamInfo<std::tuple<Refusal, Kind>>& info)
{
    return std::string (std::get<0> (info.param).label) + (std::get<1> (info.param) == Kind::sync ? "Sync" : "Async");
}
} // namespace

TEST_P (RefusalTest, AnswersTheTextAndRegistersNothing)
{
    const auto& [refusal, kind] = GetParam();
    const auto lane = host.lane ("Deck A", false);
    juce::StringArray loaded;
    // Stays 0 when nothing is loaded first; otherwise it takes the latency of the last load, or -1
    // if that load reported none.
    int latency = 0;
    for (const auto* name : refusal.loadedFirst)
    {
        const auto reply = loadOk (engine(), lane.number, pluginXml (name));
        loaded.add (reply.pluginId);
        latency = reply.latency.value_or (-1);
    }

    LoadOptions options;
    options.async = kind == Kind::async;
    // A fresh id for each request, so that echoing it back can be checked.
    const auto requestedId = juce::Uuid().toDashedString();
    options.pluginId = requestedId;
    // loadPlugin rather than loadOk, because the load is expected to fail.
    const auto reply = loadPlugin (engine(), lane.number, refusal.xml(), options);
    ASSERT_TRUE (reply.tree.isValid());
    EXPECT_EQ (reply.errorMessage, refusal.error());
    EXPECT_EQ (reply.pluginId, requestedId) << "the requested id stays as it was sent";
    EXPECT_FALSE (reply.tree.hasProperty ("pluginGeneration"));
    EXPECT_FALSE (reply.tree.hasProperty ("pluginSlot"));
    // A refused load still reports the lane's current latency and group order.
    EXPECT_EQ (reply.latency, std::optional (latency));
    EXPECT_EQ (reply.groupOrder, loaded.joinIntoString (" "));

    // Nothing was registered: the next plugin takes the next entry and generation.
    if (loaded.size() < 4)
    {
        const auto next = loadOk (engine(), lane.number, pluginXml ("VantrelTestNoEditor"));
        EXPECT_EQ (next.slot, std::optional (loaded.size()));
        EXPECT_EQ (next.generation, std::optional<juce::int64> (loaded.size() + 1));
    }
}

// Eight refusals times two request types gives sixteen instances.
INSTANTIATE_TEST_SUITE_P (Texts, RefusalTest,
                          ::testing::Combine (::testing::ValuesIn (refusals()), ::testing::Values (Kind::sync, Kind::async)),
                          refusalName);

TEST_F (LoadRequestTest, ALaneBusyForMoreThanTwoSecondsRefusesTheLoad)
{
    const auto lane = host.lane();
    const auto busy = loadOk (engine(), lane.number, pluginXml ("VantrelTestBusy"));
    // The test needs the plugin's entry, its generation and its Busy Time parameter.
    ASSERT_TRUE (busy.slot && busy.generation && busy.parameterIndex ("Busy Time"));
    const auto generation = static_cast<std::uint32_t> (*busy.generation);
    const auto xml = pluginXml ("VantrelTestEffect");

    // Switched on in a first block, so the second one goes straight into the plugin.
    setPluginEnabled (engine(), lane.slot, *busy.slot, generation, true);
    BlockSpec spec;
    spec.epoch = 1;
    spec.frames = 64;
    spec.sequence = 1;
    // Waits for this first block to finish, so the plugin is enabled before the slow block starts.
    ASSERT_TRUE (processBlock (engine(), lane.wake.get(), lane.slot, 0, spec, testSignal (64, 0)).done);

    // The second block spends four seconds inside the plugin.
    engine().pushParameterChange (lane.slot, generation, *busy.parameterIndex ("Busy Time"), 4000.0f / 5000.0f);
    spec.sequence = 2;
    // The block is written and submitted without waiting for it. The single byte on the wake
    // socket starts the lane thread while the test goes on.
    writeBlockAudio (engine(), lane.slot, 0, testSignal (64, 64));
    engine().submitBlock (lane.slot, 0, spec);
    const char wake = 1;
    ASSERT_EQ (::write (lane.wake.get(), &wake, 1), 1);

    // The lane thread publishes which plugin it is inside.
    const auto currentPlugin = layout::slotOffset (lane.slot) + layout::slot::currentPlugin;
    const auto until = std::chrono::steady_clock::now() + 2s;
    // Polls every millisecond, for up to 2 s, until the word shows this plugin running; for
    // generation 1 the expected word reads 3.
    while (engine().region().load32 (currentPlugin) != generation * 2 + 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for (1ms);
    ASSERT_EQ (engine().region().load32 (currentPlugin), generation * 2 + 1);

    const auto started = std::chrono::steady_clock::now();
    const auto refused = loadPlugin (engine(), lane.number, xml);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ (refused.errorMessage, "The lane stays busy, cannot load a plugin");
    // The refusal came only after the host had waited close to two seconds.
    EXPECT_GE (waited, 1900ms);
    EXPECT_FALSE (refused.tree.hasProperty ("pluginSlot"));
    EXPECT_EQ (refused.groupOrder, busy.pluginId);

    // The slow block still completes, within 8 s, with outcome 0.
    EXPECT_TRUE (engine().waitForBlockDone (lane.slot, 0, 8s));
    EXPECT_EQ (outcomeOf (engine().blockResult (lane.slot, 0)), 0u);
    (void) drainSocket (lane.wake.get());
}

namespace
{
class TokenTest : public LoadRequestTest, public ::testing::WithParamInterface<Kind>
{
};

/** Whether bytes wait on the socket, without reading them. */
bool readable (int fd)
{
    // A zero timeout, so poll only looks and never blocks.
    pollfd p { fd, POLLIN, 0 };
    return ::poll (&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}
} // namespace

TEST_P (TokenTest, IsPublishedWhileTheLoadIsHandledAndPutBackAfter)
{
    const auto lane = host.lane ("Deck A", false);
    const auto xml = pluginXml ("VantrelTestSlowLoad");
    constexpr std::uint32_t previous = 99;
    // A known previous value, so that putting the word back can be seen.
    engine().region().store32 (layout::header::activeRequestToken, previous);

    LoadOptions options;
    options.async = GetParam() == Kind::async;
    // 2^32 + 7, whose low 32 bits are 7.
    options.requestToken = (juce::int64 (1) << 32) + 7; // only the low 32 bits are published
    const auto request = makeLoadRequest (xml, options);
    const auto start = std::chrono::steady_clock::now();
    auto sinceStart = [start] { return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start); };
    ASSERT_TRUE (engine().send (lane.number, request));

    // Watches the word with the channel left unread, so that the socket tells whether the host
    // had sent anything when the word came back: the order of the two, not their times.
    std::uint32_t last = previous;
    std::optional<std::chrono::milliseconds> published, restored;
    std::optional<bool> sentBeforeRestore;
    while (sinceStart() < 30s)
    {
        const auto now = activeRequestToken (engine());
        if (now != last)
        {
            last = now;
            EXPECT_TRUE (now == 7 || now == previous) << now;
            if (now == 7 && ! published)
                published = sinceStart();
            else if (now == previous && published)
            {
                // Records whether a reply was already waiting on the socket at the moment the word
                // came back.
                sentBeforeRestore = readable (engine().channel());
                restored = sinceStart();
                break;
            }
        }
        if (! published && readable (engine().channel()))
            break; // an asynchronous load may publish and put back between two looks
        std::this_thread::sleep_for (200us);
    }

    std::optional<ReceivedMessage> reply;
    int before = 0;
    // Skips and counts any messages before this request's reply.
    while ((reply = engine().receive (30s)) && reply->tree["messageUuid"] != request["messageUuid"])
        ++before;
    const auto repliedAt = sinceStart();
    ASSERT_TRUE (reply.has_value());
    EXPECT_TRUE (engine().sync());

    EXPECT_EQ (readLoadReply (reply->tree).errorMessage, "");
    // The reply cannot come before the slow plugin has been made.
    EXPECT_GE (repliedAt, 1400ms) << "the plugin takes 1.5 s to construct";
    EXPECT_EQ (activeRequestToken (engine()), previous);

    if (GetParam() == Kind::sync)
    {
        // Held while the instance is made, until the reply has gone.
        ASSERT_TRUE (published && restored);
        EXPECT_GE (*restored, 1400ms);
        EXPECT_EQ (sentBeforeRestore, true) << "the reply was sent before the word came back";
        EXPECT_EQ (before, 0) << "and what was waiting then was the reply";
    }
    else if (published)
    {
        // Put back as soon as the load has started, long before it completes.
        ASSERT_TRUE (restored);
        EXPECT_EQ (sentBeforeRestore, false) << "the word came back before the reply";
    }
}

INSTANTIATE_TEST_SUITE_P (Both, TokenTest, ::testing::Values (Kind::sync, Kind::async), kindName);

TEST_F (LoadRequestTest, RequestsQueuedBehindASlowLoadAreAnsweredUpToTheQueuesRoom)
{
    const auto lane = host.lane ("Deck A", false);
    LoadOptions options;
    // A token the test can watch for in the region.
    options.requestToken = 4242;
    const auto load = makeLoadRequest (pluginXml ("VantrelTestSlowLoad"), options);
    ASSERT_TRUE (engine().send (lane.number, load));

    // Once the token is published the message thread is inside the load and its queue holds it.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Polls every millisecond, for up to 5 s.
    while (activeRequestToken (engine()) != 4242 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for (1ms);
    ASSERT_EQ (activeRequestToken (engine()), 4242u);

    std::vector<juce::String> sent;
    // Sends 300 requests, more than the queue has room for behind the load.
    for (int i = 0; i < 300; ++i)
    {
        const auto request = makeMessage ("getProcessCpuPerformancePerPlugin");
        sent.push_back (request["messageUuid"].toString());
        ASSERT_TRUE (engine().send (lane.number, request));
    }
    // Waits until the host has read everything from the channel.
    ASSERT_TRUE (waitUntilPeerRead (engine().channel()));
    ASSERT_EQ (activeRequestToken (engine()), 4242u) << "all 300 arrived while the load was still running";

    std::vector<juce::String> answered;
    for (const auto& m : collect (engine()))
        if (m.lane == lane.number)
            answered.push_back (m.tree["messageUuid"].toString());

    // The ring holds 255 waiting requests, the running load among them: 254 more fit.
    ASSERT_EQ (answered.size(), 255u);
    // The load's reply comes first, followed by the first 254 requests in order. The last 46 of
    // the 300 get no answer.
    EXPECT_EQ (answered.front(), load["messageUuid"].toString());
    EXPECT_TRUE (std::equal (answered.begin() + 1, answered.end(), sent.begin())) << "the first 254 sent, in order";
}

TEST_F (LoadRequestTest, ALaneRemovedWhileItsAsynchronousLoadRunsGetsNoLoadReply)
{
    const auto busy = host.lane ("Deck A", false);
    const auto removed = host.lane ("Deck B", false);
    const auto slow = pluginXml ("VantrelTestSlowLoad");

    // A slow load on another lane holds the message thread while the asynchronous load and the
    // lane's removal queue up behind it, in that order; the instance is made only after that.
    const auto installedBefore = engine().countLog ("succes (VantrelTestSlowLoad");
    const auto startedBefore = engine().countLog ("Loading plugin async: ");
    const auto holding = makeLoadRequest (slow);
    LoadOptions async;
    async.async = true;
    const auto pending = makeLoadRequest (slow, async);
    const auto removal = makeMessage ("removeLane");
    // The holding load goes to the other lane first, then the asynchronous load and the removal go
    // to the removed lane.
    ASSERT_TRUE (engine().send (busy.number, holding));
    ASSERT_TRUE (engine().send (removed.number, pending));
    ASSERT_TRUE (engine().send (removed.number, removal));

    std::vector<juce::String> answered;
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Reads at most two messages, one second at a time, within a 10 s bound.
    while (answered.size() < 2 && std::chrono::steady_clock::now() < until)
        if (auto m = engine().receive (1s))
            answered.push_back (m->tree["messageUuid"].toString());
    // The ping's pong queues behind the orphaned instance's creation on the message thread.
    for (const auto& m : collect (engine()))
        answered.push_back (m.tree["messageUuid"].toString());

    // Only the holding load and the removal are answered; the asynchronous load gets no reply.
    EXPECT_EQ (answered, (std::vector<juce::String> { holding["messageUuid"].toString(), removal["messageUuid"].toString() }));
    EXPECT_EQ (engine().countLog ("Loading plugin async: "), startedBefore + 1) << "the load did start";
    EXPECT_EQ (engine().countLog ("succes (VantrelTestSlowLoad"), installedBefore + 1) << "only the holding load installed";
    // Entry 1 is taken, because the holding load already occupies entry 0 on that lane.
    EXPECT_EQ (loadOk (engine(), busy.number, pluginXml ("VantrelTestEffect")).slot, std::optional (1)) << "the host goes on";
}
