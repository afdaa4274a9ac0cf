#pragma once

#include "host/HostedPlugins.h"
#include "host/LaneGate.h"
#include "host/RemoteRegion.h"
#include "host/WakeSignal.h"

#include <atomic>
#include <cstdint>

class IPluginGroup;

/** A lane's attachment to its slot of the shared region: the wake-up socket, the slot, the
    epoch whose blocks belong to the lane, and whether the lane is still being restored.
    The real-time thread that serves the slot runs the lane's chain, so it arrives with the chain;
    until then an attached lane keeps its slot and socket but leaves its blocks alone. */
class HelperLane
{
public:
    HelperLane (vantrel::WakeSignal wakeSignal, remote::RegionHeader& header, remote::LaneSlot& slot, std::uint32_t epoch,
                bool restoring, IPluginGroup& group, LaneGate& gate, HostedPlugins& hostedPlugins);
    ~HelperLane();

    HelperLane (const HelperLane&) = delete;
    HelperLane& operator= (const HelperLane&) = delete;

    std::uint32_t getEpoch() const noexcept { return epoch; }
    const remote::LaneSlot& getSlot() const noexcept { return slot; }

    /** Cleared by the reader thread when the engine says the lane is restored. */
    std::atomic<bool> restoring;

private:
    vantrel::WakeSignal wakeSignal;
    remote::RegionHeader& header;
    remote::LaneSlot& slot;
    const std::uint32_t epoch;
    IPluginGroup& group;
    LaneGate& gate;
    HostedPlugins& hostedPlugins;
};
