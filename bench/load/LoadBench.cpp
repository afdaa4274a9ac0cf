// Many lanes at once through the real host: every lane attached to its region slot, blocks
// handed out round-robin back to back, first with an empty chain and then with the test effect
// switched on in every lane. Reports what came back, how late, and what the host's memory did.
//
//   vantrel_load_bench [--lanes=64] [--seconds=10] [--frames=512] [--chain=both|empty|effect]
//                      [--refuse-deadline=1]

#include "BlockFlow.h"

#include "engine/EnginePlugins.h"
#include "engine/XvfbServer.h"

#include <algorithm>
#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <iostream>
#include <thread>

using namespace testengine;
using namespace loadbench;

namespace
{
/** A thread beside the run that sleeps 1 ms at a time and notes how late it wakes: what the
    machine itself does to a thread of that policy, whatever the host does. */
class Sleeper
{
public:
    // The thread starts inside the member initialiser. This only works because stop, granted,
    // worst and overPeriod are declared before thread, so they are already initialised when the
    // lambda first reads or writes them.
    explicit Sleeper (bool realtime)
        : thread ([this, realtime] {
              if (realtime)
              {
                  const sched_param fifo { 70 };
                  // granted stays false when the request fails, and the loop then runs at the
                  // thread's existing policy.
                  granted = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &fifo) == 0;
              }
              while (! stop.load())
              {
                  const auto before = std::chrono::steady_clock::now();
                  std::this_thread::sleep_for (std::chrono::milliseconds (1));
                  // over is how far past the requested 1 ms the wake came: a sleep that took 1.3
                  // ms gives 300 us.
                  const auto over = std::chrono::steady_clock::now() - before - std::chrono::milliseconds (1);
                  worst = std::max (worst, std::chrono::duration_cast<std::chrono::microseconds> (over));
                  overPeriod += over > latePeriod ? 1 : 0;
              }
          })
    {
    }

    ~Sleeper() { finish(); }
    Sleeper (const Sleeper&) = delete;
    Sleeper& operator= (const Sleeper&) = delete;

    // Can be called more than once, because after the first join joinable() is false; the
    // destructor relies on this.
    void finish()
    {
        stop.store (true);
        if (thread.joinable())
            thread.join();
    }

    // Reads worst, overPeriod and granted without synchronisation, so call it only after finish()
    // has joined the thread that writes them.
    std::string describe (const char* name) const
    {
        return std::string (name) + (granted || name[0] == 'S' ? "" : " (refused)") + " woke up to "
               + std::to_string (worst.count()) + " us late, " + std::to_string (overPeriod) + " times over a period";
    }

private:
    std::atomic<bool> stop { false };
    bool granted = false;
    std::chrono::microseconds worst { 0 };
    std::uint64_t overPeriod = 0;
    std::thread thread;
};

// Results of one measure() run for one chain. granted and the late counts are indexed like the
// lanes vector. An empty exitStatus is printed as "none (killed)".
struct Figures
{
    std::string chain;
    FlowCounts counts;
    double seconds = 0.0;
    std::uint64_t rssBefore = 0, rssDuringMin = 0, rssDuringMax = 0, rssAfter = 0;
    std::vector<std::string> logDuringBlocks;
    // A lane counts as granted for status 1 and refused for status 2; any other status counts in
    // neither.
    int deadlineGranted = 0, deadlineRefused = 0;
    std::uint64_t lateOnGranted = 0, lateOnRefused = 0;
    bool engineRealtime = false;
    std::string sleepers;
    std::vector<bool> granted;
    std::optional<int> exitStatus;
};

/** Loads the test effect into every lane, switched on at half gain. */
void loadTestEffect (EngineSession& engine, const std::vector<AttachedLane>& lanes)
{
    // The scan runs once, and the same description XML is loaded into every lane.
    const auto description = scanPlugin (testPluginBundle ("VantrelTestEffect"));
    if (! description)
        throw std::runtime_error ("the host's scan found no VantrelTestEffect");
    const auto xml = descriptionXml (*description);
    for (const auto& lane : lanes)
    {
        const auto loaded = loadPlugin (engine, lane.lane, xml);
        // All four checks must pass, because the lines below dereference slot, generation and the
        // Gain index.
        if (! loaded.ok() || ! loaded.slot || ! loaded.generation || ! loaded.parameterIndex ("Gain"))
            throw std::runtime_error ("the test effect did not load in lane " + std::to_string (lane.lane) + ": "
                                      + loaded.errorMessage.toStdString());
        setPluginEnabled (engine, lane.slot, *loaded.slot, *loaded.generation, true);
        engine.pushParameterChange (lane.slot, static_cast<std::uint32_t> (*loaded.generation),
                                    *loaded.parameterIndex ("Gain"), 0.25f);
    }
}

