/*
 * Finds a process's parent by reading /proc/<pid>/stat and parsing the fourth field, counting from
 * the last ')'. systemProcessTable hands out one function-local static instance. parentProcessId
 * instead asks the kernel directly for the caller's parent.
 */
#include "platform/Processes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace vantrel::platform
{
std::optional<int> SystemProcessTable::parentOf (int pid) const
{
    if (pid <= 0)
        return std::nullopt;

    char path[32];
    std::snprintf (path, sizeof (path), "/proc/%d/stat", pid);
    const int fd = ::open (path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return std::nullopt;

    // "pid (comm) state ppid ...": comm is at most 15 bytes but may hold spaces and
    // parentheses, so the fields are counted from the last ')'.
    char buffer[512];
    std::size_t length = 0;
    for (;;)
    {
        // Reads until end of file, until an error other than EINTR, or until 511 bytes; the last
        // byte stays free for the terminator written below.
        const auto got = ::read (fd, buffer + length, sizeof (buffer) - 1 - length);
        if (got > 0)
        {
            length += static_cast<std::size_t> (got);
            if (length == sizeof (buffer) - 1)
                break;
        }
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close (fd);

    const std::string_view text (buffer, length);
    const auto close = text.rfind (')');
    // At least ") S " and one more character must follow the name, or there is no parent field to
    // read.
    if (close == std::string_view::npos || close + 4 >= text.size())
        return std::nullopt;

    // ") S 1234 ..."
    buffer[length] = '\0';
    // For "1 (a) S 7 ..." the ')' is at index 4, so the state 'S' is at 6, the space at 7 and
    // strtol reads 7 from index 8, stopping at the space at 9.
    const char* state = buffer + close + 2;
    if (state[1] != ' ')
        return std::nullopt;
    char* end = nullptr;
    const long parent = std::strtol (state + 2, &end, 10);
    // The number must be non-empty, non-negative and followed by a space, which rejects a stat
    // line cut short inside the parent field.
    if (end == state + 2 || *end != ' ' || parent < 0)
        return std::nullopt;
    return static_cast<int> (parent);
}

const ProcessTable& systemProcessTable()
{
    static const SystemProcessTable table;
    return table;
}

int parentProcessId() noexcept
{
    return static_cast<int> (::getppid());
}
} // namespace vantrel::platform
