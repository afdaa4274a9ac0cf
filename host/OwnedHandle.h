/*
 * Wraps one POSIX file descriptor so that it is closed exactly once: moves pass it on and leave -1
 * behind, reset closes the current one before taking another, and release hands it back without
 * closing it.
 */
#pragma once

#include <unistd.h>
#include <utility>

namespace vantrel
{
/** Move-only owner of one file descriptor; -1 owns nothing. */
class OwnedHandle
{
public:
    OwnedHandle() noexcept = default;
    explicit OwnedHandle (int descriptor) noexcept : fd (descriptor) {}
    OwnedHandle (OwnedHandle&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    OwnedHandle& operator= (OwnedHandle&& other) noexcept
    {
        // Without this check, a self-move would close the descriptor in reset and then take -1
        // from itself.
        if (this != &other)
        {
            reset();
            fd = std::exchange (other.fd, -1);
        }
        return *this;
    }
    OwnedHandle (const OwnedHandle&) = delete;
    OwnedHandle& operator= (const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    int get() const noexcept { return fd; }
    bool isValid() const noexcept { return fd != -1; }
    int release() noexcept { return std::exchange (fd, -1); }
    void reset (int descriptor = -1) noexcept
    {
        if (fd != -1)
            ::close (fd);
        fd = descriptor;
    }

private:
    int fd = -1;
};
} // namespace vantrel
