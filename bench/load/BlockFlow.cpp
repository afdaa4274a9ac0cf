/*
 * Implements the load tools' block driver and its helpers. attachLanes sets up lanes 1..count on
 * region slots 0..count-1. A BlockFlow built over those lanes then repeats waves. Each wave copies
 * the same signal into every lane's block, submits it and writes a wake byte, then polls all wake
 * sockets until each block's state word reads 2 or the lost deadline passes. Every answered
 * block's round trip goes into FlowCounts, whose RoundTrips histogram keeps one counter per
 * microsecond. residentKiB and option read a process's memory use and the tools' command-line
 * values.
 */
#include "BlockFlow.h"

#include "engine/EngineLayout.h"
#include "engine/EnginePlugins.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

using namespace testengine;

namespace loadbench
{
void RoundTrips::add (std::chrono::nanoseconds roundTrip) noexcept
{
    // Truncates to whole microseconds and counts a negative duration as 0; anything at 100 ms or
    // more lands in the overflow counter at index buckets, e.g. 150 ms goes to counts[100000].
    const auto micros = static_cast<std::size_t> (std::max<std::int64_t> (0, roundTrip.count() / 1000));
    ++counts[std::min (micros, buckets)];
    ++total;
    largest = std::max (largest, roundTrip);
}

void RoundTrips::merge (const RoundTrips& other) noexcept
{
    // Both histograms have buckets + 1 counters, so the counters add index by index.
    for (std::size_t i = 0; i < counts.size(); ++i)
        counts[i] += other.counts[i];
    total += other.total;
    largest = std::max (largest, other.largest);
}

double RoundTrips::percentileMicros (double fraction) const noexcept
{
    if (total == 0)
        return 0.0;
    // The rank of the wanted round trip: for 10 round trips and 0.99, ceil(9.9) = 10, the largest;
    // max(wanted, 1) below makes fraction 0 give the first non-empty bucket.
    const auto wanted = static_cast<std::uint64_t> (std::ceil (fraction * static_cast<double> (total)));
    std::uint64_t seen = 0;
    // Only the exact buckets are scanned, and the answer is the bucket index, so the result is in
    // whole microseconds, rounded down.
    for (std::size_t i = 0; i < buckets; ++i)
    {
        seen += counts[i];
        if (seen >= std::max<std::uint64_t> (wanted, 1))
            return static_cast<double> (i);
    }
    // Reached only when the wanted rank falls in the overflow counter, so the exact largest round
    // trip is given instead.
    return maxMicros();
}

std::vector<AttachedLane> attachLanes (EngineSession& engine, std::uint32_t count)
{
    std::vector<AttachedLane> lanes;
    for (std::uint32_t lane = 1; lane <= count; ++lane)
    {
        if (! engine.initLane (lane, "Load " + juce::String (lane)))
            throw std::runtime_error ("the host refused lane " + std::to_string (lane));
        // Every lane is attached with epoch 1, the epoch each wave's block spec uses.
        auto attached = engine.attach (lane, static_cast<int> (lane - 1), 1);
        if (! attached.reply.isValid() || attached.reply["errorMessage"].toString().isNotEmpty())
            throw std::runtime_error ("the host did not attach lane " + std::to_string (lane) + ": "
                                      + attached.reply["errorMessage"].toString().toStdString());
        lanes.push_back ({ lane, lane - 1, std::move (attached.wake) });
    }
    return lanes;
}

// frames is clamped into 1..blockFrames so every copy into a region block stays in bounds; signal
// is sized from the clamped value, which is why frames must be initialised before it.
BlockFlow::BlockFlow (EngineSession& engineToUse, std::vector<AttachedLane>& lanesToUse, std::uint32_t framesPerBlock)
    : engine (engineToUse), lanes (lanesToUse), frames (std::clamp<std::uint32_t> (framesPerBlock, 1, layout::blockFrames)),
      signal (frames), sequences (lanes.size(), 0)
{
    flowCounts.latePerLane.assign (lanes.size(), 0);
    // The same input every block: a gain stage fed its own output would sink into denormals.
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.25f * static_cast<float> (std::sin (0.03 * static_cast<double> (i)));
}

void BlockFlow::run (const std::atomic<bool>& stop)
{
    // The stop flag is read only between waves, so stopping can wait out a wave's full lostAfter.
    while (! stop.load (std::memory_order_relaxed))
        wave();
}

void BlockFlow::runFor (std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
        wave();
}

void BlockFlow::wave()
{
    using Clock = std::chrono::steady_clock;
    auto& region = engine.region();
    // Waves rotate through a slot's blocks: wave n uses block n mod blocksPerSlot.
    const auto blockIndex = static_cast<std::size_t> (waves % layout::blocksPerSlot);

    std::vector<Clock::time_point> submittedAt (lanes.size());
    std::vector<bool> pending (lanes.size(), true);
    for (std::size_t i = 0; i < lanes.size(); ++i)
    {
        const auto slot = lanes[i].slot;
        for (int channel = 0; channel < 2; ++channel)
            std::memcpy (region.samples (slot, blockIndex, channel), signal.data(), signal.size() * sizeof (float));

        BlockSpec spec;
        spec.epoch = 1;
        spec.sequence = ++sequences[i];
        spec.frames = frames;
        // The position advances by frames per wave; at 512 frames, wave 10 starts at sample 5120,
        // which as 44.1 kHz at two quarter notes a second is about 0.232 quarter notes.
        spec.samplePosition = static_cast<std::int64_t> (waves * frames);
        spec.ppqPosition = static_cast<double> (spec.samplePosition) / 44100.0 * 2.0;
        // Taken before the submit, so a round trip includes the submit and the wake byte's write.
        submittedAt[i] = Clock::now();
        engine.submitBlock (slot, blockIndex, spec);
        const char byte = 1;
        (void) ::write (lanes[i].wake.get(), &byte, 1);
        ++flowCounts.submitted;
    }
    ++waves;

    // The deadline runs from the first lane's submission, so every lane of a wave shares one
    // lostAfter window.
    const auto deadline = submittedAt.front() + lostAfter;
    std::size_t waiting = lanes.size();
    // The first answer's afterPrevious is measured from the last submission.
    auto lastAnswer = submittedAt.back();
    std::vector<pollfd> polled;
    std::vector<std::size_t> polledLane;
    while (waiting > 0)
    {
        polled.clear();
        polledLane.clear();
        for (std::size_t i = 0; i < lanes.size(); ++i)
            if (pending[i])
            {
                polled.push_back ({ lanes[i].wake.get(), POLLIN, 0 });
                polledLane.push_back (i);
            }

        // poll is given one millisecond more than this, so the truncation cannot wake it early:
        // 0.4 ms left becomes 0, and the poll waits 1 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        if (left < 0)
            break;
        const auto ready = ::poll (polled.data(), polled.size(), static_cast<int> (left) + 1);
        // Any poll error other than EINTR abandons the wave, and its pending lanes count as lost.
        if (ready < 0 && errno != EINTR)
            break;

        const auto now = Clock::now();
        for (std::size_t p = 0; p < polled.size(); ++p)
        {
            const auto i = polledLane[p];
            if ((polled[p].revents & POLLIN) != 0)
                (void) drainSocket (lanes[i].wake.get());
            // Each pending lane is checked, not only those with a readable socket, so a block
            // marked done without a new byte is still counted.
            if (engine.blockState (lanes[i].slot, blockIndex) != 2)
                continue;

            pending[i] = false;
            --waiting;
            // now is read once after the poll, so lanes found done in one pass share an end time
            // that includes the poll's wake-up.
            const auto roundTrip = now - submittedAt[i];
            ++flowCounts.answered;
            const auto outcome = outcomeOf (engine.blockResult (lanes[i].slot, blockIndex));
            flowCounts.processed += outcome == 0 ? 1 : 0;
            flowCounts.passedThrough += outcome == 1 ? 1 : 0;
            if (roundTrip > latePeriod)
            {
                ++flowCounts.late;
                ++flowCounts.latePerLane[i];
                // Capped so that a long run keeps at most 1000 late-block records.
                if (flowCounts.lateBlocks.size() < 1000)
                    flowCounts.lateBlocks.push_back ({ i, waves, roundTrip, now - lastAnswer });
            }
            lastAnswer = now;
            flowCounts.roundTrips.add (roundTrip);
        }
    }
    // Lanes still waiting at the deadline or after a failed poll are lost; the next wave still
    // submits to them.
    flowCounts.lost += waiting;
}

std::uint64_t residentKiB (int pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::stoull (line.substr (6));
    return 0;
}

std::string option (int argc, char** argv, const std::string& name, const std::string& fallback)
{
    const auto prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::string (argv[i]).rfind (prefix, 0) == 0)
            return std::string (argv[i]).substr (prefix.size());
    return fallback;
}
} // namespace loadbench
