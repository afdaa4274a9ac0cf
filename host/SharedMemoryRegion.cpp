/*
 * Validates and owns the shared region. acceptedLaneCount checks a mapping's address, size and
 * header before a lane count is trusted; SharedMemoryRegion owns the descriptor and the mapping
 * together, unmapping on destruction or move-assignment and leaving a moved-from object empty; map
 * checks the object's size with fstat before mapping it shared and read-write.
 */
#include "host/SharedMemoryRegion.h"

#include "host/DescribeErrno.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utility>

namespace remote
{
std::optional<std::uint32_t> acceptedLaneCount (const void* address, std::size_t size) noexcept
{
    if (address == nullptr || size == 0)
        return std::nullopt;
    // Alignment and header size are checked before any header word is read, since the atomic loads
    // need both.
    if (reinterpret_cast<std::uintptr_t> (address) % regionAlignment != 0 || size < sizeof (RegionHeader))
        return std::nullopt;

    const auto& header = *static_cast<const RegionHeader*> (address);
    if (header.magic.load (std::memory_order_relaxed) != regionMagic
        || header.version.load (std::memory_order_relaxed) != regionVersion)
        return std::nullopt;

    // Read once and used for both checks and the result. Example: 2 lanes need 64 + 2 * 69504 =
    // 139072 bytes, so a size of 139071 fails; 65 lanes fail whatever the size.
    const auto laneCount = header.laneCount.load (std::memory_order_relaxed);
    if (laneCount > maxLanes || size < regionBytes (laneCount))
        return std::nullopt;
    return laneCount;
}

bool regionMatchesLayout (const void* address, std::size_t size) noexcept
{
    return acceptedLaneCount (address, size).has_value();
}
} // namespace remote

namespace vantrel
{
SharedMemoryRegion::SharedMemoryRegion (OwnedHandle h, void* a, std::size_t s) noexcept
    : handle (std::move (h)), address (a), size (s)
{
}

SharedMemoryRegion::SharedMemoryRegion (SharedMemoryRegion&& other) noexcept
    : handle (std::move (other.handle)),
      address (std::exchange (other.address, nullptr)),
      size (std::exchange (other.size, 0))
{
}

SharedMemoryRegion& SharedMemoryRegion::operator= (SharedMemoryRegion&& other) noexcept
{
    if (this != &other)
    {
        unmap();
        handle = std::move (other.handle);
        address = std::exchange (other.address, nullptr);
        size = std::exchange (other.size, 0);
    }
    return *this;
}

// The mapping is removed here; the handle member closes the descriptor afterwards.
SharedMemoryRegion::~SharedMemoryRegion()
{
    unmap();
}

void SharedMemoryRegion::unmap() noexcept
{
    if (address != nullptr)
        ::munmap (address, size);
    address = nullptr;
    size = 0;
}

std::optional<SharedMemoryRegion> SharedMemoryRegion::map (OwnedHandle regionHandle, std::size_t regionSize, juce::String& error)
{
    if (regionSize == 0)
    {
        error = "Shared memory size must be greater than zero";
        return std::nullopt;
    }

    struct stat info {};
    if (::fstat (regionHandle.get(), &info) != 0)
    {
        error = describeErrno ("fstat");
        return std::nullopt;
    }
    // A larger object is accepted; only its first regionSize bytes are mapped.
    if (info.st_size < 0 || static_cast<std::uintmax_t> (info.st_size) < regionSize)
    {
        error = "Shared memory region is smaller than expected";
        return std::nullopt;
    }

    // MAP_SHARED makes writes visible to every other mapping of the same object.
    auto* mapped = ::mmap (nullptr, regionSize, PROT_READ | PROT_WRITE, MAP_SHARED, regionHandle.get(), 0);
    if (mapped == MAP_FAILED)
    {
        error = describeErrno ("mmap");
        return std::nullopt;
    }

    (void) ::fcntl (regionHandle.get(), F_SETFD, FD_CLOEXEC);
    return SharedMemoryRegion (std::move (regionHandle), mapped, regionSize);
}
} // namespace vantrel
