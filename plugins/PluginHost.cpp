/*
 * Runs one plugin slot. It creates an instance either synchronously or through the format
 * manager's asynchronous path, checks that the instance works as a stereo effect and captures its
 * parameters. It then closes the lane gate and swaps the instance in for whatever the slot held.
 * Each load first unloads the slot under the same gate. Each audio block follows the plugin's
 * reported latency, so that a disabled plugin's bypass is delayed by the same amount. The block is
 * run through a private buffer when enabled and timed by ScopedPerformanceMeasurer, which reports
 * slow blocks at most once every ten seconds.
 */
#include "plugins/PluginHost.h"

#include "host/Logger.h"
#include "host/NativeMac.h"
#include "platform/PluginBinary.h"
#include "platform/VectorOps.h"
#include "plugins/ParameterValidation.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

using vantrel::LogLevel;

namespace
{
// The set-up steps of a load log under the load's own location.
constexpr const char* finalizeLocation = "Plugin::finalizeLoadPlugin";
constexpr const char* processLocation = "Plugin::process";

/** The VST3 format's own text for a plugin file it cannot load. */
juce::String unloadableFileText()
{
    // The format's translated message with its placeholder filled in, so a binary that fails the
    // wholeness check reports the same text the format would.
    return TRANS ("Unable to load XXX plug-in file").replace ("XXX", "VST-3");
}

juce::String describeXml (const juce::PluginDescription& pluginDescription)
{
    // The full description as XML text, for log lines.
    return pluginDescription.createXml()->toString();
}

juce::String laneLabelFor (const juce::String& laneName)
{
    return laneName.isEmpty() ? juce::String() : " (for lane " + laneName + ")";
}

void listBuses (const juce::AudioProcessor& plugin)
{
    // Logs the channel count of every bus in both directions; called only when bus set-up goes
    // wrong.
    for (int i = 0; i < plugin.getBusCount (true); ++i)
        VANTREL_LOG_AT (LogLevel::Info, finalizeLocation,
                        "Input Bus " + juce::String (i) + "\t: " + juce::String (plugin.getChannelCountOfBus (true, i)));
    for (int i = 0; i < plugin.getBusCount (false); ++i)
        VANTREL_LOG_AT (LogLevel::Info, finalizeLocation,
                        "Output Bus " + juce::String (i) + "\t: " + juce::String (plugin.getChannelCountOfBus (false, i)));
}

bool hasStereoMainBuses (const juce::AudioProcessor& plugin)
{
    // Only bus 0 in each direction is checked.
    return plugin.getChannelCountOfBus (true, 0) == 2 && plugin.getChannelCountOfBus (false, 0) == 2;
}

juce::String mainBusCounts (const juce::AudioProcessor& plugin)
{
    return " [" + juce::String (plugin.getChannelCountOfBus (true, 0)) + ":"
           + juce::String (plugin.getChannelCountOfBus (false, 0)) + "]";
}

bool setMainBusToStereo (juce::AudioProcessor& plugin, bool isInput)
{
    // False when the plugin has no main bus in that direction, without asking for a layout change.
    return plugin.getBus (isInput, 0) != nullptr
           && plugin.setChannelLayoutOfBus (isInput, 0, juce::AudioChannelSet::stereo());
}

const char* flagText (bool value)
{
    return value ? "1" : "0";
}

ParameterLayout captureParameters (const juce::AudioProcessor& plugin)
{
    ParameterLayout layout;
    for (auto* parameter : plugin.getParameters())
    {
        if (parameter == nullptr)
        {
            VANTREL_LOG_AT (LogLevel::Error, finalizeLocation, "Parameter does not exist");
            continue;
        }

        const auto steps = parameter->getNumSteps();
        const auto isDiscrete = parameter->isDiscrete();
        const auto isBoolean = parameter->isBoolean();
        // Names are read at up to 1000 characters.
        const auto name = parameter->getName (1000);

        // A discrete parameter with more than 10000 steps is only logged with its flags; it is
        // still added below.
        if (isDiscrete && steps > 10000)
            VANTREL_LOG_AT (LogLevel::Error, finalizeLocation,
                            "Parameter has an invalid number of steps: " + juce::String (steps) + " (" + name + ")"
                                + ", isDiscrete=" + flagText (isDiscrete) + ", " + " isBoolean=" + flagText (isBoolean)
                                + ", " + " isChoice=" + flagText (! parameter->getAllValueStrings().isEmpty()) + ", "
                                + " isMetaParameter=" + flagText (parameter->isMetaParameter()) + ", "
                                + " isAutomatable=" + flagText (parameter->isAutomatable()));

        // Internal parameters and JUCE's MIDI controller stand-ins are nothing the engine drives.
        if (name.equalsIgnoreCase ("Internal") || name.startsWith ("MIDI CC "))
            continue;

        // Values are kept normalized, with min 0 and max 1.
        Parameter entry;
        const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (parameter);
        // The plugin's own parameter ID is used when it offers one, otherwise the display name.
        entry.id = hosted != nullptr ? hosted->getParameterID() : name;
        entry.name = name;
        entry.type = ParameterType::External;
        entry.min = 0.0f;
        entry.max = 1.0f;
        entry.defaultValue = parameter->getDefaultValue();
        // The step count is kept only for boolean or discrete parameters, and value strings only
        // for discrete non-boolean ones. A three-way choice therefore gets three options, while an
        // on/off switch gets none.
        if (isBoolean || isDiscrete)
            entry.numSteps = steps;
        if (isDiscrete && ! isBoolean)
            entry.options = parameter->getAllValueStrings();
        entry.pluginParameter = parameter;
        entry.flag = false;
        // The last seen value starts at the default.
        entry.lastValue.store (entry.defaultValue, std::memory_order_relaxed);

        // Each entry passes validateParameter before it joins the layout.
        validateParameter (entry);
        layout.addParameter (entry);
    }
    return layout;
}
} // namespace

