#pragma once

#include "host/LaneGate.h"
#include "host/Logger.h"
#include "plugins/PluginHost.h"
#include "wire/LogCapture.h"
#include "wire/ReaderInside.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace slottest
{
/** Makes the test's main thread JUCE's message thread for the whole process, with an X server of
    its own for windows. */
void ensureMessageThread();

/** For binaries that show no window: declared once at namespace scope, it keeps
    ensureMessageThread from starting an X server (servers of tests running alongside come and
    go on the first free display numbers, where processes without a DISPLAY look). */
struct WithoutDisplay
{
    WithoutDisplay();
};

/** Runs the message loop until the condition holds or the time is up; true when it held. */
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 10000);

/** Runs the message loop until every message posted before this call has been handled. */
void drainMessages();

std::string testPluginPath (const std::string& name);
std::string thirdPartyPluginPath (const std::string& name);

/** The description of the first plugin in a VST3 bundle, as a scan gives it. Fails the test
    when the bundle holds none. */
juce::PluginDescription describe (const std::string& bundlePath);

/** A block of two channels of `frames` samples: channel 0 counts up from `start`, channel 1 down
    from -start, so that every sample tells where it came from. */
juce::AudioBuffer<float> rampBlock (int frames, int start);

/** The log, with the ordinary lines flushed to the file before every count. */
class SlotLog : public LogCapture
{
public:
    int count (vantrel::LogLevel level, const std::string& location, const std::string& text) const;
    /** Lines at `level` and location that contain `part`. */
    int countContaining (vantrel::LogLevel level, const std::string& location, const std::string& part) const;
    /** The whole log as written, lines joined by newlines: for texts that span lines. */
    std::string text() const;
    /** Waits for real-time hand-over lines, which the logger's thread writes. */
    bool waitFor (vantrel::LogLevel level, const std::string& location, const std::string& text, int expected,
                  int timeoutMs = 3000) const;
};

/** Runs work on a thread of its own, as the lane thread would, and waits for it. */
void onLaneThread (const std::function<void()>& work);

using vantrel::test::ReaderInside;

/** A lane of one slot, loaded synchronously on the message thread; fails the test when the load
    fails. */
std::unique_ptr<Plugin> loadInto (const std::string& bundlePath, const juce::String& laneName = "Deck A");
} // namespace slottest
