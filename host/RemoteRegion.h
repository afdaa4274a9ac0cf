#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

// The shared memory region between the engine and the host, byte for byte. The engine maps the
// same bytes, so every size and offset here is fixed and checked at compile time.
namespace remote
{
static_assert (std::endian::native == std::endian::little, "the region is little-endian and shared in place");

inline constexpr std::uint32_t regionMagic = 0x564E5452; // 'VNTR'
inline constexpr std::uint32_t regionVersion = 5;
inline constexpr std::uint32_t maxLanes = 64;
inline constexpr std::size_t regionAlignment = 64;
inline constexpr std::size_t blocksPerSlot = 4;
inline constexpr std::uint32_t maxBlockFrames = 2048;
inline constexpr std::size_t parameterRingEntries = 256;
inline constexpr std::size_t pluginEnableWords = 32;

enum class BlockState : std::uint32_t
{
    submitted = 1,
    done = 2,
};

enum class BlockOutcome : std::uint32_t
{
    processed = 0,
    passedThrough = 1,
    rejected = 2,
};

/** A word the other process may touch at any time: it can only be read or written atomically,
    and every access names its memory order. */
template <typename T>
class SharedWord
{
public:
    static_assert (std::atomic_ref<T>::is_always_lock_free, "shared words must be lock-free across processes");

    T load (std::memory_order order) const noexcept { return ref().load (order); }
    void store (T newValue, std::memory_order order) noexcept { ref().store (newValue, order); }
    T exchange (T newValue, std::memory_order order) noexcept { return ref().exchange (newValue, order); }

    T fetchAdd (T delta, std::memory_order order) noexcept
        requires std::is_integral_v<T>
    {
        return ref().fetch_add (delta, order);
    }

private:
    std::atomic_ref<T> ref() const noexcept { return std::atomic_ref<T> (const_cast<T&> (value)); }