juce::AudioPluginFormat* AudioPluginFormatManager::findFormatForDescription (const juce::PluginDescription& pluginDescription,
                                                                            juce::String& errorMessage) const
{
    // Cleared first, so a match leaves no stale text; the first format whose name matches and
    // whose file check passes wins.
    errorMessage = {};
    for (auto* format : getFormats())
        if (format->getName() == pluginDescription.pluginFormatName
            && format->fileMightContainThisPluginType (pluginDescription.fileOrIdentifier))
            return format;

    errorMessage = NEEDS_TRANS ("No compatible plug-in format exists for this plug-in");
    return nullptr;
}

// ScopedPerformanceMeasurer -------------------------------------------------------------------

Plugin::ScopedPerformanceMeasurer::ScopedPerformanceMeasurer (juce::AudioProcessLoadMeasurer& measurer,
                                                              SlowBlockReport& report, int numFrames,
                                                              const juce::String& logName,
                                                              const Clock& timeSource) noexcept
    : loadMeasurer (measurer),
      slowBlockReport (report),
      frames (numFrames),
      processingLogName (logName),
      clock (timeSource),
      start (timeSource.hiResMilliseconds())
{
}

Plugin::ScopedPerformanceMeasurer::~ScopedPerformanceMeasurer()
{
    // Runs as the scope ends, so the time covers all of process after the measurer is built,
    // bypass path included.
    const auto elapsed = clock.hiResMilliseconds() - start;
    loadMeasurer.registerRenderTime (elapsed, frames);

    // Slow: more than half of the block's duration at 44100 Hz.
    if (! (elapsed > frames * 500.0 / sampleRate))
        return;

    // Slow blocks are counted and the slowest is kept until the next report. For example, with 512
    // frames and a sampleRate of 48000, the limit is 512 * 500 / 48000 ≈ 5.33 ms.
    auto& report = slowBlockReport;
    ++report.slowBlockCount;
    report.slowestMs = std::max (report.slowestMs, elapsed);

    const auto now = clock.milliseconds();
    // After the first report, another comes only once 10000 ms of clock time have passed; slow
    // blocks in between add to the counts.
    if (report.reported && now - report.lastReportTime < 10000u)
        return;

    if (vantrel::Logger::logger.shouldLog (LogLevel::Warn))
    {
        // Capped at INT_MAX before the int cast, so an extreme duration cannot overflow.
        const auto microseconds = std::min (report.slowestMs * 1000.0, static_cast<double> (INT_MAX));
        // A fixed stack buffer: snprintf truncates longer text instead of allocating on the
        // processing path.
        char text[256];
        std::snprintf (text, sizeof (text),
                       "A single plugin spent more than half of the available audio processing time in %u block(s), "
                       "the slowest %d us: %s",
                       report.slowBlockCount, static_cast<int> (microseconds), processingLogName.toRawUTF8());
        (void) vantrel::Logger::logger.LogsRealtime (LogLevel::Warn, processLocation, text);
    }

    // The counters restart even when Warn is filtered out, so the next window starts fresh.
    report.reported = true;
    report.lastReportTime = now;
    report.slowBlockCount = 0;
    report.slowestMs = 0.0;
}

