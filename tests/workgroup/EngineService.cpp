/*
 * Plays the engine's side of the workgroup hand-over in its own task. The constructor takes a
 * receive right for the service port, makes an audio workgroup, copies that workgroup's port and
 * starts serve on a thread. passPortTo and passExtraPortTo then leave send rights in the host's
 * RPC-alert exception slot. serve takes each request in turn, pops the next scripted Answer under
 * the mutex and hands it to answer, which replies through the request's send-once right. quit and
 * the destructor set stopping, which serve sees within one 20 ms receive time-out.
 */
#include "EngineService.h"

#include <cstring>
#include <stdexcept>

namespace vantrel::test
{
namespace mach = platform::mach;
namespace exchange = workgroupExchange;

namespace
{
// Turns any result other than KERN_SUCCESS into an exception that names the call and its code, so
// a failed setup step ends the constructor or the test at once.
void check (mach::kern_return_t result, const char* what)
{
    if (result != mach::KERN_SUCCESS)
        throw std::runtime_error (std::string (what) + " failed: " + std::to_string (result));
}
} // namespace

EngineService::EngineService()
{
    const mach::ScopedTaskSelf self (task);
    check (mach::mach_port_allocate (&task, mach::MACH_PORT_RIGHT_RECEIVE, &servicePort), "mach_port_allocate");
    engineWorkgroup = platform::makeAudioWorkgroup ("Engine audio");
    if (platform::os_workgroup_copy_port (engineWorkgroup, &workgroupPort) != 0)
        throw std::runtime_error ("os_workgroup_copy_port failed");
    thread = std::thread ([this] { serve(); });
}

// Once quit has joined the thread it is no longer joinable, hence the check; the workgroup is
// released only after serve has stopped using workgroupPort.
EngineService::~EngineService()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    platform::os_release (engineWorkgroup);
    // The task's end releases every right it still holds.
}

// Makes a send right from the engine's receive right, installs it as the host's RPC-alert
// exception port and then drops the engine's own reference, so afterwards the engine holds only
// the receive right to servicePort.
void EngineService::passPortTo (mach::Task& host)
{
    const mach::ScopedTaskSelf self (task);
    check (mach::mach_port_insert_right (&task, servicePort, servicePort, mach::MACH_MSG_TYPE_MAKE_SEND), "insert");
    check (mach::task_set_exception_ports (&host, mach::EXC_MASK_RPC_ALERT, servicePort, mach::EXCEPTION_DEFAULT,
                                           mach::THREAD_STATE_NONE),
           "task_set_exception_ports");
    check (mach::mach_port_deallocate (&task, servicePort), "deallocate");
}

// The same steps as passPortTo, but for a fresh port that is appended as a further entry of the
// slot instead of replacing it; the returned name lets sendRightsTo count that port's send rights
// later.
mach::mach_port_name_t EngineService::passExtraPortTo (mach::Task& host)
{
    const mach::ScopedTaskSelf self (task);
    mach::mach_port_name_t port = 0;
    check (mach::mach_port_allocate (&task, mach::MACH_PORT_RIGHT_RECEIVE, &port), "mach_port_allocate");
    check (mach::mach_port_insert_right (&task, port, port, mach::MACH_MSG_TYPE_MAKE_SEND), "insert");
    check (mach::appendExceptionPortEntry (&host, mach::EXC_MASK_RPC_ALERT, port, mach::EXCEPTION_DEFAULT,
                                           mach::THREAD_STATE_NONE),
           "appendExceptionPortEntry");
    check (mach::mach_port_deallocate (&task, port), "deallocate");
    return port;
}

void EngineService::script (std::initializer_list<Answer> list)
{
    const std::lock_guard lock (mutex);
    answers.insert (answers.end(), list.begin(), list.end());
}

std::uint32_t EngineService::sendRightsTo (mach::mach_port_name_t name)
{
    mach::PortStatus status;
    check (mach::inspectPort (&task, name, &status), "inspectPort");
    return status.sendRights;
}

// Joining first means serve has left its receive loop before the receive right is dropped;
// dropping it kills the service port, so send rights to it held in other tasks become dead names.
void EngineService::quit()
{
    stopping = true;
    thread.join();
    const mach::ScopedTaskSelf self (task);
    mach::mach_port_mod_refs (&task, servicePort, mach::MACH_PORT_RIGHT_RECEIVE, -1);
}

