// The host's main job, seen from the engine: starts the real host as the engine does, greets it,
// creates a lane, attaches the lane to shared memory, sends a block of audio through it and
// tells what came back. Prints every step; exits 1 when the host link itself fails.

#include "engine/EngineSession.h"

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

std::string describe (const juce::ValueTree& tree)
{
    juce::String text = tree.getType().toString() + " {";
    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        if (name.toString() == "messageUuid")
            continue;
        text << " " << name.toString() << "=\"" << tree[name].toString() << "\"";
    }
    return (text + " }").toStdString();
}

int fail (const std::string& why)
{
    say ("FAILED: " + why);
    return 1;
}
} // namespace

int main()
{
    try
    {
        EngineSession engine;
        say ("started " + hostExecutable() + " as pid " + std::to_string (engine.host().pid()));
        say ("host says: " + describe (engine.hello()));
        say ("region header hostPid: " + std::to_string (engine.region().load32 (layout::header::hostPid)));

        auto ping = makeMessage ("hostPing");
        ping.setProperty ("sequence", 1, nullptr);
        if (! engine.send (0, ping))
            return fail ("the channel refused the ping");
        const auto pong = engine.receive (5s);
        if (! pong)
            return fail ("no pong");
        say ("ping 1 -> " + describe (pong->tree));

        const std::uint32_t lane = 1;
        engine.initLane (lane, "Demo lane");
        say ("lane 1 created (init, laneId \"Demo lane\")");

        auto attached = engine.attach (lane, 0, 1);
        if (! attached.reply.isValid())
            return fail ("no answer to attachSharedMemory");
        say ("attach lane 1 to region slot 0, epoch 1 -> " + describe (attached.reply));
        if (attached.reply["errorMessage"].toString().isNotEmpty())
            return fail ("the host refused the attach");

        const std::size_t frames = 512;
        for (std::size_t i = 0; i < frames; ++i)
        {
            const auto phase = 2.0 * 3.141592653589793 * 440.0 * static_cast<double> (i) / 44100.0;
            engine.region().samples (0, 0, 0)[i] = static_cast<float> (0.5 * std::sin (phase));
            engine.region().samples (0, 0, 1)[i] = static_cast<float> (0.25 * std::cos (phase));
        }
        std::vector<float> before (engine.region().samples (0, 0, 0), engine.region().samples (0, 0, 0) + frames);

        BlockSpec block;
        block.epoch = 1;
        block.sequence = 1;
        block.frames = static_cast<std::uint32_t> (frames);
        engine.submitBlock (0, 0, block);
        const char wakeByte = 1;
        (void) ::write (attached.wake.get(), &wakeByte, 1);
        say ("submitted a block of 512 frames (440 Hz) in slot 0, block 0, and woke the lane");

        if (engine.waitForBlockDone (0, 0, 2s))
        {
            pollfd wake { attached.wake.get(), POLLIN, 0 };
            (void) ::poll (&wake, 1, 1000);
            const auto result = engine.blockResult (0, 0);
            bool unchanged = true;
            for (std::size_t i = 0; i < frames; ++i)
                unchanged = unchanged && engine.region().samples (0, 0, 0)[i] == before[i];
            say ("block done: outcome " + std::to_string (result & 0xffffffffu) + ", chain latency "
                 + std::to_string (result >> 32) + " samples, audio " + (unchanged ? "unchanged" : "changed")
                 + " (empty chain), wake bytes back: " + std::to_string (drainSocket (attached.wake.get())));
        }
        else
        {
            say ("block still waiting after 2 s: this build's lanes keep their slot but run no real-time thread yet");
        }

        say ("detach -> " + describe (engine.request (lane, makeMessage ("detachSharedMemory"))->tree));
        say ("removeLane -> " + describe (engine.request (lane, makeMessage ("removeLane"))->tree));

        const auto status = engine.quit();
        say ("quit -> host exit status " + (status ? std::to_string (*status) : std::string ("(still running)")));
        return status == 0 ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        return fail (e.what());
    }
}