// Construction ----------------------------------------------------------------------------------

Plugin::Plugin (const juce::String& laneNameToUse)
    : laneName (laneNameToUse), laneLabel (laneLabelFor (laneNameToUse)), processingLogName (laneLabel)
{
    // No plugin is loaded yet, so this only prepares the load meter and clears the buffer.
    resetProcessing();
}

Plugin::~Plugin()
{
    // Invalidates weak references, so an asynchronous load that completes after the slot is gone
    // drops its instance and skips its callback.
    masterReference.clear();
}

// Loading ----------------------------------------------------------------------------------------

LoadPluginResult Plugin::loadPluginInternal (const juce::PluginDescription& pluginDescription,
                                             const std::optional<juce::Uuid>& requestedId)
{
    LoadPluginResult result;
    // The result carries the requested id and description forward, because finalizeLoadPlugin
    // reads both.
    result.pluginId = requestedId;
    result.pluginDescription = pluginDescription;

    // Declares itself an instrument, but is an effect.
    static const juce::StringArray acceptedInstruments { "Loopcloud" };
    // Listed names skip the instrument check entirely.
    if (acceptedInstruments.contains (pluginDescription.name))
        return result;

    if (pluginDescription.isInstrument)
        result.error ("Plugin format not supported. Vantrel does not support instruments, only audio effects.\n"
                          + pluginDescription.descriptiveName + " (" + pluginDescription.pluginFormatName + ")",
                      {});
    return result;
}

std::optional<LoadPluginResult> Plugin::unloadForLoad()
{
    // Unloading needs the lane gate closed; if the gate cannot close, the current plugin stays and
    // the load is refused.
    const LaneGate::ScopedClose close (*gate);
    if (! close.closed())
    {
        LoadPluginResult busy;
        busy.error ("The lane stays busy, cannot load a plugin", laneName);
        return busy;
    }
    unloadUnderGate();
    return std::nullopt;
}

void Plugin::unloadUnderGate()
{
    VANTREL_LOG (LogLevel::Debug, "invoking Plugin::unload()");
    if (instance != nullptr)
        VANTREL_LOG (LogLevel::Info, "Unloading plugin: " + getReadablePluginString() + laneLabel);

    // The editor window goes first, and pluginReset, which was built from the instance, is dropped
    // before the instance itself.
    window.reset();
    lastEditorPosition.reset();
    processingEnabled.store (false, std::memory_order_relaxed);
    pluginReset.reset();
    instance.reset();
    description.reset();
    parameterLayout.reset();
    // The id returns to null, which is how the group recognises an empty slot.
    pluginId = PluginInstanceId::null();
    processingLogName = laneLabel;
}