// Each receive waits at most 20 ms so that a set stopping flag is seen soon; a time-out just loops
// and any other failure ends the thread. requests counts every message taken, silent ones
// included, and an empty script yields Answer::workgroup.
void EngineService::serve()
{
    const mach::ScopedTaskSelf self (task);
    while (! stopping)
    {
        struct
        {
            mach::mach_msg_header_t header;
            std::uint8_t rest[64];
        } buffer {};
        const auto result = mach::mach_msg (&buffer.header, mach::MACH_RCV_MSG | mach::MACH_RCV_TIMEOUT, 0,
                                            sizeof (buffer), servicePort, 20, mach::MACH_PORT_NULL);
        if (result == mach::MACH_RCV_TIMED_OUT)
            continue;
        if (result != mach::MACH_MSG_SUCCESS)
            return;

        ++requests;
        Answer next = Answer::workgroup;
        {
            const std::lock_guard lock (mutex);
            if (! answers.empty())
            {
                next = answers.front();
                answers.pop_front();
            }
        }
        answer (buffer.header, next);
    }
}

// A silent answer stores the request's send-once reply right in unanswered without using it, so no
// reply is ever sent for that request.
void EngineService::answer (const mach::mach_msg_header_t& request, Answer kind)
{
    if (kind == Answer::silent)
    {
        unanswered.push_back (request.msgh_remote_port);
        return;
    }

    struct
    {
        mach::mach_msg_header_t header;
        mach::mach_msg_body_t body;
        mach::mach_msg_port_descriptor_t ports[2];
        std::uint32_t noWorkgroup;
    } reply {};
    static_assert (sizeof (reply) == 56);

    const auto describe = [] (mach::mach_msg_port_descriptor_t& descriptor, mach::mach_port_name_t name) {
        descriptor.name = name;
        descriptor.disposition = mach::MACH_MSG_TYPE_COPY_SEND;
        descriptor.type = mach::MACH_MSG_PORT_DESCRIPTOR;
    };

    // Every other answer starts from the well-formed reply: complex, one COPY_SEND descriptor for
    // workgroupPort, id replyId, size sizeof (exchange::Reply), sent by moving the send-once right
    // back. The 56-byte buffer leaves room for the two-descriptor case.
    reply.header.msgh_bits = mach::MACH_MSGH_BITS (mach::MACH_MSG_TYPE_MOVE_SEND_ONCE, 0) | mach::MACH_MSGH_BITS_COMPLEX;
    reply.header.msgh_remote_port = request.msgh_remote_port;
    reply.header.msgh_id = exchange::replyId;
    reply.body.msgh_descriptor_count = 1;
    describe (reply.ports[0], workgroupPort);
    mach::mach_msg_size_t size = sizeof (exchange::Reply);

    // The single-descriptor layout puts noWorkgroup where the second descriptor starts.
    auto* noWorkgroupField = reinterpret_cast<std::uint32_t*> (&reply.ports[1]);

    switch (kind)
    {
        case Answer::workgroup:
            break;
        // noWorkgroup clears the port and sets the flag word to 1, whereas nullPort clears the
        // port and leaves the zero-initialised flag at 0.
        case Answer::noWorkgroup:
            reply.ports[0].name = mach::MACH_PORT_NULL;
            *noWorkgroupField = 1;
            break;
        case Answer::wrongId:
            reply.header.msgh_id = exchange::requestId;
            break;
        case Answer::notComplex:
            reply.header.msgh_bits &= ~mach::MACH_MSGH_BITS_COMPLEX;
            break;
        case Answer::noDescriptor:
            reply.body.msgh_descriptor_count = 0;
            break;
        // The second descriptor fills the bytes where noWorkgroup would sit, and the size grows to
        // the whole 56-byte struct.
        case Answer::twoDescriptors:
            reply.body.msgh_descriptor_count = 2;
            describe (reply.ports[1], workgroupPort);
            size = sizeof (reply);
            break;
        case Answer::nullPort:
            reply.ports[0].name = mach::MACH_PORT_NULL;
            break;
        // After passPortTo the engine holds only the receive right to servicePort, so MAKE_SEND
        // builds the descriptor's right from it rather than copying one.
        case Answer::notAWorkgroupPort:
            reply.ports[0].disposition = mach::MACH_MSG_TYPE_MAKE_SEND;
            reply.ports[0].name = servicePort;
            break;
        case Answer::silent:
            break;
    }

    reply.header.msgh_size = size;
    mach::mach_msg (&reply.header, mach::MACH_SEND_MSG | mach::MACH_SEND_TIMEOUT, size, 0, mach::MACH_PORT_NULL, 100,
                    mach::MACH_PORT_NULL);
}
} // namespace vantrel::test
