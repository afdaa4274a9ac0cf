/*
 * Times the pitch module against a plain two-head delay-line shifter at +7 semitones. The peer
 * keeps one phase p per sample, shared by both channels, and that phase sets each head's Hann
 * weight and its delay.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/Pitch.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>

namespace vnt::bench
{
namespace
{
    // A two-head delay-line pitch shifter on juce::dsp::DelayLine (Lagrange 3rd order): two heads
    // half a window apart under Hann weights, +7 semitones, no alignment.
    void runTwoHeadShifter (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        const double window = 0.06 * sampleRate;
        // 2^(7/12) ≈ 1.498, the playback speed for seven semitones up.
        const double ratio = std::exp2 (7.0 / 12.0);
        juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Lagrange3rd> line (static_cast<int> (4 * window));
        line.prepare ({ sampleRate, static_cast<juce::uint32> (blockSize), 2 });

        Stereo audio (blockSize);
        double phase = 0.0;
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
            {
                double p = phase;
                for (int i = 0; i < blockSize; ++i)
                {
                    p += 1.0 / window;
                    p -= std::floor (p);
                    // q is p moved on by half a cycle and wrapped into [0, 1): p = 0.7 gives q =
                    // 0.2. Since 1 - w0 equals the Hann weight at q, the two weights always sum to
                    // 1.
                    const double q = p + 0.5 - std::floor (p + 0.5);
                    const auto w0 = static_cast<float> (0.5 - 0.5 * std::cos (6.283185307179586 * p));
                    // Over one cycle each head's delay falls from 1 + (ratio - 1) · window to 1,
                    // shrinking by ratio - 1 per sample, so the read point moves ratio samples per
                    // sample. The largest delay, about 0.5 · window, stays inside the line's 4 ·
                    // window.
                    const auto d0 = static_cast<float> (1.0 + (1.0 - p) * (ratio - 1.0) * window);
                    const auto d1 = static_cast<float> (1.0 + (1.0 - q) * (ratio - 1.0) * window);
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        line.pushSample (ch, audio.channels[ch][i]);
                        // The first read leaves the read pointer where it is and the second
                        // advances it, so both heads read around the same position and the line
                        // moves on once per sample.
                        audio.channels[ch][i] = w0 * line.popSample (ch, d0, false) + (1.0f - w0) * line.popSample (ch, d1, true);
                    }
                }
                phase = p;
            }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    using R = Pitch::Row;

    const BenchRow row ({
        "vnt.pitch",
        {
            { "active", { { R::semis, 7.0f } }, {} },
            // Grain character: four heads, scatter, and every restart aligned while scatter is small.
            { "worst", { { R::semis, 7.0f }, { R::character, 1.0f }, { R::scatter, 0.2f }, { R::window, 15.0f } }, {} },
        },
        { { "two-head juce::dsp::DelayLine shifter", runTwoHeadShifter } },
    });
} // namespace
} // namespace vnt::bench
