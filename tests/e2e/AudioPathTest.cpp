// Audio through the whole path with our test plugins: enable words and ring changes written by
// the engine into shared memory, blocks processed by the real host's lane thread, the chain
// latency in every result word, the latency-compensated bypass, the delayed playhead, parameter
// reads, state read and restore with their notifications, and the per-plugin processing cost.

#include "E2eSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

using namespace e2e;

namespace
{
// Fixture whose next() calls form one continuous signal: sequence and position carry over between
// blocks, and lastInput keeps the input of the latest block so a test can compare the output
// against it sample by sample.
class AudioPathTest : public HostSuite<AudioPathTest>
{
protected:
    /** The next block of a continuous signal through the lane, in block 0 of its slot. */
    ProcessedBlock next (const TestLane& lane, std::uint32_t frames = 512, std::int32_t upstreamLatency = 0)
    {
        BlockSpec spec;
        spec.epoch = 1;
        // Pre-incremented, so the first block of a test carries sequence 1 and each later block
        // one more.
        spec.sequence = ++sequence;
        spec.frames = frames;
        spec.samplePosition = position;
        // At 120 bpm there are two beats per second, so the quarter-note position is seconds times
        // two; for example, position 44100 gives ppq 2.0. The playhead test checks the plugin's
        // view against this same formula.
        spec.ppqPosition = static_cast<double> (position) / 44100.0 * 2.0;
        spec.bpm = 120.0;
        spec.upstreamLatency = upstreamLatency;
        // The signal is taken from the current position before position is advanced, so this block
        // starts exactly where the previous one ended.
        lastInput = testSignal (frames, position);
        position += frames;
        auto block = processBlock (engine(), lane.wake.get(), lane.slot, 0, spec, lastInput);
        EXPECT_TRUE (block.done);
        return block;
    }

    // Builds a plugin request that also names a parameter, using the id the load reply lists for
    // that parameter name.
    juce::ValueTree parameterRequest (const char* type, const LoadReply& plugin, const juce::String& parameterName)
    {
        auto request = makePluginRequest (type, plugin.pluginId);
        request.setProperty ("parameterId", plugin.parameterId (parameterName), nullptr);
        return request;
    }

    std::uint32_t sequence = 0;
    std::int64_t position = 0;
    StereoAudio lastInput;
};

// A reply without a generation counts as generation 0.
std::uint32_t gen (const LoadReply& reply) { return static_cast<std::uint32_t> (reply.generation.value_or (0)); }

// Asserted before a reply's slot or parameter is used, so that a failed load ends the test, not
// the test process.
::testing::AssertionResult loaded (const LoadReply& reply, const char* parameterName = nullptr)
{
    // A reply that claims success but has no slot is still a failure, because the tests index
    // enable words and ring changes by that slot.
    if (! reply.ok() || ! reply.slot)
        return ::testing::AssertionFailure() << "the load failed: \"" << reply.errorMessage << "\"";
    if (parameterName != nullptr && ! reply.parameterIndex (parameterName))
        return ::testing::AssertionFailure() << "no parameter " << parameterName;
    return ::testing::AssertionSuccess();
}
} // namespace

