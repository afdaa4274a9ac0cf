#pragma once

#include <optional>
#include <string>

namespace vantrel::platform
{
/** An exception object of the platform's runtime (NSException on macOS), thrown by platform or
    plugin code through the runtime. Name and reason may be missing. Deliberately not a
    std::exception: code that catches standard exceptions must not swallow these. Platform code
    may derive its own kinds from it. */
class PlatformException
{
public:
    PlatformException (std::optional<std::string> exceptionName, std::optional<std::string> exceptionReason);
    PlatformException (const PlatformException&) = default;
    PlatformException& operator= (const PlatformException&) = default;
    virtual ~PlatformException();

    const std::optional<std::string>& name() const noexcept { return exceptionNameText; }
    const std::optional<std::string>& reason() const noexcept { return exceptionReasonText; }

private:
    std::optional<std::string> exceptionNameText;
    std::optional<std::string> exceptionReasonText;
};

/** Any other object thrown through the platform's runtime; it carries no name and no reason. */
class PlatformThrownObject
{
public:
    PlatformThrownObject() = default;
    PlatformThrownObject (const PlatformThrownObject&) = default;
    PlatformThrownObject& operator= (const PlatformThrownObject&) = default;
    virtual ~PlatformThrownObject();
};
} // namespace vantrel::platform
