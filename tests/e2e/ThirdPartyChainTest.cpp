// A lane full of plugins nobody on this project wrote (Debian's zam-plugins), driven only the way
// the engine drives it: loads by request, enable words at the reply's pluginSlot, seconds of audio
// block by block, and a mono-only plugin refused.

#include "E2eSupport.h"

#include <cmath>

using namespace e2e;

namespace
{
class ThirdPartyChainTest : public HostSuite<ThirdPartyChainTest, 2, true>
{
};

std::uint32_t gen (const LoadReply& reply) { return static_cast<std::uint32_t> (reply.generation.value_or (0)); }

/** Noise at half scale, the same on every run. */
StereoAudio noise (std::size_t frames, juce::Random& random)
{
    StereoAudio audio { std::vector<float> (frames), std::vector<float> (frames) };
    for (std::size_t i = 0; i < frames; ++i)
    {
        audio.left[i] = 0.5f * (2.0f * random.nextFloat() - 1.0f);
        audio.right[i] = 0.5f * (2.0f * random.nextFloat() - 1.0f);
    }
    return audio;
}
} // namespace

TEST_F (ThirdPartyChainTest, FourPluginsSwitchedOnByTheirEnableWordsProcessSecondsOfAudio)
{
    const auto lane = host.lane();

    // A first plugin, removed again, so that table entries and chain positions part ways.
    const auto placeholder = loadOk (engine(), lane.number, pluginXml ("VantrelTestEffect"));
    const auto verb = loadOk (engine(), lane.number, thirdPartyXml ("ZamVerb"));
    const auto maxim = loadOk (engine(), lane.number, thirdPartyXml ("ZaMaximX2"));
    const auto comp = loadOk (engine(), lane.number, thirdPartyXml ("ZamCompX2"));
    EXPECT_EQ (ask (engine(), lane.number, makePluginRequest ("removePlugin", placeholder.pluginId))["errorMessage"].toString(), "");
    const auto gate = loadOk (engine(), lane.number, thirdPartyXml ("ZamGateX2"));

    const std::vector<const LoadReply*> chain { &verb, &maxim, &comp, &gate };
    EXPECT_EQ (gate.groupOrder, verb.pluginId + " " + maxim.pluginId + " " + comp.pluginId + " " + gate.pluginId);
    EXPECT_EQ (gate.slot, std::optional (0)) << "the freed entry, last in the chain";
    EXPECT_EQ (gate.generation, std::optional<juce::int64> (5));
    EXPECT_EQ (verb.slot, std::optional (1)) << "first in the chain";
    EXPECT_EQ (maxim.latency, std::optional (480));
    const auto latency = static_cast<std::uint32_t> (gate.latency.value_or (-1));
    EXPECT_EQ (latency, 480u);

    for (const auto* plugin : chain)
        setPluginEnabled (engine(), lane.slot, *plugin->slot, gen (*plugin), true);

    // Three seconds, block by block, with a few odd block sizes among them.
    juce::Random random (7);
    BlockSpec spec;
    spec.epoch = 1;
    std::int64_t position = 0;
    std::vector<float> in, out;
    auto run = [&] (std::uint32_t frames) {
        spec.sequence++;
        spec.frames = frames;
        spec.samplePosition = position;
        position += frames;
        const auto input = noise (frames, random);
        const auto block = processBlock (engine(), lane.wake.get(), lane.slot, spec.sequence % 4, spec, input);
        EXPECT_TRUE (block.done);
        EXPECT_EQ (block.outcome, 0u);
        EXPECT_EQ (block.latency, latency) << "block " << spec.sequence;
        in.insert (in.end(), input.left.begin(), input.left.end());
        out.insert (out.end(), block.audio.left.begin(), block.audio.left.end());
        for (const auto* channel : { &block.audio.left, &block.audio.right })
            for (const auto sample : *channel)
                if (! std::isfinite (sample))
                    return false;
        return true;
    };
    int nonFinite = 0;
    while (position < 3 * 44100)
        nonFinite += ! run (spec.sequence % 7 == 3 ? 333 : 2048);
    EXPECT_EQ (nonFinite, 0);

    // Switched on, the chain changed the audio (not merely delayed it).
    double difference = 0.0;
    for (std::size_t n = 44100; n < out.size(); ++n)
        difference += std::abs (out[n] - in[n - latency]);
    EXPECT_GT (difference / static_cast<double> (out.size() - 44100), 1.0e-3);

    // Every word switches off the plugin it names: then the lane only delays by the latency.
    for (const auto* plugin : chain)
        setPluginEnabled (engine(), lane.slot, *plugin->slot, gen (*plugin), false);
    const auto switchedOff = out.size();
    for (int b = 0; b < 4; ++b)
        EXPECT_TRUE (run (2048));
    int wrong = 0;
    for (std::size_t n = switchedOff + 2048; n < out.size(); ++n)
        wrong += out[n] != in[n - latency];
    EXPECT_EQ (wrong, 0);
}

TEST_F (ThirdPartyChainTest, AMonoOnlyPluginIsRefusedWithTheStereoText)
{
    const auto lane = host.lane ("Deck A", false);
    const auto reply = loadPlugin (engine(), lane.number, thirdPartyXml ("ZamEQ2"));
    EXPECT_EQ (reply.errorMessage,
               "Plugin does not support stereo. Vantrel only supports stereo effect plugins.\nZamEQ2 (VST3) [1:1]");
    EXPECT_FALSE (reply.tree.hasProperty ("pluginSlot"));
    EXPECT_EQ (reply.groupOrder, "");
    EXPECT_EQ (reply.latency, std::optional (0));
}