// Each call builds its own host session, so the empty and effect runs share no host state; the
// session ends with quit at the end.
Figures measure (const std::string& chain, std::uint32_t laneCount, std::uint32_t frames, std::chrono::milliseconds duration,
                 bool refuseDeadline)
{
    EngineSession::Options options;
    options.laneCount = laneCount;
    // The variable is passed to the host's environment only when --refuse-deadline=1 is given.
    if (refuseDeadline)
        options.environment.push_back ("VANTREL_TEST_REFUSE_TIME_CONSTRAINT=1");
    EngineSession engine (options);
    auto lanes = attachLanes (engine, laneCount);
    if (chain == "effect")
        loadTestEffect (engine, lanes);

    Figures figures;
    figures.chain = chain;
    const auto pid = engine.host().pid();

    // A short warm-up, so that first-touch pages and thread start-up are not in the figures.
    {
        // Scoped so that the warm-up flow is destroyed before the sync and before the measured
        // flow is created.
        BlockFlow warmUp (engine, lanes, frames);
        warmUp.runFor (std::chrono::milliseconds (500));
    }
    // A failed sync aborts the whole bench through the exception that main catches.
    if (! engine.sync())
        throw std::runtime_error ("the host did not answer after the warm-up");

    figures.rssBefore = residentKiB (pid);
    // Output lines before this index belong to start-up and warm-up; later ones are collected into
    // logDuringBlocks.
    const auto linesBefore = engine.host().outputLines().size();

    std::atomic<bool> sampling { true };
    // Min and max start at the before value, so a run with no successful samples reports
    // before..before.
    figures.rssDuringMin = figures.rssDuringMax = figures.rssBefore;
    // The sampler writes the rss fields through the reference capture while this thread runs the
    // flow; they are read only after the join below.
    std::thread sampler ([&] {
        while (sampling.load())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            // A reading of 0 is skipped, so it never pulls the minimum down.
            if (const auto rss = residentKiB (pid); rss != 0)
            {
                figures.rssDuringMin = std::min (figures.rssDuringMin, rss);
                figures.rssDuringMax = std::max (figures.rssDuringMax, rss);
            }
        }
    });

    // The engine's audio thread is a real-time one; without that, our own waits would be
    // counted against the host.
    const sched_param fifo { 70 };
    // Raises the calling thread, which drives the flow; it is set back to SCHED_OTHER after the
    // sampler is joined.
    figures.engineRealtime = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &fifo) == 0;
    BlockFlow flow (engine, lanes, frames);
    // Both sleepers start here and run alongside the flow until they are finished after runFor
    // returns.
    Sleeper fifoSleeper (true), otherSleeper (false);
    const auto start = std::chrono::steady_clock::now();
    flow.runFor (duration);
    // Finished before describe, because describe reads fields that the sleeper threads write.
    fifoSleeper.finish();
    otherSleeper.finish();
    figures.sleepers = fifoSleeper.describe ("SCHED_FIFO 70 sleeper") + "; " + otherSleeper.describe ("SCHED_OTHER sleeper");
    // The elapsed time covers runFor plus the joins of both sleepers.
    figures.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    sampling.store (false);
    sampler.join();
    const sched_param normal { 0 };
    ::pthread_setschedparam (::pthread_self(), SCHED_OTHER, &normal);

    figures.counts = flow.counts();
    const auto lines = engine.host().outputLines();
    // The min keeps the start index inside the vector: if fewer lines come back than linesBefore,
    // the copy is empty.
    figures.logDuringBlocks.assign (lines.begin() + static_cast<std::ptrdiff_t> (std::min (linesBefore, lines.size())), lines.end());
    for (std::size_t i = 0; i < lanes.size(); ++i)
    {
        // Reads each lane's scheduling status from its slot in the shared region after the run.
        const auto status = engine.region().load32 (layout::slotOffset (lanes[i].slot) + layout::slot::schedulingStatus);
        figures.granted.push_back (status == 1);
        figures.deadlineGranted += status == 1 ? 1 : 0;
        figures.deadlineRefused += status == 2 ? 1 : 0;
        (status == 1 ? figures.lateOnGranted : figures.lateOnRefused) += figures.counts.latePerLane[i];
    }
    (void) engine.sync();
    figures.rssAfter = residentKiB (pid);
    // Waits up to 30 s for the host to exit.
    figures.exitStatus = engine.quit (std::chrono::seconds (30));
    return figures;
}

