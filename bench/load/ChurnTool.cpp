// Removes and reloads the test effect lane after lane while blocks flow through every lane, to
// show whether the host survives thousands of unloads under load.
//
//   vantrel_churn [--lanes=8] [--reloads=2000] [--frames=512] [--core-dumps=1] [--own-display=0]
//
// With --core-dumps=1 the host inherits an unlimited core size, so a crash leaves a core file
// (where the system's core pattern puts it) to read its stacks from. --own-display=0 leaves the
// host the caller's DISPLAY instead of a private Xvfb.

#include "BlockFlow.h"

#include "engine/EnginePlugins.h"
#include "engine/XvfbServer.h"

#include <cstdio>
#include <iostream>
#include <sys/resource.h>
#include <thread>

using namespace testengine;
using namespace loadbench;

namespace
{
// Holds the plugin id from a load's reply; remove sends it back to unload that instance.
struct LoadedEffect
{
    juce::String pluginId;
};

// Loads the description into the lane by lane number, then enables it, addressing the lane by its
// region slot with the reply's plugin slot and generation; a missing field or error gives nothing
// and a message.
std::optional<LoadedEffect> loadAndEnable (EngineSession& engine, const AttachedLane& lane, const juce::String& xml)
{
    const auto loaded = loadPlugin (engine, lane.lane, xml);
    if (! loaded.ok() || ! loaded.slot || ! loaded.generation)
    {
        std::cerr << "load in lane " << lane.lane << " failed: " << loaded.errorMessage << "\n";
        return std::nullopt;
    }
    setPluginEnabled (engine, lane.slot, *loaded.slot, *loaded.generation, true);
    return LoadedEffect { loaded.pluginId };
}

bool remove (EngineSession& engine, const AttachedLane& lane, const LoadedEffect& effect)
{
    // An empty reply fails without a message.
    const auto reply = engine.request (lane.lane, makePluginRequest ("removePlugin", effect.pluginId));
    if (! reply)
        return false;
    if (const auto error = reply->tree["errorMessage"].toString(); error.isNotEmpty())
    {
        std::cerr << "remove in lane " << lane.lane << " failed: " << error << "\n";
        return false;
    }
    return true;
}

// When the text has fewer lines than asked, the min keeps the start index at 0 and the count
// printed matches.
void printTail (const std::string& label, const std::string& text, std::size_t lines)
{
    const auto all = splitLines (text);
    std::cout << label << " (last " << std::min (lines, all.size()) << " lines):\n";
    for (auto i = all.size() - std::min (lines, all.size()); i < all.size(); ++i)
        std::cout << "  " << all[i] << "\n";
}
} // namespace

