/*
 * Models in process the part of Mach IPC that the host uses. Tasks own name spaces of rights;
 * ports have message queues and count the send and send-once rights held in spaces, queued
 * messages and exception slots. Messages carry port descriptors, and each task has exception
 * ports. One mutex, never destroyed, guards all of this state. A single condition variable is
 * notified on every queue change or port death, waking blocked senders and receivers alike, and
 * each rechecks its own condition. A send checks every right first and takes them only when all
 * are valid; a receive copies rights out into the receiver's space. mach_task_self() returns the
 * process task unless ScopedTaskSelf has switched the calling thread to another Task.
 */
#include "platform/Mach.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace vantrel::platform::mach
{
namespace
{
// Never destroyed: threads may still call in while the process exits.
std::mutex& kernelMutex()
{
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::condition_variable& kernelChanged()
{
    // One condition serves every port. Waiters wake on any change and recheck the port they care
    // about.
    static auto* condition = new std::condition_variable();
    return *condition;
}

// Sends larger than 64 KiB fail with MACH_SEND_TOO_LARGE.
constexpr mach_msg_size_t maxMessageSize = 64 * 1024;
constexpr std::size_t descriptorSize = sizeof (mach_msg_port_descriptor_t);
// Port descriptors follow the header and the body count; descriptor i begins at descriptorsOffset
// + i * descriptorSize.
constexpr std::size_t descriptorsOffset = sizeof (mach_msg_header_t) + sizeof (mach_msg_body_t);

// A right held by the kernel: in a queued message or an exception slot.
struct KernelRight
{
    std::shared_ptr<Port> port;
    mach_msg_type_name_t type = 0; // MACH_MSG_TYPE_PORT_SEND or _SEND_ONCE; 0 for none
};

struct KernelMessage
{
    // Kept so that the receiver gets the complex bit back.
    bool complex = false;
    KernelRight destination;
    KernelRight reply;
    mach_msg_id_t id = 0;
    // Holds the body count and the descriptors exactly as sent. A receive copies them back and
    // then rewrites each descriptor's name and disposition.
    std::vector<std::uint8_t> body;            // everything after the header
    // There is one entry per descriptor, including descriptors sent with a null or dead name;
    // those have no port.
    std::vector<KernelRight> descriptorRights; // one per port descriptor
};
} // namespace

class Port
{
public:
    Task::State* receiver = nullptr; // null for system object ports and for dead ports
    bool dead = false;
    std::deque<KernelMessage> queue;
    std::uint32_t queueLimit = MACH_PORT_QLIMIT_DEFAULT;
    // A space name with any send references counts as one right, whatever its reference count.
    // Each right in a message or an exception slot counts as one more.
    std::uint32_t sendRights = 0;
    std::uint32_t sendOnceRights = 0;
    // Only reported by inspectPort. receiveMessage raises and lowers it around its waits.
    std::uint32_t waitingReceivers = 0;
    // Set only by makeKernelObjectPort. Such a port has no receiver, so messages cannot be sent to
    // it.
    std::shared_ptr<void> kernelObject;
};

namespace
{
struct Entry
{
    std::shared_ptr<Port> port;
    bool receive = false;
    mach_port_urefs_t sendRefs = 0; // user references of the one send right (or of the dead name)
    bool sendOnce = false;          // a send-once right always has a name of its own

    // Once a port has died, a name that still has send references or a send-once right becomes a
    // dead name. A name that also holds the receive right is never reported as one.
    bool isDeadName() const noexcept { return port->dead && ! receive && (sendRefs > 0 || sendOnce); }
    // Becomes false when the port dies, so checks for a send right fail on dead ports.
    bool holdsSend() const noexcept { return ! port->dead && sendRefs > 0; }
    bool holdsSendOnce() const noexcept { return ! port->dead && sendOnce; }
};

struct ExceptionSlot
{
    std::shared_ptr<Port> port; // holds one kernel send right
    exception_behavior_t behavior = 0;
    thread_state_flavor_t flavor = 0;
};

struct ExtraExceptionEntry
{
    exception_mask_t mask = 0;
    ExceptionSlot slot;
};
} // namespace

struct Task::State
{
    std::map<mach_port_name_t, Entry> entries;
    std::uint32_t nextIndex = 1;
    // Indexed by exception type. Every loop over the slots starts at type 1, so slot 0 is never
    // used.
    std::array<ExceptionSlot, EXC_TYPES_COUNT> exceptions {};
    // Added only by appendExceptionPortEntry. task_get_exception_ports reports these separately
    // and never merges them.
    std::vector<ExtraExceptionEntry> extraExceptions;
};

namespace
{
using Lock = std::unique_lock<std::mutex>;
using Space = Task::State;

// Set by ScopedTaskSelf, so each thread can act as a different task.
thread_local Task* currentTask = nullptr;

Task& processTask()
{
    static auto* task = new Task(); // the process's own task lives as long as the process
    return *task;
}

Space& callerSpace()
{
    return mach_task_self()->state();
}

mach_port_name_t newName (Space& space)
{
    // Example: with nextIndex at 1 the name is (1 << 8) | 3 = 259, and the next one is 515. Names
    // are never reused within a space.
    return (space.nextIndex++ << 8) | 3u;
}

// Drops the count that matches the right's type; a type of 0 drops nothing. The port is let go
// either way.
void releaseRight (KernelRight& right) noexcept
{
    if (right.port != nullptr)
    {
        if (right.type == MACH_MSG_TYPE_PORT_SEND)
            --right.port->sendRights;
        else if (right.type == MACH_MSG_TYPE_PORT_SEND_ONCE)
            --right.port->sendOnceRights;
    }
    right.port.reset();
}

void releaseSlot (ExceptionSlot& slot) noexcept
{
    // A non-empty slot always holds one counted send right.
    if (slot.port != nullptr)
        --slot.port->sendRights;
    slot = {};
}

void destroyMessage (KernelMessage& message) noexcept
{
    releaseRight (message.destination);
    releaseRight (message.reply);
    for (auto& right : message.descriptorRights)
        releaseRight (right);
}

// Without a receiver, later sends fail with MACH_SEND_INVALID_DEST. Queued messages are destroyed
// so the rights they carried are released, and the notify wakes blocked senders and receivers so
// they see the death.
void killPort (Port& port)
{
    port.dead = true;
    port.receiver = nullptr;
    auto queued = std::move (port.queue);
    port.queue.clear();
    for (auto& message : queued)
        destroyMessage (message);
    kernelChanged().notify_all();
}

void eraseIfEmpty (Space& space, std::map<mach_port_name_t, Entry>::iterator it)
{
    // An entry is erased only when it holds no receive right, no send references and no send-once
    // right.
    if (! it->second.receive && it->second.sendRefs == 0 && ! it->second.sendOnce)
        space.entries.erase (it);
}

// Takes over a kernel send right into the space: it joins the space's send right to the same
// port when there is one, as send rights to one port share one name.
mach_port_name_t copyOutSend (Space& space, std::shared_ptr<Port> port)
{
    if (port == nullptr)
        return MACH_PORT_NULL;
    // A right to a dead port arrives as MACH_PORT_DEAD instead of a name, and its counted right is
    // dropped.
    if (port->dead)
    {
        --port->sendRights;
        return MACH_PORT_DEAD;
    }
    for (auto& [name, entry] : space.entries)
    {
        // Example: the space holds a name with 2 references, and the copied-out right makes it 3.
        // The port's count drops by one, because the two rights now count as the name's single
        // right. If the name held only the receive right (0 references), the incoming right
        // becomes that name's send right and the count stays as it is.
        if (entry.port == port && ! entry.sendOnce)
        {
            if (entry.sendRefs > 0)
                --port->sendRights; // two rights merge into one with more references
            ++entry.sendRefs;
            return name;
        }
    }
    const auto name = newName (space);
    space.entries[name] = Entry { std::move (port), false, 1, false };
    return name;
}

mach_port_name_t copyOutSendOnce (Space& space, std::shared_ptr<Port> port)
{
    if (port == nullptr)
        return MACH_PORT_NULL;
    if (port->dead)
    {
        --port->sendOnceRights;
        return MACH_PORT_DEAD;
    }
    // Every send-once right gets a name of its own, even when the space already names the port.
    const auto name = newName (space);
    space.entries[name] = Entry { std::move (port), false, 0, true };
    return name;
}

mach_port_name_t copyOut (Space& space, KernelRight& right)
{
    // The port is moved out, leaving the KernelRight empty. A later releaseRight on it then
    // changes no counter, because the count now belongs to the name.
    auto port = std::move (right.port);
    return right.type == MACH_MSG_TYPE_PORT_SEND_ONCE ? copyOutSendOnce (space, std::move (port))
                                                       : copyOutSend (space, std::move (port));
}

// Maps a disposition to the right that the message carries. Anything else, such as receive
// dispositions, maps to 0, which isSendDisposition treats as not sendable.
mach_msg_type_name_t resultType (mach_msg_type_name_t disposition) noexcept
{
    switch (disposition)
    {
        case MACH_MSG_TYPE_COPY_SEND:
        case MACH_MSG_TYPE_MAKE_SEND:
        case MACH_MSG_TYPE_MOVE_SEND: return MACH_MSG_TYPE_PORT_SEND;
        case MACH_MSG_TYPE_MAKE_SEND_ONCE:
        case MACH_MSG_TYPE_MOVE_SEND_ONCE: return MACH_MSG_TYPE_PORT_SEND_ONCE;
        default: return 0;
    }
}

// Checks that a message's rights can all be taken from the space, counting what earlier rights
// of the same message take, before anything is taken.
class CopyInCheck
{
public:
    explicit CopyInCheck (Space& s) : space (s) {}

    // The port, or null when the space does not hold the right the disposition needs.
    std::shared_ptr<Port> check (mach_port_name_t name, mach_msg_type_name_t disposition)
    {
        const auto it = space.entries.find (name);
        if (it == space.entries.end())
            return nullptr;
        const auto& entry = it->second;
        // Counts the references that earlier MOVE_SEND uses in this message have already claimed
        // from each name. Example: a name with 1 reference used as MOVE_SEND for the destination
        // and then as COPY_SEND for a descriptor fails the second check, because 1 > 1 is false.
        auto& taken = sendRefsTaken[name];

        switch (disposition)
        {
            case MACH_MSG_TYPE_COPY_SEND:
                // A copy leaves the references in place but still needs one that no move in this
                // message has claimed.
                return entry.sendRefs > taken ? entry.port : nullptr;
            case MACH_MSG_TYPE_MOVE_SEND:
                if (entry.sendRefs <= taken)
                    return nullptr;
                ++taken;
                return entry.port;
            case MACH_MSG_TYPE_MAKE_SEND:
            case MACH_MSG_TYPE_MAKE_SEND_ONCE:
                // Making a right needs the receive right under that name; it uses up nothing.
                return entry.receive ? entry.port : nullptr;
            case MACH_MSG_TYPE_MOVE_SEND_ONCE:
                // The insert fails when the same send-once name appears twice in one message, so
                // only the first use is accepted.
                if (! entry.sendOnce || ! sendOnceTaken.insert (name).second)
                    return nullptr;
                return entry.port;
            default:
                return nullptr;
        }
    }

private:
    Space& space;
    std::map<mach_port_name_t, mach_port_urefs_t> sendRefsTaken;
    std::set<mach_port_name_t> sendOnceTaken;
};

// Takes a right that CopyInCheck has found.
KernelRight takeRight (Space& space, mach_port_name_t name, mach_msg_type_name_t disposition)
{
    // Precondition: CopyInCheck has already accepted this name and disposition, so the name is not
    // looked up for failure again.
    const auto it = space.entries.find (name);
    auto& entry = it->second;
    KernelRight right { entry.port, resultType (disposition) };

    switch (disposition)
    {
        case MACH_MSG_TYPE_COPY_SEND:
        case MACH_MSG_TYPE_MAKE_SEND:
            // Copy and make give the message a new counted right and leave the space unchanged.
            ++entry.port->sendRights;
            break;
        case MACH_MSG_TYPE_MOVE_SEND:
            // If references remain, the space keeps its counted right and the message gets a new
            // one. If this was the last reference, the space's counted right passes to the message
            // with no change to the count. Example: 1 reference goes to 0, the count is unchanged
            // and the entry is erased unless it holds the receive right.
            if (--entry.sendRefs > 0)
                ++entry.port->sendRights; // the space keeps its right; the message gets another
            eraseIfEmpty (space, it);
            break;
        case MACH_MSG_TYPE_MAKE_SEND_ONCE:
            ++entry.port->sendOnceRights;
            break;
        case MACH_MSG_TYPE_MOVE_SEND_ONCE:
            // The send-once right's count passes to the message unchanged.
            entry.sendOnce = false;
            eraseIfEmpty (space, it);
            break;
        default:
            break;
    }
    return right;
}

bool isSendDisposition (mach_msg_type_name_t disposition) noexcept
{
    return resultType (disposition) != 0;
}

const mach_msg_port_descriptor_t* descriptorAt (const std::uint8_t* message, std::size_t index) noexcept
{
    // There is no bounds check here. Callers first check the descriptor count against the send
    // size.
    return reinterpret_cast<const mach_msg_port_descriptor_t*> (message + descriptorsOffset + index * descriptorSize);
}

mach_msg_return_t sendMessage (Lock& lock, mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t sendSize,
                               mach_msg_timeout_t timeout)
{
    // The header is the least a message can be.
    if (sendSize < sizeof (mach_msg_header_t))
        return MACH_SEND_MSG_TOO_SMALL;
    if (sendSize > maxMessageSize)
        return MACH_SEND_TOO_LARGE;

    const auto* bytes = reinterpret_cast<const std::uint8_t*> (msg);
    const auto bits = msg->msgh_bits;
    const bool complex = (bits & MACH_MSGH_BITS_COMPLEX) != 0;
    const auto remoteDisposition = MACH_MSGH_BITS_REMOTE (bits);
    const auto localDisposition = MACH_MSGH_BITS_LOCAL (bits);

    if ((bits & MACH_MSGH_BITS_VOUCHER_MASK) != 0 || msg->msgh_voucher_port != MACH_PORT_NULL)
        return MACH_SEND_INVALID_HEADER; // vouchers are not modelled
    // The destination must carry a send disposition; the local port needs one only when it is not
    // null.
    if (! isSendDisposition (remoteDisposition))
        return MACH_SEND_INVALID_HEADER;
    if (msg->msgh_local_port != MACH_PORT_NULL && ! isSendDisposition (localDisposition))
        return MACH_SEND_INVALID_HEADER;

    std::uint32_t descriptorCount = 0;
    if (complex)
    {
        if (sendSize < descriptorsOffset)
            return MACH_SEND_MSG_TOO_SMALL;
        descriptorCount = reinterpret_cast<const mach_msg_body_t*> (bytes + sizeof (mach_msg_header_t))->msgh_descriptor_count;
        // Rejects a message whose claimed descriptors would run past sendSize, for example a count
        // of 2 when room follows descriptorsOffset for only one.
        if (descriptorCount > (sendSize - descriptorsOffset) / descriptorSize)
            return MACH_SEND_MSG_TOO_SMALL;
        for (std::uint32_t i = 0; i < descriptorCount; ++i)
            if (descriptorAt (bytes, i)->type != MACH_MSG_PORT_DESCRIPTOR)
                return MACH_SEND_INVALID_TYPE;
    }

    // Worked out once, so passes that are woken and find no room do not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeout);

    for (;;)
    {
        // Every pass rechecks all rights from scratch, because the space may have changed while
        // the lock was released during a wait.
        auto& space = callerSpace();
        CopyInCheck check (space);

        const auto destination = check.check (msg->msgh_remote_port, remoteDisposition);
        // The destination must be alive and have a receiver. Kernel object ports, which have no
        // receiver, are refused here.
        if (destination == nullptr || destination->dead || destination->receiver == nullptr)
            return MACH_SEND_INVALID_DEST;

        // The same CopyInCheck is used, so references that a MOVE_SEND destination claimed on the
        // same name count against the reply right.
        if (msg->msgh_local_port != MACH_PORT_NULL && check.check (msg->msgh_local_port, localDisposition) == nullptr)
            return MACH_SEND_INVALID_REPLY;

        for (std::uint32_t i = 0; i < descriptorCount; ++i)
        {
            const auto* descriptor = descriptorAt (bytes, i);
            if (! isSendDisposition (descriptor->disposition))
                return MACH_SEND_INVALID_RIGHT; // receive rights do not travel in this model
            // Null and dead descriptor names are allowed and travel as empty rights.
            if (MACH_PORT_VALID (descriptor->name) && check.check (descriptor->name, descriptor->disposition) == nullptr)
                return MACH_SEND_INVALID_RIGHT;
        }

        // A send-once right may always deliver; others wait for room in the queue.
        const bool full = destination->queue.size() >= destination->queueLimit
                          && resultType (remoteDisposition) != MACH_MSG_TYPE_PORT_SEND_ONCE;
        if (! full)
        {
            // Rights are taken only after every check has passed, so a send that fails takes
            // nothing from the space.
            KernelMessage message;
            message.complex = complex;
            message.id = msg->msgh_id;
            message.destination = takeRight (space, msg->msgh_remote_port, remoteDisposition);
            if (msg->msgh_local_port != MACH_PORT_NULL)
                message.reply = takeRight (space, msg->msgh_local_port, localDisposition);
            // The body is copied with its descriptors as sent, so the receiver sees their layout.
            message.body.assign (bytes + sizeof (mach_msg_header_t), bytes + sendSize);
            for (std::uint32_t i = 0; i < descriptorCount; ++i)
            {
                const auto* descriptor = descriptorAt (bytes, i);
                if (MACH_PORT_VALID (descriptor->name))
                    message.descriptorRights.push_back (takeRight (space, descriptor->name, descriptor->disposition));
                else
                    message.descriptorRights.push_back ({ nullptr, resultType (descriptor->disposition) });
            }
            destination->queue.push_back (std::move (message));
            kernelChanged().notify_all();
            return MACH_MSG_SUCCESS;
        }

        // Without MACH_SEND_TIMEOUT the send waits for as long as it takes. With it, a pass that
        // wakes before the deadline simply tries again. A timeout of 0 gives up after one
        // full-queue check.
        if ((option & MACH_SEND_TIMEOUT) == 0)
            kernelChanged().wait (lock);
        else if (kernelChanged().wait_until (lock, deadline) == std::cv_status::timeout
                 && std::chrono::steady_clock::now() >= deadline)
        {
            // One more look, in case room came with the time-out.
            if (destination->queue.size() >= destination->queueLimit)
                return destination->dead ? MACH_SEND_INVALID_DEST : MACH_SEND_TIMED_OUT;
        }
    }
}

mach_msg_return_t receiveMessage (Lock& lock, mach_msg_header_t* msg, mach_msg_option_t option,
                                  mach_msg_size_t receiveLimit, mach_port_name_t receiveName, mach_msg_timeout_t timeout)
{
    auto& space = callerSpace();
    const auto it = space.entries.find (receiveName);
    // The caller must hold the receive right under receiveName in its own space.
    if (it == space.entries.end() || ! it->second.receive)
        return MACH_RCV_INVALID_NAME;

    // The shared_ptr keeps the port alive through the waits, even if the name is destroyed in the
    // meantime.
    const auto port = it->second.port;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeout);

    // Counted under the kernel lock, which the waits below release.
    struct Waiting
    {
        Port& port;
        explicit Waiting (Port& p) : port (p) { ++port.waitingReceivers; }
        ~Waiting() { --port.waitingReceivers; }
    } const waiting (*port);

    // killPort empties the queue, so a port that has died always reaches the check for death
    // below.
    while (port->queue.empty())
    {
        if (port->dead)
            return MACH_RCV_PORT_DIED;
        if ((option & MACH_RCV_TIMEOUT) == 0)
            kernelChanged().wait (lock);
        else if (kernelChanged().wait_until (lock, deadline) == std::cv_status::timeout && port->queue.empty())
            return port->dead ? MACH_RCV_PORT_DIED : MACH_RCV_TIMED_OUT;
    }

    // The message is dequeued before its size is checked, so a message too large for the caller is
    // lost and its rights are released.
    auto message = std::move (port->queue.front());
    port->queue.pop_front();
    kernelChanged().notify_all(); // a sender may wait for room

    const auto size = static_cast<mach_msg_size_t> (sizeof (mach_msg_header_t) + message.body.size());
    // The caller's buffer must hold the message plus the minimal trailer. The sum is formed in 64
    // bits so it cannot wrap.
    if (static_cast<std::uint64_t> (size) + MACH_MSG_TRAILER_MINIMUM_SIZE > receiveLimit)
    {
        destroyMessage (message);
        return MACH_RCV_TOO_LARGE;
    }

    auto* bytes = reinterpret_cast<std::uint8_t*> (msg);
    // Remote and local swap sides: the reply right's type becomes the remote bits, and the
    // destination's type becomes the local bits.
    msg->msgh_bits = MACH_MSGH_BITS (message.reply.port != nullptr ? message.reply.type : 0, message.destination.type)
                     | (message.complex ? MACH_MSGH_BITS_COMPLEX : 0);
    msg->msgh_size = size;
    // The reply right becomes a name in the receiver's space, or MACH_PORT_NULL when the message
    // had none.
    msg->msgh_remote_port = copyOut (space, message.reply);
    msg->msgh_local_port = receiveName;
    msg->msgh_voucher_port = MACH_PORT_NULL;
    msg->msgh_id = message.id;
    releaseRight (message.destination); // receiving consumes the right the message was sent with

    // The body is copied as sent; the loop below then rewrites each descriptor with the right the
    // receiver now holds.
    if (! message.body.empty())
        std::memcpy (bytes + sizeof (mach_msg_header_t), message.body.data(), message.body.size());

    for (std::size_t i = 0; i < message.descriptorRights.size(); ++i)
    {
        auto* descriptor = reinterpret_cast<mach_msg_port_descriptor_t*> (bytes + descriptorsOffset + i * descriptorSize);
        auto& right = message.descriptorRights[i];
        // A descriptor sent with no right keeps the name it was sent with, null or dead, and only
        // has its disposition rewritten.
        descriptor->disposition = right.type & 0xFFu;
        if (right.port != nullptr)
            descriptor->name = copyOut (space, right);
    }

    // The trailer goes straight after the message, inside the room checked above.
    mach_msg_trailer_t trailer { MACH_MSG_TRAILER_FORMAT_0, MACH_MSG_TRAILER_MINIMUM_SIZE };
    std::memcpy (bytes + size, &trailer, sizeof (trailer));
    return MACH_MSG_SUCCESS;
}

kern_return_t checkMask (exception_mask_t mask) noexcept
{
    // Only bits outside EXC_MASK_ALL_TYPES are rejected; a mask of 0 passes here.
    return (mask & ~EXC_MASK_ALL_TYPES) != 0 ? KERN_INVALID_ARGUMENT : KERN_SUCCESS;
}

// The port behind a send right that the caller names, for a slot to copy; null for MACH_PORT_NULL.
kern_return_t portForSlot (mach_port_t name, std::shared_ptr<Port>& port)
{
    port.reset();
    if (name == MACH_PORT_NULL)
        return KERN_SUCCESS;
    auto& space = callerSpace();
    const auto it = space.entries.find (name);
    if (it == space.entries.end())
        return KERN_INVALID_NAME;
    // A dead name or a receive-only name is refused; an exception slot must hold a live send
    // right.
    if (! it->second.holdsSend())
        return KERN_INVALID_RIGHT;
    port = it->second.port;
    return KERN_SUCCESS;
}
} // namespace

Task::Task() : statePointer (std::make_unique<State>()) {}

Task::~Task()
{
    const std::lock_guard lock (kernelMutex());
    auto& space = *statePointer;
    for (auto& [name, entry] : space.entries)
    {
        // Dropping a receive right kills the port, so senders in other tasks see it as dead.
        if (entry.receive)
            killPort (*entry.port);
        else if (entry.sendRefs > 0)
            --entry.port->sendRights;
        else if (entry.sendOnce)
            --entry.port->sendOnceRights;
    }
    space.entries.clear();
    for (auto& slot : space.exceptions)
        releaseSlot (slot);
    for (auto& extra : space.extraExceptions)
        releaseSlot (extra.slot);
    space.extraExceptions.clear();
}

task_t mach_task_self() noexcept
{
    // Returns the process task unless ScopedTaskSelf has set another task for this thread.
    return currentTask != nullptr ? currentTask : &processTask();
}

ScopedTaskSelf::ScopedTaskSelf (Task& task) noexcept : previous (currentTask)
{
    currentTask = &task;
}

ScopedTaskSelf::~ScopedTaskSelf()
{
    currentTask = previous;
}

kern_return_t mach_port_allocate (task_t task, mach_port_right_t right, mach_port_name_t* name)
{
    if (task == nullptr || name == nullptr)
        return KERN_INVALID_ARGUMENT;
    // Only receive rights can be allocated; other kinds give KERN_INVALID_VALUE.
    if (right != MACH_PORT_RIGHT_RECEIVE)
        return KERN_INVALID_VALUE;

    const std::lock_guard lock (kernelMutex());
    auto& space = task->state();
    auto port = std::make_shared<Port>();
    // A new port is owned by the space of the given task, which need not be the caller's.
    port->receiver = &space;
    *name = newName (space);
    space.entries[*name] = Entry { std::move (port), true, 0, false };
    return KERN_SUCCESS;
}

kern_return_t mach_port_insert_right (task_t task, mach_port_name_t name, mach_port_t poly,
                                      mach_msg_type_name_t polyPoly)
{
    if (task == nullptr)
        return KERN_INVALID_ARGUMENT;
    // Requires the new right's name to be the name it already has in the space.
    if (name != poly)
        return KERN_INVALID_VALUE;

    const std::lock_guard lock (kernelMutex());
    auto& space = task->state();
    const auto it = space.entries.find (name);
    if (it == space.entries.end())
        return KERN_INVALID_NAME;
    auto& entry = it->second;

    // MAKE_SEND on a receive right counts a new right only for the first reference. COPY_SEND
    // needs a live send right and only adds a reference. Every other combination fails.
    if (polyPoly == MACH_MSG_TYPE_MAKE_SEND && entry.receive)
    {
        if (entry.sendRefs == 0)
            ++entry.port->sendRights;
    }
    else if (! (polyPoly == MACH_MSG_TYPE_COPY_SEND && entry.holdsSend()))
        return KERN_INVALID_RIGHT;

    if (entry.sendRefs >= MACH_PORT_UREFS_MAX)
        return KERN_UREFS_OVERFLOW;
    ++entry.sendRefs;
    return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate (task_t task, mach_port_name_t name)
{
    if (task == nullptr)
        return KERN_INVALID_ARGUMENT;

    const std::lock_guard lock (kernelMutex());
    auto& space = task->state();
    const auto it = space.entries.find (name);
    if (it == space.entries.end())
        return KERN_INVALID_NAME;
    auto& entry = it->second;

    // When a name holds a send-once right, that right is dropped first.
    if (entry.sendOnce)
    {
        if (! entry.port->dead)
            --entry.port->sendOnceRights;
        entry.sendOnce = false;
    }
    else if (entry.sendRefs > 0)
    {
        // Example: 3 references go to 2 with no change to the count. The name's counted right ends
        // only when its references reach 0.
        if (--entry.sendRefs == 0 && ! entry.port->dead)
            --entry.port->sendRights;
    }
    else
        return KERN_INVALID_RIGHT;

    eraseIfEmpty (space, it);
    return KERN_SUCCESS;
}

kern_return_t mach_port_mod_refs (task_t task, mach_port_name_t name, mach_port_right_t right,
                                  mach_port_delta_t delta)
{
    if (task == nullptr)
        return KERN_INVALID_ARGUMENT;

    const std::lock_guard lock (kernelMutex());
    auto& space = task->state();
    const auto it = space.entries.find (name);
    if (it == space.entries.end())
        return KERN_INVALID_NAME;
    auto& entry = it->second;

    switch (right)
    {
        case MACH_PORT_RIGHT_RECEIVE:
            if (! entry.receive)
                return KERN_INVALID_RIGHT;
            // The receive right is a single right, so only 0 or -1 is accepted.
            if (delta != 0 && delta != -1)
                return KERN_INVALID_VALUE;
            if (delta == -1)
            {
                if (entry.sendRefs > 0)
                    --entry.port->sendRights; // the name's send right turns into a dead name
                // Any send references stay on the name as a dead name, and the name is erased
                // below if nothing remains.
                entry.receive = false;
                killPort (*entry.port);
            }
            break;

        case MACH_PORT_RIGHT_SEND:
            if (! entry.holdsSend())
                return KERN_INVALID_RIGHT;
            // Example: with 2 references, a delta of -3 is refused, and a delta of -2 leaves 0,
            // drops the counted right and erases the entry unless it holds the receive right.
            if (delta < 0 && static_cast<mach_port_urefs_t> (-static_cast<std::int64_t> (delta)) > entry.sendRefs)
                return KERN_INVALID_VALUE;
            if (delta > 0 && entry.sendRefs + static_cast<mach_port_urefs_t> (delta) > MACH_PORT_UREFS_MAX)
                return KERN_UREFS_OVERFLOW;
            entry.sendRefs = static_cast<mach_port_urefs_t> (static_cast<std::int64_t> (entry.sendRefs) + delta);
            if (entry.sendRefs == 0)
                --entry.port->sendRights;
            break;

        case MACH_PORT_RIGHT_SEND_ONCE:
            if (! entry.holdsSendOnce())
                return KERN_INVALID_RIGHT;
            if (delta != 0 && delta != -1)
                return KERN_INVALID_VALUE;
            if (delta == -1)
            {
                --entry.port->sendOnceRights;
                entry.sendOnce = false;
            }
            break;

        case MACH_PORT_RIGHT_DEAD_NAME:
        {
            if (! entry.isDeadName())
                return KERN_INVALID_RIGHT;
            // A dead send-once right counts as 1 reference. Afterwards the name keeps only plain
            // dead-name references.
            const std::int64_t refs = entry.sendOnce ? 1 : entry.sendRefs;
            if (refs + delta < 0)
                return KERN_INVALID_VALUE;
            if (refs + delta > MACH_PORT_UREFS_MAX)
                return KERN_UREFS_OVERFLOW;
            entry.sendOnce = false;
            entry.sendRefs = static_cast<mach_port_urefs_t> (refs + delta);
            break;
        }

        default:
            return KERN_INVALID_VALUE;
    }

    // Runs after every accepted change, including a delta of 0.
    eraseIfEmpty (space, it);
    return KERN_SUCCESS;
}

kern_return_t mach_port_get_refs (task_t task, mach_port_name_t name, mach_port_right_t right, mach_port_urefs_t* refs)
{
    if (task == nullptr || refs == nullptr)
        return KERN_INVALID_ARGUMENT;

    const std::lock_guard lock (kernelMutex());
    auto& space = task->state();
    const auto it = space.entries.find (name);
    if (it == space.entries.end())
        return KERN_INVALID_NAME;
    const auto& entry = it->second;

    switch (right)
    {
        case MACH_PORT_RIGHT_RECEIVE: *refs = entry.receive ? 1 : 0; break;
        case MACH_PORT_RIGHT_SEND: *refs = entry.holdsSend() ? entry.sendRefs : 0; break;
        case MACH_PORT_RIGHT_SEND_ONCE: *refs = entry.holdsSendOnce() ? 1 : 0; break;
        case MACH_PORT_RIGHT_DEAD_NAME: *refs = entry.isDeadName() ? (entry.sendOnce ? 1 : entry.sendRefs) : 0; break;
        case MACH_PORT_RIGHT_PORT_SET: *refs = 0; break;
        default: return KERN_INVALID_VALUE;
    }
    return KERN_SUCCESS;
}

kern_return_t mach_port_names (task_t task, std::vector<mach_port_name_t>& names, std::vector<mach_port_type_t>& types)
{
    if (task == nullptr)
        return KERN_INVALID_ARGUMENT;

    const std::lock_guard lock (kernelMutex());
    names.clear();
    types.clear();
    // The map is ordered, so names come out in ascending order.
    for (const auto& [name, entry] : task->state().entries)
    {
        mach_port_type_t type = 0;
        if (entry.receive)
            type |= MACH_PORT_TYPE_RECEIVE;
        if (entry.holdsSend())
            type |= MACH_PORT_TYPE_SEND;
        if (entry.holdsSendOnce())
            type |= MACH_PORT_TYPE_SEND_ONCE;
        if (entry.isDeadName())
            type |= MACH_PORT_TYPE_DEAD_NAME;
        names.push_back (name);
        types.push_back (type);
    }
    return KERN_SUCCESS;
}

kern_return_t task_get_exception_ports (task_t task, exception_mask_t mask, exception_mask_t* masks,
                                        mach_msg_type_number_t* count, mach_port_t* ports,
                                        exception_behavior_t* behaviors, thread_state_flavor_t* flavors)
{
    if (task == nullptr || masks == nullptr || count == nullptr || ports == nullptr || behaviors == nullptr
        || flavors == nullptr)
        return KERN_INVALID_ARGUMENT;
    if (checkMask (mask) != KERN_SUCCESS)
        return KERN_INVALID_ARGUMENT;

    const std::lock_guard lock (kernelMutex());
    auto& space = task->state();
    const auto room = *count;
    mach_msg_type_number_t filled = 0;
    // Runs parallel to the output arrays, so a later slot can be compared with what was already
    // reported.
    std::vector<const ExceptionSlot*> reported;

    const auto report = [&] (const ExceptionSlot& slot, exception_mask_t entryMask) {
        // Entries beyond the caller's room are dropped, and count returns only those that were
        // filled.
        if (filled >= room)
            return;
        masks[filled] = entryMask;
        behaviors[filled] = slot.behavior;
        flavors[filled] = slot.flavor;
        reported.push_back (&slot);
        ++filled;
    };

    // Slots with the same handler make one entry with the union of their types.
    for (std::uint32_t type = 1; type < EXC_TYPES_COUNT; ++type)
    {
        // Example: slots for types 2 and 5 with the same port, behavior and flavor become one
        // entry whose mask has both bits. Empty slots also merge with one another, into one entry
        // with a null port.
        const exception_mask_t bit = 1u << type;
        if ((mask & bit) == 0)
            continue;
        const auto& slot = space.exceptions[type];
        bool merged = false;
        for (mach_msg_type_number_t i = 0; i < filled; ++i)
        {
            if (reported[i]->port == slot.port && reported[i]->behavior == slot.behavior && reported[i]->flavor == slot.flavor)
            {
                masks[i] |= bit;
                merged = true;
                break;
            }
        }
        if (! merged)
            report (slot, bit);
    }
    // Extra entries are reported one each with the bits of the requested mask, never merged.
    for (const auto& extra : space.extraExceptions)
        if ((extra.mask & mask) != 0)
            report (extra.slot, extra.mask & mask);

    // Rights go into the caller's space, not the task's. Each non-null port reported is a new send
    // right for the caller, and the caller must deallocate it.
    auto& caller = callerSpace();
    for (mach_msg_type_number_t i = 0; i < filled; ++i)
    {
        const auto& port = reported[i]->port;
        if (port == nullptr)
            ports[i] = MACH_PORT_NULL;
        else
        {
            ++port->sendRights;
            ports[i] = copyOutSend (caller, port);
        }
    }
    *count = filled;
    return KERN_SUCCESS;
}

kern_return_t task_set_exception_ports (task_t task, exception_mask_t mask, mach_port_t newPort,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor)
{
    if (task == nullptr || checkMask (mask) != KERN_SUCCESS)
        return KERN_INVALID_ARGUMENT;

    const std::lock_guard lock (kernelMutex());
    std::shared_ptr<Port> port;
    // newPort must name a live send right in the caller's space, or be MACH_PORT_NULL to empty the
    // slots.
    if (const auto result = portForSlot (newPort, port); result != KERN_SUCCESS)
        return result;

    auto& space = task->state();
    for (std::uint32_t type = 1; type < EXC_TYPES_COUNT; ++type)
    {
        if ((mask & (1u << type)) == 0)
            continue;
        // Each slot releases its old right and takes a counted right of its own.
        releaseSlot (space.exceptions[type]);
        if (port != nullptr)
        {
            ++port->sendRights;
            space.exceptions[type] = ExceptionSlot { port, behavior, flavor };
        }
    }

    auto& extras = space.extraExceptions;
    // The set mask's bits are removed from every extra entry, and an entry left with no bits is
    // released.
    for (auto it = extras.begin(); it != extras.end();)
    {
        it->mask &= ~mask;
        if (it->mask == 0)
        {
            releaseSlot (it->slot);
            it = extras.erase (it);
        }
        else
            ++it;
    }
    return KERN_SUCCESS;
}

mach_msg_return_t mach_msg (mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t sendSize,
                            mach_msg_size_t receiveLimit, mach_port_name_t receiveName,
                            mach_msg_timeout_t timeout, mach_port_name_t notify)
{
    // Only a null notify port is accepted.
    if (msg == nullptr || notify != MACH_PORT_NULL)
        return MACH_SEND_INVALID_DATA;

    // Held for the whole call; the waits inside release it while they wait.
    Lock lock (kernelMutex());
    // The send runs first, and a failed send returns without receiving.
    if ((option & MACH_SEND_MSG) != 0)
        if (const auto result = sendMessage (lock, msg, option, sendSize, timeout); result != MACH_MSG_SUCCESS)
            return result;
    if ((option & MACH_RCV_MSG) != 0)
        return receiveMessage (lock, msg, option, receiveLimit, receiveName, timeout);
    return MACH_MSG_SUCCESS;
}

void mach_msg_destroy (mach_msg_header_t* msg)
{
    if (msg == nullptr)
        return;

    // Called without the kernel lock: mach_port_deallocate and mach_port_mod_refs each take it
    // themselves.
    const auto destroyRight = [] (mach_port_name_t name, mach_msg_type_name_t type) {
        if (! MACH_PORT_VALID (name))
            return;
        if (type == MACH_MSG_TYPE_PORT_SEND || type == MACH_MSG_TYPE_PORT_SEND_ONCE)
            mach_port_deallocate (mach_task_self(), name);
        else if (type == MACH_MSG_TYPE_PORT_RECEIVE)
            mach_port_mod_refs (mach_task_self(), name, MACH_PORT_RIGHT_RECEIVE, -1);
    };

    // The local port names the receive right the message came through; it carries no right.
    destroyRight (msg->msgh_remote_port, MACH_MSGH_BITS_REMOTE (msg->msgh_bits));

    // Only complex messages carry descriptors.
    if ((msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) == 0)
        return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*> (msg);
    const auto count = reinterpret_cast<const mach_msg_body_t*> (bytes + sizeof (mach_msg_header_t))->msgh_descriptor_count;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const auto* descriptor = descriptorAt (bytes, i);
        // Descriptors of other types hold no port rights and are skipped.
        if (descriptor->type == MACH_MSG_PORT_DESCRIPTOR)
            destroyRight (descriptor->name, descriptor->disposition);
    }
}

std::shared_ptr<Port> makeKernelObjectPort (std::shared_ptr<void> object)
{
    // The port has no receiver. It only carries the object, and its send rights resolve to that
    // object through kernelObjectOf.
    auto port = std::make_shared<Port>();
    port->kernelObject = std::move (object);
    return port;
}

kern_return_t insertSendRight (task_t task, const std::shared_ptr<Port>& port, mach_port_name_t* name)
{
    if (task == nullptr || port == nullptr || name == nullptr)
        return KERN_INVALID_ARGUMENT;
    const std::lock_guard lock (kernelMutex());
    // Counts the new right. copyOutSend may then merge it into a name the space already holds.
    ++port->sendRights;
    *name = copyOutSend (task->state(), port);
    return KERN_SUCCESS;
}

std::shared_ptr<void> kernelObjectOf (task_t task, mach_port_name_t name)
{
    if (task == nullptr)
        return nullptr;
    const std::lock_guard lock (kernelMutex());
    const auto& entries = task->state().entries;
    const auto it = entries.find (name);
    // A dead port or a name without a send right gives null.
    if (it == entries.end() || ! it->second.holdsSend())
        return nullptr;
    return it->second.port->kernelObject;
}

kern_return_t appendExceptionPortEntry (task_t task, exception_mask_t mask, mach_port_t port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor)
{
    // Unlike task_set_exception_ports, this refuses a mask of 0.
    if (task == nullptr || mask == 0 || checkMask (mask) != KERN_SUCCESS)
        return KERN_INVALID_ARGUMENT;

    const std::lock_guard lock (kernelMutex());
    std::shared_ptr<Port> target;
    if (const auto result = portForSlot (port, target); result != KERN_SUCCESS)
        return result;
    // The slot holds its own counted right, as in task_set_exception_ports.
    if (target != nullptr)
        ++target->sendRights;
    task->state().extraExceptions.push_back ({ mask, ExceptionSlot { std::move (target), behavior, flavor } });
    return KERN_SUCCESS;
}

kern_return_t inspectPort (task_t task, mach_port_name_t name, PortStatus* status)
{
    if (task == nullptr || status == nullptr)
        return KERN_INVALID_ARGUMENT;
    const std::lock_guard lock (kernelMutex());
    const auto& entries = task->state().entries;
    const auto it = entries.find (name);
    if (it == entries.end())
        return KERN_INVALID_NAME;
    if (! it->second.receive)
        return KERN_INVALID_RIGHT;
    const auto& port = *it->second.port;
    *status = PortStatus { ! port.dead, port.sendRights, port.sendOnceRights, static_cast<std::uint32_t> (port.queue.size()),
                           port.waitingReceivers };
    return KERN_SUCCESS;
}

std::uint32_t sendRightCount (const std::shared_ptr<Port>& port)
{
    // Takes the port directly, not a name, so the count can be read after every name for it is
    // gone.
    if (port == nullptr)
        return 0;
    const std::lock_guard lock (kernelMutex());
    return port->sendRights;
}
} // namespace vantrel::platform::mach
