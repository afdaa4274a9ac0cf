/*
 * Gets the engine's audio workgroup through a Mach request and lets lane threads follow it. At
 * start the host pulls a send right out of its own task's RPC-alert exception slot and keeps it as
 * spawnPort. refresh() sends a request over that right with a fresh reply port, checks that the
 * answer carries one port descriptor, makes a workgroup object from it and installs it. install()
 * swaps the object under the mutex and only then advances the generation counter. Each Membership
 * compares that counter in update() and, when it has moved, leaves its old workgroup, retains the
 * current one under the same mutex and joins it on its own thread.
 */
#include "host/WorkgroupHandoff.h"

#include "host/Logger.h"

#include <cstring>

namespace vantrel
{
namespace mach = platform::mach;

namespace
{
// Accepts only the shape refresh() expects: the reply id, the complex bit, exactly one descriptor,
// and that descriptor a port descriptor. Any other answer is destroyed by the caller, so the
// rights it carried are given back.
bool isWellFormed (const workgroupExchange::Reply& reply) noexcept
{
    return reply.header.msgh_id == workgroupExchange::replyId
           && (reply.header.msgh_bits & mach::MACH_MSGH_BITS_COMPLEX) != 0
           && reply.body.msgh_descriptor_count == 1
           && reply.workgroupPort.type == mach::MACH_MSG_PORT_DESCRIPTOR;
}
} // namespace

HelperWorkgroup& HelperWorkgroup::instance()
{
    // A function-local static, so it is made on the first call and its construction is
    // thread-safe.
    static HelperWorkgroup workgroup;
    return workgroup;
}

bool HelperWorkgroup::takeSpawnPort (std::string& error)
{
    // The arrays get room for every exception type. count goes in as that capacity and comes back
    // as the number of entries the query filled.
    constexpr auto room = mach::EXC_TYPES_COUNT;
    mach::exception_mask_t masks[room] {};
    mach::mach_port_t ports[room] {};
    mach::exception_behavior_t behaviors[room] {};
    mach::thread_state_flavor_t flavors[room] {};
    mach::mach_msg_type_number_t count = room;

    const auto self = mach::mach_task_self();
    // Only the RPC-alert slot is asked about. Each port returned is a new send right in this task,
    // so the loop below must either keep it or deallocate it.
    if (mach::task_get_exception_ports (self, mach::EXC_MASK_RPC_ALERT, masks, &count, ports, behaviors, flavors)
        != mach::KERN_SUCCESS)
    {
        error = "task_get_exception_ports failed";
        return false;
    }

    mach::mach_port_t kept = mach::MACH_PORT_NULL;
    for (mach::mach_msg_type_number_t i = 0; i < count; ++i)
    {
        if (! mach::MACH_PORT_VALID (ports[i]))
            continue;
        // Keeps the first valid port whose mask includes the RPC-alert bit. Every other valid
        // port, a second match included, is deallocated so that no right is left behind. Null and
        // dead names hold nothing to give back, so they are skipped.
        if (kept == mach::MACH_PORT_NULL && (masks[i] & mach::EXC_MASK_RPC_ALERT) != 0)
            kept = ports[i];
        else
            mach::mach_port_deallocate (self, ports[i]);
    }

    // Nobody else may find the engine's port there, whether or not it was usable.
    mach::task_set_exception_ports (self, mach::EXC_MASK_RPC_ALERT, mach::MACH_PORT_NULL, mach::EXCEPTION_DEFAULT,
                                    mach::THREAD_STATE_NONE);

    // An empty slot, or one with no usable right, ends here after the slot has already been
    // cleared above.
    if (kept == mach::MACH_PORT_NULL)
    {
        error = "The engine passed no workgroup port";
        return false;
    }

    // refresh() reads spawnPort under the same mutex, and it may run on another thread.
    const std::lock_guard lock (mutex);
    spawnPort = kept;
    return true;
}

void HelperWorkgroup::handOverAtStart()
{
    std::string error;
    // refresh() logs its own failures, so its returned reason is not needed here.
    if (takeSpawnPort (error))
        refresh();
    else
        VANTREL_LOG_AT (LogLevel::Info, "vantrel::PluginHostServer::start", "No audio workgroup handoff: " + error);
}

std::string HelperWorkgroup::refresh()
{
    // The port is copied under the lock and the lock is released before the blocking mach_msg.
    // That way install() and Membership::update() are not held up for as long as the exchange
    // lasts.
    mach::mach_port_t port = 0;
    {
        const std::lock_guard lock (mutex);
        port = spawnPort;
    }

    std::string error;
    const auto self = mach::mach_task_self();
    mach::mach_port_t replyPort = mach::MACH_PORT_NULL;

    // A port of 0 means takeSpawnPort() never kept a right.
    if (port == 0)
        error = "No port to the engine";
    else if (mach::mach_port_allocate (self, mach::MACH_PORT_RIGHT_RECEIVE, &replyPort) != mach::KERN_SUCCESS)
        error = "mach_port_allocate failed";
    else
    {
        // One buffer serves both ways. The request is written over the head of the reply, because
        // mach_msg sends and then receives into the same memory. The buffer is sized for the reply
        // plus its trailer, and the memset leaves every field not set below at zero.
        workgroupExchange::ReceivedReply buffer;
        std::memset (&buffer, 0, sizeof (buffer));
        auto& request = buffer.reply.header;
        // requestBits copies the kept send right, so spawnPort stays usable for later refreshes.
        // It makes a send-once right from replyPort, so the engine can answer exactly once.
        request.msgh_bits = workgroupExchange::requestBits;
        request.msgh_size = sizeof (workgroupExchange::Request);
        request.msgh_remote_port = port;
        request.msgh_local_port = replyPort;
        request.msgh_voucher_port = mach::MACH_PORT_NULL;
        request.msgh_id = workgroupExchange::requestId;

        // Sends and receives in one call, each with its own 1000 ms limit. The receive limit is
        // the whole buffer, so a reply longer than Reply plus the minimal trailer fails as too
        // large.
        const auto result = mach::mach_msg (&request,
                                            mach::MACH_SEND_MSG | mach::MACH_RCV_MSG | mach::MACH_SEND_TIMEOUT
                                                | mach::MACH_RCV_TIMEOUT,
                                            sizeof (workgroupExchange::Request), sizeof (buffer), replyPort,
                                            workgroupExchange::timeoutMs, mach::MACH_PORT_NULL);

        // A late answer then finds no one to receive it.
        mach::mach_port_mod_refs (self, replyPort, mach::MACH_PORT_RIGHT_RECEIVE, -1);

        const auto& reply = buffer.reply;
        // Every send or receive failure, time-outs included, ends here; the numeric Mach code goes
        // into the reason.
        if (result != mach::MACH_MSG_SUCCESS)
            error = "The engine didn't answer the workgroup request (" + std::to_string (result) + ")";
        else if (! isWellFormed (reply))
        {
            // Gives back whatever rights the unexpected message carried: its reply right and any
            // descriptor rights.
            mach::mach_msg_destroy (&buffer.reply.header);
            error = "Unexpected workgroup reply";
        }
        else
        {
            // next stays null when the engine says it has no workgroup. Installing null still
            // advances the generation, so the lanes leave their old workgroup.
            platform::os_workgroup_t next = nullptr;
            const auto workgroupPort = reply.workgroupPort.name;
            if (reply.noWorkgroup == 0)
            {
                // os_workgroup_create_with_port does not consume the right, so the descriptor's
                // right is deallocated below whether or not an object was made.
                if (mach::MACH_PORT_VALID (workgroupPort))
                    next = platform::os_workgroup_create_with_port (workgroupExchange::workgroupName, workgroupPort);
                if (next == nullptr)
                    error = "os_workgroup_create_with_port failed";
            }
            if (mach::MACH_PORT_VALID (workgroupPort))
                mach::mach_port_deallocate (self, workgroupPort);

            // Installs even after a failed create (next is null). The lanes then leave, and the
            // error is still logged and returned.
            install (next);
            // Only a good answer returns here. Every failure path falls through to the single log
            // line below.
            if (error.empty())
                return error;
        }
    }

    VANTREL_LOG_AT (LogLevel::Error, "vantrel::PluginHostServer::refreshWorkgroup",
                    "Cannot get the engine's audio workgroup: " + error);
    return error;
}

// Takes over the caller's reference to workgroup and drops the holder's reference to the previous
// one. Memberships hold their own retain, so a lane that is still joined keeps its object alive.
void HelperWorkgroup::install (platform::os_workgroup_t workgroup)
{
    {
        const std::lock_guard lock (mutex);
        if (current != nullptr)
            platform::os_release (current);
        current = workgroup;
    }
    // After the swap: a lane that sees the new generation finds the new workgroup.
    generationCounter.fetch_add (1, std::memory_order_acq_rel);
}

// The pointer is not retained. The caller must not release it, and a later install() may end it.
platform::os_workgroup_t HelperWorkgroup::currentWorkgroup()
{
    const std::lock_guard lock (mutex);
    return current;
}

// Holds the holder by reference, so the holder must outlive the Membership. Both generations start
// at 0, so update() does nothing until the first install().
HelperWorkgroup::Membership::Membership (HelperWorkgroup& workgroupHolder) noexcept : holder (workgroupHolder) {}

HelperWorkgroup::Membership::~Membership()
{
    // A thread that ends without calling leave() still leaves its workgroup and drops its
    // reference here.
    leave();
}

void HelperWorkgroup::Membership::update() noexcept
{
    // Example: the holder is at 2 and this membership is at 1. update() leaves, records 2 and
    // joins whatever is current.
    const auto latest = holder.generation();
    if (latest == generation)
        return;

    // Leaving comes first because a thread may be in only one workgroup; a join made while still
    // in one returns workgroupJoinAlready.
    leave();
    // The generation is recorded even if the join below fails, so a failed join is not retried
    // until the next install().
    generation = latest;

    platform::os_workgroup_t joined = nullptr;
    {
        const std::lock_guard lock (holder.mutex);
        if (holder.current != nullptr)
        {
            joined = holder.current;
            // Retained while the lock is held, so install() cannot release current between the
            // read and the retain.
            platform::os_retain (joined);
        }
    }
    if (joined != nullptr)
    {
        workgroup = joined;
        // The join happens outside the lock. When nothing is installed, result keeps the -1 that
        // leave() set.
        result = platform::os_workgroup_join (workgroup, &token);
    }
}

void HelperWorkgroup::Membership::leave() noexcept
{
    if (workgroup != nullptr)
    {
        // Only a successful join is left. The reference taken in update() is released in every
        // case, because it was retained whether or not the join succeeded.
        if (result == 0)
            platform::os_workgroup_leave (workgroup, &token);
        platform::os_release (workgroup);
        workgroup = nullptr;
    }
    result = -1;
}

std::uint32_t HelperWorkgroup::Membership::status() const noexcept
{
    if (result == 0)
        return statusJoined;
    if (result == -1)
        return statusNoWorkgroup;
    // Example: a join that returned workgroupJoinAlready (37) gives 1037; workgroupJoinInvalid
    // (22) gives 1022.
    return statusJoinErrorBase + static_cast<std::uint32_t> (result);
}
} // namespace vantrel