// Gain is 1.0 of the range 0..2 when the plugin loads, and the engine's normalised 0.25 gives a
// gain of 0.5. The enable word for generation g is 2g+1 for on and 2g for off; for example, g = 3
// gives 7 and 6. The word 8 belongs to generation 4, so the plugin stays on at gain 0.5. A plugin
// that is off passes its input through unchanged, which is why those steps expect gain 1.0.
TEST_F (AudioPathTest, EnableWordsSwitchThePluginAndRingChangesReachItsParameters)
{
    const auto lane = host.lane();
    const auto effect = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"));
    ASSERT_TRUE (loaded (effect, "Gain"));

    // Gain 1.0 of 0..2 as the plugin loads; the engine writes 0.25, a gain of 0.5.
    engine().pushParameterChange (lane.slot, gen (effect), *effect.parameterIndex ("Gain"), 0.25f);

    struct Step
    {
        const char* label;
        std::optional<std::uint32_t> word;
        float gain;
    };
    // The steps run in order, and each one's state carries into the next. The first step writes no
    // word, so it sees the state the load left.
    const std::vector<Step> steps {
        { "switched off after the load", std::nullopt, 1.0f },
        { "switched on", gen (effect) * 2 + 1, 0.5f },
        { "a word of another generation is ignored", (gen (effect) + 1) * 2, 0.5f },
        { "switched off", gen (effect) * 2, 1.0f },
        { "switched on again", gen (effect) * 2 + 1, 0.5f },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.label);
        // Each enable word is 4 bytes wide, and the plugin's slot index selects the word inside
        // the lane slot's pluginEnabled field.
        if (step.word)
            engine().region().store32 (layout::slotOffset (lane.slot) + layout::slot::pluginEnabled + 4u * static_cast<std::size_t> (*effect.slot),
                                       *step.word);
        const auto block = next (lane);
        EXPECT_EQ (block.outcome, 0u);
        EXPECT_EQ (block.latency, 0u);
        int wrong = 0;
        for (std::size_t i = 0; i < block.audio.left.size(); ++i)
            wrong += (block.audio.left[i] != lastInput.left[i] * step.gain) + (block.audio.right[i] != lastInput.right[i] * step.gain);
        EXPECT_EQ (wrong, 0);
    }

    // The value comes back as the normalised 0.25 that was pushed, while the text gives the
    // resulting gain of 0.5.
    const auto value = ask (engine(), lane.number, parameterRequest ("getParameterValue", effect, "Gain"));
    EXPECT_EQ (propertyNames (value), (std::vector<std::string> { "messageUuid", "pluginId", "parameterId", "value" }));
    EXPECT_TRUE (value["value"].isDouble());
    EXPECT_EQ (static_cast<double> (value["value"]), 0.25);
    const auto text = ask (engine(), lane.number, parameterRequest ("getParameterValueAsText", effect, "Gain"));
    EXPECT_EQ (text["value"].toString(), "0.5000000 x");
}

// Loading after a remove hands the new plugin the same slot index, and so the same enable word,
// but a new generation. The word still says "on" for the former generation, and its parameter
// change for index 0 is dropped. Only the new plugin's own normalised 0.75 applies, which is a
// gain of 0.75 × 2 = 1.5.
TEST_F (AudioPathTest, AReusedEntryIgnoresTheWordsAndChangesOfItsFormerPlugin)
{
    const auto lane = host.lane();
    const auto former = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"));
    ASSERT_TRUE (loaded (former));
    setPluginEnabled (engine(), lane.slot, *former.slot, gen (former), true);
    (void) next (lane);
    EXPECT_EQ (ask (engine(), lane.number, makePluginRequest ("removePlugin", former.pluginId))["errorMessage"].toString(), "");

    const auto current = loadOk (engine(), lane.number, pluginXml ("VantrelTestNoEditor"));
    ASSERT_TRUE (loaded (current));
    // Both asserts below are needed for the test to mean anything: the same word and a different
    // generation.
    ASSERT_EQ (current.slot, former.slot) << "the same enable word";
    ASSERT_NE (gen (current), gen (former));
    ASSERT_EQ (current.parameterIndex ("Gain"), std::optional<std::uint32_t> (0));
    engine().pushParameterChange (lane.slot, gen (current), 0, 0.75f);  // its own: a gain of 1.5
    engine().pushParameterChange (lane.slot, gen (former), 0, 0.25f);   // the former plugin's: dropped

    // The word still says "on" for the former generation: the new plugin stays off.
    auto block = next (lane);
    EXPECT_EQ (block.audio.left, lastInput.left);
    EXPECT_EQ (block.audio.right, lastInput.right);

    setPluginEnabled (engine(), lane.slot, *current.slot, gen (current), true);
    block = next (lane);
    int wrong = 0;
    for (std::size_t i = 0; i < block.audio.left.size(); ++i)
        wrong += (block.audio.left[i] != 1.5f * lastInput.left[i]) + (block.audio.right[i] != 1.5f * lastInput.right[i]);
    EXPECT_EQ (wrong, 0);
}

