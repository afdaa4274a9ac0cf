#pragma once

#include <string>

namespace vantrel
{
/** "<call> failed: <system text for errno>", the wording of every failed system call. */
std::string describeErrno (const char* call);
} // namespace vantrel
