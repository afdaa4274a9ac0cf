/*
 * Runs one lane's real-time thread over its slot of the shared region. Each pass takes the
 * submitted blocks of its epoch, orders them by sequence, runs the chain over each in place, and
 * publishes a result word and the done state. Parameter changes and enable words apply only while
 * the lane gate admits the thread and the lane is not restoring; otherwise changes wait in a
 * coalesced deferred list. The destructor stops the thread with a flag and a pipe hang-up, then
 * detaches the chain's hook.
 */
#include "host/HelperLane.h"

#include "host/WorkgroupHandoff.h"
#include "platform/ThreadName.h"
#include "platform/ThreadPolicy.h"
#include "plugins/IPluginGroup.h"
#include "plugins/PluginHost.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <xmmintrin.h>

namespace
{
// OR'd into MXCSR for the lane thread's whole run and restored when the run ends.
constexpr unsigned int flushToZeroAndDenormalsAreZero = 0x8040;

// Signed difference of wrapping sequence numbers: later 1 and earlier 0xFFFFFFFF give 2, and a
// later value that precedes earlier gives a negative result.
std::int32_t sequenceDistance (std::uint32_t later, std::uint32_t earlier) noexcept
{
    return static_cast<std::int32_t> (later - earlier);
}

// The position comes from the engine: an absurd one wraps instead of overflowing.
std::int64_t offsetPosition (std::int64_t position, std::int64_t offset) noexcept
{
    return static_cast<std::int64_t> (static_cast<std::uint64_t> (position) + static_cast<std::uint64_t> (offset));
}
} // namespace

// Without transport, only the playing flag is set. With transport, the sample position and beats
// move by offset samples at 44100 per second: at 120 bpm an offset of -2048 moves ppq back by
// about 0.093 beats.
void HelperPlayhead::pushSnapshot (const Transport& transport, std::int64_t offset)
{
    juce::AudioPlayHead::PositionInfo info;
    if (transport.hasTransport)
    {
        info.setTimeInSamples (offsetPosition (transport.samplePosition, offset));
        info.setPpqPosition (transport.ppqPosition + transport.bpm * static_cast<double> (offset) / 60.0 / 44100.0);
        info.setBpm (transport.bpm);
    }
    info.setIsPlaying (transport.playing);
    push (AudioPlayhead (info));
}

void HelperPlayhead::record (std::uint32_t sequence, const Transport& transport)
{
    if (hasLastSequence)
    {
        // A gap of 1 is the next block in order; 0 or a negative gap (a repeated or earlier
        // sequence) back-fills nothing.
        const auto gap = sequenceDistance (sequence, lastSequence);
        if (gap >= 2)
        {
            // Example: sequence 10 after 7 gives gap 3 and 2 missing, pushed at offsets -4096 and
            // -2048 while playing (0 while stopped), then 10 itself at 0. The count is capped at
            // 217.
            const auto missing = std::min (maxBackFill, static_cast<std::uint32_t> (gap - 1));
            for (auto j = static_cast<std::int64_t> (missing); j >= 1; --j)
                pushSnapshot (transport, transport.playing ? -j * blockFrames : 0);
        }
    }
    pushSnapshot (transport, 0);
    lastSequence = sequence;
    hasLastSequence = true;
}

HelperLane::HelperLane (vantrel::WakeSignal signalToUse, remote::RegionHeader& regionHeader, remote::LaneSlot& laneSlot,
                        std::uint32_t laneEpoch, bool isRestoring, IPluginGroup& laneGroup, LaneGate& laneGate,
                        HostedPlugins& plugins, std::chrono::milliseconds waitBudget)
    : restoring (isRestoring),
      wakeSignal (std::move (signalToUse)),
      header (regionHeader),
      slot (laneSlot),
      epoch (laneEpoch),
      waitBudgetMs (static_cast<int> (waitBudget.count())),
      group (laneGroup),
      gate (laneGate),
      hostedPlugins (plugins)
{
    signalTarget = &wakeSignal;
    ring = &slot.parameters;
    int ends[2];
    if (::pipe (ends) == 0)
    {
        stopWait = vantrel::OwnedHandle (ends[0]);
        stopWaitWriter = vantrel::OwnedHandle (ends[1]);
        (void) ::fcntl (ends[0], F_SETFD, FD_CLOEXEC);
        (void) ::fcntl (ends[1], F_SETFD, FD_CLOEXEC);
    }
    group.setProcessingHook (&HelperLane::pluginProcessing, this);
    thread = std::thread ([this] { run(); });
}