// The latency plugin loads first, and the effect's load reply already reports the chain latency of
// 100. Phase 0 runs six blocks of 512 with both plugins on, and phase 1 runs six more with the
// latency plugin off. Every block must still report 100, and the output must keep the same delay
// across the switch.
TEST_F (AudioPathTest, TheChainLatencyIsInEveryResultAndALatencyPluginSwitchedOffStillDelays)
{
    const auto lane = host.lane();
    const auto delay = loadOk (engine(), lane.number, pluginXml ("VantrelTestLatency"));
    const auto effect = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"));
    ASSERT_TRUE (loaded (delay));
    ASSERT_TRUE (loaded (effect, "Gain"));
    ASSERT_EQ (effect.latency, std::optional (100));
    engine().pushParameterChange (lane.slot, gen (effect), *effect.parameterIndex ("Gain"), 0.25f);
    setPluginEnabled (engine(), lane.slot, *effect.slot, gen (effect), true);
    setPluginEnabled (engine(), lane.slot, *delay.slot, gen (delay), true);

    std::vector<float> in, out;
    std::vector<std::size_t> checkedFrom;
    for (int phase = 0; phase < 2; ++phase)
    {
        if (phase == 1)
            setPluginEnabled (engine(), lane.slot, *delay.slot, gen (delay), false);
        for (int b = 0; b < 6; ++b)
        {
            const auto block = next (lane);
            EXPECT_EQ (block.outcome, 0u);
            EXPECT_EQ (block.latency, 100u) << "phase " << phase << ", block " << b;
            in.insert (in.end(), lastInput.left.begin(), lastInput.left.end());
            out.insert (out.end(), block.audio.left.begin(), block.audio.left.end());
        }
    }

    // Switched on, the plugin starts with an empty delay line; after that, on or off, every
    // sample is the input of 100 samples before at the effect's gain, without a seam.
    int wrong = 0;
    // The first block is skipped because its first 100 output samples come from the empty delay
    // line. From sample 512 on, every output must equal 0.5 × the input 100 samples earlier,
    // across the phase boundary at 3072.
    for (std::size_t n = 512; n < out.size(); ++n)
        wrong += out[n] != 0.5f * in[n - 100];
    EXPECT_EQ (wrong, 0);
}

namespace
{
// latencyFirst loads the latency plugin ahead of the reporter, and latencyOn sets its enable word.
// upstream is passed as the block's upstreamLatency. delay is the expected shift: upstream plus
// 100 when the latency plugin is in the chain, whether it is on or off.
struct PlayheadCase
{
    const char* label;
    bool latencyFirst;
    bool latencyOn;
    std::int32_t upstream;
    std::int64_t delay;
};

class PlayheadTest : public AudioPathTest, public ::testing::WithParamInterface<PlayheadCase>
{
};

// gtest prints each parameter by its label.
void PrintTo (const PlayheadCase& c, std::ostream* os) { *os << c.label; }

// The labels become test names, so each must be unique and a valid identifier.
std::string playheadName (const ::testing::TestParamInfo<PlayheadCase>& info) { return info.param.label; }
} // namespace

TEST_P (PlayheadTest, APluginSeesThePositionDelayedByTheLatencyBeforeIt)
{
    const auto& c = GetParam();
    const auto lane = host.lane();
    if (c.latencyFirst)
    {
        const auto delay = loadOk (engine(), lane.number, pluginXml ("VantrelTestLatency"));
        ASSERT_TRUE (loaded (delay));
        setPluginEnabled (engine(), lane.slot, *delay.slot, gen (delay), c.latencyOn);
    }
    const auto reporter = loadOk (engine(), lane.number, pluginXml ("VantrelTestPlayhead"));
    ASSERT_TRUE (loaded (reporter));
    setPluginEnabled (engine(), lane.slot, *reporter.slot, gen (reporter), true);

    // Starting at 441000, which is ten seconds, keeps blockStart − delay positive, and these
    // positions stay below 2^24, so they are exact as floats. For example, in AfterALatencyPlugin
    // block 1 starts at 443048, so the reporter's first left sample must be 442648.
    position = 441000;
    for (int b = 0; b < 4; ++b)
    {
        const auto blockStart = position;
        const auto block = next (lane, 2048, c.upstream);
        EXPECT_EQ (block.outcome, 0u);
        // There is one block of history, with nothing older to go back to.
        if (b == 0)
            continue; // one block of history: nothing older to go back to
        const auto expected = static_cast<float> (blockStart - c.delay);
        EXPECT_EQ (block.audio.left.front(), expected) << "block " << b;
        // The reporter puts the ppq position on its right channel, checked with the same seconds ×
        // 2 formula as next().
        EXPECT_NEAR (block.audio.right.front(), static_cast<double> (blockStart - c.delay) / 44100.0 * 2.0, 1.0e-4);
    }
}

