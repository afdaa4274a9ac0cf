/*
 * Creates the shared memory that the host maps: an anonymous memfd sized from the lane count or an
 * explicit byte count, mapped read-write and shared, with its header stamped. Every access
 * afterwards goes through atomic loads and stores at layout offsets, because the host process
 * touches the same pages concurrently. The descriptor is kept for handing to the host and is
 * closed with the mapping on destruction.
 */
#include "engine/EngineRegion.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace testengine
{
namespace
{
// std::atomic_ref requires the referenced object to be suitably aligned, so offsets must be
// multiples of the word size; the layout's offsets for 4- and 8-byte fields are.
template <typename T>
std::atomic_ref<T> word (std::uint8_t* base, std::size_t offset)
{
    return std::atomic_ref<T> (*reinterpret_cast<T*> (base + offset));
}
} // namespace

EngineRegion::EngineRegion() : EngineRegion (Options {}) {}

EngineRegion::EngineRegion (const Options& options)
{
    // An explicit fileBytes lets a test map a region of the wrong size on purpose; otherwise the
    // size comes from the lane count.
    mappedBytes = options.fileBytes != 0 ? options.fileBytes : layout::regionBytes (options.laneCount);

    descriptor = ::memfd_create ("vantrel-test-region", MFD_CLOEXEC);
    if (descriptor < 0)
        throw std::runtime_error ("memfd_create failed");
    if (::ftruncate (descriptor, static_cast<off_t> (mappedBytes)) != 0)
        throw std::runtime_error ("ftruncate failed");

    auto* mapped = ::mmap (nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED)
        throw std::runtime_error ("mmap failed");
    mapping = static_cast<std::uint8_t*> (mapped);

    // A region smaller than the header gets no header at all, so such a test can see how the host
    // handles a truncated region.
    if (mappedBytes >= layout::headerBytes)
        writeHeader (mapping, options.magic, options.version, options.laneCount);
}

EngineRegion::~EngineRegion()
{
    if (mapping != nullptr)
        ::munmap (mapping, mappedBytes);
    if (descriptor >= 0)
        ::close (descriptor);
}

int EngineRegion::duplicateFd() const
{
    // The copy is close-on-exec and takes the lowest free number; it returns -1 when duplication
    // fails.
    return ::fcntl (descriptor, F_DUPFD_CLOEXEC, 0);
}

void EngineRegion::writeHeader (void* at, std::uint32_t magic, std::uint32_t version, std::uint32_t laneCount)
{
    // The memcpy calls write native byte order, so the build is limited to little-endian machines,
    // where that matches the layout.
    static_assert (std::endian::native == std::endian::little);
    auto* bytes = static_cast<std::uint8_t*> (at);
    std::memcpy (bytes + layout::header::magic, &magic, 4);
    std::memcpy (bytes + layout::header::version, &version, 4);
    std::memcpy (bytes + layout::header::laneCount, &laneCount, 4);
}

std::uint32_t EngineRegion::load32 (std::size_t offset) const { return word<std::uint32_t> (mapping, offset).load(); }
void EngineRegion::store32 (std::size_t offset, std::uint32_t value) { word<std::uint32_t> (mapping, offset).store (value); }
std::uint64_t EngineRegion::load64 (std::size_t offset) const { return word<std::uint64_t> (mapping, offset).load(); }
void EngineRegion::store64 (std::size_t offset, std::uint64_t value) { word<std::uint64_t> (mapping, offset).store (value); }
void EngineRegion::storeDouble (std::size_t offset, double value) { word<double> (mapping, offset).store (value); }
std::uint8_t EngineRegion::load8 (std::size_t offset) const { return word<std::uint8_t> (mapping, offset).load(); }
void EngineRegion::store8 (std::size_t offset, std::uint8_t value) { word<std::uint8_t> (mapping, offset).store (value); }

float* EngineRegion::samples (std::uint32_t lane, std::size_t blockIndex, int channel) const
{
    // Channel 0 selects left and every other value selects right. For example, lane 0, block 1,
    // right channel is at 64 + 16512 + 8320 = 24896.
    const auto offset = layout::blockOffset (lane, blockIndex) + (channel == 0 ? layout::block::left : layout::block::right);
    return reinterpret_cast<float*> (mapping + offset);
}
} // namespace testengine
