/*
 * Describes the filter module's benchmark row: six presets of its parameters, three of which move
 * a parameter before every block, and four JUCE peers. The moving presets and the swept peers
 * share sweptCutoff, so the module and its peers follow the same cutoff curve, block for block.
 * Each peer goes through runJucePeer, which applies its setup function before prepare and its move
 * function before each block.
 */
#include "bench/effects/JucePeer.h"
#include "effects/Filter.h"

#include <juce_dsp/juce_dsp.h>

namespace vnt::bench
{
namespace
{
    using R = Filter::Row;

    // A cutoff that moves every block, between 300 Hz and 3 kHz.
    float sweptCutoff (int block) { return 300.0f * std::pow (10.0f, 0.5f + 0.5f * std::sin (0.05f * static_cast<float> (block))); }

    using Svf = juce::dsp::StateVariableTPTFilter<float>;
    using Ladder = juce::dsp::LadderFilter<float>;

    // Second-order low-pass at 1 kHz with resonance 0.7071, about 1/√2; both SVF peers use these
    // settings, and the swept one overwrites only the cutoff.
    void svfSetup (Svf& f)
    {
        f.setType (juce::dsp::StateVariableTPTFilterType::lowpass);
        f.setCutoffFrequency (1000.0f);
        f.setResonance (0.7071f);
    }

    // A 24 dB/oct ladder low-pass at 900 Hz, with drive 4 so that its saturation is part of what
    // gets timed.
    void ladderSetup (Ladder& f)
    {
        f.setMode (juce::dsp::LadderFilterMode::LPF24);
        f.setCutoffFrequencyHz (900.0f);
        f.setResonance (0.6f);
        f.setDrive (4.0f);
    }

    ModuleBench filter()
    {
        // Example for the swept cases: block 0 gives sin 0, so the cutoff is 300 × 10^0.5 ≈ 949
        // Hz; as the sine spans -1 to 1, the cutoff stays between 300 Hz and 3 kHz.
        return {
            "vnt.filter",
            {
                { "lowpass", { { R::mode, 1.0f } }, {} },
                { "sweep", { { R::mode, 1.0f } }, [] (Module& m, int block, int) { m.setValue (R::freq, sweptCutoff (block)); } },
                { "djsweep", {}, [] (Module& m, int block, int) { m.setValue (R::sweep, std::sin (0.05f * static_cast<float> (block))); } },
                { "allpass16", { { R::mode, 5.0f }, { R::stages, 16.0f } }, {} },
                // The costliest: 36 dB/oct edge character, four times oversampled, driven.
                { "edge", { { R::mode, 1.0f }, { R::slopeLp, 36.0f }, { R::character, 2.0f }, { R::driveDb, 18.0f }, { R::q, 4.0f } }, {} },
                { "edgesweep", { { R::mode, 1.0f }, { R::slopeLp, 36.0f }, { R::character, 2.0f }, { R::driveDb, 18.0f } },
                  [] (Module& m, int block, int) { m.setValue (R::freq, sweptCutoff (block)); } },
            },
            {
                { "juce::dsp::StateVariableTPTFilter<float>/defaults",
                  [] (benchmark::State& s) { runJucePeer<Svf> (s, svfSetup, [] (Svf&, int) {}); } },
                { "juce::dsp::StateVariableTPTFilter<float>/sweep",
                  [] (benchmark::State& s) { runJucePeer<Svf> (s, svfSetup, [] (Svf& f, int block) { f.setCutoffFrequency (sweptCutoff (block)); }); } },
                { "juce::dsp::LadderFilter<float>/drive",
                  [] (benchmark::State& s) { runJucePeer<Ladder> (s, ladderSetup, [] (Ladder&, int) {}); } },
                { "juce::dsp::LadderFilter<float>/drivesweep",
                  [] (benchmark::State& s) { runJucePeer<Ladder> (s, ladderSetup, [] (Ladder& f, int block) { f.setCutoffFrequencyHz (sweptCutoff (block)); }); } },
            },
        };
    }

    const BenchRow row (filter());
} // namespace
} // namespace vnt::bench
