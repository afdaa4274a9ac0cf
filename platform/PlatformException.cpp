#include "platform/PlatformException.h"

#include <utility>

namespace vantrel::platform
{
PlatformException::PlatformException (std::optional<std::string> exceptionName,
                                      std::optional<std::string> exceptionReason)
    : exceptionNameText (std::move (exceptionName)), exceptionReasonText (std::move (exceptionReason))
{
}

// Out of line so the type information lives in one object file.
PlatformException::~PlatformException() = default;
PlatformThrownObject::~PlatformThrownObject() = default;
} // namespace vantrel::platform