LoadPluginResult Plugin::loadPlugin (juce::PluginDescription pluginDescription, std::optional<PluginInstanceId> requestedId)
{
    // Whatever the slot held is unloaded before loading begins, so a failed load leaves the slot
    // empty.
    if (auto busy = unloadForLoad())
        return std::move (*busy);

    VANTREL_LOG (LogLevel::Info, "Loading plugin: " + describeXml (pluginDescription) + laneLabel);

    auto result = loadPluginInternal (pluginDescription, requestedId);
    if (result.errorMessage.isNotEmpty())
        return result;

    std::unique_ptr<juce::AudioPluginInstance> created;
    if (auto* format = formatManager->findFormatForDescription (pluginDescription, result.errorMessage))
    {
        // The binary is checked before the format touches it.
        if (vantrel::platform::pluginBinaryIsWhole (pluginDescription.pluginFormatName, pluginDescription.fileOrIdentifier))
            created = format->createInstanceFromDescription (pluginDescription, sampleRate, blockSize, result.errorMessage);
        else
            result.errorMessage = unloadableFileText();
    }

    // Also called on failure, because finalizeLoadPlugin turns a null instance or error text into
    // the returned error.
    return finalizeLoadPlugin (std::move (result), std::move (created));
}

std::optional<LoadPluginResult> Plugin::loadPluginAsync (juce::PluginDescription pluginDescription,
                                                         std::optional<PluginInstanceId> requestedId,
                                                         std::function<void (LoadPluginResult)> callback)
{
    if (auto busy = unloadForLoad())
        return busy;

    VANTREL_LOG (LogLevel::Info, "Loading plugin async: " + describeXml (pluginDescription) + laneLabel);

    auto result = loadPluginInternal (pluginDescription, requestedId);
    if (result.errorMessage.isNotEmpty())
        return result;

    // The raw slot pointer is used only after the weak reference shows the slot still exists.
    auto completion = [slotReference = juce::WeakReference<Plugin> (this), held = std::move (result),
                       onLoaded = std::move (callback),
                       slot = this] (std::unique_ptr<juce::AudioPluginInstance> created, const juce::String& error) mutable {
        auto newInstance = std::move (created);
        if (slotReference.get() == nullptr)
            return; // the slot went meanwhile: nobody waits for this load

        // The creation error from the format replaces any message held so far.
        held.errorMessage = error;
        const auto name = held.pluginDescription.name;

        LoadPluginResult out;
        // Exceptions caught by callCatchingObjCExceptions during set-up become an error result
        // instead of leaving the completion.
        const auto thrown = callCatchingObjCExceptions (
            [&] { out = slot->finalizeLoadPlugin (std::move (held), std::move (newInstance)); });
        if (! thrown.empty())
        {
            // A partly filled result is discarded, so only the error remains.
            out = LoadPluginResult();
            out.error ("The plugin threw " + juce::String::fromUTF8 (thrown.c_str()) + " while it loaded (" + name + ")",
                       slot->laneName);
        }

        // The callback runs for success and failure alike, but never when the slot is gone.
        if (onLoaded)
            onLoaded (out);
    };

    // A binary cut short would bring the process down inside the loader: fail as the format
    // does, from the message loop like any completion.
    if (! vantrel::platform::pluginBinaryIsWhole (pluginDescription.pluginFormatName, pluginDescription.fileOrIdentifier))
        juce::MessageManager::callAsync ([completion]() mutable { completion (nullptr, unloadableFileText()); });
    else
        formatManager->createPluginInstanceAsync (pluginDescription, sampleRate, blockSize, std::move (completion));
    // No value means the load is under way and the callback will report its outcome.
    return std::nullopt;
}