    alignas (std::atomic_ref<T>::required_alignment) T value;
};

/** Offset 0 of the region. */
struct RegionHeader
{
    SharedWord<std::uint32_t> magic;              // engine
    SharedWord<std::uint32_t> version;            // engine
    SharedWord<std::uint32_t> laneCount;          // engine
    std::uint8_t reserved0[4];
    SharedWord<std::uint32_t> hostPid;            // host, once at start
    SharedWord<std::uint32_t> heartbeat;          // host, every lane pass
    SharedWord<std::uint32_t> activeRequestToken; // host
    std::uint8_t reserved1[36];
};

/** One block of stereo audio with its transport; the engine hands it over by setting `state` to
    submitted last, the host hands it back by exchanging `state` to done. */
struct LaneBlock
{
    SharedWord<std::uint32_t> state;
    SharedWord<std::uint32_t> epoch;
    SharedWord<std::uint32_t> sequence; // ordered by signed 32-bit difference
    SharedWord<std::uint32_t> frames;   // valid from 1 to maxBlockFrames
    SharedWord<std::int64_t> samplePosition;
    SharedWord<double> ppqPosition;
    SharedWord<double> bpm;
    SharedWord<std::int32_t> upstreamLatency;
    SharedWord<std::int32_t> isPlaying;
    SharedWord<std::int32_t> hasTransport;
    std::uint8_t reserved0[4];
    SharedWord<std::uint32_t> resetCounter;
    SharedWord<std::uint8_t> flags; // bit 0: write a wake byte when done
    std::uint8_t reserved1[3];
    SharedWord<std::uint64_t> result; // low half BlockOutcome, high half chain latency
    std::uint8_t reserved2[56];
    float left[maxBlockFrames];
    float right[maxBlockFrames];
};

/** Written by the engine before it publishes the change through `writeIndex`. */
struct ParameterChange
{
    std::uint32_t generation;
    std::uint32_t index;
    float value;
};

struct ParameterRing
{
    SharedWord<std::uint32_t> writeIndex; // engine
    std::uint8_t reserved0[60];
    SharedWord<std::uint32_t> readIndex;    // host
    SharedWord<std::uint32_t> appliedIndex; // host
    ParameterChange entries[parameterRingEntries];
    std::uint8_t reserved1[56];
};

struct LaneSlot
{
    LaneBlock blocks[blocksPerSlot];
    ParameterRing parameters;
    SharedWord<std::uint32_t> pluginEnabled[pluginEnableWords]; // engine: generation * 2 + bit
    SharedWord<std::uint32_t> progress;                         // host
    SharedWord<std::uint32_t> currentPlugin;                    // host
    SharedWord<std::uint32_t> schedulingStatus;                 // host
    SharedWord<std::uint32_t> workgroupStatus;                  // host
    std::uint8_t reserved0[48];
    SharedWord<std::uint32_t> signalEveryBlock; // engine
    std::uint8_t reserved1[60];
};

// The layout is the wire format: every size and offset is fixed.
static_assert (std::is_standard_layout_v<SharedWord<std::uint32_t>> && std::is_trivially_copyable_v<SharedWord<std::uint32_t>>);
static_assert (sizeof (SharedWord<std::uint8_t>) == 1 && sizeof (SharedWord<std::uint32_t>) == 4 && sizeof (SharedWord<std::uint64_t>) == 8);
static_assert (sizeof (SharedWord<double>) == 8 && alignof (SharedWord<double>) == 8);

static_assert (std::is_standard_layout_v<RegionHeader> && std::is_trivially_copyable_v<RegionHeader>);
static_assert (sizeof (RegionHeader) == 64);
static_assert (offsetof (RegionHeader, magic) == 0);
static_assert (offsetof (RegionHeader, version) == 4);
static_assert (offsetof (RegionHeader, laneCount) == 8);
static_assert (offsetof (RegionHeader, hostPid) == 16);
static_assert (offsetof (RegionHeader, heartbeat) == 20);
static_assert (offsetof (RegionHeader, activeRequestToken) == 24);
static_assert (offsetof (RegionHeader, reserved1) == 28);

static_assert (std::is_standard_layout_v<LaneBlock> && std::is_trivially_copyable_v<LaneBlock>);
static_assert (sizeof (LaneBlock) == 16512);
static_assert (offsetof (LaneBlock, state) == 0);
static_assert (offsetof (LaneBlock, epoch) == 4);
static_assert (offsetof (LaneBlock, sequence) == 8);
static_assert (offsetof (LaneBlock, frames) == 12);
static_assert (offsetof (LaneBlock, samplePosition) == 16);
static_assert (offsetof (LaneBlock, ppqPosition) == 24);
static_assert (offsetof (LaneBlock, bpm) == 32);
static_assert (offsetof (LaneBlock, upstreamLatency) == 40);
static_assert (offsetof (LaneBlock, isPlaying) == 44);
static_assert (offsetof (LaneBlock, hasTransport) == 48);
static_assert (offsetof (LaneBlock, resetCounter) == 56);
static_assert (offsetof (LaneBlock, flags) == 60);
static_assert (offsetof (LaneBlock, result) == 64);
static_assert (offsetof (LaneBlock, reserved2) == 72);
static_assert (offsetof (LaneBlock, left) == 128);
static_assert (offsetof (LaneBlock, right) == 8320);

static_assert (std::is_standard_layout_v<ParameterChange> && sizeof (ParameterChange) == 12);
static_assert (offsetof (ParameterChange, generation) == 0);
static_assert (offsetof (ParameterChange, index) == 4);
static_assert (offsetof (ParameterChange, value) == 8);

static_assert (std::is_standard_layout_v<ParameterRing> && sizeof (ParameterRing) == 3200);
static_assert (offsetof (ParameterRing, writeIndex) == 0);
static_assert (offsetof (ParameterRing, readIndex) == 64);
static_assert (offsetof (ParameterRing, appliedIndex) == 68);
static_assert (offsetof (ParameterRing, entries) == 72);
static_assert (offsetof (ParameterRing, reserved1) == 3144);

static_assert (std::is_standard_layout_v<LaneSlot> && std::is_trivially_copyable_v<LaneSlot>);
static_assert (sizeof (LaneSlot) == 69504);
static_assert (offsetof (LaneSlot, blocks) == 0);
static_assert (offsetof (LaneSlot, blocks) + 1 * sizeof (LaneBlock) == 16512);
static_assert (offsetof (LaneSlot, blocks) + 2 * sizeof (LaneBlock) == 33024);
static_assert (offsetof (LaneSlot, blocks) + 3 * sizeof (LaneBlock) == 49536);
static_assert (offsetof (LaneSlot, parameters) == 66048);
static_assert (offsetof (LaneSlot, pluginEnabled) == 69248);
static_assert (offsetof (LaneSlot, progress) == 69376);
static_assert (offsetof (LaneSlot, currentPlugin) == 69380);
static_assert (offsetof (LaneSlot, schedulingStatus) == 69384);
static_assert (offsetof (LaneSlot, workgroupStatus) == 69388);
static_assert (offsetof (LaneSlot, reserved0) == 69392);
static_assert (offsetof (LaneSlot, signalEveryBlock) == 69440);
static_assert (offsetof (LaneSlot, reserved1) == 69444);

// Slots follow the header back to back, so each must keep the alignment of its widest word.
static_assert (sizeof (RegionHeader) % alignof (LaneSlot) == 0 && sizeof (LaneSlot) % alignof (LaneSlot) == 0);

/** Bytes a region with the given lane count needs. */
constexpr std::size_t regionBytes (std::uint32_t laneCount) noexcept
{
    return sizeof (RegionHeader) + static_cast<std::size_t> (laneCount) * sizeof (LaneSlot);
}
static_assert (regionBytes (maxLanes) == 4448320);

/** Whether a mapping matches the layout: aligned, large enough, the right magic and version, at
    most 64 lanes, and room for every lane slot. Nothing else is inspected. */
bool regionMatchesLayout (const void* address, std::size_t size) noexcept;

/** The lane count of a mapping that matches the layout, read once, so that the count that was
    checked is the count used (the engine may write the header at any time); nothing otherwise. */
std::optional<std::uint32_t> acceptedLaneCount (const void* address, std::size_t size) noexcept;

/** The region as a lane sees it. */
struct Region
{
    RegionHeader* header = nullptr;
    std::uint32_t laneCount = 0;

    /** Lane slot `index`, or null when there is no region or no such slot. */
    LaneSlot* slot (std::uint32_t index) const noexcept
    {
        if (header == nullptr || index >= laneCount)
            return nullptr;
        auto* bytes = reinterpret_cast<std::byte*> (header) + sizeof (RegionHeader) + index * sizeof (LaneSlot);
        return reinterpret_cast<LaneSlot*> (bytes);
    }
};
} // namespace remote
