/*
 * Stereo wet effect with two kinds of source. One convolves the wet input with an impulse
 * response, either synthesised from one of three voicings or resampled from a loaded file. The
 * other is a pair of "beds": detuned saws moved in frequency by a quadrature shifter, or coloured
 * noise, both scaled by the input's RMS over a tempo-linked window. A worker thread builds each
 * requested response, splits it into a short FIR head and a tail for the JUCE engine, and
 * publishes it through irPending. The audio thread swaps it in and crossfades the heads. Audio
 * runs in sub-blocks of headLength samples, with the tail computed at each sub-block's end, and
 * long silence parks the effect until non-zero input arrives.
 */
#include "effects/Convolver.h"

#include "effects/ConvolverImpl.h"
#include "effects/Registry.h"
#include "effects/dsp/Conventions.h"
#include "effects/dsp/Flush.h"
#include "effects/dsp/PointOfUse.h"
#include "effects/dsp/Random.h"
#include "platform/FloatingPointMode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace vnt
{
namespace
{
    // Choices 0 to 2 are synthesised voicings, 3 and 4 are the beds, and 5 is the loaded file.
    constexpr std::string_view sourceOptions[] = { "hall", "room", "burst", "tone_bed", "noise_bed", "file" };
    constexpr std::string_view offOn[] = { "off", "on" };

    constexpr ParamInfo convolverParams[] = {
        { "source", "Source", "", ParamKind::Choice, 0.0f, 5.0f, 1.0f, 0, sourceOptions },
        { "mix", "Mix", "", ParamKind::Linear, 0.0f, 1.0f, 0.0f, 1, {} },
        { "tone", "Tone", "", ParamKind::Linear, -1.0f, 1.0f, 0.0f, 1, {} },
        { "regen", "Regen", "", ParamKind::Linear, 0.0f, 0.9f, 0.0f, 0, {} },
        { "length", "Length", "x", ParamKind::Time, 0.1f, 1.5f, 1.0f, 0, {} },
        { "level", "Level", "dB", ParamKind::Decibels, -24.0f, 12.0f, 0.0f, 0, {} },
        { "bed_note", "Note", "st", ParamKind::Semitones, 36.0f, 84.0f, 60.0f, 0, {} },
        { "bend", "Bend", "st", ParamKind::Semitones, -24.0f, 24.0f, 0.0f, 1, {} },
        { "bed_offset", "Offset", "Hz", ParamKind::Linear, -500.0f, 500.0f, 0.0f, 1, {} },
        { "follow", "Follow", "beats", ParamKind::Beats, 0.0625f, 2.0f, 1.0f, 0, {} },
        { "bed_colour", "Colour", "", ParamKind::Linear, -1.0f, 1.0f, 0.0f, 1, {} },
        { "tempo_fit", "Tempo fit", "", ParamKind::Choice, 0.0f, 1.0f, 0.0f, 0, offOn },
    };

    static_assert (std::size (convolverParams) == Convolver::Row::count);
    using Row = Convolver::Row;

    const detail::Registrar<Convolver> registrar;

    // A 60 dB amplitude drop is a factor of 1000, so decay rates are ln 1000 divided by a 60 dB
    // time.
    constexpr double ln1000 = 6.907755278982137;
    // The follow window never exceeds four seconds, which sizes the follow ring in prepare.
    constexpr double followLongestSeconds = 4.0;

    // A choice value rounded to the nearest integer; values far outside stay far outside, NaN is 0.
    int roundChoice (float v) noexcept
    {
        // Only NaN compares unequal to itself.
        if (! (v == v))
            return 0;
        // For example, 2.6 rounds to 3, -3 stays -3, and 1000 becomes 64. Callers then clamp to
        // 0..5, so 1000 selects the file.
        return static_cast<int> (std::lround (std::clamp (v, -64.0f, 64.0f)));
    }

    // Note plus bend, used as it is (the oscillators stop at 0.45 cycles per sample), but kept
    // where neither the sum nor the pitch ramp's step can overflow.
    float bedPitch (float note, float bend) noexcept
    {
        // Half the float maximum leaves headroom for the ramp's difference between two pitches.
        constexpr float limit = std::numeric_limits<float>::max() * 0.5f;
        const float p = note + bend;
        return std::fabs (p) <= limit ? p : (p > 0.0f ? limit : -limit);
    }

    float safeUnit (float v, float fallback) noexcept
    {
        return std::isfinite (v) ? v : fallback;
    }

    bool magnitudeAtLeast (float x, float floor) noexcept
    {
        // Both comparisons fail for NaN and the second fails for infinity, so non-finite values
        // report false.
        const float m = std::fabs (x);
        return m >= floor && m <= std::numeric_limits<float>::max();
    }
} // namespace

namespace convolver
{
    namespace
    {
        // Each voicing has a length, a base RT60, an onset time constant, ten octave bands of
        // level in dB and RT60 multipliers, and a window for random early reflections with their
        // count and level.
        struct IrVoicingSpec
        {
            const char* name;
            double lengthSeconds;
            double rt60Seconds;
            double onsetSeconds;
            float bandLevelDb[10];
            float bandRt60Factor[10];
            double earlyStartSeconds;
            double earlyEndSeconds;
            std::int32_t earlyCount;
            float earlyLevel;
            std::uint64_t seedLeft;
            std::uint64_t seedRight;
        };

        // Seeds: the SHA-512 initial hash words H0..H5.
        constexpr IrVoicingSpec specs[] = {
            { "hall", 5.0, 3.5, 0.042,
              { -12, -9, -6, -4, -2, 0, 2, 4, 5, 4 },
              { 1.1f, 1.1f, 1.05f, 1, 1, 1, 0.95f, 0.85f, 0.7f, 0.55f },
              0.012, 0.085, 14, 4.0f, 0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull },
            { "room", 3.0, 2.2, 0.011,
              { -12, -9, -6, -3, -1, 0, 1, 1, -1, -4 },
              { 1, 1, 1, 1, 1, 1, 0.95f, 0.85f, 0.7f, 0.5f },
              0.003, 0.035, 10, 4.0f, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull },
            { "burst", 0.6, 0.5, 0.003,
              { -18, -15, -12, -8, -4, 0, 3, 6, 7, 6 },
              { 0.8f, 0.8f, 0.9f, 1, 1, 1, 1, 0.95f, 0.85f, 0.7f },
              0.001, 0.012, 6, 3.0f, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full },
        };

        // The band tables interpolated in octaves above 31.25 Hz.
        double bandValue (const float (&table)[10], double x) noexcept
        {
            // x is octaves above 31.25 Hz: 1 kHz is log2(32) = 5, the sixth entry. x = 2.5 lies
            // halfway between entries 2 and 3, so hall levels -6 and -4 give -5 dB.
            if (x <= 0.0)
                return table[0];
            if (x >= 9.0)
                return table[9];
            const double f = std::floor (x);
            const auto i = static_cast<int> (f);
            return table[i] + (static_cast<double> (table[i + 1]) - table[i]) * (x - f);
        }

        // A channel is built by overlap-add of frames with random phases, overlapping by half.
        // Each bin starts at its band level and shrinks every frame by its extra decay. The base
        // decay and the onset are then applied in the time domain, followed by early reflections
        // and an end fade.
        void synthesiseChannel (const IrVoicingSpec& spec, double scale, double sampleRate, std::uint64_t seed, std::vector<float>& out)
        {
            const int m = static_cast<int> (out.size());
            const int order = synthesisOrder (sampleRate);
            // Frames are 1024 samples at 48 kHz, 2048 above 64 kHz and 4096 above 128 kHz, so
            // frame length in time stays within a factor of two.
            const int n = 1 << order;
            const int half = n / 2;
            auto& fft = sharedFft (order);

            std::vector<float> window (static_cast<std::size_t> (n));
            for (int i = 0; i < n; ++i)
                window[static_cast<std::size_t> (i)] = static_cast<float> (std::sin ((i + 0.5) * pi / n));

            const double t60 = spec.rt60Seconds * scale;
            std::vector<double> amp (static_cast<std::size_t> (half)), decay (static_cast<std::size_t> (half));
            for (int k = 1; k < half; ++k)
            {
                // Bin k's centre frequency: at 48 kHz with n = 1024, bin 1 is about 46.9 Hz.
                const double f = k * sampleRate / n;
                const double x = std::log2 (std::max (1.0, f) / 31.25);
                double a = std::pow (10.0, bandValue (spec.bandLevelDb, x) / 20.0);
                // Bins below 20 Hz fall off quadratically and bins above 20 kHz with the fourth
                // power.
                if (f < 20.0)
                    a *= (f / 20.0) * (f / 20.0);
                if (f > 20000.0)
                    a *= std::pow (20000.0 / f, 4.0);
                const double r = bandValue (spec.bandRt60Factor, x);
                // Only the difference from the base rate goes into the per-frame decay. Hall's top
                // band at r = 0.55 and t60 = 3.5 s gives 6.908 * (1/1.925 - 1/3.5) = 1.614 per
                // second. Over a 512-sample hop at 48 kHz that is exp(-0.0172), about 0.983 per
                // frame. Factors above 1 give a negative rate, which the later base decay
                // outweighs.
                const double extraRate = ln1000 * (1.0 / (r * t60) - 1.0 / t60);
                amp[static_cast<std::size_t> (k)] = a;
                decay[static_cast<std::size_t> (k)] = std::exp (-extraRate * half / sampleRate);
            }

            // The cosine and sine table of 4096 phases is built once per process and shared by
            // every build.
            static const auto phases = []
            {
                std::array<std::array<float, 4096>, 2> t {};
                for (int i = 0; i < 4096; ++i)
                {
                    t[0][static_cast<std::size_t> (i)] = static_cast<float> (std::cos (2.0 * pi * i / 4096.0));
                    t[1][static_cast<std::size_t> (i)] = static_cast<float> (std::sin (2.0 * pi * i / 4096.0));
                }
                return t;
            }();

            std::vector<double> acc (static_cast<std::size_t> (m), 0.0);
            SplitMix64 rng { seed };
            std::vector<float> work (static_cast<std::size_t> (2 * n));

            // Frames start half a frame before zero so the first output samples also get
            // overlapping frames. The hop is half a frame.
            for (int s = -half; s < m; s += half)
            {
                std::fill (work.begin(), work.end(), 0.0f);
                for (int k = 1; k < half; ++k)
                {
                    // The top 12 bits of each draw pick one of the 4096 phases, a fresh random
                    // phase per bin and frame.
                    const auto idx = static_cast<std::size_t> (rng.next() >> 52);
                    auto& ak = amp[static_cast<std::size_t> (k)];
                    const auto a = static_cast<float> (ak);
                    work[static_cast<std::size_t> (2 * k)] = a * phases[0][idx];
                    work[static_cast<std::size_t> (2 * k + 1)] = a * phases[1][idx];
                    ak *= decay[static_cast<std::size_t> (k)];
                }
                // work holds interleaved real and imaginary pairs. Bin 0 and the Nyquist bin stay
                // zero because k starts at 1.
                fft.performRealOnlyInverseTransform (work.data());
                // Each windowed frame is clipped to the output range before it is added.
                const int j0 = std::max (0, -s);
                const int j1 = std::min (n, m - s);
                for (int j = j0; j < j1; ++j)
                    acc[static_cast<std::size_t> (s + j)] += static_cast<double> (work[static_cast<std::size_t> (j)] * window[static_cast<std::size_t> (j)]);
            }

            // Rising onset and the base decay.
            const double t = std::exp (-1.0 / (std::max (1e-4, spec.onsetSeconds * scale) * sampleRate));
            // u is the per-sample factor of a 60 dB drop over t60. t gives a rising onset: each
            // sample is scaled by 1 - t^j, which starts at 0 and approaches 1 with the onset time
            // constant.
            const double u = std::exp (-ln1000 / (t60 * sampleRate));
            double uj = 1.0, tj = 1.0;
            for (auto& a : acc)
            {
                a *= uj * (1.0 - tj);
                uj *= u;
                tj *= t;
            }

            // Early reflections, scaled to the level just after the last of them.
            const int s0 = std::min (m - 1, static_cast<int> (scale * spec.earlyEndSeconds * sampleRate));
            int width = static_cast<int> (0.01 * scale * sampleRate);
            if (width < 9)
                width = 8;
            const int end = std::min (s0 + width, m);
            double sum = 0.0;
            for (int j = s0; j < end; ++j)
                sum += acc[static_cast<std::size_t> (j)] * acc[static_cast<std::size_t> (j)];
            // Reflection levels follow the RMS of the decayed tail in a short window just after
            // the early window ends. Each one is 0.4 to 1.0 times that RMS and the voicing's early
            // level, with a random sign, at a uniform position in the early window scaled by the
            // length factor.
            const double rms = std::sqrt (sum / std::max (1, end - s0));
            for (int e = 0; e < spec.earlyCount; ++e)
            {
                const double u1 = SplitMix64::toUnit (rng.next());
                const double u2 = SplitMix64::toUnit (rng.next());
                const double u3 = SplitMix64::toUnit (rng.next());
                auto position = static_cast<long long> ((u1 * (spec.earlyEndSeconds - spec.earlyStartSeconds) + spec.earlyStartSeconds) * scale * sampleRate);
                // The clamp keeps a reflection inside a short response.
                position = std::clamp<long long> (position, 0, m - 1);
                double amplitude = (u2 * 0.6 + 0.4) * spec.earlyLevel * rms;
                if (u3 < 0.5)
                    amplitude = -amplitude;
                acc[static_cast<std::size_t> (position)] += amplitude;
            }

            // Fade out the end.
            const int fade = std::min (static_cast<int> (0.2 * sampleRate), static_cast<int> (0.15 * m));
            // The end fade lasts the shorter of 0.2 s and 15% of the response. It is a raised
            // cosine that reaches exactly 0 on the last sample (k = fade - 1 gives cos pi).
            for (int k = 0; k < fade; ++k)
                acc[static_cast<std::size_t> (m - fade + k)] *= 0.5 * std::cos ((k + 1) * pi / fade) + 0.5;

            for (int j = 0; j < m; ++j)
                out[static_cast<std::size_t> (j)] = static_cast<float> (acc[static_cast<std::size_t> (j)]);
        }

        // Normalises to unit mean power around 1 kHz and sets the peak gain.
        void normalise (GeneratedIr& ir, double meanFloor)
        {
            const auto [meanL, peakL] = analyse (ir.left, ir.sampleRate);
            const auto [meanR, peakR] = analyse (ir.right, ir.sampleRate);
            const double mean = (meanL + meanR) * 0.5;
            // Mean power in the band around 1 kHz is scaled to 1. A mean at or below the floor
            // keeps gain 1, so a silent file is not blown up; generated responses use floor 0.
            const double g = mean > meanFloor ? 1.0 / std::sqrt (mean) : 1.0;
            for (auto* channel : { &ir.left, &ir.right })
                for (auto& x : *channel)
                    x = static_cast<float> (x * g);
            const double peak = std::max (peakL, peakR) * g;
            // peakGain is the inverse of the largest spectral magnitude after scaling. process
            // multiplies the regen row by it, so the feedback loop's gain at the strongest bin
            // equals the regen value.
            ir.peakGain = peak > 1e-9 ? static_cast<float> (1.0 / peak) : 1.0f;
        }

        // A match needs the asset name, frame count, both sample rates, a sparse checksum, the
        // requested length and the key. Entries are kept most recent first, up to four.
        struct FileIrCache
        {
            struct Entry
            {
                std::string name;
                std::int64_t frames;
                double assetSampleRate;
                double targetSampleRate;
                double checksum;
                std::int32_t length;
                std::uint32_t key;
                std::shared_ptr<const GeneratedIr> ir;
            };

            std::mutex mutex;
            std::vector<Entry> entries;
        };

        FileIrCache& fileIrCache()
        {
            static FileIrCache cache;
            return cache;
        }

        // Blackman-windowed sinc over +-16 input samples, 1024 steps per sample.
        const std::vector<float>& resamplingKernel()
        {
            // The table covers 16 input samples on each side at 1024 steps each, plus one entry so
            // idx + 1 can always be read.
            static const std::vector<float> table = []
            {
                std::vector<float> k (16385);
                k[0] = 1.0f;
                for (int i = 1; i <= 16384; ++i)
                {
                    const double x = i / 1024.0;
                    k[static_cast<std::size_t> (i)] = static_cast<float> (std::sin (pi * x) / (pi * x)
                                                                          * (0.42 + 0.5 * std::cos (pi * x / 16.0) + 0.08 * std::cos (2.0 * pi * x / 16.0)));
                }
                return k;
            }();
            return table;
        }

        void resample (const std::vector<float>& src, double r, std::vector<float>& out)
        {
            const auto frames = static_cast<long long> (src.size());
            const int n = static_cast<int> (out.size());
            // At ratio 1 samples are copied straight. A longer file is cut to the output length,
            // and a shorter one leaves the zeros the caller assigned.
            if (r == 1.0)
            {
                std::copy_n (src.begin(), std::min<long long> (frames, n), out.begin());
                return;
            }
            const auto& kernel = resamplingKernel();
            // When shrinking (r < 1) the kernel is widened by 1/r and read at c times the
            // distance, which lowers its cutoff to the new Nyquist. Scaling the sum by c restores
            // unit gain. For r = 0.5 each output reads 32 input samples on each side.
            const double c = std::min (r, 1.0);
            const double h = 16.0 / c;
            for (int i = 0; i < n; ++i)
            {
                // Output sample i sits at input position i / r.
                const double centre = i / r;
                const auto lo = std::max<long long> (0, static_cast<long long> (std::ceil (centre - h)));
                const auto hi = std::min<long long> (frames - 1, static_cast<long long> (std::floor (centre + h)));
                double sum = 0.0;
                for (long long j = lo; j <= hi; ++j)
                {
                    const double p = std::fabs (centre - static_cast<double> (j)) * c * 1024.0;
                    const auto idx = static_cast<std::size_t> (p);
                    // An index past 16383 lies outside the kernel's 16-sample half width and adds
                    // nothing.
                    if (idx > 16383)
                        continue;
                    const float k0 = kernel[idx];
                    const float dk = kernel[idx + 1] - k0;
                    sum += (k0 + dk * (p - static_cast<double> (idx))) * src[static_cast<std::size_t> (j)];
                }
                out[static_cast<std::size_t> (i)] = static_cast<float> (sum * c);
            }
        }
    } // namespace

    double lengthFactor (std::uint32_t key) noexcept
    {
        // The key packs the length percent above three bits of source code. Key 801 (100% room)
        // gives 801 >> 3 = 100, so a factor of 1.0. The result is held to 0.1..1.5.
        const double factor = static_cast<float> (key >> 3) * 0.01f;
        return factor < 0.1 ? 0.1 : std::min (factor, 1.5);
    }

    int synthesisOrder (double sampleRate) noexcept
    {
        return 10 + (sampleRate > 64000.0 ? 1 : 0) + (sampleRate > 128000.0 ? 1 : 0);
    }

    juce::dsp::FFT& sharedFft (int order)
    {
        // One FFT object per order is created on first use under a mutex and reused. The order is
        // clamped into the 32-slot array.
        static std::mutex mutex;
        static std::array<std::unique_ptr<juce::dsp::FFT>, 32> ffts;
        const std::lock_guard lock (mutex);
        auto& slot = ffts[static_cast<std::size_t> (std::clamp (order, 1, 31))];
        if (slot == nullptr)
            slot = std::make_unique<juce::dsp::FFT> (order);
        return *slot;
    }

    std::pair<double, double> analyse (const std::vector<float>& x, double sampleRate)
    {
        int order = 1;
        // The signal is zero-padded to the next power of two and transformed once. The magnitudes
        // of bins 0 to size/2 then replace the start of the buffer.
        while ((std::size_t { 1 } << order) < x.size())
            ++order;
        const std::size_t size = std::size_t { 1 } << order;
        std::vector<float> buffer (2 * size, 0.0f);
        std::copy (x.begin(), x.end(), buffer.begin());
        sharedFft (order).performRealOnlyForwardTransform (buffer.data(), true);
        for (std::size_t j = 0; j <= size / 2; ++j)
            buffer[j] = std::hypot (buffer[2 * j], buffer[2 * j + 1]);

        double sum = 0.0, peak = 0.0;
        int count = 0;
        for (std::size_t j = 0; j <= size / 2; ++j)
        {
            const double magnitude = buffer[j];
            const double f = static_cast<double> (j) * sampleRate / static_cast<double> (size);
            // The band runs half an octave either side of 1 kHz (1000 / sqrt 2 to 1000 * sqrt 2).
            // Its mean squared magnitude is the mean, and the peak covers all bins.
            if (f >= 707.1 && f <= 1414.2)
            {
                sum += magnitude * magnitude;
                ++count;
            }
            peak = std::max (peak, magnitude);
        }
        // With no bin in the band the sum is 0, so the mean is 0 and normalise keeps unit gain.
        return { count > 0 ? sum / count : sum, peak };
    }

    GeneratedIr generateIr (int voicing, double factor, double sampleRate)
    {
        // The voicing is clamped to the three specs. The length is at least 256 samples: hall at
        // factor 1 and 48 kHz gives 240000.
        const auto& spec = specs[std::clamp (voicing, 0, 2)];
        auto n = std::lround (spec.lengthSeconds * factor * sampleRate);
        if (n <= 256)
            n = 256;
        GeneratedIr ir;
        ir.sampleRate = sampleRate;
        ir.left.resize (static_cast<std::size_t> (n));
        ir.right.resize (static_cast<std::size_t> (n));
        synthesiseChannel (spec, factor, sampleRate, spec.seedLeft, ir.left);
        synthesiseChannel (spec, factor, sampleRate, spec.seedRight, ir.right);
        normalise (ir, 0.0);
        return ir;
    }

    GeneratedIr fileIr (const AssetData& asset, std::uint32_t key, int length, double sampleRate)
    {
        // makeIr only calls this with at least one channel, and loadAsset rejects channels of
        // different lengths.
        const auto& first = asset.channels.front();
        const auto frames = static_cast<std::int64_t> (first.size());
        const double assetRate = asset.sampleRate;
        const double factor = lengthFactor (key);

        double checksum = 0.0;
        // Every 97th sample, weighted by its position modulo 1013 plus one, feeds a cheap
        // fingerprint. It tells apart assets that share a name and frame count.
        for (const auto& channel : asset.channels)
            for (std::size_t i = 0; i < channel.size(); i += 97)
                checksum += static_cast<double> ((i % 1013) + 1) * channel[i];

        // fit is the stretch that makes the file last exactly length samples. A 2 s file at 48 kHz
        // with length 48000 gives fit 0.5. Length 0 (tempo fit off) keeps 1.
        const double span = static_cast<double> (frames) / assetRate * sampleRate;
        double fit = span > 0.0 ? length / span : 1.0;
        if (length < 1)
            fit = 1.0;

        auto& cache = fileIrCache();
        {
            const std::lock_guard lock (cache.mutex);
            // A hit returns a copy of the cached response while the lock is held.
            for (const auto& e : cache.entries)
                if (e.name == asset.name && e.frames == frames && e.assetSampleRate == assetRate && e.targetSampleRate == sampleRate
                    && e.checksum == checksum && e.length == length && e.key == key)
                    return *e.ir;
        }

        GeneratedIr ir;
        ir.sampleRate = sampleRate;
        if (frames <= 0 || ! (assetRate > 0.0) || ! (sampleRate > 0.0))
        {
            ir.left.assign (256, 0.0f);
            ir.right.assign (256, 0.0f);
        }
        else
        {
            const double stretch = std::max (0.001, fit);
            // Output length is the stretched file time, shortened by a length factor below 1,
            // capped at 10 s and floored at 256 samples. A factor above 1 never lengthens a file.
            // A 2 s file at factor 0.5 gives 48000 samples at 48 kHz.
            auto n = std::lround (std::min (10.0, std::min (factor, 1.0) * static_cast<double> (frames) / assetRate * stretch) * sampleRate);
            if (n <= 256)
                n = 256;
            ir.left.assign (static_cast<std::size_t> (n), 0.0f);
            ir.right.assign (static_cast<std::size_t> (n), 0.0f);

            // r is output samples per input sample: a 44.1 kHz file into 48 kHz gives about 1.088.
            // Stretch 0.5 halves r, so the file is read twice as fast.
            const double r = sampleRate * stretch / assetRate;
            resample (first, r, ir.left);
            if (asset.channels.size() >= 2)
                resample (asset.channels[1], r, ir.right);
            else
                ir.right = ir.left;

            // The end is faded only when the stretched file was cut short by the factor or the 10
            // s cap. A file that fits keeps its own ending.
            if (stretch * static_cast<double> (frames) / assetRate * sampleRate - 1.0 > static_cast<double> (n))
            {
                const int ni = static_cast<int> (n);
                const int m = std::max (1, std::min (static_cast<int> (0.2 * sampleRate), static_cast<int> (0.15 * ni)));
                for (int k = 0; k < m; ++k)
                {
                    const auto g = static_cast<float> (0.5 * std::cos ((k + 1) * pi / m) + 0.5);
                    ir.left[static_cast<std::size_t> (ni - m + k)] *= g;
                    ir.right[static_cast<std::size_t> (ni - m + k)] *= g;
                }
            }
            normalise (ir, 1e-20);
        }

        // The new entry goes to the front and the fifth oldest is dropped. The caller gets a copy,
        // while the shared response stays in the cache.
        auto shared = std::make_shared<const GeneratedIr> (std::move (ir));
        const std::lock_guard lock (cache.mutex);
        cache.entries.insert (cache.entries.begin(), { asset.name, frames, assetRate, sampleRate, checksum, length, key, shared });
        if (cache.entries.size() > 4)
            cache.entries.pop_back();
        return *shared;
    }

    // Names come back most recent first, read under the cache lock.
    std::vector<std::string> fileIrCacheNames()
    {
        auto& cache = fileIrCache();
        const std::lock_guard lock (cache.mutex);
        std::vector<std::string> names;
        for (const auto& e : cache.entries)
            names.push_back (e.name);
        return names;
    }

    void NoiseBed::setColour (float colour) noexcept
    {
        const double p = colour > -1.0f ? std::min (colour, 1.0f) : -1.0f; // NaN gives -1
        // At colour 0 both factors are 1: high-pass 1500 Hz, low-pass 14 kHz. At +1 the high-pass
        // would be 9 kHz and the low-pass 18 kHz, then the high-pass is held to half the low-pass,
        // 9 kHz. At -1 they are 40 Hz and 400 Hz.
        const double a = p > 0.0 ? std::pow (6.0, p) : std::pow (2.0 / 75.0, -p);
        const double b = p > 0.0 ? std::pow (9.0 / 7.0, p) : std::pow (1.0 / 35.0, -p);
        lowPassHz = std::min (0.45 * sampleRate, 14000.0 * b);
        highPassHz = std::min (0.5 * lowPassHz, 1500.0 * a);
        const auto clampCorner = [this] (double hz) { return SvfCoefficients::clampCorner (hz, sampleRate); };
        // Two high-pass sections in series and one low-pass section shape the white noise. Each
        // corner is clamped for the current sample rate.
        highPass1.design (clampCorner (highPassHz), sampleRate, 1.847759f);
        highPass1.setHighPassMix();
        highPass2.design (clampCorner (highPassHz), sampleRate, 0.7653669f);
        highPass2.setHighPassMix();
        lowPass.design (clampCorner (lowPassHz), sampleRate, SvfCoefficients::butterworthDamping);
        lowPass.setLowPassMix();
        // Narrower bands get more gain to keep the level, capped at 4: at colour 0 and 48 kHz,
        // sqrt(24000 / 12500) is about 1.39.
        gain = static_cast<float> (std::min (4.0, std::sqrt (0.5 * sampleRate / std::max (1.0, lowPassHz - highPassHz))));
    }

    float NoiseBed::next() noexcept
    {
        XorShift32 rng { rngState };
        rngState = rng.next();
        // The 32-bit state scaled by 2^-31 minus 1 spans -1 to 1 before the fixed scale.
        const float n = (static_cast<float> (rngState) * 0x1.0p-31f - 1.0f) * 1.7320508f;
        return lowPass.process (highPass2.process (highPass1.process (n, state[0]), state[1]), state[2]);
    }
} // namespace convolver

//==============================================================================
using namespace convolver;

Convolver::Impl::Impl (Convolver& o, int engineHeadSizeToUse) : owner (o), convolution (juce::dsp::Convolution::NonUniform { engineHeadSizeToUse }) {}

Convolver::Impl::~Impl()
{
    // This waits up to ten seconds for a build in progress to end, so the worker never outlives
    // the Impl.
    worker.stopThread (10000);
}

void Convolver::Impl::Worker::run()
{
    while (! threadShouldExit())
    {
        // The worker polls every 10 ms. It builds only when the request differs from the last
        // build and the previous hand-off has been taken (irPending 0), so the pending fields are
        // never written while the audio thread reads them.
        const auto key = impl.requestKey.load (std::memory_order_acquire);
        const auto length = impl.requestLength.load (std::memory_order_acquire);
        if ((key != impl.builtKey || length != impl.builtLength) && impl.irPending.load (std::memory_order_acquire) == 0)
        {
            const auto ir = impl.makeIr (key, length);
            impl.pendingTail = splitIr (ir, impl.pendingHead);
            impl.pendingKey = key;
            impl.pendingLength = length;
            impl.pendingPeakGain = ir.peakGain;
            impl.pendingIrSamples = static_cast<std::int32_t> (ir.left.size());
            impl.builtKey = key;
            impl.builtLength = length;
            // The release store publishes every pending field written above. process reads them
            // after its acquire load sees 1.
            impl.irPending.store (1, std::memory_order_release);
        }
        wait (10);
    }
}

GeneratedIr Convolver::Impl::makeIr (std::uint32_t key, int length) const
{
    // The low three bits of the key are the source. A file request without a usable asset falls
    // back to the room voicing at the same length factor.
    const int code = static_cast<int> (key & 7u);
    const double factor = lengthFactor (key);
    if (code == Source::file)
    {
        // Held for the whole build: a new asset meanwhile frees this one here, not elsewhere.
        const auto asset = owner.currentAsset();
        if (asset != nullptr && ! asset->channels.empty())
            return fileIr (*asset, key, length, sampleRate);
        return generateIr (Source::room, factor, sampleRate);
    }
    return generateIr (std::min (code, 2), factor, sampleRate);
}

juce::AudioBuffer<float> Convolver::Impl::splitIr (const GeneratedIr& ir, Heads& heads)
{
    const auto n = static_cast<int> (ir.left.size());
    const auto& right = ir.right.empty() ? ir.left : ir.right;
    // Heads are zeroed first, so a response shorter than the head leaves zero taps. The tail
    // always has at least one zero sample, because the engine needs a buffer.
    for (auto& h : heads)
        h.fill (0.0f);
    const int headSamples = std::min (n, headLength);
    std::copy_n (ir.left.begin(), headSamples, heads[0].begin());
    std::copy_n (right.begin(), headSamples, heads[1].begin());

    juce::AudioBuffer<float> tail (2, std::max (1, n - headLength));
    tail.clear();
    if (n > headLength)
    {
        tail.copyFrom (0, 0, ir.left.data() + headLength, n - headLength);
        tail.copyFrom (1, 0, right.data() + headLength, n - headLength);
    }
    return tail;
}

int Convolver::Impl::requestKeyFor (int code) const
{
    const float length = value (Row::length);
    // The percent is 10..150: length 1.0 with the room source gives 100 * 8 + 1 = 801.
    const float percent = length >= 0.1f ? std::min (length, 1.5f) * 100.0f : 10.0f; // NaN gives 10
    const int c = code == Source::file ? Source::file : std::clamp (code, 0, 2);
    return static_cast<int> (std::lroundf (percent)) * 8 + c;
}

int Convolver::Impl::requestedLengthFor (double tempo, int previous) const
{
    // A fitted length is requested only for the file source, with an asset loaded and tempo fit
    // on. Otherwise 0 means the natural length.
    if (irSource != Source::file || ! owner.hasAsset.load (std::memory_order_acquire) || owner.params().size() < 12
        || ! isOn (value (Row::tempoFit)))
        return 0;
    const double longest = std::trunc (10.0 * sampleRate);
    // Follow beats become samples: 1 beat at 120 BPM and 48 kHz is 24000.
    const double d = static_cast<double> (value (Row::follow)) * 60.0 / tempo * sampleRate;
    int length;
    if (! (d >= 255.5)) // below 256 once rounded, or NaN
        length = 256;
    else if (d >= longest)
        length = static_cast<int> (longest);
    else
        length = static_cast<int> (std::lround (d));
    // Changes within 0.25% of the previous length are ignored. Around 24000 that is 60 samples, so
    // small tempo jitter does not trigger rebuilds.
    if (previous > 0 && std::abs (length - previous) <= static_cast<int> (previous * 0.0025))
        return previous;
    return length;
}

void Convolver::Impl::readParams (const ProcessContext& context)
{
    const int c = roundChoice (value (Row::source));
    const int clamped = std::clamp (c, 0, 5);
    // irSource follows only response sources. While a bed is chosen the last response stays
    // requested, so returning to it needs no rebuild.
    if (clamped != source)
    {
        source = clamped;
        if (source <= Source::burst || source == Source::file)
            irSource = source;
    }

    // The three source gains ramp over 50 ms, so switching between convolution and a bed
    // crossfades.
    convGainRamp.setTarget (c == Source::toneBed || c == Source::noiseBed ? 0.0f : 1.0f);
    toneBedGainRamp.setTarget (c == Source::toneBed ? 1.0f : 0.0f);
    noiseBedGainRamp.setTarget (c == Source::noiseBed ? 1.0f : 0.0f);

    const auto key = static_cast<std::uint32_t> (requestKeyFor (irSource));
    const double tempo = context.tempoBpm > 0.0 && std::isfinite (context.tempoBpm) ? context.tempoBpm : 120.0;
    const int length = requestedLengthFor (tempo, requestedLength);
    if (key != requestedKey || length != requestedLength)
    {
        requestedKey = key;
        requestedLength = length;
        requestLength.store (length, std::memory_order_release);
        requestKey.store (key, std::memory_order_release);
    }

    // Ramp targets far outside their rows would overflow the ramp's step (and the regeneration
    // its product with the peak gain, whose 0 x inf in the clipper is NaN), so they are held at
    // the rows' bounds; the mix law, the tilt and the colour use those bounds anyway.
    mixRamp.setTarget (withinRow (owner, Row::mix));
    toneRamp.setTarget (withinRow (owner, Row::tone));
    regenRamp.setTarget (withinRow (owner, Row::regen));
    // Level in dB is capped at 240 dB before conversion, and NaN becomes 0 dB.
    levelRamp.setTarget (decibelsToGain (std::min (safeUnit (value (Row::level), 0.0f), 240.0f)));
    bedPitchRamp.setTarget (bedPitch (value (Row::bedNote), value (Row::bend)));
    bedOffsetRamp.setTarget (withinRow (owner, Row::bedOffset));
    bedColourRamp.setTarget (withinRow (owner, Row::bedColour));

    // The follow window in samples is 1..followMax: a quarter beat at 120 BPM and 48 kHz gives
    // 6000.
    const double window = static_cast<double> (value (Row::follow)) * 60.0 / tempo * sampleRate;
    if (! (window >= 0.5)) // not above 0 once rounded, or NaN
        followTarget = 1;
    else
        followTarget = window >= followMax ? followMax : static_cast<std::int32_t> (std::lround (window));
}

void Convolver::Impl::clearConvolution()
{
    // The engine, regeneration ring, input history and tail output are all zeroed, and the head
    // fade is set to 1 so no head crossfade is left running.
    convolution.reset();
    headFade.reset (1.0f);
    for (int c = 0; c < 2; ++c)
    {
        std::fill (regenRing[c].begin(), regenRing[c].end(), 0.0f);
        std::fill (history[c].begin(), history[c].end(), 0.0f);
        std::fill (tailOut[c].begin(), tailOut[c].end(), 0.0f);
    }
    regenPos = 0;
}

void Convolver::Impl::snapAll()
{
    for (auto* ramp : { &convGainRamp, &toneBedGainRamp, &noiseBedGainRamp, &toneRamp, &levelRamp, &regenRamp })
        ramp->reset (ramp->target);
    // Tone ±1 tilts by ±4.5 dB: 10^(4.5/20) is about 1.68 on the highs, and its inverse on the
    // lows.
    toneHighGain = ::exp10f (std::clamp (safeUnit (toneRamp.target, 0.0f), -1.0f, 1.0f) * 4.5f * 0.05f);
    toneLowGain = 1.0f / toneHighGain;
    clearConvolution();
    convActive = false;
    resetBeds();
    tiltState = {};
    subPos = 0;
    silentInputSamples = silentOutputSamples = 0;
    subInputSilent = true;
    subConvUsed = subBedsUsed = false;
    subPeak = 0.0f;
}

//==============================================================================
// Beds

namespace
{
    constexpr double detune[] = { 0.99596472, 1.00405163, 0.99711612, 1.00289223 };
    constexpr double startPhase[] = { 0.0, 0.37, 0.61, 0.13 };
    // Levels are capped at 64, so each entry is below 2^42. Even the 4 s window at 192 kHz (768000
    // < 2^20 entries) keeps the sum below 2^62.
    constexpr double followScale = 68719476736.0; // 2^36
    constexpr float toneBedGain = 2.6f;
} // namespace

void Convolver::Impl::setOscillatorIncrements() noexcept
{
    // MIDI note to Hz: 69 gives 440 and 60 about 261.6.
    const double f = 440.0 * std::exp2 ((static_cast<double> (bedPitchRamp.current) - 69.0) / 12.0);
    for (int k = 0; k < 4; ++k)
    {
        const double d = f * detune[k] / bedSampleRate;
        // The increment is in cycles per sample and is held to 0.45.
        oscIncrement[static_cast<std::size_t> (k)] = d < 0.45 ? d : 0.45; // NaN stays out of the phases
    }
}

void Convolver::Impl::setShiftRotation() noexcept
{
    // A non-finite offset would stay in the phasor for good.
    const double offset = std::isfinite (bedOffsetRamp.current) ? bedOffsetRamp.current : 0.0;
    // The signal is multiplied by a carrier phasor, low-passed and rotated back at carrier plus
    // offset, which moves the tone bed's components by the offset in Hz.
    const double w = (offset + carrierHz) * 2.0 * pi / bedSampleRate;
    shiftRotation = { std::cos (w), std::sin (w) };
}

void Convolver::Impl::setColour() noexcept
{
    const float colour = bedColourRamp.current;
    // Colour -1..1 gives a low-pass at 500 Hz to 8 kHz (2000 * 2^(2c)). Colour below -1 gives 500
    // Hz, and NaN falls to 2000 Hz.
    double fc = colour < -1.0f ? 500.0 : 2000.0 * std::exp2 (2.0 * std::min (colour, 1.0f));
    if (! (fc == fc))
        fc = 2000.0;
    colourHz = std::max (0.001, std::min (0.45 * bedSampleRate, fc));
    colourFilter.design (colourHz, bedSampleRate, SvfCoefficients::butterworthDamping);
    colourFilter.setLowPassMix();
    noiseBed.setColour (colour);
}

void Convolver::Impl::resetBeds()
{
    // The window restarts with a count of 1 over an empty ring, so the envelope grows from
    // silence.
    std::fill (followRing.begin(), followRing.end(), 0);
    followWrite = 0;
    followSum = 0;
    followCount = 1;
    for (int k = 0; k < 4; ++k)
        oscPhase[static_cast<std::size_t> (k)] = startPhase[k];
    colourState = {};
    weaverState = {};
    carrierPhasor = shiftPhasor = { 1.0, 0.0 };
    noiseBed.rngState = 0x2545f491u;
    noiseBed.state = {};
    for (auto* ramp : { &bedPitchRamp, &bedOffsetRamp, &bedColourRamp })
        ramp->reset (ramp->target);
    setOscillatorIncrements();
    setShiftRotation();
    setColour();
    bedsActive = false;
}

void Convolver::Impl::bedPath (int len, int numChannels)
{
    bool anyBed = false;
    // With no bed gain in this sub-block and the beds idle, the whole path is skipped. The first
    // use afterwards resets the beds, so stale oscillator and filter state never sounds.
    for (int i = 0; i < len && ! anyBed; ++i)
        anyBed = toneBedGains[static_cast<std::size_t> (i)] > 0.0f || noiseBedGains[static_cast<std::size_t> (i)] > 0.0f;
    if (! anyBed && ! bedsActive)
        return;
    if (anyBed && ! bedsActive)
    {
        resetBeds();
        bedsActive = true;
    }

    const auto ring = followRing.data();
    for (int i = 0; i < len; ++i)
    {
        const auto si = static_cast<std::size_t> (i);
        if (bedPitchRamp.remaining > 0)
        {
            bedPitchRamp.next();
            setOscillatorIncrements();
        }
        if (bedOffsetRamp.remaining > 0)
        {
            bedOffsetRamp.next();
            setShiftRotation();
        }
        if (bedColourRamp.remaining > 0)
        {
            bedColourRamp.next();
            setColour();
        }

        // Follow envelope: a running sum of squared levels in fixed point.
        const float l = wetInput[0][si];
        const float r = numChannels > 1 ? wetInput[1][si] : l;
        float level = 0.5f * (l * l + r * r);
        // The cap at 64 bounds each fixed-point entry, and NaN enters as 0 so it cannot poison the
        // sum.
        level = level < 64.0f ? level : (level == level ? 64.0f : 0.0f); // NaN adds nothing
        const auto q = static_cast<std::int64_t> (level * followScale);
        const auto w = followWrite;
        ring[w & followMask] = q;
        // The running sum adds the new entry and drops the one followCount entries back. The
        // window then moves toward followTarget by at most four samples per sample, so a change of
        // follow glides instead of jumping.
        followSum += q - ring[(w - static_cast<std::uint64_t> (followCount)) & followMask];
        followWrite = w + 1;
        for (int step = 0; step < 4 && followCount > followTarget; ++step)
        {
            followSum -= ring[(followWrite - static_cast<std::uint64_t> (followCount)) & followMask];
            --followCount;
        }
        for (int step = 0; step < 4 && followCount < followTarget; ++step)
        {
            followSum += ring[(followWrite - 1 - static_cast<std::uint64_t> (followCount)) & followMask];
            ++followCount;
        }
        // The envelope is the RMS over the current window, converted back from fixed point.
        const float env = followSum > 0 ? static_cast<float> (std::sqrt (static_cast<double> (followSum) / (followCount * followScale))) : 0.0f;

        const float toneGain = toneBedGains[si];
        if (toneGain > 0.0f)
        {
            float saw[4];
            for (std::size_t k = 0; k < 4; ++k)
            {
                double& p = oscPhase[k];
                const double d = oscIncrement[k];
                // The naive saw 2p - 1 gets a PolyBLEP polynomial correction within one increment
                // on either side of the wrap, which softens the jump.
                auto v = static_cast<float> (2.0 * p - 1.0);
                if (d > p)
                {
                    const double t = p / d;
                    v = static_cast<float> (v - (2.0 * t - t * t - 1.0));
                }
                else if (p > 1.0 - d)
                {
                    const double t = (p - 1.0) / d;
                    v = static_cast<float> (v - (t * t + 2.0 * t + 1.0));
                }
                saw[k] = v;
                p += d;
                if (p >= 1.0)
                    p -= 1.0;
            }
            // Oscillators 0 and 1 are averaged into the left channel and 2 and 3 into the right.
            const float pair[2] = { (saw[0] + saw[1]) * 0.5f, (saw[2] + saw[3]) * 0.5f };

            const auto rotate = [] (std::array<double, 2>& z, const std::array<double, 2>& by)
            { z = { z[0] * by[0] - z[1] * by[1], z[0] * by[1] + z[1] * by[0] }; };
            rotate (carrierPhasor, carrierRotation);
            rotate (shiftPhasor, shiftRotation);
            // Repeated complex multiplication lets the phasors' magnitude drift. Every 64 samples
            // they are rescaled to unit length.
            if (++phasorCounter % 64 == 0)
            {
                for (auto* z : { &carrierPhasor, &shiftPhasor })
                {
                    const double magnitude = std::hypot ((*z)[0], (*z)[1]);
                    (*z)[0] /= magnitude;
                    (*z)[1] /= magnitude;
                }
            }

            float out[2];
            for (std::size_t c = 0; c < 2; ++c)
            {
                const float x = colourFilter.process (pair[c], colourState[c]);
                float in = x * static_cast<float> (carrierPhasor[0]);
                float qu = x * static_cast<float> (carrierPhasor[1]);
                for (std::size_t s = 0; s < 4; ++s)
                {
                    in = weaverFilter[s].process (in, weaverState[c][s]);
                    qu = weaverFilter[s].process (qu, weaverState[c][4 + s]);
                }
                // The factor 2 restores the half lost when mixing down and back up.
                out[c] = 2.0f * (in * static_cast<float> (shiftPhasor[0]) + qu * static_cast<float> (shiftPhasor[1]));
            }
            wetOutput[0][si] += out[0] * toneBedGain * toneGain * env;
            if (numChannels > 1)
                wetOutput[1][si] += out[1] * toneBedGain * toneGain * env;
        }

        const float noiseGain = noiseBedGains[si];
        if (noiseGain > 0.0f)
        {
            // The noise bed is one mono signal added equally to every channel.
            const float n = noiseBed.next() * noiseBed.gain * env * noiseGain;
            for (int c = 0; c < numChannels; ++c)
                wetOutput[static_cast<std::size_t> (c)][si] += n;
        }
    }
}

//==============================================================================

void Convolver::Impl::prepare (double newSampleRate)
{
    // The worker is stopped before the shared buffers and request state change. Convolver::prepare
    // starts it again.
    worker.stopThread (10000);

    sampleRate = newSampleRate;
    // blockSize is also the regeneration ring's length and so the feedback delay: 128 samples at
    // 48 kHz is about 2.7 ms.
    blockSize = sampleRate > 100000.0 ? 512 : (sampleRate > 50000.0 ? 256 : 128);

    for (int c = 0; c < 2; ++c)
    {
        for (auto* buffer : { &wetInput, &headOut, &previousHeadOut, &wetOutput, &tailOut })
            (*buffer)[c].assign (headLength, 0.0f);
        regenRing[c].assign (static_cast<std::size_t> (blockSize), 0.0f);
        // The history keeps headLength - 1 past samples ahead of the current sub-block, so the
        // head FIR can look back its full length.
        history[c].assign (2 * headLength - 1, 0.0f);
    }
    for (auto* buffer : { &dryGains, &convGains, &toneBedGains, &noiseBedGains, &headFades })
        buffer->assign (headLength, 0.0f);

    for (auto* ramp : { &mixRamp, &toneRamp, &levelRamp, &bedColourRamp })
        ramp->prepare (sampleRate, 20.0);
    for (auto* ramp : { &regenRamp, &convGainRamp, &toneBedGainRamp, &noiseBedGainRamp, &headFade })
        ramp->prepare (sampleRate, 50.0);
    for (auto* ramp : { &bedPitchRamp, &bedOffsetRamp })
        ramp->prepare (sampleRate, 30.0);

    // Beds.
    const double longestWindow = std::ceil (followLongestSeconds * sampleRate);
    // The ring is a power of two so indices wrap with a mask: 4 s at 48 kHz is 192002 entries,
    // rounded up to 262144.
    const auto ringSize = juce::nextPowerOfTwo (static_cast<int> (longestWindow) + 2);
    followRing.assign (static_cast<std::size_t> (ringSize), 0);
    followMask = static_cast<std::size_t> (ringSize - 1);
    followMax = std::max (1, static_cast<int> (longestWindow));
    followWrite = 0;
    followSum = 0;
    followCount = 1;
    bedSampleRate = sampleRate;
    // The carrier is 9 kHz at 48 kHz and 0.2 of the rate below 45 kHz: 8820 Hz at 44.1 kHz.
    carrierHz = std::min (0.2 * sampleRate, 9000.0);
    carrierRotation = { std::cos (2.0 * pi * carrierHz / sampleRate), std::sin (2.0 * pi * carrierHz / sampleRate) };
    for (int i = 0; i < 4; ++i)
    {
        auto& section = weaverFilter[static_cast<std::size_t> (i)];
        section.design (std::min (0.45 * sampleRate, 1.11 * carrierHz), sampleRate, static_cast<float> (2.0 * std::cos ((2 * i + 1) * pi / 16.0)));
        section.setLowPassMix();
    }
    noiseBed.sampleRate = sampleRate;
    noiseBed.setColour (0.0f);
    noiseBed.rngState = 0x2545f491u;

    // The tone tilt splits at 1200 Hz with a one-pole low-pass whose coefficient uses the tan
    // prewarp.
    const double t = std::tan (std::min (0.499 * sampleRate, 1200.0) * pi / sampleRate);
    tiltCoefficient = static_cast<float> (t / (1.0 + t));

    source = std::clamp (roundChoice (value (Row::source)), 0, 5);
    // Bed sources start with the room response, so convolution has a response when it is selected.
    constexpr int irSourceOf[] = { 0, 1, 2, 1, 1, 5 };
    irSource = irSourceOf[source];

    const auto asset = owner.currentAsset();
    tempoBpm = asset != nullptr && asset->tempoBpm > 0.0 && std::isfinite (asset->tempoBpm) ? asset->tempoBpm : 120.0;

    const auto key = static_cast<std::uint32_t> (requestKeyFor (irSource));
    const int length = requestedLengthFor (tempoBpm, 0);

    // The first response is built on the preparing thread, before the worker runs, so process has
    // one from its first block.
    auto ir = makeIr (key, length);
    convolution.loadImpulseResponse (splitIr (ir, heads[0]), sampleRate, juce::dsp::Convolution::Stereo::yes,
                                     juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
    convolution.prepare ({ sampleRate, static_cast<juce::uint32> (headLength), 2 });

    activeHead = 0;
    // Built, requested and active state all match the published request, so the worker stays idle
    // until a parameter changes.
    builtKey = requestedKey = activeKey = key;
    requestKey.store (key, std::memory_order_release);
    builtLength = requestedLength = activeLength = length;
    requestLength.store (length, std::memory_order_release);
    activePeakGain = ir.peakGain;
    activeIrSamples = static_cast<std::int32_t> (ir.left.size());

    pendingTail.setSize (0, 0);
    irPending.store (0, std::memory_order_release);
    prepared = true;
}

void Convolver::Impl::convolutionPath (int len, int numChannels)
{
    bool anyGain = false;
    for (int i = 0; i < len && ! anyGain; ++i)
        anyGain = convGains[static_cast<std::size_t> (i)] > 0.0f;
    // With no convolution gain this sub-block and the path idle, it is skipped. On return it
    // starts from cleared state and the current regeneration.
    if (! anyGain && ! convActive)
        return;
    if (anyGain && ! convActive)
    {
        clearConvolution();
        regenRamp.reset (regenRamp.target);
        convActive = true;
    }

    for (int i = 0; i < len; ++i)
    {
        regenRamp.next();
        // Scaling by the peak gain makes the regen row the loop gain at the response's strongest
        // bin.
        const float fb = regenRamp.current * activePeakGain;
        const auto r = static_cast<std::size_t> ((regenPos + i) % blockSize);
        // The current sub-block starts headLength - 1 samples into the history.
        const auto h = static_cast<std::size_t> (headLength - 1 + subPos + i);
        for (std::size_t c = 0; c < static_cast<std::size_t> (numChannels); ++c)
        {
            // The fed-back sample was written blockSize samples earlier, and tanh bounds it before
            // it is added to the input.
            const float x = fb > 0.0f ? wetInput[c][static_cast<std::size_t> (i)] + std::tanh (regenRing[c][r] * fb)
                                      : wetInput[c][static_cast<std::size_t> (i)];
            // The tail engine would keep a NaN in its partitions; a bad sample enters as silence.
            history[c][h] = std::isfinite (x) ? x : 0.0f;
        }
    }

    // After a swap the tail switches at once, while the head crossfades from the old taps to the
    // new ones over 50 ms.
    const bool fading = headFade.remaining > 0;
    if (fading)
        for (int i = 0; i < len; ++i)
        {
            headFade.next();
            headFades[static_cast<std::size_t> (i)] = headFade.current;
        }

    const auto fir = [this] (const std::array<float, 64>& taps, std::size_t c, int i)
    {
        const float* x = history[c].data() + headLength - 1 + subPos + i;
        float sum = 0.0f;
        for (int t = 0; t < headLength; ++t)
            sum += taps[static_cast<std::size_t> (t)] * x[-t];
        return sum;
    };

    for (std::size_t c = 0; c < static_cast<std::size_t> (numChannels); ++c)
        for (int i = 0; i < len; ++i)
        {
            const auto si = static_cast<std::size_t> (i);
            float y = fir (heads[static_cast<std::size_t> (activeHead)][c], c, i);
            if (fading)
            {
                const float previous = fir (heads[static_cast<std::size_t> (1 - activeHead)][c], c, i);
                previousHeadOut[c][si] = previous;
                y = previous + (y - previous) * headFades[si];
            }
            // Head output is added to the tail output that the engine computed at the end of the
            // previous sub-block. The tail response starts headLength samples in, which is the
            // delay before that output is read.
            headOut[c][si] = y + tailOut[c][static_cast<std::size_t> (subPos + i)];
        }

    for (std::size_t c = 0; c < static_cast<std::size_t> (numChannels); ++c)
        for (int i = 0; i < len; ++i)
        {
            const auto si = static_cast<std::size_t> (i);
            const float y = headOut[c][si];
            // Also clears a non-finite value, which would otherwise circulate for good.
            regenRing[c][static_cast<std::size_t> ((regenPos + i) % blockSize)] = magnitudeAtLeast (y, denormalFloor) ? y : 0.0f;
            wetOutput[c][si] += y * convGains[si];
        }
    // regenPos advances by the samples done, so the ring stays one continuous delay across
    // sub-blocks.
    regenPos = (regenPos + len) % blockSize;
}

void Convolver::Impl::endOfSubBlock (int numChannels)
{
    if (convActive)
    {
        // The engine's input is the sub-block just gathered. Its output goes to tailOut, which is
        // read during the next sub-block.
        float* inputs[2] = { history[0].data() + headLength - 1, history[1].data() + headLength - 1 };
        float* outputs[2] = { tailOut[0].data(), tailOut[1].data() };
        const juce::dsp::AudioBlock<const float> in (inputs, static_cast<std::size_t> (numChannels), headLength);
        juce::dsp::AudioBlock<float> out (outputs, static_cast<std::size_t> (numChannels), headLength);
        convolution.process (juce::dsp::ProcessContextNonReplacing<float> (in, out));
        // Finite input can still overflow inside the engine; start it afresh rather than let it
        // hold the result.
        bool finite = true;
        for (int c = 0; c < numChannels; ++c)
            for (float y : tailOut[static_cast<std::size_t> (c)])
                finite = finite && std::isfinite (y);
        if (! finite)
        {
            convolution.reset();
            for (auto& t : tailOut)
                std::fill (t.begin(), t.end(), 0.0f);
        }
        // The last headLength - 1 samples move to the front and become the FIR's past context.
        for (auto& h : history)
            std::copy (h.begin() + headLength, h.end(), h.begin());
    }

    // Filter states are cleared of denormals once per sub-block.
    for (auto& s : tiltState)
        flushDenormal (s);
    for (auto& s : colourState)
        s.flush();
    for (auto& channel : weaverState)
        for (auto& s : channel)
            s.flush();
    for (auto& s : noiseBed.state)
        s.flush();

    // A path unused for a whole sub-block is marked idle, so its next use begins from cleared
    // state.
    if (! subConvUsed)
        convActive = false;
    if (! subBedsUsed)
        bedsActive = false;

    if (! subInputSilent)
        silentInputSamples = silentOutputSamples = 0;
    else
    {
        silentInputSamples += headLength;
        if (subPeak < 1e-7f)
            silentOutputSamples += headLength;
        else
            silentOutputSamples = 0;
        // Parking needs silent input long enough for the active response, the follow window and
        // the feedback ring to empty, plus 0.1 s of output below 1e-7. For example, a
        // 144000-sample response at 48 kHz needs 144128 silent input samples and 4800 quiet output
        // samples.
        const std::int64_t needed = (convActive ? activeIrSamples : 0) + (bedsActive ? followCount : 0) + blockSize;
        if (silentInputSamples >= needed && silentOutputSamples >= static_cast<std::int64_t> (0.1 * sampleRate))
            waitingForInput = true;
    }

    subPos = 0;
    subInputSilent = true;
    subConvUsed = subBedsUsed = false;
    subPeak = 0.0f;
}

void Convolver::Impl::process (float* const* channels, int numChannels, int numSamples)
{
    // A pending response is swapped in only at a block start. The acquire load pairs with the
    // worker's release store, and storing 0 lets the worker build again.
    if (irPending.load (std::memory_order_acquire) == 1)
    {
        convolution.loadImpulseResponse (std::move (pendingTail), sampleRate, juce::dsp::Convolution::Stereo::yes,
                                         juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
        activeHead = 1 - activeHead;
        heads[static_cast<std::size_t> (activeHead)] = pendingHead;
        headFade.reset (0.0f);
        headFade.setTarget (1.0f);
        activeKey = pendingKey;
        activeLength = pendingLength;
        activePeakGain = pendingPeakGain;
        activeIrSamples = pendingIrSamples;
        irPending.store (0, std::memory_order_release);
    }

    int pos = 0;
    while (pos < numSamples)
    {
        if (waitingForInput)
        {
            // While parked, zero input samples pass untouched. With the mix settled at zero the
            // whole block passes untouched.
            if (mixRamp.target == 0.0f && mixRamp.remaining <= 0)
                return;
            int first = pos;
            const auto silentAt = [&] (int i)
            {
                for (int c = 0; c < numChannels; ++c)
                    if (! (channels[c][i] == 0.0f))
                        return false;
                return true;
            };
            while (first < numSamples && silentAt (first))
                ++first;
            if (first == numSamples)
                return;
            pos = first;
            // Waking snaps every ramp and clears every state, so nothing from before the silence
            // is heard.
            snapAll();
            waitingForInput = false;
        }

        // Each step runs to the end of the current sub-block or of the host block, whichever comes
        // first.
        const int len = std::min (headLength - subPos, numSamples - pos);
        bool inputSilent = true, convUsed = false, bedsUsed = false;
        for (int i = 0; i < len; ++i)
        {
            const auto si = static_cast<std::size_t> (i);
            mixRamp.next();
            if (mixRamp.current != lastMix)
            {
                lastMix = mixRamp.current;
                // Equal-power mix: 0.5 gives cos 45° = sin 45° ≈ 0.707 for both dry and wet.
                if (lastMix <= 0.0f)
                    dryGain = 1.0f, wetGain = 0.0f;
                else if (lastMix >= 1.0f)
                    dryGain = 0.0f, wetGain = 1.0f;
                else
                {
                    dryGain = static_cast<float> (std::cos (lastMix * pi / 2.0));
                    wetGain = static_cast<float> (std::sin (lastMix * pi / 2.0));
                }
            }
            dryGains[si] = dryGain;
            for (int c = 0; c < numChannels; ++c)
            {
                const float w = wetGain * channels[c][pos + i];
                wetInput[static_cast<std::size_t> (c)][si] = w;
                inputSilent = inputSilent && w == 0.0f;
            }
            convGainRamp.next();
            toneBedGainRamp.next();
            noiseBedGainRamp.next();
            convGains[si] = convGainRamp.current;
            toneBedGains[si] = toneBedGainRamp.current;
            noiseBedGains[si] = noiseBedGainRamp.current;
            convUsed = convUsed || convGains[si] > 0.0f;
            bedsUsed = bedsUsed || toneBedGains[si] > 0.0f || noiseBedGains[si] > 0.0f;
        }
        // Both wet buffers are cleared even for mono, since the beds and the tail always write
        // two.
        for (int c = 0; c < 2; ++c)
            std::fill_n (wetOutput[static_cast<std::size_t> (c)].begin(), len, 0.0f);

        convolutionPath (len, numChannels);
        bedPath (len, numChannels);

        float peak = 0.0f;
        for (int i = 0; i < len; ++i)
        {
            const auto si = static_cast<std::size_t> (i);
            if (toneRamp.remaining > 0)
            {
                toneRamp.next();
                // Beyond +-1 the gains would overflow; the row's bound is the safe value.
                toneHighGain = ::exp10f (std::clamp (safeUnit (toneRamp.current, 0.0f), -1.0f, 1.0f) * 4.5f * 0.05f);
                toneLowGain = 1.0f / toneHighGain;
            }
            levelRamp.next();
            const float level = levelRamp.current;
            for (int c = 0; c < numChannels; ++c)
            {
                const auto sc = static_cast<std::size_t> (c);
                const float w = wetOutput[sc][si];
                float& s = tiltState[sc];
                const float v = (w - s) * tiltCoefficient;
                const float lp = s + v;
                s = lp + v;
                // The signal is split into the one-pole low part and the remainder. Low and high
                // are scaled by inverse gains, then the level is applied.
                const float y = ((w - lp) * toneHighGain + lp * toneLowGain) * level;
                float& sample = channels[c][pos + i];
                // The dry sample takes its per-sample mix gain and the wet path is added on top.
                sample = sample * dryGains[si] + y;
                peak = std::max (peak, std::fabs (y));
            }
        }

        subInputSilent = subInputSilent && inputSilent;
        subPeak = std::max (subPeak, peak);
        subConvUsed = subConvUsed || convUsed;
        subBedsUsed = subBedsUsed || bedsUsed;
        subPos += len;
        // The tail engine runs only when a full sub-block has been gathered, which may span host
        // blocks.
        if (subPos == headLength)
            endOfSubBlock (numChannels);
        pos += len;
    }
}

//==============================================================================

Convolver::Convolver()
{
    loadDefaults();
}

Convolver::~Convolver()
{
    // The Impl is destroyed first, which stops the worker while the asset and its mutex, which
    // makeIr reaches through the owner, still exist.
    impl.reset();
}

std::span<const ParamInfo> Convolver::params() const
{
    return convolverParams;
}

int Convolver::cpuClass() const
{
    const float s = value (Row::source);
    // The bed sources (3 and 4) report the lighter class. Every response source reports 2.
    return s >= 2.5f && s < 4.5f ? 1 : 2;
}

void Convolver::prepare (double sampleRate, int)
{
    // The Impl is created once and re-prepared on later calls.
    if (impl == nullptr)
        impl = std::make_unique<Impl> (*this);
    impl->prepare (sampleRate);
    reset();
    // The worker starts after reset has published the current request, so its first comparison
    // sees the prepared state.
    impl->worker.startThread();
}

void Convolver::reset()
{
    if (impl == nullptr || ! impl->prepared)
        return;
    // reset reads the rows with a stopped context at the asset's tempo, so the requested length
    // matches the one prepare built.
    ProcessContext context;
    context.tempoBpm = impl->tempoBpm;
    context.beatPosition = 0.0;
    context.isPlaying = false;
    impl->readParams (context);
    impl->mixRamp.reset (impl->mixRamp.target);
    impl->lastMix = -1.0f;
    impl->snapAll();
    // The effect starts parked when the mix target is zero.
    impl->waitingForInput = impl->mixRamp.target == 0.0f;
}

void Convolver::process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context)
{
    if (impl == nullptr || ! impl->prepared || numSamples <= 0 || numChannels <= 0)
        return;
    // Flush-to-zero holds for the whole block.
    const vantrel::platform::ScopedFlushToZero flushToZero;
    impl->readParams (context);
    // Only the first two channels are processed; further ones pass unchanged.
    impl->process (channels, std::min (numChannels, 2), numSamples);
}

double Convolver::tailSeconds() const
{
    const double sr = impl != nullptr ? impl->sampleRate : 48000.0;
    const int s = roundChoice (value (Row::source));
    if (s == Source::toneBed || s == Source::noiseBed)
    {
        // Follow in beats read as seconds; the window itself never exceeds four seconds.
        return clampOrLow (value (Row::follow), 0.0, followLongestSeconds) + 0.05;
    }
    double samples;
    if (impl != nullptr && impl->activeIrSamples > 0)
        samples = impl->activeIrSamples;
    else
    {
        const float length = value (Row::length);
        // The length factor times five seconds, the hall voicing's length, stands in until a
        // response is active.
        samples = (length >= 0.1f ? std::min (length, 1.5f) : 0.1f) * 5.0 * sr;
    }
    const double b = sr > 100000.0 ? 512.0 : (sr > 50000.0 ? 256.0 : 128.0);
    // The feedback ring's delay is added to the response length.
    double base = b / sr + samples / sr;
    // The regeneration as process holds it, below 1, so the decay ends.
    const float regen = withinRow (*this, Row::regen);
    if (regen > 1e-6f)
        base *= 1.0 - 90.0 / (20.0 * std::log10 (static_cast<double> (regen)));
    return base + 0.05;
}

bool Convolver::loadAsset (const AssetData& a)
{
    // Assets with no frames, a non-positive or NaN rate, or channels of unequal length are
    // refused.
    if (a.channels.empty() || a.channels.front().empty() || ! (a.sampleRate > 0.0))
        return false;
    for (const auto& channel : a.channels)
        if (channel.size() != a.channels.front().size())
            return false;
    // The copy is made outside the lock, so the lock covers only the pointer swap.
    auto copy = std::make_shared<const AssetData> (a);
    {
        const std::lock_guard lock (assetMutex);
        asset.swap (copy);
    }
    hasAsset.store (true, std::memory_order_release);
    return true; // the previous asset, if no build holds it, is freed here and not under the lock
}

std::shared_ptr<const AssetData> Convolver::currentAsset() const
{
    // Callers get their own reference, which keeps the asset alive even if loadAsset replaces it
    // meanwhile.
    const std::lock_guard lock (assetMutex);
    return asset;
}
} // namespace vnt
