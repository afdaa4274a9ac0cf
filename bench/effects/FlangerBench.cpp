#include "bench/effects/ModulationPeers.h"
#include "effects/Flanger.h"

namespace vnt::bench
{
namespace
{
    using R = Flanger::Row;

    const BenchRow row ({
        "vnt.flanger",
        {
            // Full regeneration through the wet low cut's crossover, swept wide in stereo.
            { "worst",
              { { R::amount, 100.0f }, { R::regen, 95.0f }, { R::low_cut_hz, 300.0f }, { R::sweep_oct, 4.0f }, { R::width, 60.0f } },
              {} },
        },
        {
            juceChorusPeer ("juce::dsp::Chorus<float>/flanger", 1.0f, 0.5f, 0.25f, 0.95f),
        },
    });
} // namespace
} // namespace vnt::bench