bool Plugin::setUpStereoBuses (juce::AudioPluginInstance& plugin, const juce::String& label, LoadPluginResult& out)
{
    // Main input and output are first asked for stereo one at a time. A failure here is only
    // logged, because the whole-layout attempt below may still succeed.
    if (! setMainBusToStereo (plugin, true))
    {
        listBuses (plugin);
        VANTREL_LOG_AT (LogLevel::Info, finalizeLocation, "Could not initialize input to stereo for " + label);
    }
    if (! setMainBusToStereo (plugin, false))
    {
        listBuses (plugin);
        VANTREL_LOG_AT (LogLevel::Info, finalizeLocation, "Could not initialize output to stereo for " + label);
    }
    // Done when both main buses already report two channels.
    if (hasStereoMainBuses (plugin))
        return true;

    // Fallback: one stereo input and one stereo output as a whole layout, checked, applied and
    // then checked again. Each failure ends with an error that lists the main bus counts.
    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add (juce::AudioChannelSet::stereo());
    stereo.outputBuses.add (juce::AudioChannelSet::stereo());

    if (! plugin.checkBusesLayoutSupported (stereo))
    {
        listBuses (plugin);
        out.error ("Plugin does not support stereo. Vantrel only supports stereo effect plugins.\n" + label
                       + mainBusCounts (plugin),
                   {});
        return false;
    }
    if (! plugin.setBusesLayout (stereo))
    {
        listBuses (plugin);
        out.error ("Plugin failed to configure channel layout. Vantrel only supports stereo effect plugins.\n" + label
                       + mainBusCounts (plugin),
                   {});
        return false;
    }
    if (hasStereoMainBuses (plugin))
        return true;

    listBuses (plugin);
    out.error ("Plugin failed to configure channel layout correctly. Vantrel only supports stereo effect plugins.\n"
                   + label + mainBusCounts (plugin),
               {});
    return false;
}

LoadPluginResult Plugin::finalizeLoadPlugin (LoadPluginResult&& incoming, std::unique_ptr<juce::AudioPluginInstance> newInstance)
{
    LoadPluginResult out;
    // Refused unless on the message thread, before any other check.
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        out.error ("not called from the main thread", laneName);
        return out;
    }

    const auto requestedId = incoming.pluginId;
    const auto creationError = std::move (incoming.errorMessage);
    auto requested = std::move (incoming.pluginDescription);

    // Either a missing instance or any error text counts as failure.
    if (newInstance == nullptr || creationError.isNotEmpty())
    {
        VANTREL_LOG (LogLevel::Error, "Audio plugin format manager failed to load the plugin!");
        // An empty format name or file is also reported through internalEffectsCheck, besides the
        // returned error.
        if (requested.pluginFormatName.isEmpty())
            vantrel::internalEffectsCheck (false, "Plugin description is empty: " + describeXml (requested));
        if (requested.fileOrIdentifier.isEmpty())
            vantrel::internalEffectsCheck (false, "File or identifier is empty: " + describeXml (requested));

        // The error names the plugin by its descriptive name, falling back to name, followed by
        // format and file.
        const auto name = requested.descriptiveName.isEmpty() ? requested.name : requested.descriptiveName;
        out.error (creationError + " (" + name + ", " + requested.pluginFormatName + ", '" + requested.fileOrIdentifier + "')",
                   {});
        return out;
    }

    const auto label = requested.descriptiveName + " (" + requested.pluginFormatName + ")";

    if (! setUpStereoBuses (*newInstance, label, out))
        return out;

    // The layout is captured before the gate closes: the result keeps one copy and the slot
    // receives its own.
    out.parameterLayout = captureParameters (*newInstance);
    auto ownLayout = std::make_unique<ParameterLayout> (*out.parameterLayout);

    {
        // The swap happens with the lane gate closed, as in unloadForLoad. If the gate cannot
        // close, the new instance is dropped and the slot stays unloaded.
        const LaneGate::ScopedClose close (*gate);
        if (! close.closed())
        {
            out.error ("The lane stays busy, cannot load the plugin (" + label + ")", laneName);
            return out;
        }

        // Clears whatever the slot holds at this point before installing the new instance.
        unloadUnderGate();
        instance = std::move (newInstance);
        instance->addListener (this);
        // The slot's description is filled from the instance itself, while the result returns the
        // requested one.
        description.emplace();
        instance->fillInPluginDescription (*description);
        parameterLayout = std::move (ownLayout);
        // Without a requested id, a new random Uuid becomes the plugin's id.
        pluginId = requestedId.value_or (juce::Uuid());
        out.pluginId = pluginId;
        out.pluginDescription = std::move (requested);
        processingLogName = getReadablePluginString() + laneLabel;

        // The meter, the buffer and the enabled-edge flag restart, so the first enabled block
        // resets the plugin in process.
        loadMeasurer.reset (sampleRate, blockSize);
        localBuffer.clear();
        wasProcessingEnabled = false;

        // prepareToPlay comes before reset, and pluginReset is set up only afterwards.
        instance->prepareToPlay (sampleRate, blockSize);
        instance->reset();

        // At least two channels, or more when either side of the plugin needs them; for example, 2
        // in and 6 out gives 6.
        const auto channels = std::max ({ 2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels() });
        if (localBuffer.getNumChannels() != channels || localBuffer.getNumSamples() != blockSize)
        {
            localBuffer.setSize (channels, blockSize);
            localBuffer.clear();
        }

        pluginReset.emplace (*instance);

        // Room for the latency the plugin reports now, so the lane thread need not allocate.
        sampleDelay.reserve (std::clamp (instance->getLatencySamples(), 0, maxLatencySamples));
    }

    VANTREL_LOG (LogLevel::Info, "Loading plugin " + out.pluginDescription.fileOrIdentifier + " succes ("
                                     + getReadablePluginString() + ")" + laneLabel);
    return out;
}

