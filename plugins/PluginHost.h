#pragma once

#include "host/LaneGate.h"
#include "plugins/AudioPlayhead.h"
#include "plugins/Parameter.h"
#include "plugins/PluginInstanceId.h"
#include "plugins/PluginReset.h"
#include "plugins/PluginResult.h"
#include "plugins/PluginVisibility.h"
#include "plugins/PluginWindow.h"
#include "plugins/SampleDelay.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

/** The process-wide plugin format manager with JUCE's default formats. Slots share one through
    juce::SharedResourcePointer; it goes with the last slot. */
class AudioPluginFormatManager : public juce::AudioPluginFormatManager
{
public:
    AudioPluginFormatManager() { addDefaultFormats(); }

    /** The format that can load the description, else null with JUCE's own error text (JUCE 7
        keeps its lookup private; this is the same lookup). */
    juce::AudioPluginFormat* findFormatForDescription (const juce::PluginDescription& pluginDescription,
                                                       juce::String& errorMessage) const;
};

/** One slot of a lane's chain: at most one hosted effect plugin, with what the lane thread needs
    to run it (buffers, bypass delay line, load measurement) and what the engine needs to address
    it (id, parameter layout, editor state).

    Loading and unloading run on the message thread and change what the lane thread reads only
    with the lane's gate closed; `process` runs on the lane thread. */
class Plugin final : public juce::AudioProcessorListener
{
public:
    static constexpr double sampleRate = 44100.0;
    static constexpr int blockSize = 2048;
    /** The largest delay a lane covers (10 s); the bypass ring never follows a latency beyond. */
    static constexpr int maxLatencySamples = 441000;

    /** Statistics of the slow-block warning; lane thread only. */
    struct SlowBlockReport
    {
        bool reported = false;
        std::uint32_t lastReportTime = 0;
        std::uint32_t slowBlockCount = 0;
        double slowestMs = 0.0;
    };

    /** Where the load measurement reads the time. Plain function pointers: read on the lane
        thread. */
    struct Clock
    {
        double (*hiResMilliseconds)() = &juce::Time::getMillisecondCounterHiRes;
        std::uint32_t (*milliseconds)() = &juce::Time::getMillisecondCounter;
    };

    /** Times one `process` call: feeds the load figure and reports slow blocks, rate-limited,
        through the logger's real-time slots. */
    class ScopedPerformanceMeasurer
    {
    public:
        ScopedPerformanceMeasurer (juce::AudioProcessLoadMeasurer& measurer, SlowBlockReport& report, int numFrames,
                                   const juce::String& logName, const Clock& timeSource) noexcept;
        ~ScopedPerformanceMeasurer();
        ScopedPerformanceMeasurer (const ScopedPerformanceMeasurer&) = delete;
        ScopedPerformanceMeasurer& operator= (const ScopedPerformanceMeasurer&) = delete;

    private:
        juce::AudioProcessLoadMeasurer& loadMeasurer;
        SlowBlockReport& slowBlockReport;
        int frames;
        const juce::String& processingLogName;
        const Clock& clock;
        double start;
    };

    explicit Plugin (const juce::String& laneNameToUse);
    ~Plugin() override;
    Plugin (const Plugin&) = delete;
    Plugin& operator= (const Plugin&) = delete;
    Plugin (Plugin&&) = delete;
    Plugin& operator= (Plugin&&) = delete;

    // Loading (message thread) ----------------------------------------------------------------

    LoadPluginResult loadPlugin (juce::PluginDescription pluginDescription, std::optional<PluginInstanceId> requestedId);

    /** A result at once when the load ends before the instance is created (the callback is then
        never called); otherwise none, and the callback gets the result on the message thread,
        unless this slot is destroyed first. */
    std::optional<LoadPluginResult> loadPluginAsync (juce::PluginDescription pluginDescription,
                                                     std::optional<PluginInstanceId> requestedId,
                                                     std::function<void (LoadPluginResult)> callback);

    /** Empties the slot under the gate; a result only when the gate stays busy. */
    std::optional<LoadPluginResult> unloadForLoad();

    /** The result skeleton of a load; refuses instruments. Touches no slot. */
    static LoadPluginResult loadPluginInternal (const juce::PluginDescription& pluginDescription,
                                                const std::optional<juce::Uuid>& requestedId);

