#pragma once

#include <optional>

/*  The process table as far as finding a process's parent goes. On macOS that is sysctl with
    KERN_PROC_PID; here it is /proc. */

namespace vantrel::platform
{
class ProcessTable
{
public:
    virtual ~ProcessTable() = default;

    /** The parent of pid; nothing when the look-up fails or finds no such process. */
    virtual std::optional<int> parentOf (int pid) const = 0;
};

/** The system's table, read from /proc/<pid>/stat. */
class SystemProcessTable final : public ProcessTable
{
public:
    std::optional<int> parentOf (int pid) const override;
};

const ProcessTable& systemProcessTable();

/** The calling process's parent. */
int parentProcessId() noexcept;
} // namespace vantrel::platform
