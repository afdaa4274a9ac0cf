#include "host/WakeSignal.h"

#include <cerrno>
#include <sys/socket.h>

namespace vantrel
{
void WakeSignal::signalContext (void* wakeSignal) noexcept
{
    const auto& signal = *static_cast<const WakeSignal*> (wakeSignal);
    const unsigned char byte = 1;
    // MSG_NOSIGNAL: an engine that has gone must not take the host down with SIGPIPE.
    while (::send (signal.socket.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR)
    {
    }
}
} // namespace vantrel
