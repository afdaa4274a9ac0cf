#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vnt
{
// What a table row holds; callers use it to present a value, no module reads it.
enum class ParamKind : std::uint32_t
{
    Linear = 0,    // percent, factor, ratio, degrees, octaves, some times and frequencies
    Decibels = 1,
    Frequency = 2, // hertz, resonance Q, spacing ratios
    Semitones = 3,
    Time = 4,      // ms or s, or a multiplier "x"
    Beats = 5,
    Choice = 6,    // the value is an option index
};

enum class Category : int
{
    FilterTone = 0,
    Dynamics = 1,
    Time = 2,
    Space = 3,
    Pitch = 4,
    Distortion = 5,
    Modulation = 6,
    Utility = 7,
};

/** One row of a module's constant parameter table; row i describes Module::values[i]. */
struct ParamInfo
{
    std::string_view id;
    std::string_view name;
    std::string_view unit;
    ParamKind kind = ParamKind::Linear;
    float minValue = 0.0f;
    float maxValue = 1.0f;
    float defaultValue = 0.0f;
    std::uint32_t flag = 0;
    std::span<const std::string_view> options {};
};

/** v as a module may use it: an infinity becomes the row's bound on its side, NaN the row's
    default; finite values are returned as they are. */
inline float finiteRowValue (float v, const ParamInfo& row) noexcept
{
    if (std::isfinite (v))
        return v;
    return v > 0.0f ? row.maxValue : (v < 0.0f ? row.minValue : row.defaultValue);
}

/** The transport at the first sample of a block. */
struct ProcessContext
{
    std::uint64_t reserved = 0;
    double tempoBpm = 120.0;    // readers guard it themselves
    double beatPosition = 0.0;
    bool isPlaying = false;
};

/** Content handed to Module::loadAsset. */
struct AssetData
{
    std::string name;
    double sampleRate = 0.0;
    std::vector<std::vector<float>> channels;
    double tempoBpm = 0.0; // not above 0 means 120
};

/** Second base of a module that can follow per-sample signals in place of parameter values.
    Reached from a Module by dynamic_cast; never deleted through this base. */
class ParamSignalInput
{
public:
    virtual bool acceptsParamSignal (int index) const = 0;

    /** numSamples values for row index, in the row's unit, for the next process call only;
        null withdraws the signal. */
    virtual void setParamSignal (int index, const float* samples) = 0;

protected:
    ~ParamSignalInput() = default;
};

/** An internal effect: 64 parameter values described by a constant table, prepared for a rate
    and a largest block, processed in place. One thread drives an instance at a time.

    What every module does unless its own notes say otherwise:
    - the constructor leaves a working module at 48 kHz, so process() before prepare() is safe;
    - prepare() is the only place that allocates, and ends with the work of reset();
    - reset() clears filter, delay and envelope states and snaps smoothers to the current values;
    - process() reads each value once per block through value(), leaves the buffers alone when
      there are no channels or no samples, works on the first two channels only, and sets
      states below 1e-15 to zero every 64 samples (see Dsp.h). */
class Module
{
public:
    static constexpr int numValues = 64;

    virtual ~Module() = default;

    virtual std::string_view type() const = 0;
    virtual std::span<const ParamInfo> params() const = 0;
    virtual void prepare (double sampleRate, int maxBlockSize) = 0;
    virtual void reset() = 0;
    virtual void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) = 0;
    virtual std::string_view label() const = 0;
    virtual int category() const = 0;
    virtual int cpuClass() const = 0;
    virtual int latencySamples() const { return 0; }
    virtual double tailSeconds() const { return 0.0; }
    virtual bool loadAsset (const AssetData&) { return false; }

    /** Value of row index as modules see it: 0 for an index outside the table. A value that is
        not finite never reaches a module's arithmetic: an infinity reads as the row's bound on
        its side, NaN as the row's default. Finite values pass unchanged, however far out. */
    float value (int index) const
    {
        const auto rows = params();
        if (index < 0 || static_cast<std::size_t> (index) >= rows.size())
            return 0.0f;
        return finiteRowValue (values[static_cast<std::size_t> (index)], rows[static_cast<std::size_t> (index)]);
    }

    /** Stores a raw value for the next block; indices outside the 64 slots are ignored.
        Modules clamp at the point of use, so nothing is clamped here. */
    void setValue (int index, float newValue) noexcept
    {
        if (index >= 0 && index < numValues)
            values[static_cast<std::size_t> (index)] = newValue;
    }

    std::array<float, numValues> values {};

protected:
    // Called at the end of every module's constructor, after its members exist.
    void loadDefaults()
    {
        const auto rows = params();
        for (std::size_t i = 0; i < rows.size() && i < values.size(); ++i)
            values[i] = rows[i].defaultValue;
    }
};
} // namespace vnt