    /** Checks a created instance, makes it stereo, captures its parameters and installs it under
        the gate. An instance it does not install is destroyed. */
    LoadPluginResult finalizeLoadPlugin (LoadPluginResult&& incoming, std::unique_ptr<juce::AudioPluginInstance> newInstance);

    /** Empties the slot; the caller holds the gate closed. */
    void unloadUnderGate();

    // Processing (lane thread) ----------------------------------------------------------------

    /** Runs the plugin over the block in place, or, switched off, delays the block by the
        plugin's latency. Blocks of 1 to 2048 frames. */
    void process (juce::AudioBuffer<float>& block, const AudioPlayhead& position);

    /** False means latency-compensated bypass. Lane or message thread; takes effect at the next
        block. */
    void enableProcessing (bool enabled);

    /** Resets the load figure, the local buffer and the plugin's internal state. */
    void resetProcessing();

    /** Plugin name + "-" + the first group of the id; empty when nothing is loaded. */
    juce::String getReadablePluginString() const;

    // Parameters and state (message thread unless said otherwise) ---------------------------

    /** Lane thread: an engine write, by parameter id or else name. Dropped for 250 ms after an
        edit inside the plugin. */
    void setParameter (const juce::String& parameterId, float value);
    float getParameterValue (const juce::String& parameterId) const;
    /** The plugin's text, a blank and its label. */
    juce::String getParameterValueAsText (const juce::String& parameterId) const;
    /** VST3: a zero-length block that hands pending parameter changes to the plugin. The caller
        keeps the gate closed. */
    void flushParametersBeforeStateRead() const;
    GetPluginStateResult readState() const;
    /** The caller keeps the gate closed; refused when nothing is loaded. */
    PluginResult setState (const juce::MemoryBlock& state);

    // Editor window (message thread) -------------------------------------------------------------

    PluginResult setGuiVisibility (PluginVisibility target);
    PluginVisibilityResult getGuiVisibility() const;

    // juce::AudioProcessorListener -------------------------------------------------------------

    void audioProcessorParameterChanged (juce::AudioProcessor* processor, int parameterIndex, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details) override;

    // Fields ----------------------------------------------------------------------------------

    AudioPlayhead playhead;
    juce::String laneName;
    juce::String laneLabel;
    std::function<void (const PluginInstanceId&, const Parameter&)> onParameterChanged;
    std::function<void (const PluginInstanceId&)> onEditorClosed;
    std::function<void (const PluginInstanceId&, juce::Point<int>)> onEditorMoved;
    juce::AudioProcessLoadMeasurer loadMeasurer;
    SlowBlockReport slowBlockReport;
    Clock clock;
    juce::AudioBuffer<float> localBuffer;
    juce::SharedResourcePointer<AudioPluginFormatManager> formatManager;
    SampleDelay sampleDelay;
    /** A latency outside 0..maxLatencySamples that has been reported, so it is logged once. */
    std::optional<int> clampedLatency;
    std::atomic<bool> processingEnabled { false };
    bool wasProcessingEnabled = false;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<ParameterLayout> parameterLayout;
    PluginInstanceId pluginId { PluginInstanceId::null() };
    std::unique_ptr<PluginWindow> window;
    std::optional<juce::PluginDescription> description;
    std::optional<PluginReset> pluginReset;
    std::optional<juce::Point<int>> lastEditorPosition;
    PluginVisibility visibility = PluginVisibility::hidden;
    juce::String processingLogName;
    juce::MidiBuffer midiBuffer;
    LaneGate fallbackGate;
    /** The lane's gate, else fallbackGate; every close of a load goes through it. */
    LaneGate* gate = &fallbackGate;
    /** Cleared first on destruction, so a pending asynchronous completion finds the slot gone. */
    juce::WeakReference<Plugin>::Master masterReference;

private:
    friend class juce::WeakReference<Plugin>;

    Parameter* findParameter (const juce::String& parameterId) const noexcept;
    juce::String parameterMessage (const juce::String& parameterId) const;
    bool setUpStereoBuses (juce::AudioPluginInstance& plugin, const juce::String& label, LoadPluginResult& out);
    void runPlugin (juce::AudioBuffer<float>& block);
    void followLatency();
};
