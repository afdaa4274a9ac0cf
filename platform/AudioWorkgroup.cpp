/*
 * Models audio workgroups inside the process. Each os_workgroup_s is a reference-counted object
 * pointing, through a shared_ptr, at a SystemWorkgroup that holds the cancel flag and the member
 * count. Objects made from the same port share one SystemWorkgroup, which is found as the kernel
 * object of that port in the Mach model. A join records the thread's system workgroup in a
 * thread-local and fills the token. A leave checks the token against that thread-local and against
 * the calling thread. Counters of live objects and of leaves that did not match are kept for
 * inspection.
 */
#include "platform/AudioWorkgroup.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace vantrel::platform
{
namespace
{
constexpr std::uint32_t joinedSignature = 0x574B4A4Eu;

// The system's workgroup; objects and its port keep it alive.
struct SystemWorkgroup
{
    std::atomic<bool> cancelled { false };
    std::atomic<int> members { 0 };
    // Weak because the port holds this workgroup as its kernel object; a strong pointer here would
    // make the two own each other. Once the port is gone, the next copy makes a new one.
    std::weak_ptr<mach::Port> port; // made on the first copy, the same one for every later copy
};

std::mutex& modelMutex()
{
    // Never destroyed, so calls made while the process exits still find it.
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::atomic<std::size_t> liveObjects { 0 };
std::atomic<std::size_t> misuses { 0 };

// The system workgroup the calling thread is a member of.
thread_local const SystemWorkgroup* joinedWorkgroup = nullptr;

std::uint64_t currentThreadId() noexcept
{
    // Stored in the token and compared in os_workgroup_leave, so a token can only be used on the
    // thread that joined.
    return static_cast<std::uint64_t> (pthread_self());
}
} // namespace

struct os_workgroup_s
{
    // The creator's reference. os_release of the last reference deletes the object.
    std::atomic<std::int32_t> references { 1 };
    std::shared_ptr<SystemWorkgroup> system;
    std::string name;
};

namespace
{
os_workgroup_t makeObject (std::shared_ptr<SystemWorkgroup> system, const char* name)
{
    auto* object = new os_workgroup_s();
    object->system = std::move (system);
    object->name = name != nullptr ? name : "";
    ++liveObjects;
    return object;
}
} // namespace

os_workgroup_t os_workgroup_create_with_port (const char* name, mach::mach_port_t port)
{
    // Null when the name holds no live send right, or when its port carries no kernel object.
    auto system = std::static_pointer_cast<SystemWorkgroup> (mach::kernelObjectOf (mach::mach_task_self(), port));
    if (system == nullptr)
        return nullptr;
    return makeObject (std::move (system), name);
}

int os_workgroup_join (os_workgroup_t workgroup, os_workgroup_join_token_t token)
{
    // The checks run in this order. Example: a second join on a thread that is already a member
    // returns workgroupJoinAlready, even when the new workgroup has been cancelled.
    if (workgroup == nullptr || token == nullptr)
        return workgroupJoinInvalid;
    if (joinedWorkgroup != nullptr)
        return workgroupJoinAlready;
    auto& system = *workgroup->system;
    if (system.cancelled.load())
        return workgroupJoinInvalid;

    // Counted on the system workgroup, so every object made from the same port sees the same
    // count.
    ++system.members;
    joinedWorkgroup = &system;
    *token = os_workgroup_join_token_s { joinedSignature, 0, &system, currentThreadId() };
    return workgroupJoinSucceeded;
}

void os_workgroup_leave (os_workgroup_t workgroup, os_workgroup_join_token_t token)
{
    // Matching is by system workgroup, so a leave through a different object of the same system
    // workgroup is accepted.
    if (workgroup == nullptr || token == nullptr || token->sig != joinedSignature
        || token->workgroup != workgroup->system.get() || token->thread != currentThreadId()
        || joinedWorkgroup != workgroup->system.get())
    {
        ++misuses;
        return;
    }
    --workgroup->system->members;
    joinedWorkgroup = nullptr;
    *token = {};
}

void os_retain (os_workgroup_t workgroup)
{
    if (workgroup != nullptr)
        workgroup->references.fetch_add (1, std::memory_order_relaxed);
}

void os_release (os_workgroup_t workgroup)
{
    if (workgroup != nullptr && workgroup->references.fetch_sub (1, std::memory_order_acq_rel) == 1)
    {
        delete workgroup;
        --liveObjects;
    }
}

os_workgroup_t makeAudioWorkgroup (const char* name)
{
    return makeObject (std::make_shared<SystemWorkgroup>(), name);
}

int os_workgroup_copy_port (os_workgroup_t workgroup, mach::mach_port_t* port)
{
    if (workgroup == nullptr || port == nullptr)
        return workgroupJoinInvalid;

    std::shared_ptr<mach::Port> systemPort;
    {
        // Done under the lock, so two threads copying at once end up with one shared port.
        const std::lock_guard lock (modelMutex());
        systemPort = workgroup->system->port.lock();
        if (systemPort == nullptr)
        {
            systemPort = mach::makeKernelObjectPort (workgroup->system);
            workgroup->system->port = systemPort;
        }
    }
    // Each call adds a send right in the caller's task. Repeated calls return the same name with
    // more references, because copyOutSend merges rights to one port.
    return mach::insertSendRight (mach::mach_task_self(), systemPort, port) == mach::KERN_SUCCESS ? 0 : workgroupJoinInvalid;
}

void os_workgroup_cancel (os_workgroup_t workgroup)
{
    // Affects every object of the system workgroup, because the flag lives on the SystemWorkgroup.
    if (workgroup != nullptr)
        workgroup->system->cancelled.store (true);
}

bool os_workgroup_testcancel (os_workgroup_t workgroup)
{
    // A null object counts as cancelled.
    return workgroup == nullptr || workgroup->system->cancelled.load();
}

std::string workgroupObjectName (os_workgroup_t workgroup)
{
    return workgroup != nullptr ? workgroup->name : std::string();
}

bool sameSystemWorkgroup (os_workgroup_t a, os_workgroup_t b)
{
    return a != nullptr && b != nullptr && a->system == b->system;
}

int workgroupMemberCount (os_workgroup_t workgroup)
{
    return workgroup != nullptr ? workgroup->system->members.load() : 0;
}

std::size_t liveWorkgroupObjectCount()
{
    return liveObjects.load();
}

std::size_t workgroupMisuseCount()
{
    return misuses.load();
}
} // namespace vantrel::platform
