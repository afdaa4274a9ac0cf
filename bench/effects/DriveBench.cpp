/*
 * Times the drive module's default, high-quality, worst and auto-switching presets beside a JUCE
 * chain of 2x oversampling, a 6 dB gain and a tanh wave shaper. For every block the peer upsamples
 * the shared buffers, applies gain and shaper in place on the oversampled block, and then
 * downsamples back into the same buffers.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/Drive.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>

namespace vnt::bench
{
namespace
{
    using R = Drive::Row;

    // A tanh shaper inside JUCE's 2x polyphase IIR oversampler, the nearest peer of the drive's
    // oversampled path.
    void runJuceShaper (benchmark::State& state)
    {
        const int blockSize = static_cast<int> (state.range (0));
        // Two channels and factor 1, which is 2^1 = 2x; the two true flags ask for maximum quality
        // and integer latency.
        juce::dsp::Oversampling<float> oversampling (2, 1, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
                                                     true, true);
        // Must come before any processing; the oversampler is sized for blocks of blockSize input
        // samples.
        oversampling.initProcessing (static_cast<std::size_t> (blockSize));
        juce::dsp::WaveShaper<float, float (*) (float)> shaper { [] (float x) { return std::tanh (x); } };
        juce::dsp::Gain<float> drive;
        drive.setGainDecibels (6.0f);
        // The gain runs on the upsampled block, so it is prepared at twice the rate and size: 88.2
        // kHz and 512 samples for 256-sample blocks.
        drive.prepare ({ 2.0 * sampleRate, static_cast<juce::uint32> (2 * blockSize), 2 });

        Stereo audio (blockSize);
        juce::dsp::AudioBlock<float> view (audio.channels, 2, static_cast<std::size_t> (blockSize));
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
            {
                // up views the oversampler's own buffer and is only valid until processSamplesDown
                // writes the result back into view.
                auto up = oversampling.processSamplesUp (view);
                juce::dsp::ProcessContextReplacing<float> context (up);
                drive.process (context);
                shaper.process (context);
                oversampling.processSamplesDown (view);
            }
            benchmark::DoNotOptimize (audio.left.data());
            benchmark::ClobberMemory();
        }
        reportFrames (state);
    }

    ModuleBench drive()
    {
        return {
            "vnt.drive",
            {
                { "high", { { R::quality, 2.0f } }, {} },
                // Everything on: fold oversampled, tone, low cut, punch, asymmetry, partial amount.
                { "worst",
                  { { R::mode, 3.0f }, { R::drive, 30.0f }, { R::quality, 2.0f }, { R::asym, 0.5f }, { R::punch, 1.0f },
                    { R::tone, 6000.0f }, { R::preLowCut, 120.0f }, { R::mix, 80.0f } },
                  {} },
                // The drive crosses the automatic thresholds every block, so both paths keep running.
                { "auto-switching", {}, [] (Module& m, int block, int)
                  { m.setValue (R::drive, (block & 1) != 0 ? 24.0f : 10.0f); } },
            },
            {
                { "juce::dsp::WaveShaper+Oversampling<float>2x", runJuceShaper },
            },
        };
    }

    const BenchRow row (drive());
} // namespace
} // namespace vnt::bench