INSTANTIATE_TEST_SUITE_P (Chains, PlayheadTest,
                          ::testing::Values (PlayheadCase { "Alone", false, false, 0, 0 },
                                             PlayheadCase { "AloneWithUpstreamLatency", false, false, 300, 300 },
                                             PlayheadCase { "AfterALatencyPlugin", true, true, 300, 400 },
                                             PlayheadCase { "AfterALatencyPluginSwitchedOff", true, false, 300, 400 }),
                          playheadName);

// The state is read at gain 0.25 and checked to be single-line standard Base64 around JUCE's VST3
// XML. The gain is then moved to 0.75, and the state is restored with request token 31 while the
// header holds 55. Afterwards the gain must be 0.25 again and the token back at 55.
TEST_F (AudioPathTest, StateRoundTripsWithFromStateNotificationsBeforeTheReply)
{
    const auto lane = host.lane();
    const auto effect = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"));
    ASSERT_TRUE (loaded (effect, "Gain"));
    const auto gainIndex = *effect.parameterIndex ("Gain");
    engine().pushParameterChange (lane.slot, gen (effect), gainIndex, 0.25f);
    (void) next (lane);

    const auto read = ask (engine(), lane.number, makePluginRequest ("getState", effect.pluginId));
    EXPECT_EQ (propertyNames (read), (std::vector<std::string> { "messageUuid", "pluginId", "errorMessage", "memoryBlock" }));
    EXPECT_EQ (read["errorMessage"].toString(), "");
    EXPECT_EQ (read["pluginId"].toString(), effect.pluginId);
    const auto base64 = read["memoryBlock"].toString();
    EXPECT_EQ (base64.length() % 4, 0);
    EXPECT_TRUE (base64.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    juce::MemoryOutputStream decoded;
    ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, base64));
    EXPECT_GT (decoded.getDataSize(), 0u);
    EXPECT_EQ (juce::Base64::toBase64 (decoded.getData(), decoded.getDataSize()), base64) << "standard Base64, no line breaks";
    // JUCE's VST3 host keeps a plugin's state as its own XML around the plugin's data.
    const auto xml = juce::AudioProcessor::getXmlFromBinary (decoded.getData(), static_cast<int> (decoded.getDataSize()));
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("VST3PluginState")) << xml->getTagName();

    engine().pushParameterChange (lane.slot, gen (effect), gainIndex, 0.75f);
    (void) next (lane);
    EXPECT_EQ (static_cast<double> (ask (engine(), lane.number, parameterRequest ("getParameterValue", effect, "Gain"))["value"]), 0.75);

    // 55 is set before the request, so the test can check that the token the restore uses does not
    // stay in the header.
    engine().region().store32 (layout::header::activeRequestToken, 55);
    auto restore = makePluginRequest ("setState", effect.pluginId);
    restore.setProperty ("memoryBlock", base64, nullptr);
    restore.setProperty ("requestToken", 31, nullptr);
    const auto reply = ask (engine(), lane.number, restore);
    EXPECT_EQ (propertyNames (reply), (std::vector<std::string> { "messageUuid", "pluginId", "memoryBlock", "requestToken", "errorMessage" }));
    EXPECT_EQ (reply["errorMessage"].toString(), "");
    EXPECT_EQ (reply["pluginId"].toString(), effect.pluginId);

    // What came before the reply: the restore's parameter changes, each marked as coming from it.
    std::optional<double> gainReported;
    int before = 0;
    // ask() has already returned the reply, so the zero-wait receive only drains notifications
    // that arrived before it. Each must be a parameter change marked fromState, with a uuid of its
    // own, not the request's.
    while (auto m = engine().receive (0ms))
    {
        ASSERT_EQ (m->tree.getType().toString(), "onPluginParameterChanged");
        EXPECT_EQ (m->lane, lane.number);
        EXPECT_EQ (propertyNames (m->tree),
                   (std::vector<std::string> { "messageUuid", "pluginId", "parameterId", "value", "fromState" }));
        EXPECT_EQ (m->tree["pluginId"].toString(), effect.pluginId);
        EXPECT_TRUE (m->tree["fromState"].isBool() && static_cast<bool> (m->tree["fromState"]));
        EXPECT_NE (m->tree["messageUuid"].toString(), restore["messageUuid"].toString());
        if (m->tree["parameterId"].toString() == effect.parameterId ("Gain"))
            gainReported = static_cast<double> (m->tree["value"]);
        ++before;
    }
    EXPECT_GE (before, 1);
    EXPECT_EQ (gainReported, std::optional (0.25));
    // collect() syncs first, so anything still in flight is caught here; none of it may carry
    // fromState.
    for (const auto& late : collect (engine()))
        EXPECT_FALSE (late.tree.hasProperty ("fromState")) << "after the reply nothing comes from the restore";

    EXPECT_EQ (static_cast<double> (ask (engine(), lane.number, parameterRequest ("getParameterValue", effect, "Gain"))["value"]), 0.25);
    EXPECT_EQ (activeRequestToken (engine()), 55u) << "the restore's token is put back";
}

