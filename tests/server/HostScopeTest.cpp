// Lane 0 against the real host process: ping and pong with every value kind, quit, the ends of
// the channel, and payloads the host must ignore.

#include "engine/EngineSession.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

using namespace testengine;
using namespace std::chrono_literals;

namespace
{
// value is optional so the Missing case can leave the property out altogether. That differs from
// setting it to a void var.
struct SequenceCase
{
    const char* name;
    std::optional<juce::var> value; // nothing: the ping carries no sequence
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
inline void PrintTo (const SequenceCase& c, std::ostream* os) { *os << c.name; }

juce::var bytes()
{
    // The bytes include a zero and values above 0x7f, so a round trip that handled the data as
    // text would not match.
    const std::uint8_t data[] = { 0, 1, 2, 0xff, 0x80 };
    return juce::var (juce::MemoryBlock (data, sizeof (data)));
}

juce::var list()
{
    juce::Array<juce::var> items { juce::var (1), juce::var ("two"), juce::var (3.5) };
    return juce::var (items);
}

/** Same kind and same value. */
::testing::AssertionResult sameVar (const juce::var& expected, const juce::var& actual)
{
    const auto kind = [] (const juce::var& v) {
        if (v.isVoid()) return "void";
        if (v.isInt()) return "int";
        if (v.isInt64()) return "int64";
        if (v.isDouble()) return "double";
        if (v.isBool()) return "bool";
        if (v.isString()) return "string";
        if (v.isBinaryData()) return "binary";
        if (v.isArray()) return "array";
        return "other";
    };
    // The kinds are string literals. Wrapping one in std::string compares their text instead of
    // two pointers.
    if (std::string (kind (expected)) != kind (actual))
        return ::testing::AssertionFailure() << "kind " << kind (actual) << ", expected " << kind (expected);
    // Binary values are compared by the contents of their blocks. Every other kind uses
    // equalsWithSameType, which also compares the type.
    if (expected.isBinaryData() ? *expected.getBinaryData() != *actual.getBinaryData() : ! expected.equalsWithSameType (actual))
        return ::testing::AssertionFailure() << "value " << actual.toString() << ", expected " << expected.toString();
    return ::testing::AssertionSuccess();
}

class PingCase : public ::testing::TestWithParam<SequenceCase>
{
};
} // namespace

TEST_P (PingCase, PongCarriesTheSequenceUnchangedInKindAndValue)
{
    // Static, so one host process answers all eleven cases in turn.
    static EngineSession engine; // one host for the whole table
    auto ping = makeMessage ("hostPing");
    if (GetParam().value)
        ping.setProperty ("sequence", *GetParam().value, nullptr);

    ASSERT_TRUE (engine.send (0, ping));
    const auto pong = engine.receive();
    ASSERT_TRUE (pong.has_value());
    EXPECT_EQ (pong->lane, 0u);
    EXPECT_EQ (pong->tree.getType().toString(), "hostPong");
    // Even in the Missing case the pong must list sequence, and the check below requires its value
    // to be void.
    EXPECT_EQ (propertyNames (pong->tree), (std::vector<std::string> { "messageUuid", "sequence" }));
    EXPECT_EQ (pong->tree["messageUuid"].toString().length(), 32);
    // The pong carries a 32-character uuid of its own, not the ping's.
    EXPECT_NE (pong->tree["messageUuid"].toString(), ping["messageUuid"].toString());
    EXPECT_TRUE (sameVar (GetParam().value.value_or (juce::var()), pong->tree["sequence"]));
}

// The name generator makes the test names end in the case name, for example
// Kinds/PingCase.PongCarriesTheSequenceUnchangedInKindAndValue/Int.
INSTANTIATE_TEST_SUITE_P (
    Kinds, PingCase,
    ::testing::Values (SequenceCase { "Int", juce::var (7) }, SequenceCase { "NegativeInt", juce::var (-3) },
                       SequenceCase { "Int64", juce::var (static_cast<juce::int64> (1) << 40) },
                       SequenceCase { "Double", juce::var (2.25) }, SequenceCase { "True", juce::var (true) },
                       SequenceCase { "False", juce::var (false) }, SequenceCase { "Text", juce::var ("seven") },
                       SequenceCase { "EmptyText", juce::var (juce::String()) }, SequenceCase { "Binary", bytes() },
                       SequenceCase { "Array", list() }, SequenceCase { "Missing", std::nullopt }),
    [] (const auto& p) { return std::string (p.param.name); });

namespace
{
struct EndCase
{
    const char* name;
    std::function<void (EngineSession&)> act;
};

inline void PrintTo (const EndCase& c, std::ostream* os) { *os << c.name; }

class ChannelEnd : public ::testing::TestWithParam<EndCase>
{
};
} // namespace

TEST_P (ChannelEnd, EndsTheProcessWithStatusZero)
{
    // Each case ends the host process, so each one needs a fresh session.
    EngineSession engine;
    ASSERT_TRUE (engine.initLane (1, "Deck A"));
    // After the sync the host is known to be running with lane 1 set up before the ending happens.
    ASSERT_TRUE (engine.sync());

    GetParam().act (engine);
    EXPECT_EQ (engine.host().waitForExit (10s), 0);
    EXPECT_EQ (engine.host().standardError(), "");
}

INSTANTIATE_TEST_SUITE_P (
    Ends, ChannelEnd,
    ::testing::Values (
        EndCase { "Quit", [] (EngineSession& e) { ASSERT_TRUE (e.send (0, makeMessage ("quit"))); } },
        EndCase { "QuitTwice",
                  [] (EngineSession& e) {
                      // The host may already be gone when the second quit is sent, so that send's
                      // result is ignored.
                      ASSERT_TRUE (e.send (0, makeMessage ("quit")));
                      (void) e.send (0, makeMessage ("quit"));
                  } },
        EndCase { "EngineClosesTheChannel", [] (EngineSession& e) { ::shutdown (e.channel(), SHUT_RDWR); } },
        EndCase { "WrongMagic",
                  [] (EngineSession& e) {
                      auto bytes = frameHeader (0, 0, 0);
                      // Overwrites the header's first byte, so its leading marker no longer
                      // matches.
                      bytes[0] = 'X';
                      ASSERT_TRUE (e.sendBytes (bytes));
                  } },
        EndCase { "OversizedPayload", [] (EngineSession& e) { ASSERT_TRUE (e.sendBytes (frameHeader (1, 0, frame::maxPayloadBytes + 1))); } },
        EndCase { "FiveDescriptors",
                  [] (EngineSession& e) {
                      auto [a, b] = pipePair();
                      const auto payload = toPayload (makeMessage ("hostPing"));
                      // The frame says five descriptors and passes five copies of the same pipe
                      // end.
                      const auto bytes = frameBytes (0, payload.getData(), payload.getSize(), 5);
                      ASSERT_TRUE (e.sendBytes (bytes, { a.get(), a.get(), a.get(), a.get(), a.get() }));
                  } }),
    [] (const auto& p) { return std::string (p.param.name); });

TEST (HostScope, UnreadablePayloadsAndUnknownTypesOnLaneZeroChangeNothing)
{
    EngineSession engine;
    ASSERT_TRUE (engine.sync());
    // The line count is taken after a sync, so startup output is not counted against the frames
    // below.
    const auto linesBefore = engine.host().outputLines().size();

    const std::uint8_t garbage[] = { 0xde, 0xad, 0xbe, 0xef, 0x00, 0x13, 0x37 };
    ASSERT_TRUE (engine.sendBytes (frameBytes (0, garbage, sizeof (garbage))));
    ASSERT_TRUE (engine.sendBytes (frameBytes (0, nullptr, 0)));
    ASSERT_TRUE (engine.send (0, makeMessage ("noSuchHostMessage")));
    // A lane request sent to the host itself is no host message either.
    ASSERT_TRUE (engine.send (0, makeMessage ("getState")));

    // The sync is answered only after the frames before it, so the output checks below see their
    // effects.
    ASSERT_TRUE (engine.sync());
    EXPECT_TRUE (engine.quietFor (300ms));
    EXPECT_EQ (engine.host().outputLines().size(), linesBefore) << engine.host().standardOutput();
    // waitForExit with no wait and no value means the host is still running.
    EXPECT_FALSE (engine.host().waitForExit (0ms).has_value());
}

TEST (HostScope, WorkgroupChangeWithoutAPortIsLoggedAndTheHostGoesOn)
{
    EngineSession engine;
    ASSERT_TRUE (engine.send (0, makeMessage ("workgroupChanged")));
    ASSERT_TRUE (engine.sync());
    EXPECT_TRUE (engine.waitForLog ("[vantrel::PluginHostServer::refreshWorkgroup] Cannot get the engine's audio "
                                    "workgroup: No port to the engine"))
        << engine.host().standardOutput();
}

TEST (HostScope, EditorCommandsWithoutEditorsAnswerNothing)
{
    EngineSession engine;
    auto hide = makeMessage ("setPluginEditorsHidden");
    hide.setProperty ("hidden", true, nullptr);
    ASSERT_TRUE (engine.send (0, hide));
    ASSERT_TRUE (engine.send (0, makeMessage ("bringPluginEditorsToFront")));
    ASSERT_TRUE (engine.sync());
    EXPECT_TRUE (engine.quietFor (200ms));
    // The commands may log at other levels; only ERROR lines are ruled out.
    EXPECT_EQ (engine.countLog ("[ERROR]"), 0);
}
