#include "host/DescribeErrno.h"

#include <cerrno>
#include <cstring>

namespace vantrel
{
namespace
{
// strerror_r comes in two shapes; both are thread-safe, unlike strerror.
[[maybe_unused]] const char* errorText (int result, const char* buffer) { return result == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char* errorText (const char* result, const char*) { return result; }
} // namespace

std::string describeErrno (const char* call)
{
    const int error = errno;
    char buffer[256] {};
    return std::string (call) + " failed: " + errorText (strerror_r (error, buffer, sizeof (buffer)), buffer);
}
} // namespace vantrel
