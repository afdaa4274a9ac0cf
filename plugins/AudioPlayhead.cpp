/*
 * Keeps a small ring of recent transport positions and reads from it the position a given latency
 * behind the newest one. The lane thread calls push once per block, which also zeroes the latency;
 * accumulateLatency then adds each plugin's latency along the chain, and getDelayed picks the
 * block that many samples back, interpolating within a block between it and the next older one.
 * Sample arithmetic goes through unsigned wrapping helpers, and latency sums saturate at the int
 * range.
 */
#include "plugins/AudioPlayhead.h"

#include "host/Logger.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

using vantrel::LogLevel;

namespace
{
// Whole blocks that fit in the maximum delay, plus two: one for the newest block and one older
// neighbour to interpolate toward. For example, 5000 gives 2 + 2 = 4 slots; zero or a negative
// maximum gives 2, so the modulo in push and getDelayed never divides by zero.
std::size_t capacityFor (int maxDelay) noexcept
{
    return static_cast<std::size_t> (std::max (maxDelay, 0) / AudioPlayheadDelay::blockFrames + 2);
}

// Sample positions come from the engine; wrap rather than overflow on absurd ones.
std::int64_t wrappingDifference (std::int64_t a, std::int64_t b) noexcept
{
    // Unsigned subtraction is defined modulo 2^64, so huge positions wrap instead of overflowing
    // as signed arithmetic would.
    return static_cast<std::int64_t> (static_cast<std::uint64_t> (a) - static_cast<std::uint64_t> (b));
}

std::int64_t wrappingSum (std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t> (static_cast<std::uint64_t> (a) + static_cast<std::uint64_t> (b));
}
} // namespace

AudioPlayheadDelay::AudioPlayheadDelay (int maxDelaySamples)
    : maxDelay (maxDelaySamples), history (capacityFor (maxDelaySamples))
{
}

void AudioPlayheadDelay::push (const AudioPlayhead& snapshot)
{
    const auto capacityNow = history.size();
    // Head steps backward, so the newest entry sits at head and older ones at head + 1, head + 2
    // and so on; once full, this overwrites the oldest.
    head = (head + capacityNow - 1) % capacityNow;
    // Only the position is copied into the preallocated slot, so nothing is allocated here.
    history[head].position = snapshot.position;
    count = std::min (capacityNow, count + 1);
    latency = 0;
}

void AudioPlayheadDelay::clear() noexcept
{
    // Head and the stored entries are left as they are; with count 0 they are never read.
    count = 0;
    latency = 0;
}

void AudioPlayheadDelay::accumulateLatency (int samples)
{
    if (samples == 0)
        return;

    // Latencies come from plugins; saturate instead of overflowing.
    const auto sum = static_cast<std::int64_t> (latency) + samples;
    // The sum is taken in 64 bits and clamped, so two large plugin latencies pin at INT_MAX
    // instead of wrapping negative.
    latency = static_cast<int> (std::clamp<std::int64_t> (sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

    if (latency < 0 || latency > maxDelay)
        VANTREL_LOG_AT (LogLevel::Error, "AudioPlayheadDelay::accumulateLatency",
                        "Accumulated latency is invalid: " + juce::String (latency) + " with max delay: " + juce::String (maxDelay));
}

AudioPlayhead AudioPlayheadDelay::getDelayed() const
{
    if (count == 0)
    {
        VANTREL_LOG_AT (LogLevel::Warn, "getDelayed", "AudioPlayheadDelay::getDelayed called with empty buffer");
        return {};
    }

    const auto capacityNow = history.size();
    if (latency == 0)
        return history[head % capacityNow];

    // With latency 3000, this gives one block back and a remainder of 952, so the result lies
    // 952/2048 (about 0.46) of the way from block 1 toward block 2.
    const int wholeBlocks = latency / blockFrames;
    const int remainder = latency % blockFrames;

    // A negative block count lies beyond the history too.
    const auto blocksBack = static_cast<std::uint64_t> (static_cast<std::int64_t> (wholeBlocks));
    if (blocksBack >= count)
        return history[(head + count - 1) % capacityNow];

    const auto& current = history[(head + blocksBack) % capacityNow].position;
    AudioPlayhead result (current);
    // Without an older neighbour, or with no remainder, the whole block's position is returned as
    // stored.
    if (remainder <= 0 || blocksBack + 1 >= count)
        return result;

    const auto& older = history[(head + blocksBack + 1) % capacityNow].position;
    const float fraction = static_cast<float> (remainder) * (1.0f / static_cast<float> (blockFrames));
    auto& position = result.position;

    // Each field is interpolated only when both positions carry it; every other field, tempo
    // included, comes from the newer block.
    if (const auto now = current.getTimeInSamples())
        if (const auto then = older.getTimeInSamples())
        {
            const auto step = static_cast<float> (wrappingDifference (*then, *now)) * fraction;
            position.setTimeInSamples (wrappingSum (*now, static_cast<std::int64_t> (step)));
        }

    if (const auto now = current.getTimeInSeconds())
        if (const auto then = older.getTimeInSeconds())
            position.setTimeInSeconds (*now + (*then - *now) * static_cast<double> (fraction));

    if (const auto now = current.getPpqPosition())
        if (const auto then = older.getPpqPosition())
        {
            const auto ppq = *now + (*then - *now) * static_cast<double> (fraction);
            position.setPpqPosition (ppq);
            // The bar start is rounded down to a multiple of four quarter notes, for example ppq
            // 9.5 gives 8.
            position.setPpqPositionOfLastBarStart (std::floor (ppq * 0.25) * 4.0);
        }

    return result;
}
