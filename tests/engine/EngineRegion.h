#pragma once

#include "engine/EngineLayout.h"

#include <cstddef>
#include <cstdint>

namespace testengine
{
/** A shared memory region as the engine makes it: a memfd, sized and mapped, its header written
    from the engine's own layout constants. Words are read and written atomically, as the host
    may touch them at any time. */
class EngineRegion
{
public:
    struct Options
    {
        std::uint32_t laneCount = 1;
        std::uint32_t magic = layout::magic;
        std::uint32_t version = layout::version;
        /** Size of the region file, all of it mapped here; 0 means what the lane count needs. */
        std::size_t fileBytes = 0;
    };

    EngineRegion();
    explicit EngineRegion (const Options& options);
    ~EngineRegion();
    EngineRegion (const EngineRegion&) = delete;
    EngineRegion& operator= (const EngineRegion&) = delete;

    /** The region's descriptor (close-on-exec; a process runner hands it on explicitly). */
    int fd() const noexcept { return descriptor; }
    /** A new descriptor of the same region, for a receiver that takes ownership. */
    int duplicateFd() const;

    std::uint8_t* base() const noexcept { return mapping; }
    std::size_t size() const noexcept { return mappedBytes; }

    /** Writes a header at any address, for layouts the engine would never map itself. */
    static void writeHeader (void* at, std::uint32_t magic, std::uint32_t version, std::uint32_t laneCount);

    std::uint32_t load32 (std::size_t offset) const;
    void store32 (std::size_t offset, std::uint32_t value);
    std::uint64_t load64 (std::size_t offset) const;
    void store64 (std::size_t offset, std::uint64_t value);
    void storeDouble (std::size_t offset, double value);
    std::uint8_t load8 (std::size_t offset) const;
    void store8 (std::size_t offset, std::uint8_t value);
    float* samples (std::uint32_t lane, std::size_t blockIndex, int channel) const;

private:
    int descriptor = -1;
    std::uint8_t* mapping = nullptr;
    std::size_t mappedBytes = 0;
};
} // namespace testengine