HelperLane::~HelperLane()
{
    // Set before the pipe closes, so the thread, woken by the hang-up or by its time-out, sees it
    // at the loop head.
    stop.store (true);
    // Ends the wait of a lane whose engine end has closed: its pipe end reads as hung up.
    stopWaitWriter.reset();
    if (thread.joinable())
        thread.join();
    // Only now: the chain must never call back into a lane that is going.
    group.setProcessingHook (nullptr, nullptr);
}

void HelperLane::pluginProcessing (void* context, const Plugin& pluginSlot, bool processing)
{
    // Matches the hosted entry by plugin pointer; a plugin not in the table publishes nothing.
    auto& lane = *static_cast<HelperLane*> (context);
    for (int e = 0; e < HostedPlugins::numEntries; ++e)
    {
        const auto& entry = lane.hostedPlugins.entry (e);
        if (entry.plugin.load (std::memory_order_acquire) != &pluginSlot)
            continue;
        // Packs generation << 1 with the processing flag in bit 0: generation 3 gives 7 while
        // processing and 6 afterwards. Entries with generation 0 are skipped.
        if (entry.generation != 0)
            lane.slot.currentPlugin.store (entry.generation * 2 + (processing ? 1u : 0u), std::memory_order_relaxed);
        return;
    }
}

void HelperLane::run()
{
    vantrel::platform::nameCurrentThread ("Plugin host lane");

    const auto scheduling = vantrel::platform::requestRealtimeScheduling (periodNs, computationNs, periodNs, true);
    slot.schedulingStatus.store (static_cast<std::uint32_t> (scheduling), std::memory_order_relaxed);

    const auto savedControl = _mm_getcsr();
    _mm_setcsr (savedControl | flushToZeroAndDenormalsAreZero);

    vantrel::HelperWorkgroup::Membership membership;

    while (! stop.load())
    {
        membership.update();
        slot.workgroupStatus.store (membership.status(), std::memory_order_relaxed);

        // Blocks whose wake bytes the last drain already read are taken without sleeping.
        int taken = takeBlocks();
        // The thread sleeps only when no block is ready, then looks once more. A timed-out wait
        // with nothing taken still runs endOfPass and raises the heartbeat.
        if (taken == 0)
        {
            waitForWake();
            taken = takeBlocks();
        }
        for (int i = 0; i < taken; ++i)
            processBlock (blockOrder[static_cast<std::size_t> (i)]);

        // endOfPass handles ring changes that arrived without a block. Wake bytes are drained only
        // after every block of the pass has been finished and signalled.
        endOfPass();
        drainWakeBytes();

        slot.progress.fetchAdd (1, std::memory_order_acq_rel);
        header.heartbeat.fetchAdd (1, std::memory_order_acq_rel);
    }

    membership.leave();
    _mm_setcsr (savedControl);
}

void HelperLane::waitForWake()
{
    // A socket whose engine end has closed reads as ready for good: the lane then waits on its
    // stop pipe for the same budget, as an idle lane does, instead of spinning. Without a pipe
    // poll ignores the -1 and only sleeps.
    const int waitOn = wakeSignal.peerClosed ? stopWait.get() : wakeSignal.socket.get();
    // The deadline bounds the total wait across EINTR retries: a 100 ms budget interrupted at 40
    // ms resumes with about 60 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitBudgetMs);
    int timeoutMs = waitBudgetMs;
    for (;;)
    {
        // The bytes stay in the socket until the pass has replied: see drainWakeBytes.
        pollfd request { waitOn, POLLIN, 0 };
        // Readiness, a time-out, or any failure other than EINTR ends the wait; only an
        // interrupted poll retries.
        if (::poll (&request, 1, timeoutMs) >= 0 || errno != EINTR)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        timeoutMs = static_cast<int> (std::max<std::int64_t> (0, left.count()));
    }
}

// Never blocks. A byte that arrives after this is found by the next poll, and its block by the
// look at the block states that comes before every poll.
void HelperLane::drainWakeBytes()
{
    if (wakeSignal.peerClosed)
        return;

    const int socket = wakeSignal.socket.get();
    std::uint8_t bytes[64];
    for (;;)
    {
        const auto got = ::recv (socket, bytes, sizeof (bytes), MSG_DONTWAIT);
        if (got > 0)
            continue;
        // A zero-length read means the engine end has closed. Later waits then use the stop pipe,
        // and later drains return at once.
        if (got == 0)
        {
            wakeSignal.peerClosed = true;
            return;
        }
        if (errno == EINTR)
            continue;
        return;
    }
}

