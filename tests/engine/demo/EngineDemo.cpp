// The host's main job, seen from the engine: starts the real host as the engine does, greets it,
// creates a lane, attaches the lane to shared memory, sends a block of audio through it, loads the
// bundled test effect into the lane by request, switches it on through its enable word, sends
// audio through it, changes its gain through the shared-memory ring and reads the value back.
// Prints every step and the levels; exits 1 when the host link itself fails.

#include "engine/EnginePlugins.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <unistd.h>

using namespace testengine;
using namespace std::chrono_literals;

namespace
{
void say (const std::string& text) { std::cout << text << std::endl; }

// Builds one line of the form `type { name="value" ... }` from the tree's properties, leaving out
// messageUuid. Binary values print as their byte count, and text longer than 60 characters or
// holding a newline prints as its character count. A tree of type "reply" with sequence 1 prints
// as `reply { sequence="1" }`.
std::string describe (const juce::ValueTree& tree)
{
    juce::String text = tree.getType().toString() + " {";
    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        if (name.toString() == "messageUuid")
            continue;
        const auto& value = tree[name];
        if (const auto* block = value.getBinaryData())
            text << " " << name.toString() << "=<" << juce::String (block->getSize()) << " bytes>";
        else if (value.toString().length() > 60 || value.toString().containsChar ('\n'))
            text << " " << name.toString() << "=<" << juce::String (value.toString().length()) << " characters>";
        else
            text << " " << name.toString() << "=\"" << value.toString() << "\"";
    }
    return (text + " }").toStdString();
}

// Returns 1 so that main can end with `return fail (...)` and exit with status 1.
int fail (const std::string& why)
{
    say ("FAILED: " + why);
    return 1;
}

// Root mean square of the samples; an empty vector gives 0 instead of dividing by zero. A sine of
// amplitude 0.5 gives about 0.354, which decibels prints as "-9.0 dBFS".
double rms (const std::vector<float>& samples)
{
    double sum = 0.0;
    for (const auto s : samples)
        sum += static_cast<double> (s) * s;
    return samples.empty() ? 0.0 : std::sqrt (sum / static_cast<double> (samples.size()));
}

std::string decibels (double level)
{
    // Levels at or below -120 dB, silence included, print as -120.0, with one decimal place.
    return juce::String (juce::Decibels::gainToDecibels (level, -120.0), 1).toStdString() + " dBFS";
}

/** One block of a 440 Hz tone through the lane; prints the levels going in and coming back. */
bool sendTone (EngineSession& engine, int wakeFd, std::uint32_t sequence, const std::string& what)
{
    constexpr std::size_t frames = 512;
    StereoAudio tone { std::vector<float> (frames), std::vector<float> (frames) };
    for (std::size_t i = 0; i < frames; ++i)
    {
        // Time runs on across blocks: sequence 3 starts at sample (3 - 1) x 512 = 1024, so
        // consecutive calls make one continuous tone. Sequences start at 1.
        const auto t = static_cast<double> ((sequence - 1) * frames + i) / 44100.0;
        tone.left[i] = tone.right[i] = static_cast<float> (0.5 * std::sin (2.0 * 3.141592653589793 * 440.0 * t));
    }
    BlockSpec spec;
    spec.epoch = 1;
    spec.sequence = sequence;
    spec.frames = static_cast<std::uint32_t> (frames);
    // The sample position matches the tone's start, 1024 for sequence 3.
    spec.samplePosition = static_cast<std::int64_t> ((sequence - 1) * frames);
    // Waits at most 2 s for the answer; block.done stays false when none came.
    const auto block = processBlock (engine, wakeFd, 0, 0, spec, tone, 2s);
    if (! block.done)
    {
        say (what + ": the block was not answered within 2 s");
        return false;
    }
    say (what + ": outcome " + std::to_string (block.outcome) + ", chain latency " + std::to_string (block.latency)
         + " samples, level in " + decibels (rms (tone.left)) + ", out " + decibels (rms (block.audio.left)));
    return true;
}
} // namespace

