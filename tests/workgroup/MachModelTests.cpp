// The Mach stand-in behaves as Mach does where the hand-over depends on it: rights move and
// are counted, time-outs and queue limits hold, and a port's death reaches every holder.

#include "platform/Mach.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
namespace mach = vantrel::platform::mach;

// In milliseconds: the time-out that sendPlain and the timed receives pass to mach_msg, and the
// least time a failed timed receive must have waited.
constexpr mach::mach_msg_timeout_t shortWait = 50;

// A send right from one task to another, passed the way the engine passes its port.
mach::mach_port_name_t giveSendRight (mach::Task& from, mach::mach_port_name_t name, mach::Task& to)
{
    {
        // In from: make a send right, install it in to's RPC-alert slot, then drop from's own
        // reference, the same steps as EngineService::passPortTo.
        const mach::ScopedTaskSelf self (from);
        EXPECT_EQ (mach::mach_port_insert_right (&from, name, name, mach::MACH_MSG_TYPE_MAKE_SEND), mach::KERN_SUCCESS);
        EXPECT_EQ (mach::task_set_exception_ports (&to, mach::EXC_MASK_RPC_ALERT, name, mach::EXCEPTION_DEFAULT,
                                                   mach::THREAD_STATE_NONE),
                   mach::KERN_SUCCESS);
        EXPECT_EQ (mach::mach_port_deallocate (&from, name), mach::KERN_SUCCESS);
    }
    // In to: read the slot back to learn the name the right got there, then clear the slot.
    // Afterwards the port has a single send right under the returned name, which is why carried
    // later counts 2 only while a queued message holds a copy.
    const mach::ScopedTaskSelf self (to);
    mach::exception_mask_t masks[1] {};
    mach::mach_port_t ports[1] {};
    mach::exception_behavior_t behaviors[1] {};
    mach::thread_state_flavor_t flavors[1] {};
    mach::mach_msg_type_number_t count = 1;
    EXPECT_EQ (mach::task_get_exception_ports (&to, mach::EXC_MASK_RPC_ALERT, masks, &count, ports, behaviors, flavors),
               mach::KERN_SUCCESS);
    mach::task_set_exception_ports (&to, mach::EXC_MASK_RPC_ALERT, mach::MACH_PORT_NULL, mach::EXCEPTION_DEFAULT,
                                    mach::THREAD_STATE_NONE);
    return ports[0];
}

// These helpers check with EXPECT, not ASSERT, so a failed call is recorded and the test goes on
// with the zero or default value.
mach::mach_port_name_t allocate (mach::Task& task)
{
    mach::mach_port_name_t name = 0;
    EXPECT_EQ (mach::mach_port_allocate (&task, mach::MACH_PORT_RIGHT_RECEIVE, &name), mach::KERN_SUCCESS);
    return name;
}

mach::PortStatus status (mach::Task& task, mach::mach_port_name_t name)
{
    mach::PortStatus result;
    EXPECT_EQ (mach::inspectPort (&task, name, &result), mach::KERN_SUCCESS);
    return result;
}

// A complex message with one port descriptor; ReceiveBuffer adds room for the trailer that a
// receive appends after it, plus 16 spare bytes.
struct PortMessage
{
    mach::mach_msg_header_t header;
    mach::mach_msg_body_t body;
    mach::mach_msg_port_descriptor_t port;
};

struct ReceiveBuffer
{
    PortMessage message;
    mach::mach_msg_trailer_t trailer;
    std::uint8_t spare[16];
};

// A header-only message with id 7. disposition says how the destination right is used, and
// shortWait applies only when extra holds MACH_SEND_TIMEOUT.
mach::mach_msg_return_t sendPlain (mach::mach_port_name_t to, mach::mach_msg_type_name_t disposition,
                                   mach::mach_msg_option_t extra = 0)
{
    mach::mach_msg_header_t header {};
    header.msgh_bits = mach::MACH_MSGH_BITS (disposition, 0);
    header.msgh_remote_port = to;
    header.msgh_id = 7;
    return mach::mach_msg (&header, mach::MACH_SEND_MSG | extra, sizeof (header), 0, mach::MACH_PORT_NULL, shortWait,
                           mach::MACH_PORT_NULL);
}