int HelperLane::takeBlocks()
{
    int count = 0;
    for (auto& block : slot.blocks)
    {
        if (block.state.load (std::memory_order_acquire) != static_cast<std::uint32_t> (remote::BlockState::submitted)
            || block.epoch.load (std::memory_order_relaxed) != epoch)
            continue;

        // The engine may write these at any time: what is checked is what is used.
        TakenBlock taken;
        taken.block = &block;
        taken.frames = block.frames.load (std::memory_order_relaxed);
        taken.sequence = block.sequence.load (std::memory_order_relaxed);
        taken.flags = block.flags.load (std::memory_order_relaxed);

        // A frame count of 0 or above maxBlockFrames is finished as rejected at once and never
        // reaches the chain or the playhead.
        if (taken.frames < 1 || taken.frames > remote::maxBlockFrames)
        {
            finishBlock (taken, static_cast<std::uint64_t> (remote::BlockOutcome::rejected));
            continue;
        }

        // Insertion sort by wrapping distance, so blocks run in sequence order across the 32-bit
        // wrap. Sequences 0xFFFFFFFE, 1, 0xFFFFFFFF, taken in slot order, end up as 0xFFFFFFFE,
        // 0xFFFFFFFF, 1.
        auto position = count;
        while (position > 0 && sequenceDistance (taken.sequence, blockOrder[static_cast<std::size_t> (position - 1)].sequence) < 0)
        {
            blockOrder[static_cast<std::size_t> (position)] = blockOrder[static_cast<std::size_t> (position - 1)];
            --position;
        }
        blockOrder[static_cast<std::size_t> (position)] = taken;
        ++count;
    }
    return count;
}

void HelperLane::processBlock (const TakenBlock& taken)
{
    auto& block = *taken.block;
    channels[0] = block.left;
    channels[1] = block.right;
    juce::AudioBuffer<float> audio (channels, 2, static_cast<int> (taken.frames));

    HelperPlayhead::Transport transport;
    transport.samplePosition = block.samplePosition.load (std::memory_order_relaxed);
    transport.ppqPosition = block.ppqPosition.load (std::memory_order_relaxed);
    transport.bpm = block.bpm.load (std::memory_order_relaxed);
    const auto upstreamLatency = block.upstreamLatency.load (std::memory_order_relaxed);
    transport.playing = block.isPlaying.load (std::memory_order_relaxed) != 0;
    transport.hasTransport = block.hasTransport.load (std::memory_order_relaxed) != 0;

    // The ring is drained before the gate is tried, so it empties whether or not the changes can
    // be applied now.
    const auto newChanges = drainRing();

    // The counter is updated even when processing is refused; a change seen then is kept in
    // pendingReset for the next block that may process.
    const auto resetCounter = block.resetCounter.load (std::memory_order_relaxed);
    const auto previousResetCounter = lastResetCounter;
    lastResetCounter = resetCounter;

    const auto entry = gate.tryEnter();
    const bool mayProcess = entry == LaneGate::Entry::entered && ! restoring.load();
    const bool reset = mayProcess && (resetCounter != previousResetCounter || pendingReset);
    if (reset)
        playhead.clear();

    // Every block is recorded, processed or not, so the sequence history stays continuous; on a
    // reset the delay line is cleared first.
    playhead.record (taken.sequence, transport);

    std::uint64_t result = 0;
    if (mayProcess)
    {
        applyDeferredAndNew (newChanges);
        applyEnableWords();
        if (reset)
        {
            pendingReset = false;
            group.resetProcessing();
        }
        playhead.accumulateLatency (std::clamp (upstreamLatency, 0, HelperPlayhead::maxDelaySamples));
        group.process (audio, playhead);
        // The chain latency goes in the upper 32 bits and the outcome in the lower: latency 512
        // gives (512 << 32) | processed.
        result = static_cast<std::uint64_t> (static_cast<std::uint32_t> (group.getLatency())) << 32
                 | static_cast<std::uint64_t> (remote::BlockOutcome::processed);
    }
    else
    {
        deferChanges (newChanges);
        if (resetCounter != previousResetCounter)
            pendingReset = true;
        result = static_cast<std::uint64_t> (remote::BlockOutcome::passedThrough);
    }

    gate.leave (entry);
    finishBlock (taken, result);
}

