/*
 * Times the frequency shifter against a float Hilbert shifter built from JUCE IIR filters. The
 * peer takes the first all-pass family of the module's own coefficients, so both sides build the
 * same quadrature network and only the arithmetic differs. Its two module presets run the shifter
 * settled at 100 Hz and with a shift that changes every block.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/FreqShifter.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cmath>

namespace vnt::bench
{
namespace
{
    // A Hilbert shifter built from juce::dsp::IIR first-order all-passes (two chains of six per
    // channel, float) and a quadrature oscillator, shifting by 100 Hz.
    void runJuceHilbert (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        const auto& family = freqshift::allpassFamilies[0];
        using Filter = juce::dsp::IIR::Filter<float>;
        // Each channel gets twelve biquads. Even indices form one all-pass path and odd indices
        // the other, each six deep, using coefficients family[3] to family[14].
        std::array<std::array<Filter, 12>, 2> chains;
        for (auto& channel : chains)
            for (std::size_t i = 0; i < 12; ++i)
            {
                // y = c (x + y2) - x2 as a biquad: b = (c, 0, -1), a = (1, 0, -c).
                const auto c = static_cast<float> (family[3 + i]);
                // Coefficients objects are reference-counted in JUCE, so the filter's pointer owns
                // this allocation; reset then clears any filter state.
                channel[i].coefficients = new juce::dsp::IIR::Coefficients<float> (c, 0.0f, -1.0f, 1.0f, 0.0f, -c);
                channel[i].reset();
            }

        Stereo audio (blockSize);
        std::vector<float> a (static_cast<std::size_t> (blockSize)), b (a.size());
        double phase = 0.0;
        const double increment = 100.0 / sampleRate;
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
            {
                for (int ch = 0; ch < 2; ++ch)
                {
                    auto* x = audio.channels[ch];
                    auto& chain = chains[static_cast<std::size_t> (ch)];
                    // Each channel starts from the same oscillator phase, so left and right are
                    // shifted in step. Only the pass for channel 1 stores the advanced phase back.
                    double p = phase;
                    for (int i = 0; i < blockSize; ++i)
                    {
                        float va = x[i], vb = x[i];
                        for (std::size_t k = 0; k < 12; k += 2)
                        {
                            va = chain[k].processSample (va);
                            vb = chain[k + 1].processSample (vb);
                        }
                        const double angle = 6.283185307179586 * p;
                        // The quadrature pair is mixed with the cos and sin of the 100 Hz
                        // oscillator. Because p wraps into [0, 1), the angle stays small over long
                        // runs.
                        x[i] = static_cast<float> (va * std::cos (angle) - vb * std::sin (angle));
                        p += increment;
                        p -= std::floor (p);
                    }
                    if (ch == 1)
                        phase = p;
                }
            }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    using R = FreqShifter::Row;

    // In "worst" the shift alternates every block: odd blocks get -300 Hz and even blocks -250 Hz,
    // so the shift never settles.
    const BenchRow row ({
        "vnt.freqshift",
        {
            { "active", { { R::hz, 100.0f }, { R::spread, 0.5f } }, {} },
            // A shift gliding every block with the cut high-pass fading in: everything runs.
            { "worst", { { R::hz, -300.0f }, { R::spread, 0.5f }, { R::fold, 1.0f }, { R::mix, 0.7f } },
              [] (Module& m, int block, int) { m.setValue (R::hz, (block & 1) != 0 ? -300.0f : -250.0f); } },
        },
        { { "juce::dsp::IIR Hilbert shifter", runJuceHilbert } },
    });
} // namespace
} // namespace vnt::bench
