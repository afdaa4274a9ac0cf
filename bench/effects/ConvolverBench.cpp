/*
 * Benchmarks the convolver module at 44.1 and 96 kHz across its sources and two tail engines, and
 * JUCE's own convolution on a generated response at several head sizes. Module runs use the shared
 * timing loop and then time one second of separate 64-sample calls; JUCE runs feed 64-sample
 * slices and then time single calls and groups of eight. CallTimes gathers per-call thread CPU
 * times and reports the slowest and median as counters. Every combination becomes a peer of one
 * ModuleBench, which also carries a smaller set of presets run through the shared module runner.
 */
#include "bench/effects/EffectsBench.h"
#include "effects/Convolver.h"
#include "effects/ConvolverImpl.h"
#include "effects/dsp/Random.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace vnt::bench
{
namespace
{
    using Row = Convolver::Row;

    // The calling thread's processor time, so that a busy machine's preemptions do not count.
    double threadMicros()
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        // Combines seconds and nanoseconds into microseconds: 2 s and 500000 ns give 2000500 µs.
        return static_cast<double> (t.tv_sec) * 1e6 + static_cast<double> (t.tv_nsec) * 1e-3;
    }

    // Time of the slowest call, and of the median call, in microseconds of processor time.
    struct CallTimes
    {
        // One entry per timed call, unsorted until report.
        std::vector<double> micros;

        template <typename Fn>
        void time (Fn&& fn)
        {
            const double start = threadMicros();
            fn();
            micros.push_back (threadMicros() - start);
        }

        void report (benchmark::State& state, const char* prefix)
        {
            if (micros.empty())
                return;
            // Sorts in place; index size / 2 is the upper median, so with 10 calls it takes the
            // sixth smallest.
            std::sort (micros.begin(), micros.end());
            state.counters[std::string (prefix) + "worst_us"] = micros.back();
            state.counters[std::string (prefix) + "median_us"] = micros[micros.size() / 2];
        }
    };

    // Ten seconds of decaying noise in two channels, made once per rate.
    const AssetData& tenSecondFile (double rate)
    {
        // operator[] default-constructs a missing entry, so an empty channel list marks a rate
        // whose file is not made yet.
        static std::map<double, AssetData> files;
        auto& asset = files[rate];
        if (asset.channels.empty())
        {
            // Ten seconds is 441000 samples at 44.1 kHz and 960000 at 96 kHz.
            asset = { "bench-10s", rate, { std::vector<float> (static_cast<std::size_t> (10.0 * rate)) }, 0.0 };
            // Fixed seed, so every run and rate gets the same noise.
            XorShift32 rng { 77u };
            double envelope = 1.0;
            for (auto& x : asset.channels[0])
            {
                x = static_cast<float> (XorShift32::toBipolar (rng.next()) * envelope);
                // Per-sample decay: over 441000 samples the envelope falls to about e^-8.82 ≈
                // 1.5e-4.
                envelope *= 0.99998;
            }
            // The right channel is an exact copy of the left.
            asset.channels.push_back (asset.channels[0]);
        }
        return asset;
    }

    // The module at any rate with the given tail engine (0: JUCE's default), in blocks of the
    // benchmark's size through the shared timing loop; then a second of 64-sample calls, each
    // timed on its own, for the slowest and the median call.
    void runModuleAt (benchmark::State& state, double rate, const std::vector<std::pair<int, float>>& values, bool withFile, int engineHeadSize)
    {
        const int blockSize = static_cast<int> (state.range (0));
        Convolver c;
        for (const auto& [row, v] : values)
            c.setValue (row, v);
        if (withFile)
            c.loadAsset (tenSecondFile (rate));
        // Replaces the engine after the values and file are set and before prepare, so preparation
        // happens with the chosen head size.
        c.impl = std::make_unique<Convolver::Impl> (c, engineHeadSize);
        c.prepare (rate, blockSize);

        // At least 64 samples, so the 64-sample calls below fit even with 32-sample blocks.
        Stereo audio (std::max (blockSize, 64));
        ProcessContext context;
        context.isPlaying = true;
        timeBlocks (state, audio, [&] (int) { c.process (audio.channels, 2, blockSize, context); });

        CallTimes small;
        // One second of calls: at 44.1 kHz, i runs from 0 to 44096 in steps of 64, giving 690
        // calls; refill happens outside the timed lambda.
        for (int i = 0; i < static_cast<int> (rate); i += 64)
        {
            audio.refill();
            small.time ([&] { c.process (audio.channels, 2, 64, context); });
        }
        small.report (state, "call64_");
    }

    // JUCE's convolution alone on the hall at a length factor, fed 64-sample calls as the module
    // feeds it; headSize 0 is the default engine. Also notes the slowest run of 8 calls (512
    // samples).
    void runJuceConvolution (benchmark::State& state, double rate, double lengthFactor, int headSize)
    {
        const int blockSize = static_cast<int> (state.range (0));
        // The response's left and right channels are copied into a two-channel buffer of the same
        // length.
        auto ir = convolver::generateIr (0, lengthFactor, rate);
        juce::AudioBuffer<float> buffer (2, static_cast<int> (ir.left.size()));
        buffer.copyFrom (0, 0, ir.left.data(), buffer.getNumSamples());
        buffer.copyFrom (1, 0, ir.right.data(), buffer.getNumSamples());
        auto engine = headSize > 0 ? std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::NonUniform { headSize })
                                   : std::make_unique<juce::dsp::Convolution>();
        // Trim::no and Normalise::no keep the response at its generated length and level.
        engine->loadImpulseResponse (std::move (buffer), rate, juce::dsp::Convolution::Stereo::yes, juce::dsp::Convolution::Trim::no,
                                     juce::dsp::Convolution::Normalise::no);
        // Prepared for 64-sample blocks to match the slices processSamples feeds it.
        engine->prepare ({ rate, 64, 2 });

        // At least 512 samples, so the eight consecutive 64-sample slices of a group fit.
        Stereo audio (std::max (blockSize, 512));
        Stereo out (std::max (blockSize, 512));
        const auto processSamples = [&] (int offset, int n)
        {
            const float* in[2] = { audio.left.data() + offset, audio.right.data() + offset };
            float* o[2] = { out.left.data() + offset, out.right.data() + offset };
            juce::dsp::AudioBlock<const float> inBlock (in, 2, static_cast<std::size_t> (n));
            juce::dsp::AudioBlock<float> outBlock (o, 2, static_cast<std::size_t> (n));
            engine->process (juce::dsp::ProcessContextNonReplacing<float> (inBlock, outBlock));
        };
        for (auto _ : state)
        {
            for (int done = 0; done < framesPerIteration; done += blockSize)
                for (int offset = 0; offset < blockSize; offset += 64)
                    processSamples (offset, std::min (64, blockSize - offset));
            benchmark::DoNotOptimize (out.left.data());
        }
        CallTimes calls, groups;
        // At 44.1 kHz this makes 87 groups of 8, 696 single calls; each group time includes the
        // timing of its own calls.
        for (int i = 0; i < static_cast<int> (rate); i += 512)
            groups.time ([&]
            {
                for (int k = 0; k < 8; ++k)
                    calls.time ([&] { processSamples (64 * k, 64); });
            });
        reportFrames (state);
        calls.report (state, "call64_");
        groups.report (state, "call512_");
    }

    std::string engineName (int headSize)
    {
        // 0 gives "default", 256 gives "NonUniform256".
        return headSize == 0 ? std::string ("default") : "NonUniform" + std::to_string (headSize);
    }

    ModuleBench convolver()
    {
        const std::vector<std::pair<int, float>> wet = { { Row::mix, 1.0f } };
        // Takes its list by value and appends mix = 1, so every preset runs fully wet.
        const auto with = [&] (std::vector<std::pair<int, float>> more)
        {
            more.insert (more.end(), wet.begin(), wet.end());
            return more;
        };
        const auto hall = with ({ { Row::source, 0.0f } });
        const auto hallLong = with ({ { Row::source, 0.0f }, { Row::length, 1.5f }, { Row::regen, 0.9f } });
        // The wet mix alone, at the module's default source.
        const auto room = with ({});
        const auto burst = with ({ { Row::source, 2.0f } });
        const auto toneBed = with ({ { Row::source, 3.0f } });
        const auto noiseBed = with ({ { Row::source, 4.0f } });
        const auto file = with ({ { Row::source, 5.0f } });

        std::vector<Peer> peers;
        for (double rate : { 44100.0, 96000.0 })
        {
            const auto at = std::string (rate > 50000.0 ? "@96k" : "@44.1k");
            const std::pair<const char*, std::vector<std::pair<int, float>>> presets[] = {
                { "hall", hall }, { "hall1.5+regen", hallLong }, { "room", room }, { "burst", burst },
                { "file10s", file }, { "tone_bed", toneBed }, { "noise_bed", noiseBed },
            };
            // Per rate: 2 engines × 7 presets = 14 module peers, plus 2 lengths × 5 heads = 10
            // JUCE peers; 48 peers over both rates.
            for (int head : { 0, convolver::engineHeadSize })
                for (const auto& [name, values] : presets)
                {
                    // Compares list contents; only the file preset has source 5, so only it loads
                    // the ten-second file.
                    const bool withFile = values == file;
                    peers.push_back ({ "vnt.convolver" + at + "/" + engineName (head) + "/" + name,
                                       [rate, v = values, withFile, head] (benchmark::State& s) { runModuleAt (s, rate, v, withFile, head); } });
                }

            for (double length : { 1.0, 1.5 })
                for (int head : { 0, 256, 1024, 2048, 4096 })
                    peers.push_back ({ "juce::dsp::Convolution/" + engineName (head) + "/hall" + (length > 1.0 ? "1.5" : "1") + at,
                                       [rate, length, head] (benchmark::State& s) { runJuceConvolution (s, rate, length, head); } });
        }

        // These presets go through the shared runner with the module's own engine and no file.
        return {
            "vnt.convolver",
            {
                { "hall", hall, {} },
                // The costliest: the longest response with regeneration.
                { "worst", hallLong, {} },
                { "burst", burst, {} },
                { "tone_bed", toneBed, {} },
                { "noise_bed", noiseBed, {} },
            },
            peers,
        };
    }

    const BenchRow row (convolver());
} // namespace
} // namespace vnt::bench