void HelperLane::finishBlock (const TakenBlock& taken, std::uint64_t result)
{
    auto& block = *taken.block;
    // The result is stored before the acq_rel exchange to done, so a reader that acquires done
    // also sees the result.
    block.result.store (result, std::memory_order_relaxed);
    (void) block.state.exchange (static_cast<std::uint32_t> (remote::BlockState::done), std::memory_order_acq_rel);
    slot.progress.fetchAdd (1, std::memory_order_acq_rel);
    // Bit 0 of the block's flags, or the slot's signalEveryBlock word, asks for a wake-up of the
    // other side for this block.
    if ((taken.flags & 1u) != 0 || slot.signalEveryBlock.load (std::memory_order_relaxed) != 0)
        signal (signalTarget);
}

std::uint32_t HelperLane::drainRing()
{
    const auto written = ring->writeIndex.load (std::memory_order_acquire);
    const auto read = ring->readIndex.load (std::memory_order_relaxed);
    // The subtraction wraps like the indices. Changes beyond one ring's worth stay for the next
    // call, since readIndex advances only by count.
    const auto count = std::min<std::uint32_t> (written - read, remote::parameterRingEntries);
    // An engine that runs more than a ring ahead overwrites entries while they are copied: each
    // word is read once, atomically, and only the copy is used.
    for (std::uint32_t k = 0; k < count; ++k)
    {
        auto& entry = ring->entries[(read + k) % remote::parameterRingEntries];
        ringCopy[k] = { std::atomic_ref<std::uint32_t> (entry.generation).load (std::memory_order_relaxed),
                        std::atomic_ref<std::uint32_t> (entry.index).load (std::memory_order_relaxed),
                        std::atomic_ref<float> (entry.value).load (std::memory_order_relaxed) };
    }
    ring->readIndex.store (read + count, std::memory_order_release);
    return count;
}

void HelperLane::applyChange (const remote::ParameterChange& change)
{
    // A change is dropped when its generation is no longer in the table, its index is out of
    // range, or its parameter entry is null.
    auto* plugin = hostedPlugins.findGeneration (change.generation);
    if (plugin == nullptr || plugin->parameterLayout == nullptr)
        return;
    const auto& parameters = plugin->parameterLayout->parameters;
    if (change.index >= parameters.size() || parameters[change.index] == nullptr)
        return;
    plugin->setParameter (parameters[change.index]->id, change.value);
}

void HelperLane::applyDeferredAndNew (std::uint32_t count)
{
    for (int i = 0; i < deferredCount; ++i)
        applyChange (deferred[static_cast<std::size_t> (i)]);
    deferredCount = 0;
    for (std::uint32_t k = 0; k < count; ++k)
        applyChange (ringCopy[k]);
}

// Deferred changes are coalesced by generation and index, keeping the latest value. Once 1024
// distinct ones are held, further new pairs are dropped.
void HelperLane::deferChanges (std::uint32_t count)
{
    for (std::uint32_t k = 0; k < count; ++k)
    {
        const auto& change = ringCopy[k];
        auto* const end = deferred.begin() + deferredCount;
        auto* found = std::find_if (deferred.begin(), end, [&] (const remote::ParameterChange& held) {
            return held.generation == change.generation && held.index == change.index;
        });
        if (found != end)
            found->value = change.value;
        else if (deferredCount < maxDeferred)
            deferred[static_cast<std::size_t> (deferredCount++)] = change;
    }
}

void HelperLane::applyEnableWords()
{
    for (int e = 0; e < HostedPlugins::numEntries; ++e)
    {
        auto& entry = hostedPlugins.entry (e);
        auto* plugin = entry.plugin.load (std::memory_order_acquire);
        if (plugin == nullptr)
            continue;
        // The word holds generation << 1 with the enable bit in bit 0. A word for another
        // generation is ignored, and the plugin is called only when the bit changes.
        const auto word = slot.pluginEnabled[e].load (std::memory_order_relaxed);
        const bool bit = (word & 1u) != 0;
        if ((word >> 1) == entry.generation && bit != entry.enabled)
        {
            entry.enabled = bit;
            plugin->enableProcessing (bit);
        }
    }
}

void HelperLane::endOfPass()
{
    const auto count = drainRing();
    if (count == 0 && deferredCount == 0)
    {
        ring->appliedIndex.store (ring->readIndex.load (std::memory_order_relaxed), std::memory_order_relaxed);
        return;
    }

    const auto entry = gate.tryEnter();
    // When refused or restoring, changes join the deferred list and appliedIndex stays behind. It
    // therefore advances only once every drained change has been applied.
    if (entry != LaneGate::Entry::entered || restoring.load())
    {
        deferChanges (count);
        gate.leave (entry);
        return;
    }
    applyDeferredAndNew (count);
    gate.leave (entry);
    ring->appliedIndex.store (ring->readIndex.load (std::memory_order_relaxed), std::memory_order_relaxed);
}
