// One block's round trip through the real host, next to the floor it stands on: a one-byte
// ping-pong over a socketpair between two processes, measured in the same run and paced the same
// way. The host's figure is the engine's cost of a lane with an empty chain: write a 2048-frame
// block, wake the lane, wait for its wake byte, check the block is done. Every round trip is
// timed, for the median and the tail: p99, p99.9 and the maximum.

#include "engine/EngineSession.h"
#include "platform/ThreadPolicy.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testengine;

namespace
{
bool writeByte (int fd)
{
    const std::uint8_t byte = 1;
    for (;;)
    {
        const auto n = ::write (fd, &byte, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool readByte (int fd)
{
    std::uint8_t byte = 0;
    for (;;)
    {
        const auto n = ::read (fd, &byte, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

using Clock = std::chrono::steady_clock;

enum Pacing : int
{
    backToBack = 0,
    onePerMillisecond = 1,
};

constexpr int warmUpRoundTrips = 500;

/** Waits for the next block's time: at once back to back, else on the next millisecond tick. */
struct Pacer
{
    explicit Pacer (int pacingToUse) : pacing (pacingToUse) {}

    void wait()
    {
        if (pacing != onePerMillisecond)
            return;
        next += std::chrono::milliseconds (1);
        std::this_thread::sleep_until (next);
    }

    int pacing;
    Clock::time_point next = Clock::now();
};

/** Every round trip of a run, in microseconds. */
struct RoundTrips
{
    explicit RoundTrips (std::size_t expected) { microseconds.reserve (expected); }

    /** Records the round trip, and gives it as the iteration's time: the pacing's sleep is not. */
    void add (benchmark::State& state, Clock::duration took)
    {
        microseconds.push_back (std::chrono::duration<double, std::micro> (took).count());
        state.SetIterationTime (std::chrono::duration<double> (took).count());
    }

    double quantile (double q) const
    {
        const auto index = static_cast<std::size_t> (std::ceil (q * static_cast<double> (sorted.size()))) - 1;
        return sorted[std::min (index, sorted.size() - 1)];
    }

    /** Median, p99, p99.9 and maximum as counters; the median's. */
    double report (benchmark::State& state)
    {
        sorted = microseconds;
        std::sort (sorted.begin(), sorted.end());
        if (sorted.empty())
            return 0.0;
        state.counters["median_us"] = quantile (0.5);
        state.counters["p99_us"] = quantile (0.99);
        state.counters["p99.9_us"] = quantile (0.999);
        state.counters["max_us"] = sorted.back();
        state.counters["over_1ms"] = static_cast<double> (sorted.end() - std::upper_bound (sorted.begin(), sorted.end(), 1000.0));
        return quantile (0.5);
    }

    std::vector<double> microseconds;
    std::vector<double> sorted;
};

/** Warms up, then times one round trip per iteration at the pacing; the median in µs, or nothing
    when a warm-up round trip failed. */
template <typename RoundTrip>
std::optional<double> timeRoundTrips (benchmark::State& state, int pacing, RoundTrip& roundTrip)
{
    Pacer pacer (pacing);
    for (int i = 0; i < warmUpRoundTrips; ++i)
    {
        pacer.wait();
        if (! roundTrip())
            return std::nullopt;
    }

    RoundTrips trips (static_cast<std::size_t> (state.max_iterations));
    for (auto _ : state)
    {
        pacer.wait();
        const auto start = Clock::now();
        if (! roundTrip())
            break;
        trips.add (state, Clock::now() - start);
    }
    state.SetItemsProcessed (state.iterations());
    return trips.report (state);
}

/** The ping-pong's median of this run, by pacing: the host's figures are given as ratios to it. */
std::array<double, 2> pingPongMedian {};

/** Whether the host's deadline thread (the lane's, the only one) has bandwidth reclaiming. */
bool deadlineThreadReclaims (pid_t host)
{
    constexpr std::uint32_t schedDeadline = 6;
    constexpr std::uint64_t reclaimFlag = 0x02;

    bool reclaims = false;
    const auto tasks = "/proc/" + std::to_string (host) + "/task";
    auto* directory = ::opendir (tasks.c_str());
    if (directory == nullptr)
        return false;
    while (auto* entry = ::readdir (directory))
    {
        const auto thread = std::atoi (entry->d_name);
        if (thread <= 0)
            continue;
        const auto scheduling = vantrel::platform::systemScheduling (thread);
        if (scheduling.read && scheduling.policy == schedDeadline)
            reclaims = (scheduling.flags & reclaimFlag) != 0;
    }
    ::closedir (directory);
    return reclaims;
}

void hostBlockRoundTrip (benchmark::State& state)
{
    constexpr std::uint32_t lane = 1;
    constexpr std::uint32_t slot = 0;
    constexpr std::size_t block = 0;
    constexpr std::uint32_t epoch = 1;
    const auto pacing = static_cast<int> (state.range (1));

    EngineSession::Options options;
    if (state.range (0) != 0)
        options.environment.push_back ("VANTREL_TEST_REFUSE_TIME_CONSTRAINT=1");
    EngineSession engine (options);
    if (! engine.initLane (lane, "Bench"))
    {
        state.SkipWithError ("the host did not take the lane");
        return;
    }
    auto attached = engine.attach (lane, static_cast<int> (slot), epoch);
    if (! attached.reply.isValid() || attached.reply["errorMessage"].toString().isNotEmpty())
    {
        state.SkipWithError ("the host did not attach the lane");
        return;
    }
    const int wake = attached.wake.get();

    auto& region = engine.region();
    const auto at = layout::blockOffset (slot, block);
    std::vector<float> left (layout::blockFrames), right (layout::blockFrames);
    for (std::size_t i = 0; i < layout::blockFrames; ++i)
    {
        left[i] = static_cast<float> (std::sin (0.01 * static_cast<double> (i)));
        right[i] = -left[i];
    }

    std::uint32_t sequence = 0;
    auto roundTrip = [&] {
        std::memcpy (region.samples (slot, block, 0), left.data(), left.size() * sizeof (float));
        std::memcpy (region.samples (slot, block, 1), right.data(), right.size() * sizeof (float));
        region.store32 (at + layout::block::epoch, epoch);
        region.store32 (at + layout::block::sequence, ++sequence);
        region.store32 (at + layout::block::frames, static_cast<std::uint32_t> (layout::blockFrames));
        region.store32 (at + layout::block::resetCounter, 0);
        region.store8 (at + layout::block::flags, 1);
        region.store32 (at + layout::block::state, 1);

        if (! writeByte (wake) || ! readByte (wake))
        {
            state.SkipWithError ("the wake-up socket failed");
            return false;
        }
        if (region.load32 (at + layout::block::state) != 2 || (region.load64 (at + layout::block::result) & 0xFFFFFFFFu) != 0)
        {
            state.SkipWithError ("the block came back without being processed");
            return false;
        }
        return true;
    };

    const auto median = timeRoundTrips (state, pacing, roundTrip);
    if (! median)
        return;
    if (pingPongMedian[static_cast<std::size_t> (pacing)] > 0.0)
        state.counters["x_pingpong"] = *median / pingPongMedian[static_cast<std::size_t> (pacing)];
    // 1: the lane thread got the deadline policy; 2: it runs under the ordinary scheduler.
    state.counters["schedulingStatus"] = region.load32 (layout::slotOffset (slot) + layout::slot::schedulingStatus);
    state.counters["reclaim"] = deadlineThreadReclaims (engine.host().pid()) ? 1 : 0;
    (void) engine.quit();
}

void socketpairPingPong (benchmark::State& state)
{
    const auto pacing = static_cast<int> (state.range (0));
    auto [parentEnd, childEnd] = socketPair();
    const auto child = ::fork();
    if (child < 0)
    {
        state.SkipWithError ("fork failed");
        return;
    }
    if (child == 0)
    {
        parentEnd.reset();
        while (readByte (childEnd.get()) && writeByte (childEnd.get()))
        {
        }
        ::_exit (0);
    }
    childEnd.reset();

    auto roundTrip = [&] {
        if (writeByte (parentEnd.get()) && readByte (parentEnd.get()))
            return true;
        state.SkipWithError ("the socketpair failed");
        return false;
    };

    pingPongMedian[static_cast<std::size_t> (pacing)] = timeRoundTrips (state, pacing, roundTrip).value_or (0.0);

    parentEnd.reset();
    int status = 0;
    (void) ::waitpid (child, &status, 0);
}
} // namespace

// A fixed count for each: every run starts its own host. The ping-pong runs first, so that the
// host's medians can be given as ratios to it (x_pingpong). refuseDeadline:1 has the host refuse
// itself the deadline policy, as an unprivileged host would be.
static int registerPacing (int pacing, benchmark::IterationCount iterations)
{
    benchmark::RegisterBenchmark ("socketpairPingPong", socketpairPingPong)
        ->ArgName ("pacing")
        ->Arg (pacing)
        ->Iterations (iterations)
        ->UseManualTime()
        ->Unit (benchmark::kMicrosecond);
    benchmark::RegisterBenchmark ("hostBlockRoundTrip", hostBlockRoundTrip)
        ->ArgNames ({ "refuseDeadline", "pacing" })
        ->Args ({ 0, pacing })
        ->Args ({ 1, pacing })
        ->Iterations (iterations)
        ->UseManualTime()
        ->Unit (benchmark::kMicrosecond);
    return 0;
}

static const int backToBackRows = registerPacing (backToBack, 50000);
static const int onePerMillisecondRows = registerPacing (onePerMillisecond, 10000);

BENCHMARK_MAIN();
