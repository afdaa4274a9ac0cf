#pragma once

#include "effects/Module.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace vnt
{
/** Zero-latency convolution with a generated hall, room or burst, or a loaded asset, with
    regeneration, a tilt tone, level and an equal-power mix; or one of two beds (a tone and a
    noise texture) whose level follows the input. Impulse responses are built on a worker thread
    of each prepared instance. */
class Convolver final : public Module
{
public:
    struct Row
    {
        enum : int
        {
            source,
            mix,
            tone,
            regen,
            length,
            level,
            bedNote,
            bend,
            bedOffset,
            follow,
            bedColour,
            tempoFit,
            count
        };
    };

    // Values of the source row.
    enum Source : int
    {
        hall,
        room,
        burst,
        toneBed,
        noiseBed,
        file
    };

    struct Impl;

    Convolver();
    ~Convolver() override;

    std::string_view type() const override { return "vnt.convolver"; }
    std::span<const ParamInfo> params() const override;
    void prepare (double sampleRate, int maxBlockSize) override;
    void reset() override;
    void process (float* const* channels, int numChannels, int numSamples, const ProcessContext& context) override;
    std::string_view label() const override { return "VNT Convolver"; }
    int category() const override { return static_cast<int> (Category::Space); }
    int cpuClass() const override;
    double tailSeconds() const override;

    /** Any thread. The asset is used by the next build (prepare, or a changed request). */
    bool loadAsset (const AssetData& asset) override;

    /** The asset as the worker and prepare see it; never read on the audio thread. */
    std::shared_ptr<const AssetData> currentAsset() const;

    // The pointer is swapped and copied under its own lock: libstdc++ 12's
    // std::atomic<std::shared_ptr> unlocks its load with a relaxed store, which races with the
    // next store's write of the pointer.
    mutable std::mutex assetMutex;
    std::shared_ptr<const AssetData> asset;
    // All the audio thread needs of the asset: whether one is set. Reading the shared pointer
    // itself would take a lock, and could leave the audio thread the last owner.
    std::atomic<bool> hasAsset { false };
    std::unique_ptr<Impl> impl;
};
} // namespace vnt
