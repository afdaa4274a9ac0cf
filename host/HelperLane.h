#pragma once

#include "host/HostedPlugins.h"
#include "host/LaneGate.h"
#include "host/RemoteRegion.h"
#include "host/WakeSignal.h"
#include "plugins/AudioPlayhead.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

class IPluginGroup;
class Plugin;

/** The lane's transport history: the delay line of positions the chain's plugins see, and the
    sequence of the last block recorded, to fill in blocks that never came. */
class HelperPlayhead : public AudioPlayheadDelay
{
public:
    static constexpr int maxDelaySamples = 441000;
    static constexpr int blockFrames = 2048;
    /** Snapshots back-filled at most for a gap: the whole delay and two blocks more. */
    static constexpr std::uint32_t maxBackFill = maxDelaySamples / blockFrames + 2;

    HelperPlayhead() : AudioPlayheadDelay (maxDelaySamples) {}

    struct Transport
    {
        std::int64_t samplePosition = 0;
        double ppqPosition = 0.0;
        double bpm = 0.0;
        bool playing = false;
        bool hasTransport = false;
    };

    /** Records the block with this sequence, after snapshots for the blocks missing before it. */
    void record (std::uint32_t sequence, const Transport& transport);

    std::uint32_t lastSequence = 0;
    bool hasLastSequence = false;

private:
    void pushSnapshot (const Transport& transport, std::int64_t offset);
};

/** One lane's real-time thread over its slot of the shared region: waits for wake-up bytes,
    takes the blocks of its epoch in sequence order, runs the chain over each in place, applies
    parameter changes and enable words, marks each block done and wakes the engine when asked.
    Wake bytes are read only after the replies: reading frees the engine's send buffer, which
    would wake the engine before it has anything to read.
    While the message thread holds the lane's gate closed, or the lane is being restored, blocks
    pass through untouched and parameter changes wait. */
class HelperLane
{
public:
    /** waitBudget: how long the thread sleeps without a wake byte before it passes anyway. */
    HelperLane (vantrel::WakeSignal wakeSignal, remote::RegionHeader& header, remote::LaneSlot& slot, std::uint32_t epoch,
                bool restoring, IPluginGroup& group, LaneGate& gate, HostedPlugins& hostedPlugins,
                std::chrono::milliseconds waitBudget = std::chrono::milliseconds (100));

    /** Stops and joins the thread (within about one pass), then removes the chain's hook. */
    ~HelperLane();

    HelperLane (const HelperLane&) = delete;
    HelperLane& operator= (const HelperLane&) = delete;

    /** The chain's processing hook: publishes which hosted plugin is processing. */
    static void pluginProcessing (void* context, const Plugin& slot, bool processing);

    std::uint32_t getEpoch() const noexcept { return epoch; }

    /** Cleared by the reader thread when the engine says the lane is restored. */
    std::atomic<bool> restoring;

    /** The thread's scheduling request, in nanoseconds: 2048 and 1024 frames at 44100 Hz. */
    static constexpr double periodNs = 2048.0 * 1.0e9 / 44100.0;
    static constexpr double computationNs = 1024.0 * 1.0e9 / 44100.0;

private:
    static constexpr int ringEntries = static_cast<int> (remote::parameterRingEntries);
    static constexpr int maxDeferred = 1024;

    /** A block taken in this pass, its engine-written fields read once. */
    struct TakenBlock
    {
        remote::LaneBlock* block = nullptr;
        std::uint32_t frames = 0;
        std::uint32_t sequence = 0;
        std::uint8_t flags = 0;
    };

    void run();
    void waitForWake();
    void drainWakeBytes();
    int takeBlocks();
    void processBlock (const TakenBlock& taken);
    void finishBlock (const TakenBlock& taken, std::uint64_t result);
    void endOfPass();

    /** Copies at most 256 new changes out of the ring into ringCopy; their count. */
    std::uint32_t drainRing();
    void applyChange (const remote::ParameterChange& change);
    void applyDeferredAndNew (std::uint32_t count);
    void deferChanges (std::uint32_t count);
    void applyEnableWords();

    vantrel::WakeSignal wakeSignal;
    /** A pipe that only the destructor ends by closing the writer: what the thread waits on
        once the wake socket's engine end has closed. */
    vantrel::OwnedHandle stopWait, stopWaitWriter;
    remote::RegionHeader& header;
    remote::LaneSlot& slot;
    const std::uint32_t epoch;
    const int waitBudgetMs;
    void (*signal) (void*) noexcept = &vantrel::WakeSignal::signalContext;
    void* signalTarget = nullptr;
    remote::ParameterRing* ring = nullptr;
    std::array<remote::ParameterChange, remote::parameterRingEntries> ringCopy {};
    std::array<TakenBlock, remote::blocksPerSlot> blockOrder {};
    float* channels[2] {};
    std::uint32_t lastResetCounter = 0;
    IPluginGroup& group;
    LaneGate& gate;
    HostedPlugins& hostedPlugins;
    HelperPlayhead playhead;
    std::array<remote::ParameterChange, maxDeferred> deferred {};
    int deferredCount = 0;
    bool pendingReset = false;
    std::atomic<bool> stop { false };
    std::thread thread;
};
