#pragma once

// The engine's audio side for the load tools: blocks handed to every attached lane in turn,
// each lane's answer awaited, round trips gathered into a histogram.

#include "engine/EngineSession.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace loadbench
{
/** One 2048-frame period at 44.1 kHz: an answer later than this is a dropout. */
inline constexpr std::chrono::microseconds latePeriod { 46440 };
/** A block not answered in this time is counted lost and its lane moves on. */
inline constexpr std::chrono::milliseconds lostAfter { 2000 };

/** Round trips in microseconds, exact to 1 µs up to 100 ms. */
class RoundTrips
{
public:
    void add (std::chrono::nanoseconds roundTrip) noexcept;
    void merge (const RoundTrips& other) noexcept;
    std::uint64_t count() const noexcept { return total; }
    /** The smallest round trip at or above the fraction of all (0.5: median), in µs. */
    double percentileMicros (double fraction) const noexcept;
    double maxMicros() const noexcept { return static_cast<double> (largest.count()) / 1000.0; }

private:
    static constexpr std::size_t buckets = 100000;
    std::vector<std::uint64_t> counts = std::vector<std::uint64_t> (buckets + 1, 0);
    std::uint64_t total = 0;
    std::chrono::nanoseconds largest { 0 };
};

struct FlowCounts
{
    std::uint64_t submitted = 0;
    std::uint64_t answered = 0;   // done, whatever the outcome
    std::uint64_t processed = 0;  // done with outcome 0
    std::uint64_t passedThrough = 0; // done with outcome 1: the chain was being changed
    std::uint64_t late = 0;       // answered after latePeriod
    std::uint64_t lost = 0;       // not answered within lostAfter
    RoundTrips roundTrips;
    std::vector<std::uint64_t> latePerLane; // by position in the lane list

    struct LateBlock
    {
        std::size_t lane = 0; // position in the lane list
        std::uint64_t wave = 0;
        std::chrono::nanoseconds roundTrip {};
        std::chrono::nanoseconds afterPrevious {}; // since the wave's previous answer
    };
    std::vector<LateBlock> lateBlocks; // the first 1000
};

struct AttachedLane
{
    std::uint32_t lane = 0;
    std::uint32_t slot = 0;
    testengine::Fd wake;
};

/** Initialises lanes 1..count and attaches lane n to region slot n - 1; throws on a refusal. */
std::vector<AttachedLane> attachLanes (testengine::EngineSession& engine, std::uint32_t count);

/** Drives blocks of `frames` frames through the lanes: each wave submits one block to every
    lane in order, then waits for all of them. The engine session is touched only through its
    region, so another thread may send requests meanwhile. */
class BlockFlow
{
public:
    BlockFlow (testengine::EngineSession& engine, std::vector<AttachedLane>& lanes, std::uint32_t frames);

    /** Waves until `stop` is set. */
    void run (const std::atomic<bool>& stop);
    /** Waves for this long. */
    void runFor (std::chrono::milliseconds duration);

    const FlowCounts& counts() const noexcept { return flowCounts; }

private:
    void wave();

    testengine::EngineSession& engine;
    std::vector<AttachedLane>& lanes;
    std::uint32_t frames;
    std::vector<float> signal;
    std::vector<std::uint32_t> sequences;
    std::uint64_t waves = 0;
    FlowCounts flowCounts;
};

/** Resident set of a process, in KiB (0 when it cannot be read). */
std::uint64_t residentKiB (int pid);

/** "--name=value" of the command line, or the fallback. */
std::string option (int argc, char** argv, const std::string& name, const std::string& fallback);
} // namespace loadbench