int main()
{
    // Exceptions from any engine helper end up in the catch below, which prints them as FAILED and
    // exits with status 1.
    try
    {
        EngineSession engine;
        say ("started " + hostExecutable() + " as pid " + std::to_string (engine.host().pid()));
        say ("host says: " + describe (engine.hello()));
        // The pid read from the region's header is printed under the pid above, so the two can be
        // compared.
        say ("region header hostPid: " + std::to_string (engine.region().load32 (layout::header::hostPid)));

        auto ping = makeMessage ("hostPing");
        ping.setProperty ("sequence", 1, nullptr);
        if (! engine.send (0, ping))
            return fail ("the channel refused the ping");
        // Waits up to 5 s; the result is empty when nothing arrives.
        const auto pong = engine.receive (5s);
        if (! pong)
            return fail ("no pong");
        say ("ping 1 -> " + describe (pong->tree));

        const std::uint32_t lane = 1;
        engine.initLane (lane, "Demo lane");
        say ("lane 1 created (init, laneId \"Demo lane\")");

        // Lane 1 goes to region slot 0 with epoch 1. An invalid reply means no answer came, and a
        // non-empty errorMessage means the host refused.
        auto attached = engine.attach (lane, 0, 1);
        if (! attached.reply.isValid())
            return fail ("no answer to attachSharedMemory");
        say ("attach lane 1 to region slot 0, epoch 1 -> " + describe (attached.reply));
        if (attached.reply["errorMessage"].toString().isNotEmpty())
            return fail ("the host refused the attach");

        const std::size_t frames = 512;
        // The samples go straight into shared memory at slot 0, block 0: channel 0 holds a 0.5
        // sine and channel 1 a 0.25 cosine.
        for (std::size_t i = 0; i < frames; ++i)
        {
            const auto phase = 2.0 * 3.141592653589793 * 440.0 * static_cast<double> (i) / 44100.0;
            engine.region().samples (0, 0, 0)[i] = static_cast<float> (0.5 * std::sin (phase));
            engine.region().samples (0, 0, 1)[i] = static_cast<float> (0.25 * std::cos (phase));
        }
        // Copies the left channel before submitting, because the result comes back in the same
        // region memory.
        std::vector<float> before (engine.region().samples (0, 0, 0), engine.region().samples (0, 0, 0) + frames);

        BlockSpec block;
        block.epoch = 1;
        block.sequence = 1;
        block.frames = static_cast<std::uint32_t> (frames);
        engine.submitBlock (0, 0, block);
        // One byte on the wake socket tells the lane that a block is waiting; the result of the
        // write is ignored.
        const char wakeByte = 1;
        (void) ::write (attached.wake.get(), &wakeByte, 1);
        say ("submitted a block of 512 frames (440 Hz) in slot 0, block 0, and woke the lane");

        if (engine.waitForBlockDone (0, 0, 2s))
        {
            // Gives the host up to 1 s to write its wake byte back before the socket is drained
            // and the bytes counted.
            pollfd wake { attached.wake.get(), POLLIN, 0 };
            (void) ::poll (&wake, 1, 1000);
            const auto result = engine.blockResult (0, 0);
            bool unchanged = true;
            for (std::size_t i = 0; i < frames; ++i)
                unchanged = unchanged && engine.region().samples (0, 0, 0)[i] == before[i];
            // The result packs the outcome into its low 32 bits and the chain latency into its
            // high 32. The value 64 << 32 reads as outcome 0 and latency 64.
            say ("block done: outcome " + std::to_string (result & 0xffffffffu) + ", chain latency "
                 + std::to_string (result >> 32) + " samples, audio " + (unchanged ? "unchanged" : "changed")
                 + " (empty chain), wake bytes back: " + std::to_string (drainSocket (attached.wake.get())));
        }
        else
        {
            // A block that does not finish is reported but not treated as failure; the demo goes
            // on.
            say ("block still waiting after 2 s: this build's lanes keep their slot but run no real-time thread yet");
        }

        // The bundled test effect, described by the host's own scan mode and loaded by request.
        const auto description = scanPlugin (testPluginBundle ("VantrelTestEffect"));
        if (! description)
            return fail ("the host's scan found no plugin in " + testPluginBundle ("VantrelTestEffect"));
        say ("scanned " + description->fileOrIdentifier.toStdString() + ": " + description->name.toStdString() + " ("
             + description->pluginFormatName.toStdString() + ", " + std::to_string (description->numInputChannels) + " in, "
             + std::to_string (description->numOutputChannels) + " out)");

        LoadOptions loadOptions;
        loadOptions.requestToken = 1;
        const auto loaded = loadPlugin (engine, lane, descriptionXml (*description), loadOptions);
        if (! loaded.tree.isValid())
            return fail ("no answer to loadPlugin");
        say ("loadPlugin -> " + describe (loaded.tree));
        // Loading counts as done only with a success, a slot, a generation and a parameter named
        // Gain, because every later step needs all of them.
        if (! loaded.ok() || ! loaded.slot || ! loaded.generation || ! loaded.parameterIndex ("Gain"))
            return fail ("the host did not load the test effect: " + loaded.errorMessage.toStdString());
        // The parameter list prints only when the reply carried a layout.
        for (std::size_t i = 0; loaded.layout && i < loaded.layout->parameters.size(); ++i)
        {
            const auto& p = loaded.layout->parameters[i];
            say ("  parameter " + std::to_string (i) + ": \"" + p.name.toStdString() + "\" id " + p.id.toStdString()
                 + ", default " + juce::String (p.defaultValue).toStdString());
        }
        const auto generation = static_cast<std::uint32_t> (*loaded.generation);

        // Sequence 2, because sequence 1 was the block filled by hand above; the tone's phase
        // carries on from it.
        if (! sendTone (engine, attached.wake.get(), 2, "block through the loaded effect, still switched off"))
            return 1;

        setPluginEnabled (engine, 0, *loaded.slot, generation, true);
        // The enable word is generation x 2 + 1 when on, so generation 3 gives 7.
        say ("enable word " + std::to_string (*loaded.slot) + " = " + std::to_string (pluginEnabledWord (engine, 0, *loaded.slot))
             + " (generation " + std::to_string (generation) + " x 2 + 1: on)");
        if (! sendTone (engine, attached.wake.get(), 3, "block with the effect switched on (gain 1.0)"))
            return 1;

        // 0.25 is the parameter's normalised value. On the 0..2 range the print names, that is a
        // gain of 0.5, about 6.0 dB down.
        engine.pushParameterChange (0, generation, *loaded.parameterIndex ("Gain"), 0.25f);
        say ("parameter ring: generation " + std::to_string (generation) + ", index "
             + std::to_string (*loaded.parameterIndex ("Gain")) + " (Gain) = 0.25 (a gain of 0.5 on its 0..2 range)");
        if (! sendTone (engine, attached.wake.get(), 4, "block after the gain change"))
            return 1;

        // Both the raw value and its text form are read; a request with no answer prints "(no
        // answer)".
        for (const auto* type : { "getParameterValue", "getParameterValueAsText" })
        {
            auto read = makeMessage (type);
            read.setProperty ("pluginId", loaded.pluginId, nullptr);
            read.setProperty ("parameterId", loaded.parameterId ("Gain"), nullptr);
            const auto value = engine.request (lane, read);
            say (std::string (type) + " -> " + (value ? describe (value->tree) : std::string ("(no answer)")));
        }

        auto removal = makeMessage ("removePlugin");
        removal.setProperty ("pluginId", loaded.pluginId, nullptr);
        const auto removed = engine.request (lane, removal);
        say ("removePlugin -> " + (removed ? describe (removed->tree) : std::string ("(no answer)")));

        say ("detach -> " + describe (engine.request (lane, makeMessage ("detachSharedMemory"))->tree));
        say ("removeLane -> " + describe (engine.request (lane, makeMessage ("removeLane"))->tree));

        // quit gives the host's exit status, or nothing when the host is still running. Only a
        // status of 0 makes the demo exit with 0.
        const auto status = engine.quit();
        say ("quit -> host exit status " + (status ? std::to_string (*status) : std::string ("(still running)")));
        return status == 0 ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        return fail (e.what());
    }
}