TEST (MachModel, ARequestAndItsReplyMoveRightsBetweenTasks)
{
    mach::Task server, client;
    const auto service = allocate (server);
    const auto serviceInClient = giveSendRight (server, service, client);
    ASSERT_TRUE (mach::MACH_PORT_VALID (serviceInClient));

    const auto replyPort = allocate (client);
    {
        const mach::ScopedTaskSelf self (client);
        PortMessage request {};
        // COPY_SEND keeps the client's send right to the service, and MAKE_SEND_ONCE turns the
        // client's receive right on replyPort into the send-once right the server answers through.
        request.header.msgh_bits = mach::MACH_MSGH_BITS (mach::MACH_MSG_TYPE_COPY_SEND, mach::MACH_MSG_TYPE_MAKE_SEND_ONCE)
                                   | mach::MACH_MSGH_BITS_COMPLEX;
        request.header.msgh_remote_port = serviceInClient;
        request.header.msgh_local_port = replyPort;
        request.header.msgh_id = 42;
        request.body.msgh_descriptor_count = 1;
        request.port.name = serviceInClient; // the service's own port travels back to it
        request.port.disposition = mach::MACH_MSG_TYPE_COPY_SEND;
        request.port.type = mach::MACH_MSG_PORT_DESCRIPTOR;
        ASSERT_EQ (mach::mach_msg (&request.header, mach::MACH_SEND_MSG, sizeof (request), 0, mach::MACH_PORT_NULL, 0,
                                   mach::MACH_PORT_NULL),
                   mach::MACH_MSG_SUCCESS);
    }
    // Before anyone receives, the request sits in the server's queue, and the send-once right it
    // carries is already counted on replyPort.
    EXPECT_EQ (status (server, service).queued, 1u);
    EXPECT_EQ (status (client, replyPort).sendOnceRights, 1u);

    const mach::ScopedTaskSelf inServer (server);
    ReceiveBuffer in {};
    ASSERT_EQ (mach::mach_msg (&in.message.header, mach::MACH_RCV_MSG, 0, sizeof (in), service, 0, mach::MACH_PORT_NULL),
               mach::MACH_MSG_SUCCESS);
    // On receipt the header is seen from the server's side: the remote slot holds the send-once
    // reply right and the local slot holds the service port, and their dispositions are swapped to
    // match.
    EXPECT_EQ (in.message.header.msgh_bits,
               mach::MACH_MSGH_BITS (mach::MACH_MSG_TYPE_PORT_SEND_ONCE, mach::MACH_MSG_TYPE_PORT_SEND)
                   | mach::MACH_MSGH_BITS_COMPLEX);
    EXPECT_EQ (in.message.header.msgh_size, sizeof (PortMessage));
    EXPECT_EQ (in.message.header.msgh_local_port, service);
    EXPECT_EQ (in.message.header.msgh_id, 42);
    EXPECT_EQ (in.trailer.msgh_trailer_size, mach::MACH_MSG_TRAILER_MINIMUM_SIZE);
    // A send right to a port whose receive right the task holds comes under the same name.
    EXPECT_EQ (in.message.port.name, service);
    EXPECT_EQ (in.message.port.disposition, mach::MACH_MSG_TYPE_PORT_SEND);
    EXPECT_EQ (status (server, service).sendRights, 2u); // the client's and the server's own

    // The reply goes through the send-once right, which it uses up.
    mach::mach_msg_header_t reply {};
    reply.msgh_bits = mach::MACH_MSGH_BITS (mach::MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
    reply.msgh_remote_port = in.message.header.msgh_remote_port;
    reply.msgh_id = 43;
    ASSERT_EQ (mach::mach_msg (&reply, mach::MACH_SEND_MSG, sizeof (reply), 0, mach::MACH_PORT_NULL, 0, mach::MACH_PORT_NULL),
               mach::MACH_MSG_SUCCESS);
    mach::mach_port_urefs_t refs = 99;
    EXPECT_EQ (mach::mach_port_get_refs (&server, in.message.header.msgh_remote_port, mach::MACH_PORT_RIGHT_SEND_ONCE, &refs),
               mach::KERN_INVALID_NAME);

    const mach::ScopedTaskSelf inClient (client);
    ReceiveBuffer back {};
    ASSERT_EQ (mach::mach_msg (&back.message.header, mach::MACH_RCV_MSG | mach::MACH_RCV_TIMEOUT, 0, sizeof (back), replyPort,
                               shortWait, mach::MACH_PORT_NULL),
               mach::MACH_MSG_SUCCESS);
    EXPECT_EQ (back.message.header.msgh_id, 43);
    EXPECT_EQ (status (client, replyPort).sendOnceRights, 0u);
}

TEST (MachModel, TimeOutsAndTheQueueLimitHold)
{
    mach::Task task;
    const mach::ScopedTaskSelf self (task);
    const auto port = allocate (task);
    ASSERT_EQ (mach::mach_port_insert_right (&task, port, port, mach::MACH_MSG_TYPE_MAKE_SEND), mach::KERN_SUCCESS);

    // With nothing queued, the timed receive must wait the full shortWait before it reports
    // MACH_RCV_TIMED_OUT.
    ReceiveBuffer in {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (mach::mach_msg (&in.message.header, mach::MACH_RCV_MSG | mach::MACH_RCV_TIMEOUT, 0, sizeof (in), port,
                               shortWait, mach::MACH_PORT_NULL),
               mach::MACH_RCV_TIMED_OUT);
    EXPECT_GE (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (shortWait));

    // Each queued COPY_SEND message holds a send right, so a queue filled to
    // MACH_PORT_QLIMIT_DEFAULT leaves the task's own right plus one per message, and one more
    // timed send finds no room.
    for (std::uint32_t i = 0; i < mach::MACH_PORT_QLIMIT_DEFAULT; ++i)
        ASSERT_EQ (sendPlain (port, mach::MACH_MSG_TYPE_COPY_SEND, mach::MACH_SEND_TIMEOUT), mach::MACH_MSG_SUCCESS);
    EXPECT_EQ (sendPlain (port, mach::MACH_MSG_TYPE_COPY_SEND, mach::MACH_SEND_TIMEOUT), mach::MACH_SEND_TIMED_OUT);
    EXPECT_EQ (status (task, port).queued, mach::MACH_PORT_QLIMIT_DEFAULT);
    EXPECT_EQ (status (task, port).sendRights, 1u + mach::MACH_PORT_QLIMIT_DEFAULT);

    // A waiting sender gets in once there is room.
    std::thread receiver ([&] {
        const mach::ScopedTaskSelf inThread (task);
        // The 10 ms sleep makes it likely that the untimed send below starts while the queue is
        // still full and has to wait for this dequeue.
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        ReceiveBuffer b {};
        mach::mach_msg (&b.message.header, mach::MACH_RCV_MSG, 0, sizeof (b), port, 0, mach::MACH_PORT_NULL);
    });
    EXPECT_EQ (sendPlain (port, mach::MACH_MSG_TYPE_COPY_SEND), mach::MACH_MSG_SUCCESS);
    receiver.join();

    // A send-once right always delivers, full queue or not.
    EXPECT_EQ (sendPlain (port, mach::MACH_MSG_TYPE_MAKE_SEND_ONCE, mach::MACH_SEND_TIMEOUT), mach::MACH_MSG_SUCCESS);
    EXPECT_EQ (status (task, port).queued, mach::MACH_PORT_QLIMIT_DEFAULT + 1);

    // A message that does not fit with its trailer is destroyed, with the right it carried.
    mach::mach_msg_header_t tooSmall[1] {};
    // A lone header leaves no room for the trailer, so the receive fails with MACH_RCV_TOO_LARGE
    // and the head message is destroyed. The dequeue and the blocked send left the count at 1 +
    // limit, so losing one more queued copy leaves limit.
    EXPECT_EQ (mach::mach_msg (tooSmall, mach::MACH_RCV_MSG, 0, sizeof (tooSmall), port, 0, mach::MACH_PORT_NULL),
               mach::MACH_RCV_TOO_LARGE);
    EXPECT_EQ (status (task, port).queued, mach::MACH_PORT_QLIMIT_DEFAULT);
    EXPECT_EQ (status (task, port).sendRights, 1u + mach::MACH_PORT_QLIMIT_DEFAULT - 1);
}

TEST (MachModel, APortsDeathReachesSendersWaitersAndQueuedRights)
{
    mach::Task owner, other;
    const auto port = allocate (owner);
    const auto carried = allocate (owner);
    const auto portInOther = giveSendRight (owner, port, other);
    const auto carriedInOther = giveSendRight (owner, carried, other);

    {
        // other sends a message to port that carries a copy of carried, so carried now has two
        // send rights: other's name and the queued copy.
        const mach::ScopedTaskSelf self (other);
        PortMessage message {};
        message.header.msgh_bits = mach::MACH_MSGH_BITS (mach::MACH_MSG_TYPE_COPY_SEND, 0) | mach::MACH_MSGH_BITS_COMPLEX;
        message.header.msgh_remote_port = portInOther;
        message.body.msgh_descriptor_count = 1;
        message.port = { carriedInOther, 0, 0, mach::MACH_MSG_TYPE_COPY_SEND, mach::MACH_MSG_PORT_DESCRIPTOR };
        ASSERT_EQ (mach::mach_msg (&message.header, mach::MACH_SEND_MSG, sizeof (message), 0, mach::MACH_PORT_NULL, 0,
                                   mach::MACH_PORT_NULL),
                   mach::MACH_MSG_SUCCESS);
    }
    ASSERT_EQ (status (owner, carried).sendRights, 2u);

    // Another receive right of the owner, with a thread waiting on it.
    const auto waitedOn = allocate (owner);
    mach::mach_msg_return_t waitResult = 0;
    // The waiter receives with no time-out, so only the port's death can end its call.
    std::thread waiter ([&] {
        const mach::ScopedTaskSelf self (owner);
        ReceiveBuffer in {};
        waitResult = mach::mach_msg (&in.message.header, mach::MACH_RCV_MSG, 0, sizeof (in), waitedOn, 0, mach::MACH_PORT_NULL);
    });
    // The port dies under a waiting thread, not before the thread looks for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (status (owner, waitedOn).waitingReceivers == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ (status (owner, waitedOn).waitingReceivers, 1u);

    // Dropping the only receive right kills each port. The waiter's receive ends with
    // MACH_RCV_PORT_DIED, the message queued on port is destroyed with its copy of carried, and
    // other's name for port becomes a dead name.
    ASSERT_EQ (mach::mach_port_mod_refs (&owner, port, mach::MACH_PORT_RIGHT_RECEIVE, -1), mach::KERN_SUCCESS);
    ASSERT_EQ (mach::mach_port_mod_refs (&owner, waitedOn, mach::MACH_PORT_RIGHT_RECEIVE, -1), mach::KERN_SUCCESS);
    waiter.join();
    EXPECT_EQ (waitResult, mach::MACH_RCV_PORT_DIED);

    EXPECT_EQ (status (owner, carried).sendRights, 1u); // the queued message went with its port

    const mach::ScopedTaskSelf self (other);
    mach::mach_port_urefs_t refs = 0;
    // The dead name keeps one user reference and sending to it fails with MACH_SEND_INVALID_DEST;
    // the first deallocate frees the name, so the second finds nothing.
    EXPECT_EQ (mach::mach_port_get_refs (&other, portInOther, mach::MACH_PORT_RIGHT_DEAD_NAME, &refs), mach::KERN_SUCCESS);
    EXPECT_EQ (refs, 1u);
    EXPECT_EQ (sendPlain (portInOther, mach::MACH_MSG_TYPE_COPY_SEND), mach::MACH_SEND_INVALID_DEST);
    EXPECT_EQ (mach::mach_port_deallocate (&other, portInOther), mach::KERN_SUCCESS);
    EXPECT_EQ (mach::mach_port_deallocate (&other, portInOther), mach::KERN_INVALID_NAME);
}
} // namespace