// Processing --------------------------------------------------------------------------------------

void Plugin::process (juce::AudioBuffer<float>& block, const AudioPlayhead& position)
{
    // The plugin's playhead follows this block's position, which is already delayed by earlier
    // slots.
    playhead.position = position.position;
    const ScopedPerformanceMeasurer measurer (loadMeasurer, slowBlockReport, block.getNumSamples(), processingLogName, clock);

    // Read once: a concurrent switch takes effect at the next block.
    const auto enabled = processingEnabled.load (std::memory_order_relaxed);

    // On the switch from off to on, the plugin and the delay line start fresh, so no stale tail or
    // old input leaks in.
    if (enabled && ! wasProcessingEnabled)
    {
        resetProcessing();
        sampleDelay.clear();
    }

    // An empty slot leaves the block untouched.
    if (instance != nullptr)
    {
        // Latency is followed even while disabled, so the bypass delay keeps matching the plugin.
        followLatency();
        if (enabled)
        {
            // The ring keeps the dry input, so switching off later continues without a gap.
            sampleDelay.push (block);
            runPlugin (block);
        }
        else
        {
            // Bypass delays the block by the plugin's latency, so output timing stays the same as
            // when enabled.
            sampleDelay.process (block);
        }
    }

    wasProcessingEnabled = enabled;
}

void Plugin::followLatency()
{
    const auto reported = instance->getLatencySamples();
    // The reported latency is clamped to 0..maxLatencySamples for the delay line.
    const auto latency = std::clamp (reported, 0, maxLatencySamples);

    if (latency != reported)
    {
        // Warns once per distinct out-of-range value. A plugin reporting -5 on every block warns
        // on the first block only, and an in-range report clears the remembered value.
        if (clampedLatency != reported)
        {
            clampedLatency = reported;
            VANTREL_LOG_AT (LogLevel::Warn, processLocation,
                            "Plugin " + getReadablePluginString() + " reports a latency of " + juce::String (reported)
                                + " samples, outside 0 to " + juce::String (maxLatencySamples)
                                + "; its bypass is delayed by " + juce::String (latency) + laneLabel);
        }
    }
    else
    {
        clampedLatency.reset();
    }

    // The delay line is resized only when the latency changes, and its delay is set to the full
    // length.
    if (latency != sampleDelay.getMaxDelay())
    {
        VANTREL_LOG_AT (LogLevel::Info, processLocation,
                        "Plugin " + getReadablePluginString() + " latency changed to " + juce::String (latency) + laneLabel);
        sampleDelay.setMaxDelay (latency);
        sampleDelay.setDelay (latency);
    }
}

