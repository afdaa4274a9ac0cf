#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/*  A small in-process model of the Mach IPC that the workgroup hand-over uses: tasks with their
    port name spaces and exception-port slots, ports with receive, send and send-once rights and
    their reference counts, mach_msg with send and receive time-outs, and mach_msg_destroy.

    Linux has no Mach, so this stands in for it. Names, types and constant values are the
    macOS ones, so return codes print as they would there. Every task lives in this one process:
    a test plays the engine by making a Task of its own, running code "inside" it with
    ScopedTaskSelf, and handing rights to the host's task the way the kernel would.

    What the model leaves out: port sets, vouchers, out-of-line memory, receive rights in
    messages, notifications (no-senders, dead-name, send-once), MACH_RCV_LARGE. A real Linux
    process has nobody seeding its exception ports, so there every port look-up finds nothing.

    Thread-safe; one lock guards the whole model. Blocking calls wait without holding it. */

namespace vantrel::platform::mach
{
using kern_return_t = std::int32_t;
using mach_msg_return_t = kern_return_t;
using mach_port_t = std::uint32_t;
using mach_port_name_t = std::uint32_t;
using mach_port_right_t = std::uint32_t;
using mach_port_type_t = std::uint32_t;
using mach_port_delta_t = std::int32_t;
using mach_port_urefs_t = std::uint32_t;
using mach_msg_bits_t = std::uint32_t;
using mach_msg_size_t = std::uint32_t;
using mach_msg_id_t = std::int32_t;
using mach_msg_option_t = std::int32_t;
using mach_msg_timeout_t = std::uint32_t;
using mach_msg_type_name_t = std::uint32_t;
using mach_msg_type_number_t = std::uint32_t;
using mach_msg_descriptor_type_t = std::uint32_t;
using mach_msg_trailer_type_t = std::uint32_t;
using mach_msg_trailer_size_t = std::uint32_t;
using exception_mask_t = std::uint32_t;
using exception_behavior_t = std::int32_t;
using thread_state_flavor_t = std::int32_t;

// kern_return_t
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_NO_SPACE = 3;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_INVALID_NAME = 15;
inline constexpr kern_return_t KERN_INVALID_TASK = 16;
inline constexpr kern_return_t KERN_INVALID_RIGHT = 17;
inline constexpr kern_return_t KERN_INVALID_VALUE = 18;
inline constexpr kern_return_t KERN_UREFS_OVERFLOW = 19;

// mach_msg_return_t
inline constexpr mach_msg_return_t MACH_MSG_SUCCESS = 0;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_DATA = 0x10000002;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_DEST = 0x10000003;
inline constexpr mach_msg_return_t MACH_SEND_TIMED_OUT = 0x10000004;
inline constexpr mach_msg_return_t MACH_SEND_MSG_TOO_SMALL = 0x10000008;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_REPLY = 0x10000009;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_RIGHT = 0x1000000a;
inline constexpr mach_msg_return_t MACH_SEND_TOO_LARGE = 0x1000000e;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_TYPE = 0x1000000f;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_HEADER = 0x10000010;
inline constexpr mach_msg_return_t MACH_RCV_INVALID_NAME = 0x10004002;
inline constexpr mach_msg_return_t MACH_RCV_TIMED_OUT = 0x10004003;
inline constexpr mach_msg_return_t MACH_RCV_TOO_LARGE = 0x10004004;
inline constexpr mach_msg_return_t MACH_RCV_PORT_DIED = 0x10004009;

// Port names and rights
inline constexpr mach_port_name_t MACH_PORT_NULL = 0;
inline constexpr mach_port_name_t MACH_PORT_DEAD = 0xFFFFFFFFu;
constexpr bool MACH_PORT_VALID (mach_port_name_t name) noexcept
{
    return name != MACH_PORT_NULL && name != MACH_PORT_DEAD;
}

inline constexpr mach_port_right_t MACH_PORT_RIGHT_SEND = 0;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_RECEIVE = 1;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_SEND_ONCE = 2;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_PORT_SET = 3;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_DEAD_NAME = 4;

inline constexpr mach_port_type_t MACH_PORT_TYPE_SEND = 1u << 16;
inline constexpr mach_port_type_t MACH_PORT_TYPE_RECEIVE = 1u << 17;
inline constexpr mach_port_type_t MACH_PORT_TYPE_SEND_ONCE = 1u << 18;
inline constexpr mach_port_type_t MACH_PORT_TYPE_DEAD_NAME = 1u << 20;

inline constexpr mach_port_urefs_t MACH_PORT_UREFS_MAX = 0xFFFF;
inline constexpr std::uint32_t MACH_PORT_QLIMIT_DEFAULT = 5;

// Dispositions in message headers and descriptors
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MOVE_RECEIVE = 16;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MOVE_SEND = 17;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MOVE_SEND_ONCE = 18;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_COPY_SEND = 19;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MAKE_SEND = 20;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MAKE_SEND_ONCE = 21;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_RECEIVE = MACH_MSG_TYPE_MOVE_RECEIVE;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_SEND = MACH_MSG_TYPE_MOVE_SEND;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_SEND_ONCE = MACH_MSG_TYPE_MOVE_SEND_ONCE;

inline constexpr mach_msg_bits_t MACH_MSGH_BITS_REMOTE_MASK = 0x0000001Fu;
inline constexpr mach_msg_bits_t MACH_MSGH_BITS_LOCAL_MASK = 0x00001F00u;
inline constexpr mach_msg_bits_t MACH_MSGH_BITS_VOUCHER_MASK = 0x001F0000u;
inline constexpr mach_msg_bits_t MACH_MSGH_BITS_COMPLEX = 0x80000000u;
constexpr mach_msg_bits_t MACH_MSGH_BITS (mach_msg_type_name_t remote, mach_msg_type_name_t local) noexcept
{
    return remote | (local << 8);
}
constexpr mach_msg_type_name_t MACH_MSGH_BITS_REMOTE (mach_msg_bits_t bits) noexcept
{
    return bits & MACH_MSGH_BITS_REMOTE_MASK;
}
constexpr mach_msg_type_name_t MACH_MSGH_BITS_LOCAL (mach_msg_bits_t bits) noexcept
{
    return (bits & MACH_MSGH_BITS_LOCAL_MASK) >> 8;
}

inline constexpr mach_msg_descriptor_type_t MACH_MSG_PORT_DESCRIPTOR = 0;

// mach_msg options
inline constexpr mach_msg_option_t MACH_MSG_OPTION_NONE = 0;
inline constexpr mach_msg_option_t MACH_SEND_MSG = 0x1;
inline constexpr mach_msg_option_t MACH_RCV_MSG = 0x2;
inline constexpr mach_msg_option_t MACH_SEND_TIMEOUT = 0x10;
inline constexpr mach_msg_option_t MACH_RCV_TIMEOUT = 0x100;
inline constexpr mach_msg_timeout_t MACH_MSG_TIMEOUT_NONE = 0;

inline constexpr mach_msg_trailer_type_t MACH_MSG_TRAILER_FORMAT_0 = 0;
inline constexpr mach_msg_trailer_size_t MACH_MSG_TRAILER_MINIMUM_SIZE = 8;

// Exception ports (x86-64 values)
inline constexpr exception_mask_t EXC_MASK_RPC_ALERT = 1u << 9;
inline constexpr exception_mask_t EXC_MASK_ALL_TYPES = 0x3FFEu; // exception types 1 to 13
inline constexpr std::uint32_t EXC_TYPES_COUNT = 14;
inline constexpr exception_behavior_t EXCEPTION_DEFAULT = 1;
inline constexpr thread_state_flavor_t THREAD_STATE_NONE = 13;

struct mach_msg_header_t
{
    mach_msg_bits_t msgh_bits;
    mach_msg_size_t msgh_size;
    mach_port_t msgh_remote_port;
    mach_port_t msgh_local_port;
    mach_port_name_t msgh_voucher_port;
    mach_msg_id_t msgh_id;
};
static_assert (sizeof (mach_msg_header_t) == 24);

struct mach_msg_body_t
{
    mach_msg_size_t msgh_descriptor_count;
};

struct mach_msg_port_descriptor_t
{
    mach_port_t name;
    mach_msg_size_t pad1;
    std::uint32_t pad2 : 16;
    std::uint32_t disposition : 8; // a mach_msg_type_name_t
    std::uint32_t type : 8;        // a mach_msg_descriptor_type_t
};
static_assert (sizeof (mach_msg_port_descriptor_t) == 12);

struct mach_msg_trailer_t
{
    mach_msg_trailer_type_t msgh_trailer_type;
    mach_msg_trailer_size_t msgh_trailer_size;
};

/** A task: its port name space and its exception-port slots. Destroying one is the task's
    end: its receive rights die (their ports turn dead for every holder of a send right) and its
    other rights are released. */
class Task
{
public:
    Task();
    ~Task();
    Task (const Task&) = delete;
    Task& operator= (const Task&) = delete;

