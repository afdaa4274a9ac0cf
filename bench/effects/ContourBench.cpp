#include "bench/effects/EffectsBench.h"
#include "effects/Contour.h"

namespace vnt::bench
{
namespace
{
    using R = Contour::Row;

    // The peer is juce::dsp::Compressor<float>, timed in the compressor's row.
    const BenchRow row ({
        "vnt.contour",
        {
            // Lift below a lower level at a partial amount (an exp2 per block of settings), drive
            // and a partial blend.
            { "worst",
              { { R::drive, 6.0f }, { R::lowerMode, 1.0f }, { R::lowerRatio, 4.0f }, { R::amount, 70.0f },
                { R::blend, 80.0f } },
              {} },
        },
        {},
    });
} // namespace
} // namespace vnt::bench