void Plugin::runPlugin (juce::AudioBuffer<float>& block)
{
    const auto channels = block.getNumChannels();
    const auto frames = block.getNumSamples();

    // If the local buffer has fewer channels or frames than the block, the block passes through
    // unprocessed after an error log.
    if (localBuffer.getNumChannels() < channels)
    {
        VANTREL_LOG_AT (LogLevel::Error, processLocation,
                        "Plugin::process - plugin and local buffer channels do not match : "
                            + juce::String (localBuffer.getNumChannels()) + ", " + juce::String (channels) + ", "
                            + getReadablePluginString() + laneLabel);
        return;
    }
    if (localBuffer.getNumSamples() < frames)
    {
        VANTREL_LOG_AT (LogLevel::Error, processLocation,
                        "Plugin::process - plugin and local buffer bufferSize does not match : "
                            + juce::String (localBuffer.getNumSamples()) + ", " + juce::String (frames) + ", "
                            + getReadablePluginString() + laneLabel);
        return;
    }

    // Raw copies: AudioBuffer's "is clear" shortcut would not see what the plugin writes
    // through the block view below.
    for (int channel = 0; channel < localBuffer.getNumChannels(); ++channel)
    {
        // Local channels beyond the block's count are zeroed; a 2-channel block in a 4-channel
        // local buffer clears channels 2 and 3.
        auto* local = localBuffer.getWritePointer (channel);
        if (channel < channels)
            juce::FloatVectorOperations::copy (local, block.getReadPointer (channel), frames);
        else
            vantrel::platform::clearFloats (local, frames);
    }

    // The playhead is set before every call, and the MIDI buffer is emptied so each call starts
    // with no events.
    instance->setPlayHead (&playhead);
    midiBuffer.clear();

    // The plugin sees exactly the block's frames: trailing silence would feed delays and
    // reverbs a signal the engine never sent.
    if (frames == localBuffer.getNumSamples())
    {
        instance->processBlock (localBuffer, midiBuffer);
    }
    else
    {
        // A view over the first frames of the local channels, without copying.
        juce::AudioBuffer<float> blockView (localBuffer.getArrayOfWritePointers(), localBuffer.getNumChannels(), frames);
        instance->processBlock (blockView, midiBuffer);
    }

    // Only the block's own channels are copied back; any extra plugin channels are dropped.
    for (int channel = 0; channel < channels; ++channel)
        juce::FloatVectorOperations::copy (block.getWritePointer (channel), localBuffer.getReadPointer (channel), frames);
}

void Plugin::enableProcessing (bool enabled)
{
    VANTREL_LOG (LogLevel::Info, juce::String (enabled ? "Enabled" : "Disabled") + " plugin processing ("
                                     + getReadablePluginString() + ")" + laneLabel);
    // A relaxed store: process reads the flag once per block.
    processingEnabled.store (enabled, std::memory_order_relaxed);
}

void Plugin::resetProcessing()
{
    loadMeasurer.reset (sampleRate, blockSize);
    localBuffer.clear();
    wasProcessingEnabled = false;
    // The plugin itself is reset only once a load has set up pluginReset.
    if (pluginReset.has_value())
        (*pluginReset) (localBuffer, midiBuffer);
}

juce::String Plugin::getReadablePluginString() const
{
    if (! description.has_value())
        return {};
    // The plugin name plus the first group of the dashed id; "Comp" with an id starting
    // "1a2b3c4d-" gives "Comp-1a2b3c4d". Empty when no plugin is loaded.
    return description->name + "-" + pluginId.toDashedString().upToFirstOccurrenceOf ("-", false, false);
}

// juce::AudioProcessorListener ----------------------------------------------------------------------

