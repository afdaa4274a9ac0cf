#include "bench/effects/ModulationPeers.h"
#include "effects/Phaser.h"

namespace vnt::bench
{
namespace
{
    using R = Phaser::Row;

    const BenchRow row ({
        "vnt.phaser",
        {
            // Twelve stages per channel with feedback, in stereo.
            { "worst", { { R::notches, 6.0f }, { R::feedback, 80.0f }, { R::stereo_deg, 90.0f }, { R::spacing, 2.0f } }, {} },
        },
        {
            jucePhaserPeer ("juce::dsp::Phaser<float>/feedback", 700.0f, 0.8f),
        },
    });
} // namespace
} // namespace vnt::bench
