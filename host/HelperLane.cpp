#include "host/HelperLane.h"

#include <utility>

HelperLane::HelperLane (vantrel::WakeSignal signal, remote::RegionHeader& regionHeader, remote::LaneSlot& laneSlot,
                        std::uint32_t laneEpoch, bool isRestoring, IPluginGroup& laneGroup, LaneGate& laneGate,
                        HostedPlugins& plugins)
    : restoring (isRestoring),
      wakeSignal (std::move (signal)),
      header (regionHeader),
      slot (laneSlot),
      epoch (laneEpoch),
      group (laneGroup),
      gate (laneGate),
      hostedPlugins (plugins)
{
}

HelperLane::~HelperLane() = default;
