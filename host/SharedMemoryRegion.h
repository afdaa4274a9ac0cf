#pragma once

#include "host/OwnedHandle.h"
#include "host/RemoteRegion.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

namespace vantrel
{
/** Owns the mapping of the shared region and its descriptor; unmaps, then closes. */
class SharedMemoryRegion
{
public:
    SharedMemoryRegion() noexcept = default;
    SharedMemoryRegion (OwnedHandle handle, void* address, std::size_t size) noexcept;
    SharedMemoryRegion (SharedMemoryRegion&& other) noexcept;
    SharedMemoryRegion& operator= (SharedMemoryRegion&& other) noexcept;
    SharedMemoryRegion (const SharedMemoryRegion&) = delete;
    SharedMemoryRegion& operator= (const SharedMemoryRegion&) = delete;
    ~SharedMemoryRegion();

    /** Maps `size` bytes of the region shared and read-write. On failure the descriptor is
        closed and `error` says why. */
    static std::optional<SharedMemoryRegion> map (OwnedHandle handle, std::size_t size, juce::String& error);

    void* getAddress() const noexcept { return address; }
    std::size_t getSize() const noexcept { return size; }
    int getHandle() const noexcept { return handle.get(); }

    bool matchesLayout() const noexcept { return remote::regionMatchesLayout (address, size); }

    /** The region's header, or null when nothing is mapped. */
    remote::RegionHeader* header() const noexcept { return static_cast<remote::RegionHeader*> (address); }

private:
    void unmap() noexcept;

    OwnedHandle handle;
    void* address = nullptr;
    std::size_t size = 0;
};
} // namespace vantrel
