/*
 * Fixes the byte offsets of the frame header and of the shared region. The region is a 64-byte
 * header followed by one slot per lane. Each slot holds four audio blocks, a parameter ring and
 * per-plugin words. The functions at the end turn a lane and block index into absolute offsets
 * from these constants, so changing any size means checking every offset that follows from it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The engine's view of the wire: frame header and region layout, spelled out independently of
// the host's own definitions.
namespace testengine
{
namespace frame
{
inline constexpr std::uint8_t magic[4] = { 'V', 'N', 'T', 'C' };
inline constexpr std::size_t headerBytes = 16;
inline constexpr std::uint32_t maxPayloadBytes = 256u * 1024u * 1024u;
inline constexpr std::uint32_t maxDescriptors = 4;
} // namespace frame

namespace layout
{
inline constexpr std::uint32_t magic = 0x564E5452;
inline constexpr std::uint32_t version = 5;
inline constexpr std::uint32_t maxLanes = 64;

inline constexpr std::size_t headerBytes = 64;
// Each slot is the four blocks, then the ring, then the per-plugin words; signalEveryBlock, the
// last field, starts below this size.
inline constexpr std::size_t slotBytes = 69504;
inline constexpr std::size_t blockBytes = 16512;
inline constexpr std::size_t blocksPerSlot = 4;
inline constexpr std::size_t blockFrames = 2048;

namespace header
{
inline constexpr std::size_t magic = 0, version = 4, laneCount = 8, hostPid = 16, heartbeat = 20, activeRequestToken = 24;
}

namespace slot
{
// The four blocks take 4 × 16512 = 66048 bytes, which is exactly where the ring starts.
inline constexpr std::size_t blocks = 0, ring = 66048, pluginEnabled = 69248, progress = 69376, currentPlugin = 69380,
                             schedulingStatus = 69384, workgroupStatus = 69388, signalEveryBlock = 69440;
}

namespace block
{
// A block is 128 bytes of fields, then 2048 left floats and 2048 right floats: 128 + 2 × 8192 =
// 16512 = blockBytes, and right = 128 + 8192.
inline constexpr std::size_t state = 0, epoch = 4, sequence = 8, frames = 12, samplePosition = 16, ppqPosition = 24, bpm = 32,
                             upstreamLatency = 40, isPlaying = 44, hasTransport = 48, resetCounter = 56, flags = 60, result = 64,
                             left = 128, right = 8320;
}

namespace ring
{
// The ring entries run from 72 for 256 × 12 = 3072 bytes, ending well before pluginEnabled.
inline constexpr std::size_t writeIndex = 0, readIndex = 64, appliedIndex = 68, entries = 72;
inline constexpr std::size_t entryBytes = 12, entryCount = 256;
inline constexpr std::size_t entryGeneration = 0, entryIndex = 4, entryValue = 8;
} // namespace ring

constexpr std::size_t regionBytes (std::uint32_t laneCount) { return headerBytes + laneCount * slotBytes; }
constexpr std::size_t slotOffset (std::uint32_t lane) { return headerBytes + lane * slotBytes; }
// For example, lane 1, block 2 gives 64 + 69504 + 2 × 16512 = 102592.
constexpr std::size_t blockOffset (std::uint32_t lane, std::size_t blockIndex) { return slotOffset (lane) + slot::blocks + blockIndex * blockBytes; }
constexpr std::size_t ringOffset (std::uint32_t lane) { return slotOffset (lane) + slot::ring; }
} // namespace layout
} // namespace testengine