// Prints one block of lines per run: the counts, round-trip percentiles, memory and exit, deadline
// policy, up to five worst late blocks, the sleepers, and up to five log lines.
void print (const Figures& f, std::uint32_t lanes, std::uint32_t frames)
{
    const auto& c = f.counts;
    std::printf ("%-7s lanes %u, %u frames, %.1f s: %llu blocks submitted, %llu answered (%llu processed), %llu late, %llu lost\n",
                 f.chain.c_str(), lanes, frames, f.seconds, static_cast<unsigned long long> (c.submitted),
                 static_cast<unsigned long long> (c.answered), static_cast<unsigned long long> (c.processed),
                 static_cast<unsigned long long> (c.late), static_cast<unsigned long long> (c.lost));
    std::printf ("        round trip: median %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us\n",
                 c.roundTrips.percentileMicros (0.5), c.roundTrips.percentileMicros (0.99),
                 c.roundTrips.percentileMicros (0.999), c.roundTrips.maxMicros());
    std::printf ("        host RSS: %llu KiB before, %llu..%llu KiB during blocks, %llu KiB after; "
                 "%zu log lines during blocks; exit status at quit %s\n",
                 static_cast<unsigned long long> (f.rssBefore), static_cast<unsigned long long> (f.rssDuringMin),
                 static_cast<unsigned long long> (f.rssDuringMax), static_cast<unsigned long long> (f.rssAfter),
                 f.logDuringBlocks.size(), f.exitStatus ? std::to_string (*f.exitStatus).c_str() : "none (killed)");
    std::printf ("        lanes with the deadline policy: %d granted (%llu late), %d refused (%llu late); engine thread %s\n",
                 f.deadlineGranted, static_cast<unsigned long long> (f.lateOnGranted), f.deadlineRefused,
                 static_cast<unsigned long long> (f.lateOnRefused), f.engineRealtime ? "SCHED_FIFO 70" : "not real-time (refused)");
    auto worst = f.counts.lateBlocks;
    // Sorts a copy by descending round trip, so the first five are the slowest late blocks.
    std::sort (worst.begin(), worst.end(), [] (const auto& a, const auto& b) { return a.roundTrip > b.roundTrip; });
    for (std::size_t i = 0; i < std::min<std::size_t> (worst.size(), 5); ++i)
        std::printf ("        late: lane %zu (%s), wave %llu, %.1f ms, %.1f ms after the wave's previous answer\n",
                     worst[i].lane + 1, f.granted[worst[i].lane] ? "deadline" : "refused",
                     static_cast<unsigned long long> (worst[i].wave),
                     std::chrono::duration<double, std::milli> (worst[i].roundTrip).count(),
                     std::chrono::duration<double, std::milli> (worst[i].afterPrevious).count());
    std::printf ("        beside the run, a 1 ms %s\n", f.sleepers.c_str());
    for (std::size_t i = 0; i < std::min<std::size_t> (f.logDuringBlocks.size(), 5); ++i)
        std::printf ("        log: %s\n", f.logDuringBlocks[i].c_str());
    std::fflush (stdout);
}

// A missing exitStatus compares unequal to 0, so a killed host is never clean. A run with zero
// submitted blocks and nothing lost or late passes.
bool clean (const Figures& f)
{
    const auto& c = f.counts;
    return c.lost == 0 && c.late == 0 && c.processed == c.submitted && f.exitStatus == 0;
}
} // namespace

namespace
{
// Parses the options, checks their ranges, then measures the requested chains in order. It returns
// 0 when every run was clean, 1 when one was not, and 2 on bad arguments.
int run (int argc, char** argv)
{
    const auto lanes = static_cast<std::uint32_t> (std::stoul (option (argc, argv, "lanes", "64")));
    const auto seconds = std::stod (option (argc, argv, "seconds", "10"));
    const auto frames = static_cast<std::uint32_t> (std::stoul (option (argc, argv, "frames", "512")));
    const auto chain = option (argc, argv, "chain", "both");
    const auto refuseDeadline = option (argc, argv, "refuse-deadline", "0") == "1";
    if (lanes < 1 || lanes > layout::maxLanes || seconds <= 0.0 || frames < 1 || frames > layout::blockFrames
        || (chain != "both" && chain != "empty" && chain != "effect"))
    {
        std::cerr << "usage: vantrel_load_bench [--lanes=1..64] [--seconds=10] [--frames=1..2048] [--chain=both|empty|effect] [--refuse-deadline=1]\n";
        return 2;
    }

    // The plugin's own JUCE opens a display even without an editor (":0.0" when DISPLAY is unset);
    // a private one keeps a foreign X server's end from ending the host.
    const vantrel::test::XvfbServer xvfb;

    // Truncates to whole milliseconds: 2.5 s gives 2500 ms.
    const auto duration = std::chrono::milliseconds (static_cast<std::int64_t> (seconds * 1000.0));
    bool allClean = true;
    // For "both", the empty chain is measured before the effect chain, and allClean is the AND of
    // both runs.
    for (const std::string each : { "empty", "effect" })
    {
        if (chain != "both" && chain != each)
            continue;
        const auto figures = measure (each, lanes, frames, duration, refuseDeadline);
        print (figures, lanes, frames);
        allClean = allClean && clean (figures);
    }
    if (! allClean)
        std::cerr << "some blocks were late, lost or unprocessed, or the host did not exit with 0\n";
    return allClean ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    // Exceptions from argument parsing (std::stoul or std::stod on bad text) or from measure
    // become exit status 1 with a message.
    try
    {
        return run (argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "load bench failed: " << e.what() << "\n";
        return 1;
    }
}
