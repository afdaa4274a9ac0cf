/*
 * Checks a shared-memory region from both sides. EngineRegion creates the engine's memfd and
 * writes it by raw byte offsets from the layout namespace. SharedMemoryRegion maps a duplicate of
 * that descriptor, and the host reads it through typed header, slot and block views. A table and
 * an alignment test fix when matchesLayout and regionMatchesLayout accept a mapping. The mapping
 * tests cover size checks, descriptor ownership, moving and unmapping, and the layout tests write
 * on one side, read on the other, then pass a block between two threads.
 */
#include "engine/EngineRegion.h"
#include "engine/EngineWire.h"
#include "host/SharedMemoryRegion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using testengine::EngineRegion;
using vantrel::OwnedHandle;
using vantrel::SharedMemoryRegion;
namespace layout = testengine::layout;

namespace
{
// A duplicate descriptor is handed over, so the region owns and closes its own copy while the
// engine keeps the original.
std::optional<SharedMemoryRegion> mapRegion (const EngineRegion& engine, std::size_t size, juce::String& error)
{
    return SharedMemoryRegion::map (OwnedHandle (engine.duplicateFd()), size, error);
}

// One table row: the header fields the engine writes, how many bytes the host maps, and whether
// the layout check must accept.
struct AcceptanceCase
{
    const char* name;
    std::uint32_t laneCount;
    std::uint32_t magic;
    std::uint32_t version;
    std::size_t mappedBytes;
    bool accepted;
};

void PrintTo (const AcceptanceCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class RegionAcceptanceTest : public ::testing::TestWithParam<AcceptanceCase>
{
};

TEST_P (RegionAcceptanceTest, MatchesTheLayoutOnlyWhenEveryRuleHolds)
{
    const auto& c = GetParam();
    // The file always holds a whole header; only the size the host maps varies.
    EngineRegion engine ({ c.laneCount, c.magic, c.version, std::max<std::size_t> (c.mappedBytes, 64) });
    juce::String error;
    auto region = mapRegion (engine, c.mappedBytes, error);
    ASSERT_TRUE (region.has_value()) << error;
    // The region reports the size it was asked to map. In LessThanAHeader that is 63 bytes of a
    // 64-byte file.
    EXPECT_EQ (region->getSize(), c.mappedBytes);
    EXPECT_EQ (region->matchesLayout(), c.accepted);
}

// Sizes follow a 64-byte header plus 69504 bytes per lane. One lane needs 69568 bytes and
// sixty-four need 64 + 64 x 69504 = 4448320, and each row one byte short is refused. Sixty-five
// lanes are refused even with every byte they need. The version and magic rows map a full 1 << 20
// bytes, so only that one field can fail.
INSTANTIATE_TEST_SUITE_P (
    Table, RegionAcceptanceTest,
    ::testing::Values (AcceptanceCase { "NoLanesInJustTheHeader", 0, layout::magic, layout::version, 64, true },
                       AcceptanceCase { "LessThanAHeader", 0, layout::magic, layout::version, 63, false },
                       AcceptanceCase { "OneLane", 1, layout::magic, layout::version, 64 + 69504, true },
                       AcceptanceCase { "OneLaneOneByteShort", 1, layout::magic, layout::version, 64 + 69503, false },
                       AcceptanceCase { "SixtyFourLanes", 64, layout::magic, layout::version, 4448320, true },
                       AcceptanceCase { "SixtyFourLanesOneByteShort", 64, layout::magic, layout::version, 4448319, false },
                       AcceptanceCase { "SixtyFiveLanes", 65, layout::magic, layout::version, 64 + 65 * 69504, false },
                       AcceptanceCase { "VersionFour", 1, layout::magic, 4, 1 << 20, false },
                       AcceptanceCase { "VersionSix", 1, layout::magic, 6, 1 << 20, false },
                       AcceptanceCase { "WrongMagic", 1, 0x52544E56, layout::version, 1 << 20, false }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST (RegionAcceptance, RefusesAnAddressNotAMultipleOf64)
{
    EngineRegion engine ({ 0, layout::magic, layout::version, 4096 });
    // The header is rewritten at each offset. The expectation takes base() itself to be
    // 64-aligned, so acceptance depends on the offset alone.
    for (const std::size_t offset : { 0, 8, 32, 64, 128 })
    {
        auto* at = engine.base() + offset;
        EngineRegion::writeHeader (at, layout::magic, layout::version, 0);
        EXPECT_EQ (remote::regionMatchesLayout (at, 64), offset % 64 == 0) << "offset " << offset;
    }
    EXPECT_FALSE (remote::regionMatchesLayout (nullptr, 64));
    EXPECT_FALSE (remote::regionMatchesLayout (engine.base(), 0));
}

TEST (SharedMemoryRegion, MapsTheGivenSizeAndReportsEachFailure)
{
    // The file is 200000 bytes, larger than the one-lane size of 69568 bytes that is mapped from
    // it.
    EngineRegion engine ({ 1, layout::magic, layout::version, 200000 });
    juce::String error;

    // The raw number is kept so the test can read its flags and, once the region is gone, check
    // that it was closed.
    const auto descriptor = engine.duplicateFd();
    {
        auto region = SharedMemoryRegion::map (OwnedHandle (descriptor), 64 + 69504, error);
        ASSERT_TRUE (region.has_value()) << error;
        EXPECT_EQ (region->getSize(), 64u + 69504u) << "a larger file is mapped with the given size";
        EXPECT_TRUE (region->matchesLayout());
        EXPECT_EQ (::fcntl (descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

        // After the move the source holds no address and handle -1. The closed-descriptor check
        // after the block shows that the remaining owner closed it.
        auto moved = std::move (*region);
        EXPECT_EQ (region->getAddress(), nullptr);
        EXPECT_EQ (region->getHandle(), -1);
        EXPECT_EQ (moved.header()->laneCount.load (std::memory_order_relaxed), 1u);
    }
    EXPECT_FALSE (testengine::isOpenDescriptor (descriptor)) << "destruction closes the descriptor";

    struct Failure
    {
        int descriptor;
        std::size_t size;
        std::string error;
    };
    // A memfd sealed against writes. A shared writable mapping of it fails with EPERM, which the
    // third failure row expects.
    const auto sealed = [] {
        const int fd = ::memfd_create ("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (::ftruncate (fd, 4096) != 0 || ::fcntl (fd, F_ADD_SEALS, F_SEAL_WRITE) != 0)
            ADD_FAILURE() << "cannot seal a memfd";
        return fd;
    }();
    // Rows: zero bytes, one byte more than the 200000-byte file, and the sealed memfd. After each
    // refusal the given descriptor must already be closed.
    for (const auto& failure : std::vector<Failure> {
             { engine.duplicateFd(), 0, "Shared memory size must be greater than zero" },
             { engine.duplicateFd(), 200001, "Shared memory region is smaller than expected" },
             { sealed, 4096, "mmap failed: " + std::string (std::strerror (EPERM)) },
         })
    {
        error = {};
        EXPECT_FALSE (SharedMemoryRegion::map (OwnedHandle (failure.descriptor), failure.size, error).has_value());
        EXPECT_EQ (error.toStdString(), failure.error);
        EXPECT_FALSE (testengine::isOpenDescriptor (failure.descriptor)) << failure.error << ": the descriptor is closed";
    }

    // dup followed by close yields a descriptor number that is no longer open, so the fstat inside
    // map reports EBADF.
    const int unused = ::dup (STDERR_FILENO);
    ::close (unused);
    error = {};
    EXPECT_FALSE (SharedMemoryRegion::map (OwnedHandle (unused), 4096, error).has_value());
    EXPECT_EQ (error.toStdString(), "fstat failed: " + std::string (std::strerror (EBADF)));
}

TEST (SharedMemoryRegion, DestructionUnmaps)
{
    EngineRegion engine;
    juce::String error;
    void* address = nullptr;
    std::size_t size = 0;
    {
        auto region = mapRegion (engine, engine.size(), error);
        ASSERT_TRUE (region.has_value());
        address = region->getAddress();
        size = region->getSize();
        // On Linux, msync succeeds on a live mapping and fails with ENOMEM once the range is
        // unmapped. That is how the check after the block detects the unmap.
        EXPECT_EQ (::msync (address, size, MS_ASYNC), 0);
    }
    EXPECT_EQ (::msync (address, size, MS_ASYNC), -1);
    EXPECT_EQ (errno, ENOMEM);
}

// The host's types against the engine's own offsets, in both directions, on a real mapping.
TEST (RegionLayout, HostTypesSeeTheEnginesBytes)
{
    EngineRegion engine ({ 3, layout::magic, layout::version, 0 });
    juce::String error;
    auto mapped = mapRegion (engine, engine.size(), error);
    ASSERT_TRUE (mapped.has_value() && mapped->matchesLayout());
    // The view is given the header and a lane count of 3. slot returns null at or past that count,
    // and on a default view.
    const remote::Region region { mapped->header(), 3 };
    ASSERT_NE (region.slot (2), nullptr);
    EXPECT_EQ (region.slot (3), nullptr);
    EXPECT_EQ (remote::Region {}.slot (0), nullptr);

    // Lane 2, block 3 is away from the start of both the slot array and the block array, so a
    // wrong stride shifts every read.
    constexpr std::uint32_t lane = 2;
    constexpr std::size_t blockIndex = 3;
    const auto block = layout::blockOffset (lane, blockIndex);
    const auto ring = layout::ringOffset (lane);
    const auto slot = layout::slotOffset (lane);

    // The engine stores raw bit patterns. -44100 and -7 go in as unsigned and must read back as
    // signed on the host side, and 0xFFFFFFFF covers the full 32-bit width of sequence.
    engine.store32 (block + layout::block::state, 1);
    engine.store32 (block + layout::block::epoch, 0x11111111);
    engine.store32 (block + layout::block::sequence, 0xFFFFFFFF);
    engine.store32 (block + layout::block::frames, 2048);
    engine.store64 (block + layout::block::samplePosition, static_cast<std::uint64_t> (-44100));
    engine.storeDouble (block + layout::block::ppqPosition, 16.5);
    engine.storeDouble (block + layout::block::bpm, 124.0);
    engine.store32 (block + layout::block::upstreamLatency, static_cast<std::uint32_t> (-7));
    engine.store32 (block + layout::block::isPlaying, 1);
    engine.store32 (block + layout::block::hasTransport, 1);
    engine.store32 (block + layout::block::resetCounter, 42);
    engine.store8 (block + layout::block::flags, 1);
    // Engine channel 0 is the host's left and channel 1 its right. 2047 is the last frame written.
    engine.samples (lane, blockIndex, 0)[0] = 0.25f;
    engine.samples (lane, blockIndex, 1)[2047] = -0.5f;
    engine.store32 (ring + layout::ring::writeIndex, 257);
    // Entry 255 sits 255 x entryBytes past the start of the ring's entry array.
    const auto entry = ring + layout::ring::entries + 255 * layout::ring::entryBytes;
    engine.store32 (entry + layout::ring::entryGeneration, 9);
    engine.store32 (entry + layout::ring::entryIndex, 3);
    const float changed = 0.75f;
    std::memcpy (engine.base() + entry + layout::ring::entryValue, &changed, sizeof (float));
    // pluginEnabled elements are 4 bytes apart, so element 31 is at 31 x 4. The value written is 9
    // x 2 + 1 = 19.
    engine.store32 (slot + layout::slot::pluginEnabled + 31 * 4, 9 * 2 + 1);
    engine.store32 (slot + layout::slot::signalEveryBlock, 1);

    const auto relaxed = std::memory_order_relaxed;
    auto& hostBlock = region.slot (lane)->blocks[blockIndex];
    EXPECT_EQ (hostBlock.state.load (std::memory_order_acquire), 1u);
    EXPECT_EQ (hostBlock.epoch.load (relaxed), 0x11111111u);
    EXPECT_EQ (hostBlock.sequence.load (relaxed), 0xFFFFFFFFu);
    EXPECT_EQ (hostBlock.frames.load (relaxed), 2048u);
    EXPECT_EQ (hostBlock.samplePosition.load (relaxed), -44100);
    EXPECT_EQ (hostBlock.ppqPosition.load (relaxed), 16.5);
    EXPECT_EQ (hostBlock.bpm.load (relaxed), 124.0);
    EXPECT_EQ (hostBlock.upstreamLatency.load (relaxed), -7);
    EXPECT_EQ (hostBlock.isPlaying.load (relaxed), 1);
    EXPECT_EQ (hostBlock.hasTransport.load (relaxed), 1);
    EXPECT_EQ (hostBlock.resetCounter.load (relaxed), 42u);
    EXPECT_EQ (hostBlock.flags.load (relaxed), 1u);
    EXPECT_EQ (hostBlock.left[0], 0.25f);
    EXPECT_EQ (hostBlock.right[2047], -0.5f);
    auto& hostSlot = *region.slot (lane);
    EXPECT_EQ (hostSlot.parameters.writeIndex.load (std::memory_order_acquire), 257u);
    EXPECT_EQ (hostSlot.parameters.entries[255].generation, 9u);
    EXPECT_EQ (hostSlot.parameters.entries[255].index, 3u);
    EXPECT_EQ (hostSlot.parameters.entries[255].value, 0.75f);
    EXPECT_EQ (hostSlot.pluginEnabled[31].load (relaxed), 19u);
    EXPECT_EQ (hostSlot.signalEveryBlock.load (relaxed), 1u);

    // From here the host writes through its atomics and the engine reads the raw offsets.
    auto& header = *region.header;
    header.hostPid.store (4321, relaxed);
    header.heartbeat.fetchAdd (1, std::memory_order_acq_rel);
    // The memfd starts zero-filled, so the token being replaced is 0.
    EXPECT_EQ (header.activeRequestToken.exchange (77, std::memory_order_acq_rel), 0u);
    // The upper 32 bits carry 480 and the lower 32 the outcome. The engine-side check expects
    // exactly 480 << 32, so it holds only while processed encodes as 0.
    hostBlock.result.store ((std::uint64_t { 480 } << 32) | static_cast<std::uint32_t> (remote::BlockOutcome::processed), relaxed);
    // exchange returns the 1 the engine stored and leaves done, which the engine then reads as 2.
    EXPECT_EQ (hostBlock.state.exchange (static_cast<std::uint32_t> (remote::BlockState::done), std::memory_order_acq_rel), 1u);
    hostSlot.progress.fetchAdd (1, std::memory_order_acq_rel);
    hostSlot.currentPlugin.store (9 * 2 + 1, relaxed);
    hostSlot.schedulingStatus.store (2, relaxed);
    hostSlot.workgroupStatus.store (1002, relaxed);
    hostSlot.parameters.readIndex.store (256, std::memory_order_release);
    hostSlot.parameters.appliedIndex.store (255, relaxed);

    EXPECT_EQ (engine.load32 (layout::header::hostPid), 4321u);
    EXPECT_EQ (engine.load32 (layout::header::heartbeat), 1u);
    EXPECT_EQ (engine.load32 (layout::header::activeRequestToken), 77u);
    EXPECT_EQ (engine.load32 (block + layout::block::state), 2u);
    EXPECT_EQ (engine.load64 (block + layout::block::result), std::uint64_t { 480 } << 32);
    EXPECT_EQ (engine.load32 (slot + layout::slot::progress), 1u);
    EXPECT_EQ (engine.load32 (slot + layout::slot::currentPlugin), 19u);
    EXPECT_EQ (engine.load32 (slot + layout::slot::schedulingStatus), 2u);
    EXPECT_EQ (engine.load32 (slot + layout::slot::workgroupStatus), 1002u);
    EXPECT_EQ (engine.load32 (ring + layout::ring::readIndex), 256u);
    EXPECT_EQ (engine.load32 (ring + layout::ring::appliedIndex), 255u);

    // The host wrote nothing else: every other byte of the other slots stays zero.
    for (const std::uint32_t other : { 0u, 1u })
    {
        const auto* bytes = engine.base() + layout::slotOffset (other);
        EXPECT_TRUE (std::all_of (bytes, bytes + layout::slotBytes, [] (std::uint8_t b) { return b == 0; })) << "slot " << other;
    }
}

// Block hand-over between two mappings of one memfd, as between two processes: the engine
// publishes audio with `state` 1, the host answers in place with `state` 2.
TEST (RegionLayout, BlockHandOverPublishesAudioBothWays)
{
    EngineRegion engine;
    juce::String error;
    auto mapped = mapRegion (engine, engine.size(), error);
    ASSERT_TRUE (mapped.has_value() && mapped->matchesLayout());
    const remote::Region region { mapped->header(), 1 };
    // The host view must come from a second mapping rather than the engine's own pointer, so the
    // data really crosses between two mappings of the memfd.
    ASSERT_NE (static_cast<void*> (mapped->header()), static_cast<void*> (engine.base()));

    constexpr int rounds = 100;
    std::atomic<int> hostErrors { 0 };
    // The host thread waits for state 1 and checks every sample against the round number. It then
    // doubles the left channel and answers with the sequence and state 2.
    std::thread host ([&] {
        auto& block = region.slot (0)->blocks[1];
        for (int round = 0; round < rounds; ++round)
        {
            while (block.state.load (std::memory_order_acquire) != static_cast<std::uint32_t> (remote::BlockState::submitted))
                std::this_thread::yield();
            const auto frames = block.frames.load (std::memory_order_relaxed);
            const auto sequence = block.sequence.load (std::memory_order_relaxed);
            for (std::uint32_t i = 0; i < frames; ++i)
            {
                if (block.left[i] != static_cast<float> (sequence) || block.right[i] != -static_cast<float> (sequence))
                    ++hostErrors;
                block.left[i] *= 2.0f;
            }
            block.result.store (sequence, std::memory_order_relaxed);
            // State is set last, so the engine, which polls for 2, sees the result and the doubled
            // samples that were written before it.
            block.state.exchange (static_cast<std::uint32_t> (remote::BlockState::done), std::memory_order_acq_rel);
        }
    });

    const auto block = layout::blockOffset (0, 1);
    int engineErrors = 0;
    for (std::uint32_t round = 0; round < rounds; ++round)
    {
        // The frame count grows by one each round, so every round fills a different length.
        const auto frames = 1 + round % layout::blockFrames;
        for (std::uint32_t i = 0; i < frames; ++i)
        {
            engine.samples (0, 1, 0)[i] = static_cast<float> (round);
            engine.samples (0, 1, 1)[i] = -static_cast<float> (round);
        }
        // Frames, sequence and samples are written before state, because the host starts reading
        // as soon as state becomes 1.
        engine.store32 (block + layout::block::frames, frames);
        engine.store32 (block + layout::block::sequence, round);
        engine.store32 (block + layout::block::state, 1);
        while (engine.load32 (block + layout::block::state) != 2)
            std::this_thread::yield();
        // The engine checks only the last frame, since the host has already checked every input
        // sample.
        if (engine.load64 (block + layout::block::result) != round || engine.samples (0, 1, 0)[frames - 1] != 2.0f * static_cast<float> (round))
            ++engineErrors;
    }
    host.join();
    EXPECT_EQ (hostErrors.load(), 0);
    EXPECT_EQ (engineErrors, 0);
}
} // namespace