TEST_F (AudioPathTest, RequestsForAnUnknownIdOrAnEmptySlotAnswerTheirTexts)
{
    // This lane is not attached to a region slot, since only requests are sent and no blocks are
    // processed.
    const auto lane = host.lane ("Deck A", false);
    const auto loaded = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"));
    const auto unknown = juce::Uuid().toDashedString();

    struct Case
    {
        const char* type;
        juce::String pluginId;
        juce::String error;
    };
    // An empty pluginId means "no plugin given" and gets the no-plugin texts. Each reply echoes
    // exactly the id it was given and adds none.
    const std::vector<Case> cases {
        { "getState", unknown, "No plugin found for plugin id " + unknown },
        { "setState", unknown, "No plugin found for plugin id " + unknown },
        { "getState", {}, "tried to get plugin state but no plugin is loaded" },
        { "setState", {}, "setState : tried to set state but no plugin is loaded" },
        { "removePlugin", unknown, "No plugin found for plugin id " + unknown },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.type) + " " + c.pluginId.toStdString());
        auto request = makePluginRequest (c.type, c.pluginId);
        // setState is sent with a well-formed memoryBlock, so the error can only come from the
        // plugin lookup.
        if (juce::String (c.type) == "setState")
            request.setProperty ("memoryBlock", "AAAA", nullptr);
        const auto reply = ask (engine(), lane.number, request);
        EXPECT_EQ (reply["errorMessage"].toString(), c.error);
        EXPECT_EQ (reply.hasProperty ("pluginId"), c.pluginId.isNotEmpty()) << "no id is added";
        EXPECT_EQ (reply["pluginId"].toString(), c.pluginId);
        if (juce::String (c.type) == "getState")
        {
            EXPECT_EQ (reply["memoryBlock"].toString(), "");
        }
        // A failed remove still answers with the lane's latency and order, which still hold just
        // the one loaded plugin.
        if (juce::String (c.type) == "removePlugin")
        {
            EXPECT_EQ (static_cast<int> (reply["latency"]), 0);
            EXPECT_EQ (reply["groupOrder"].toString(), loaded.pluginId) << "the lane is unchanged";
        }
    }
}

// Two plugins are given fixed ids, with the all-f id loaded first and the low id second. The cost
// reply must list the low id first, because it is ordered by id rather than by position in the
// chain. Only the first plugin is enabled, yet both appear, each with a double between 0 and 100.
TEST_F (AudioPathTest, ProcessingCostComesPerPluginInIdOrder)
{
    const auto lane = host.lane();
    LoadOptions high, low;
    high.pluginId = "ffffffff-0000-4000-8000-000000000000";
    low.pluginId = "00000000-0000-4000-8000-000000000001";
    const auto first = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"), high);
    const auto second = loadOk (engine(), lane.number, pluginXml ("VantrelTestLatency"), low);
    ASSERT_TRUE (loaded (first));
    setPluginEnabled (engine(), lane.slot, *first.slot, gen (first), true);
    for (int b = 0; b < 4; ++b)
        (void) next (lane, 2048);

    const auto reply = ask (engine(), lane.number, makeMessage ("getProcessCpuPerformancePerPlugin"));
    EXPECT_EQ (propertyNames (reply), (std::vector<std::string> { "messageUuid" }));
    ASSERT_EQ (reply.getNumChildren(), 2);
    EXPECT_EQ (reply.getChild (0)["pluginId"].toString(), second.pluginId) << "ordered by id, not by chain";
    EXPECT_EQ (reply.getChild (1)["pluginId"].toString(), first.pluginId);
    for (const auto& child : reply)
    {
        EXPECT_EQ (child.getType().toString(), "plugin");
        EXPECT_EQ (propertyNames (child), (std::vector<std::string> { "messageUuid", "pluginId", "value" }));
        EXPECT_TRUE (child["value"].isDouble());
        EXPECT_GE (static_cast<double> (child["value"]), 0.0);
        EXPECT_LE (static_cast<double> (child["value"]), 100.0);
    }
}