namespace
{
int run (int argc, char** argv)
{
    const auto laneCount = static_cast<std::uint32_t> (std::stoul (option (argc, argv, "lanes", "8")));
    const auto reloads = std::stoul (option (argc, argv, "reloads", "2000"));
    const auto frames = static_cast<std::uint32_t> (std::stoul (option (argc, argv, "frames", "512")));
    // Out-of-range values exit with 2; a non-numeric value makes stoul throw, which main turns
    // into exit code 1.
    if (laneCount < 1 || laneCount > layout::maxLanes || frames < 1 || frames > layout::blockFrames)
    {
        std::cerr << "usage: vantrel_churn [--lanes=1..64] [--reloads=2000] [--frames=1..2048] [--core-dumps=1] [--own-display=0]\n";
        return 2;
    }
    if (option (argc, argv, "core-dumps", "0") == "1")
    {
        const rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
        // When the hard limit forbids unlimited, the soft limit is raised to the hard one; this
        // happens before the host starts so that it inherits the limit.
        if (::setrlimit (RLIMIT_CORE, &unlimited) != 0)
        {
            rlimit current {};
            ::getrlimit (RLIMIT_CORE, &current);
            current.rlim_cur = current.rlim_max;
            ::setrlimit (RLIMIT_CORE, &current);
        }
    }

    // The plugin's own JUCE opens a display even without an editor (":0.0" when DISPLAY is unset);
    // a private one keeps a foreign X server's end from ending the host.
    std::optional<vantrel::test::XvfbServer> xvfb;
    if (option (argc, argv, "own-display", "1") == "1")
        xvfb.emplace();

    const auto description = scanPlugin (testPluginBundle ("VantrelTestEffect"));
    if (! description)
    {
        std::cerr << "the host's scan found no VantrelTestEffect\n";
        return 1;
    }
    const auto xml = descriptionXml (*description);

    EngineSession::Options options;
    options.laneCount = laneCount;
    EngineSession engine (options);
    // A refused lane throws here, ending the run through main.
    auto lanes = attachLanes (engine, laneCount);
    std::cout << "host pid " << engine.host().pid() << ", " << laneCount << " lanes, " << reloads << " reloads\n"
              << std::flush;

    std::vector<LoadedEffect> effects;
    // Every lane has an enabled effect before any block flows; one failed load ends the run before
    // the block thread starts.
    for (const auto& lane : lanes)
    {
        auto effect = loadAndEnable (engine, lane, xml);
        if (! effect)
            return 1;
        effects.push_back (*effect);
    }

    std::atomic<bool> stop { false };
    BlockFlow flow (engine, lanes, frames);
    std::thread blocks ([&] { flow.run (stop); });

    const auto start = std::chrono::steady_clock::now();
    unsigned long done = 0;
    bool failed = false;
    for (; done < reloads; ++done)
    {
        // Reloads go round the lanes in turn: with 8 lanes and 2000 reloads, each lane is reloaded
        // 250 times.
        const auto index = done % lanes.size();
        // The effect is removed before its replacement loads, so the lane's chain changes under
        // flowing blocks, the case FlowCounts counts as passed through.
        if (! remove (engine, lanes[index], effects[index]))
        {
            failed = true;
            break;
        }
        auto effect = loadAndEnable (engine, lanes[index], xml);
        if (! effect)
        {
            failed = true;
            break;
        }
        effects[index] = *effect;
        if ((done + 1) % 500 == 0)
            std::cout << "  " << (done + 1) << " reloads\n" << std::flush;
    }
    // Times only the reload loop, not stopping the blocks.
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

    stop.store (true);
    // The join can wait for the block thread's current wave, up to lostAfter.
    blocks.join();

    // A host that died shows it here; a live one is asked to quit.
    auto status = engine.host().waitForExit (std::chrono::milliseconds (200));
    // A host that ended within 200 ms without being asked to quit is counted as crashed.
    const bool crashed = status.has_value();
    if (! crashed)
        status = engine.quit (std::chrono::seconds (30));

    const auto& c = flow.counts();
    std::printf ("reloads done %lu of %lu in %.1f s; blocks %llu submitted, %llu answered (%llu processed, %llu passed "
                 "through), %llu late, %llu lost; round trip median %.0f us, p99 %.0f us, max %.0f us\n",
                 done, reloads, seconds, static_cast<unsigned long long> (c.submitted),
                 static_cast<unsigned long long> (c.answered), static_cast<unsigned long long> (c.processed),
                 static_cast<unsigned long long> (c.passedThrough),
                 static_cast<unsigned long long> (c.late), static_cast<unsigned long long> (c.lost),
                 c.roundTrips.percentileMicros (0.5), c.roundTrips.percentileMicros (0.99), c.roundTrips.maxMicros());
    // A status still empty after quit is printed as killed.
    std::printf ("host %s, exit status %s\n", crashed ? "CRASHED (ended before quit)" : "quit",
                 status ? std::to_string (*status).c_str() : "none (killed)");
    std::fflush (stdout);

    // status != 0 also holds for an empty status, so a host with no exit status fails the run.
    if (crashed || failed || status != 0)
    {
        printTail ("host standard error", engine.host().standardError(), 40);
        printTail ("host standard output", engine.host().standardOutput(), 20);
        return 1;
    }
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    try
    {
        // Exceptions from option parsing, attaching lanes or starting the session end here with
        // exit code 1.
        return run (argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "churn tool failed: " << e.what() << "\n";
        return 1;
    }
}
