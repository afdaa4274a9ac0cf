#pragma once

#include "host/WorkgroupHandoff.h"
#include "platform/AudioWorkgroup.h"
#include "platform/Mach.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::test
{
/** The engine's end of the workgroup hand-over, played in its own Mach task: a service port
    whose send right it leaves in the host task's exception-port slot, a thread that answers
    the host's requests as scripted, and an audio workgroup of its own. */
class EngineService
{
public:
    enum class Answer
    {
        workgroup,         // the well-formed reply with the workgroup's port
        noWorkgroup,       // well-formed, noWorkgroup 1, no port
        silent,            // keeps the request and never answers
        wrongId,           // id 'VNWG', otherwise well-formed (carries the port)
        notComplex,        // no complex bit: 44 bytes of plain data
        noDescriptor,      // complex, descriptor count 0
        twoDescriptors,    // two port descriptors: larger than the host's buffer
        nullPort,          // well-formed, noWorkgroup 0, no port
        notAWorkgroupPort, // well-formed, but the port is the service's own
    };

    EngineService();
    ~EngineService();

    /** Leaves a send right to the service in the host task's slot for RPC alerts. */
    void passPortTo (platform::mach::Task& host);

    /** Adds a send right to a port of its own as a second entry of the slot. Returns that
        port's name in the engine's task. */
    platform::mach::mach_port_name_t passExtraPortTo (platform::mach::Task& host);

    /** Answers to give, in order; once they are used up every request gets Answer::workgroup. */
    void script (std::initializer_list<Answer> answers);

    int requestsSeen() const { return requests.load(); }

    /** The engine's own object for its workgroup. */
    platform::os_workgroup_t workgroup() const { return engineWorkgroup; }

    /** Send rights to one of the engine's ports, held anywhere. */
    std::uint32_t sendRightsTo (platform::mach::mach_port_name_t name);
    std::uint32_t sendRightsToService() { return sendRightsTo (servicePort); }

    /** The engine goes away: its ports die. */
    void quit();

private:
    void serve();
    void answer (const platform::mach::mach_msg_header_t& request, Answer kind);

    platform::mach::Task task;
    platform::mach::mach_port_name_t servicePort = 0;
    platform::mach::mach_port_name_t workgroupPort = 0; // send right in the engine's task
    platform::os_workgroup_t engineWorkgroup = nullptr;

    std::mutex mutex;
    std::deque<Answer> answers;
    std::vector<platform::mach::mach_port_name_t> unanswered; // send-once rights kept by silence
    std::atomic<int> requests { 0 };
    std::atomic<bool> stopping { false };
    std::thread thread;
};
} // namespace vantrel::test
