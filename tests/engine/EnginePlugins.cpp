/*
 * Drives a spawned host's plugin work from the test side. Plugin descriptions come from running
 * the host in scan mode. Load requests are built as message trees and sent through EngineSession,
 * and their replies are decoded into LoadReply, including the binary parameter layout. Enable
 * words and audio are written straight into the lane's slot of the shared region. processBlock
 * strings these together: write audio, mark the block ready, wake the lane, wait, read the result.
 */
#include "engine/EnginePlugins.h"

#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>

namespace testengine
{
std::string testPluginBundle (const std::string& name)
{
    return std::string (VANTREL_TEST_VST3_DIR) + "/" + name + ".vst3";
}

std::string thirdPartyBundle (const std::string& name) { return "/usr/lib/vst3/" + name + ".vst3"; }

std::optional<juce::PluginDescription> scanPlugin (const std::string& bundle, bool foreign)
{
    // Results are cached per bundle path for the whole process, including an empty result, so a
    // bundle that failed to scan is never scanned again.
    static std::mutex mutex;
    static std::map<std::string, std::optional<juce::PluginDescription>> scanned;

    // The lock is held across the host run, which can take up to 60 seconds, so concurrent scans
    // run one after another.
    const std::lock_guard<std::mutex> lock (mutex);
    if (const auto known = scanned.find (bundle); known != scanned.end())
        return known->second;

    const auto output = juce::File::createTempFile (".xml");
    const auto run = runHost ({ "--scan-plugin=" + bundle, "--scan-format=VST3",
                                "--scan-output=" + output.getFullPathName().toStdString() },
                              std::chrono::seconds (60), {}, foreign);
    std::optional<juce::PluginDescription> found;
    // Anything short of a zero exit status, parseable XML and a loadable first PLUGIN element
    // leaves the result empty.
    if (run.status == 0)
        if (const auto xml = juce::parseXML (output))
            if (auto* first = xml->getChildByName ("PLUGIN"))
            {
                juce::PluginDescription description;
                if (description.loadFromXml (*first))
                    found = description;
            }
    // The temporary file is removed whether or not the scan succeeded, before the result is
    // cached.
    output.deleteFile();
    scanned[bundle] = found;
    return found;
}

juce::String descriptionXml (const juce::PluginDescription& description)
{
    return description.createXml()->toString();
}

juce::ValueTree makeLoadRequest (const juce::String& xml, const LoadOptions& options)
{
    auto request = makeMessage (options.async ? "loadPluginAsync" : "loadPlugin");
    // Each optional setting becomes a property only when it is present, so an absent option leaves
    // no key in the request.
    if (xml.isNotEmpty())
        request.setProperty ("pluginDescription", xml, nullptr);
    if (options.pluginId)
        request.setProperty ("pluginId", *options.pluginId, nullptr);
    if (options.requestToken)
        request.setProperty ("requestToken", *options.requestToken, nullptr);
    if (options.withoutParameterLayout)
        request.setProperty ("withoutParameterLayout", *options.withoutParameterLayout, nullptr);
    return request;
}

std::optional<ParameterLayoutTree> readParameterLayout (const juce::var& value)
{
    // Anything other than a binary var, such as a string or number, yields nothing.
    const auto* block = value.getBinaryData();
    if (block == nullptr)
        return std::nullopt;
    const auto root = juce::ValueTree::readFromData (block->getData(), block->getSize());
    if (! root.isValid())
        return std::nullopt;

    ParameterLayoutTree layout;
    layout.type = root.getType().toString();
    layout.messageUuid = root["messageUuid"].toString();
    // Every child becomes a parameter regardless of its own type, in the order the tree holds
    // them.
    for (const auto& child : root)
    {
        LayoutParameter p;
        // The property names are kept in their stored order, so a test can check which keys the
        // host sent.
        p.keys = propertyNames (child);
        p.messageUuid = child["messageUuid"].toString();
        p.id = child["id"].toString();
        p.name = child["name"].toString();
        // -1 marks a parameter without a type property; min, max and defaultValue have no such
        // marker and take the var's conversion.
        p.type = child.hasProperty ("type") ? static_cast<int> (child["type"]) : -1;
        p.min = child["min"];
        p.max = child["max"];
        p.defaultValue = child["defaultValue"];
        // These three stay empty when the property is absent, so a test can tell "absent" from a
        // zero or empty value.
        if (child.hasProperty ("numSteps"))
            p.numSteps = static_cast<int> (child["numSteps"]);
        if (child.hasProperty ("centerValue"))
            p.centerValue = static_cast<double> (child["centerValue"]);
        if (child.hasProperty ("options"))
            p.options = child["options"].toString();
        layout.parameters.push_back (std::move (p));
    }
    return layout;
}

std::optional<std::uint32_t> LoadReply::parameterIndex (const juce::String& name) const
{
    if (! layout)
        return std::nullopt;
    // This is a linear search by display name; when two parameters share a name, the first one
    // wins.
    for (std::size_t i = 0; i < layout->parameters.size(); ++i)
        if (layout->parameters[i].name == name)
            return static_cast<std::uint32_t> (i);
    return std::nullopt;
}

juce::String LoadReply::parameterId (const juce::String& name) const
{
    if (const auto index = parameterIndex (name))
        return layout->parameters[*index].id;
    return {};
}

LoadReply readLoadReply (const juce::ValueTree& reply)
{
    LoadReply r;
    r.tree = reply;
    // With an invalid reply every field stays at its default, and ok() is false because the tree
    // is invalid.
    if (! reply.isValid())
        return r;
    r.errorMessage = reply["errorMessage"].toString();
    r.pluginId = reply["pluginId"].toString();
    // A description that fails to parse or load leaves the field empty, without setting any error.
    if (const auto xml = juce::parseXML (reply["pluginDescription"].toString()))
    {
        juce::PluginDescription description;
        if (description.loadFromXml (*xml))
            r.description = description;
    }
    if (reply.hasProperty ("parameterLayout"))
        r.layout = readParameterLayout (reply["parameterLayout"]);
    if (reply.hasProperty ("pluginGeneration"))
        r.generation = static_cast<juce::int64> (reply["pluginGeneration"]);
    if (reply.hasProperty ("pluginSlot"))
        r.slot = static_cast<int> (reply["pluginSlot"]);
    if (reply.hasProperty ("latency"))
        r.latency = static_cast<int> (reply["latency"]);
    r.groupOrder = reply["groupOrder"].toString();
    return r;
}

LoadReply loadPlugin (EngineSession& engine, std::uint32_t lane, const juce::String& xml, const LoadOptions& options,
                      std::chrono::milliseconds timeout)
{
    const auto reply = engine.request (lane, makeLoadRequest (xml, options), {}, timeout);
    // When no matching reply arrives in time, an invalid tree goes in, so the result reports not
    // ok.
    return readLoadReply (reply ? reply->tree : juce::ValueTree());
}

juce::ValueTree makePluginRequest (const juce::String& type, const juce::String& pluginId)
{
    auto request = makeMessage (type);
    if (pluginId.isNotEmpty())
        request.setProperty ("pluginId", pluginId, nullptr);
    return request;
}

std::uint32_t activeRequestToken (EngineSession& engine)
{
    return engine.region().load32 (layout::header::activeRequestToken);
}

namespace
{
std::size_t enableWordOffset (std::uint32_t laneSlot, int pluginSlot)
{
    // Each plugin slot has one 4-byte word. For example, lane 0, plugin slot 3 is at 64 + 69248 +
    // 12 = 69324.
    return layout::slotOffset (laneSlot) + layout::slot::pluginEnabled + static_cast<std::size_t> (pluginSlot) * 4;
}
} // namespace

void setPluginEnabled (EngineSession& engine, std::uint32_t laneSlot, int pluginSlot, juce::int64 generation, bool on)
{
    // The low bit is the on flag and the rest is the generation. For example, generation 5 gives
    // 11 when on and 10 when off.
    engine.region().store32 (enableWordOffset (laneSlot, pluginSlot),
                             static_cast<std::uint32_t> (generation) * 2u + (on ? 1u : 0u));
}

std::uint32_t pluginEnabledWord (EngineSession& engine, std::uint32_t laneSlot, int pluginSlot)
{
    return engine.region().load32 (enableWordOffset (laneSlot, pluginSlot));
}

void writeBlockAudio (EngineSession& engine, std::uint32_t laneSlot, std::size_t blockIndex, const StereoAudio& audio)
{
    auto* left = engine.region().samples (laneSlot, blockIndex, 0);
    auto* right = engine.region().samples (laneSlot, blockIndex, 1);
    // At most one block's worth of frames is copied per channel. Shorter input leaves the rest of
    // the block as it was.
    std::memcpy (left, audio.left.data(), std::min (audio.left.size(), layout::blockFrames) * sizeof (float));
    std::memcpy (right, audio.right.data(), std::min (audio.right.size(), layout::blockFrames) * sizeof (float));
}

StereoAudio readBlockAudio (EngineSession& engine, std::uint32_t laneSlot, std::size_t blockIndex, std::size_t frames)
{
    auto& region = engine.region();
    const auto* left = region.samples (laneSlot, blockIndex, 0);
    const auto* right = region.samples (laneSlot, blockIndex, 1);
    // Asking for more than a block's frames is clamped to 2048.
    frames = std::min (frames, layout::blockFrames);
    return { std::vector<float> (left, left + frames), std::vector<float> (right, right + frames) };
}

ProcessedBlock processBlock (EngineSession& engine, int wakeFd, std::uint32_t laneSlot, std::size_t blockIndex,
                             const BlockSpec& spec, const StereoAudio& input, std::chrono::milliseconds timeout)
{
    // The audio must be in place before submitBlock, because submitBlock marks the block ready and
    // the host may start at once.
    writeBlockAudio (engine, laneSlot, blockIndex, input);
    engine.submitBlock (laneSlot, blockIndex, spec);
    // The result of this write is ignored; a missing wake byte only shows up as a timeout.
    const char wake = 1;
    (void) ::write (wakeFd, &wake, 1);

    ProcessedBlock out;
    // The result and the audio are read even when the wait timed out, so callers must check done
    // before trusting them.
    out.done = engine.waitForBlockDone (laneSlot, blockIndex, timeout);
    const auto result = engine.blockResult (laneSlot, blockIndex);
    out.outcome = outcomeOf (result);
    out.latency = latencyOf (result);
    // After this read, the wake socket is drained so that a byte the host sent for this block does
    // not count toward the next one.
    out.audio = readBlockAudio (engine, laneSlot, blockIndex, spec.frames);
    (void) drainSocket (wakeFd);
    return out;
}
} // namespace testengine
