#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>
#include <vector>

/** The transport position a hosted plugin sees: one position, held by value. */
class AudioPlayhead : public juce::AudioPlayHead
{
public:
    AudioPlayhead() = default;
    explicit AudioPlayhead (const PositionInfo& info) : position (info) {}
    AudioPlayhead (const AudioPlayhead&) = default;
    AudioPlayhead& operator= (const AudioPlayhead&) = default;
    ~AudioPlayhead() override = default;

    juce::Optional<PositionInfo> getPosition() const override { return position; }

    PositionInfo position;
};

/** A lane's recent transport positions, newest first, one per recorded block, and the latency
    accumulated along the chain: each plugin is shown the position as it was that many samples
    ago, since the audio reaching it is that late. Lane thread only; nothing here allocates
    after construction. */
class AudioPlayheadDelay
{
public:
    static constexpr int blockFrames = 2048;

    explicit AudioPlayheadDelay (int maxDelaySamples);

    /** Records the newest block's position and restarts the accumulated latency. */
    void push (const AudioPlayhead& snapshot);

    /** Forgets every snapshot and the latency; the storage stays. */
    void clear() noexcept;

    /** Adds a latency; a total outside 0..maxDelay is logged at ERROR but kept. */
    void accumulateLatency (int samples);

    /** The position `latency` samples behind the newest snapshot. */
    AudioPlayhead getDelayed() const;

    int getLatency() const noexcept { return latency; }
    int getMaxDelay() const noexcept { return maxDelay; }
    std::size_t size() const noexcept { return count; }
    std::size_t capacity() const noexcept { return history.size(); }

private:
    int latency = 0;
    int maxDelay = 0;
    std::vector<AudioPlayhead> history;
    std::size_t head = 0;
    std::size_t count = 0;
};
