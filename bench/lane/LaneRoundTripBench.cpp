// One block's round trip through the real host, next to the floor it stands on: a one-byte
// ping-pong over a socketpair between two processes. The host's figure is the engine's cost of a
// lane with an empty chain: write a 2048-frame block, wake the lane, wait for its wake byte,
// check the block is done.

#include "engine/EngineSession.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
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

void hostBlockRoundTrip (benchmark::State& state)
{
    constexpr std::uint32_t lane = 1;
    constexpr std::uint32_t slot = 0;
    constexpr std::size_t block = 0;
    constexpr std::uint32_t epoch = 1;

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
    for (auto _ : state)
    {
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
            break;
        }
        if (region.load32 (at + layout::block::state) != 2 || (region.load64 (at + layout::block::result) & 0xFFFFFFFFu) != 0)
        {
            state.SkipWithError ("the block came back without being processed");
            break;
        }
    }
    state.SetItemsProcessed (state.iterations());
    // 1: the lane thread got the deadline policy; 2: it runs under the ordinary scheduler.
    state.counters["schedulingStatus"] = region.load32 (layout::slotOffset (slot) + layout::slot::schedulingStatus);
    (void) engine.quit();
}

void socketpairPingPong (benchmark::State& state)
{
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

    for (auto _ : state)
        if (! writeByte (parentEnd.get()) || ! readByte (parentEnd.get()))
        {
            state.SkipWithError ("the socketpair failed");
            break;
        }
    state.SetItemsProcessed (state.iterations());

    parentEnd.reset();
    int status = 0;
    (void) ::waitpid (child, &status, 0);
}
} // namespace

// Argument 1 has the host refuse itself the deadline policy, as an unprivileged host would be.
BENCHMARK (hostBlockRoundTrip)->ArgName ("refuseDeadline")->Arg (0)->Arg (1)->UseRealTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (socketpairPingPong)->UseRealTime()->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
