/*
 * Keeps one process-wide table, guarded by a single mutex, that counts every request to begin an
 * activity and stores each granted one. Whether a request is granted depends on a flag set through
 * setProcessActivityRefused and on an environment variable read again on every request. The query
 * functions read the count and the last granted entry under the same lock.
 */
#include "platform/ProcessActivity.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace vantrel::platform
{
namespace
{
struct ActivityTable
{
    std::mutex mutex;
    std::deque<ProcessActivity> activities; // a deque keeps handed-out addresses valid
    // Counted before the refusal check, so refused requests are included too.
    std::size_t requests = 0;
    bool refused = false;
};

ActivityTable& table()
{
    // Never destroyed: tokens must outlive every static that might still hold one.
    static auto* instance = new ActivityTable();
    return *instance;
}

bool refusedByEnvironment()
{
    const auto* value = std::getenv ("VANTREL_TEST_REFUSE_PROCESS_ACTIVITY");
    return value != nullptr && std::strcmp (value, "1") == 0;
}
} // namespace

const ProcessActivity* beginProcessActivity (std::uint64_t options, std::string_view reason)
{
    auto& t = table();
    const std::lock_guard lock (t.mutex);
    ++t.requests;
    if (t.refused || refusedByEnvironment())
        return nullptr;
    // emplace_back on a deque never moves existing elements, so pointers handed out earlier stay
    // valid.
    return &t.activities.emplace_back (ProcessActivity { options, std::string (reason) });
}

void setProcessActivityRefused (bool refused)
{
    auto& t = table();
    const std::lock_guard lock (t.mutex);
    t.refused = refused;
}

std::size_t processActivityRequestCount()
{
    auto& t = table();
    const std::lock_guard lock (t.mutex);
    return t.requests;
}

const ProcessActivity* lastProcessActivity()
{
    auto& t = table();
    const std::lock_guard lock (t.mutex);
    return t.activities.empty() ? nullptr : &t.activities.back();
}
} // namespace vantrel::platform
