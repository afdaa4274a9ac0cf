#include "bench/effects/ModulationPeers.h"
#include "effects/Chorus.h"

namespace vnt::bench
{
namespace
{
    using R = Chorus::Row;

    const BenchRow row ({
        "vnt.chorus",
        {
            // Eight ensemble voices with the LFO kind switched every 25 ms, so that both banks
            // are nearly always crossfading.
            { "worst",
              { { R::amount, 100.0f }, { R::mode, 2.0f }, { R::voices, 8.0f }, { R::detune, 30.0f } },
              [] (Module& m, int block, int n) { m.setValue (R::shape, (static_cast<long long> (block) * n / 1103) % 2 == 0 ? 0.0f : 3.0f); } },
        },
        {
            juceChorusPeer ("juce::dsp::Chorus<float>/defaults", 7.0f, 0.25f, 1.0f, 0.0f),
        },
    });
} // namespace
} // namespace vnt::bench