    struct State;
    State& state() const noexcept { return *statePointer; }

private:
    std::unique_ptr<State> statePointer;
};

using task_t = Task*;

/** The calling thread's task: the process's own, unless a ScopedTaskSelf says otherwise. */
task_t mach_task_self() noexcept;

/** Makes mach_task_self() on this thread return the given task until it goes. For tests that
    play another process (the engine), or a host task that starts fresh. */
class ScopedTaskSelf
{
public:
    explicit ScopedTaskSelf (Task& task) noexcept;
    ~ScopedTaskSelf();
    ScopedTaskSelf (const ScopedTaskSelf&) = delete;
    ScopedTaskSelf& operator= (const ScopedTaskSelf&) = delete;

private:
    Task* previous;
};

/** Only MACH_PORT_RIGHT_RECEIVE. */
kern_return_t mach_port_allocate (task_t task, mach_port_right_t right, mach_port_name_t* name);

/** MACH_MSG_TYPE_MAKE_SEND or MACH_MSG_TYPE_COPY_SEND of a right that task holds under name
    (name and poly the same, as the system requires for a task's own rights). */
kern_return_t mach_port_insert_right (task_t task, mach_port_name_t name, mach_port_t poly,
                                      mach_msg_type_name_t polyPoly);

/** Releases one user reference of a send right, a send-once right or a dead name. */
kern_return_t mach_port_deallocate (task_t task, mach_port_name_t name);

kern_return_t mach_port_mod_refs (task_t task, mach_port_name_t name, mach_port_right_t right,
                                  mach_port_delta_t delta);

kern_return_t mach_port_get_refs (task_t task, mach_port_name_t name, mach_port_right_t right,
                                  mach_port_urefs_t* refs);

/** Every name in the task's space with its MACH_PORT_TYPE_ bits. */
kern_return_t mach_port_names (task_t task, std::vector<mach_port_name_t>& names, std::vector<mach_port_type_t>& types);

/** Copies a send right of each distinct handler of the masked exception types into the caller's
    space. *count holds the room on entry and the entries filled on return. A handler whose
    port has died is reported as MACH_PORT_DEAD, an empty slot as MACH_PORT_NULL. */
kern_return_t task_get_exception_ports (task_t task, exception_mask_t mask, exception_mask_t* masks,
                                        mach_msg_type_number_t* count, mach_port_t* ports,
                                        exception_behavior_t* behaviors, thread_state_flavor_t* flavors);

/** Sets the handler of every masked exception type to a send right of newPort (a name in the
    caller's space; MACH_PORT_NULL empties the slots), releasing what the slots held. */
kern_return_t task_set_exception_ports (task_t task, exception_mask_t mask, mach_port_t newPort,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor);

/** Sends, then receives, as the options ask. Time-outs are in milliseconds and apply to the
    send and again to the receive. A received message is followed in the buffer by a minimum
    trailer; one that does not fit with it is destroyed and MACH_RCV_TOO_LARGE returned. */
mach_msg_return_t mach_msg (mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t sendSize,
                            mach_msg_size_t receiveLimit, mach_port_name_t receiveName,
                            mach_msg_timeout_t timeout, mach_port_name_t notify);

/** Releases the rights that a received message carries (its reply right and the ports of its
    descriptors). */
void mach_msg_destroy (mach_msg_header_t* msg);

// ---- What the system keeps behind port names of its own objects (workgroups) ----

class Port;

/** A port that names a system object instead of a task's receive right. */
std::shared_ptr<Port> makeKernelObjectPort (std::shared_ptr<void> object);

/** Puts a send right to port into the task's space, as the system does when it hands one out. */
kern_return_t insertSendRight (task_t task, const std::shared_ptr<Port>& port, mach_port_name_t* name);

/** The system object behind a send right that the task holds under name; null otherwise. */
std::shared_ptr<void> kernelObjectOf (task_t task, mach_port_name_t name);

// ---- For tests ----

/** The kernel sees one handler per exception type; this adds another entry for mask beside the
    slots, so that task_get_exception_ports reports several. It holds a send right of port (a
    name in the caller's space) until task_set_exception_ports empties those types. */
kern_return_t appendExceptionPortEntry (task_t task, exception_mask_t mask, mach_port_t port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor);

struct PortStatus
{
    bool alive = false;
    std::uint32_t sendRights = 0;     // held anywhere: in spaces, slots and queued messages
    std::uint32_t sendOnceRights = 0;
    std::uint32_t queued = 0;
    std::uint32_t waitingReceivers = 0; // threads inside mach_msg receiving from it
};

/** The state of the port whose receive right the task holds under name. */
kern_return_t inspectPort (task_t task, mach_port_name_t name, PortStatus* status);

/** Send rights to port held anywhere. */
std::uint32_t sendRightCount (const std::shared_ptr<Port>& port);
} // namespace vantrel::platform::mach
