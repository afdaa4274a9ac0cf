#pragma once

// The engine's side of hosting plugins in a lane: plugin descriptions from the host's own scan
// mode, load requests and their replies with the parameter layout, enable words, and blocks of
// audio written into and read back from a lane's slot. Like the rest of the test engine it reads
// and writes only what travels between the processes, never the host's types.

#include "engine/EngineSession.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testengine
{
/** The bundle path of one of our test plugins, and of a third-party one in /usr/lib/vst3. */
std::string testPluginBundle (const std::string& name);
std::string thirdPartyBundle (const std::string& name);

/** The first description the host's scan mode writes for a bundle (scanned once per process);
    nothing when the scan finds none. Third-party bundles are scanned with leak checks off. */
std::optional<juce::PluginDescription> scanPlugin (const std::string& bundle, bool foreign = false);

/** A description as the engine sends it: its PLUGIN element as XML text. */
juce::String descriptionXml (const juce::PluginDescription& description);

struct LoadOptions
{
    std::optional<juce::String> pluginId;
    std::optional<juce::int64> requestToken;
    std::optional<bool> withoutParameterLayout;
    bool async = false;
};

/** A "loadPlugin" (or "loadPluginAsync") request; no pluginDescription when the text is empty. */
juce::ValueTree makeLoadRequest (const juce::String& descriptionXml, const LoadOptions& options = {});

/** One "Parameter" child of a load reply's layout. */
struct LayoutParameter
{
    juce::String messageUuid;
    juce::String id;
    juce::String name;
    int type = -1;
    double min = 0.0, max = 0.0, defaultValue = 0.0;
    std::optional<int> numSteps;
    std::optional<double> centerValue;
    std::optional<juce::String> options;
    std::vector<std::string> keys; // property names in order
};

struct ParameterLayoutTree
{
    juce::String type;
    juce::String messageUuid;
    std::vector<LayoutParameter> parameters;
};

/** Reads a parameterLayout value (the binary stream of a ValueTree); nothing for other values. */
std::optional<ParameterLayoutTree> readParameterLayout (const juce::var& value);

struct LoadReply
{
    juce::ValueTree tree;
    juce::String errorMessage;
    juce::String pluginId;
    std::optional<juce::PluginDescription> description;
    std::optional<ParameterLayoutTree> layout;
    std::optional<juce::int64> generation;
    std::optional<int> slot;
    std::optional<int> latency;
    juce::String groupOrder;

    bool ok() const { return tree.isValid() && errorMessage.isEmpty(); }
    /** The position of the named parameter in the layout: its index in parameter changes. */
    std::optional<std::uint32_t> parameterIndex (const juce::String& name) const;
    /** The id the layout gives the named parameter (empty when it has none). */
    juce::String parameterId (const juce::String& name) const;
};

LoadReply readLoadReply (const juce::ValueTree& reply);

/** Sends a load request and waits for its reply; an invalid tree in the result when none came. */
LoadReply loadPlugin (EngineSession& engine, std::uint32_t lane, const juce::String& descriptionXml,
                      const LoadOptions& options = {}, std::chrono::milliseconds timeout = std::chrono::seconds (30));

/** A request naming a plugin (no pluginId property when the id is empty). */
juce::ValueTree makePluginRequest (const juce::String& type, const juce::String& pluginId);

/** The region header's active-request-token word. */
std::uint32_t activeRequestToken (EngineSession& engine);

/** Enable word `pluginSlot` of a lane slot: generation x 2 + the on bit. */
void setPluginEnabled (EngineSession& engine, std::uint32_t laneSlot, int pluginSlot, juce::int64 generation, bool on);
std::uint32_t pluginEnabledWord (EngineSession& engine, std::uint32_t laneSlot, int pluginSlot);

/** Two channels of audio. */
struct StereoAudio
{
    std::vector<float> left, right;
};

void writeBlockAudio (EngineSession& engine, std::uint32_t laneSlot, std::size_t blockIndex, const StereoAudio& audio);
StereoAudio readBlockAudio (EngineSession& engine, std::uint32_t laneSlot, std::size_t blockIndex, std::size_t frames);

inline std::uint32_t outcomeOf (std::uint64_t result) { return static_cast<std::uint32_t> (result & 0xffffffffu); }
inline std::uint32_t latencyOf (std::uint64_t result) { return static_cast<std::uint32_t> (result >> 32); }

struct ProcessedBlock
{
    bool done = false;
    std::uint32_t outcome = 0xffffffffu;
    std::uint32_t latency = 0;
    StereoAudio audio;
};

/** One block through a lane: the audio written, the block submitted and its lane woken, the
    block awaited, its result and audio read back and its wake byte taken. */
ProcessedBlock processBlock (EngineSession& engine, int wakeFd, std::uint32_t laneSlot, std::size_t blockIndex,
                             const BlockSpec& spec, const StereoAudio& input,
                             std::chrono::milliseconds timeout = std::chrono::seconds (5));
} // namespace testengine
