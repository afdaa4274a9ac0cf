#pragma once

#include "platform/AudioWorkgroup.h"
#include "platform/Mach.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vantrel
{
/** The Mach exchange in which the host asks the engine's workgroup service for its workgroup. */
namespace workgroupExchange
{
namespace mach = platform::mach;

inline constexpr mach::mach_msg_id_t requestId = 0x564E5747; // 'VNWG'
inline constexpr mach::mach_msg_id_t replyId = 0x564E5748;   // 'VNWH'
inline constexpr mach::mach_msg_bits_t requestBits =
    mach::MACH_MSGH_BITS (mach::MACH_MSG_TYPE_COPY_SEND, mach::MACH_MSG_TYPE_MAKE_SEND_ONCE);
inline constexpr mach::mach_msg_timeout_t timeoutMs = 1000;
inline constexpr const char* workgroupName = "Vantrel plugin host lanes";

struct Request
{
    mach::mach_msg_header_t header;
};

struct Reply
{
    mach::mach_msg_header_t header;
    mach::mach_msg_body_t body;
    mach::mach_msg_port_descriptor_t workgroupPort;
    std::uint32_t noWorkgroup; // not 0: the engine has no workgroup at present
};

struct ReceivedReply
{
    Reply reply;
    mach::mach_msg_trailer_t trailer;
};

static_assert (requestBits == 0x1513);
static_assert (sizeof (Request) == 24);
static_assert (sizeof (Reply) == 44);
static_assert (sizeof (ReceivedReply) == 52);
} // namespace workgroupExchange

/** The engine's audio workgroup, as the host last obtained it, for the lane threads to join.
    The host has exactly one: instance(). Construct others only to test.

    The server's start calls handOverAtStart() before the channel exists; its
    refreshWorkgroup() (for the engine's "workgroupChanged") is refresh(). Each lane thread
    keeps a Membership, calls update() at the start of every pass and publishes status(). */
class HelperWorkgroup
{
public:
    HelperWorkgroup() = default;
    HelperWorkgroup (const HelperWorkgroup&) = delete;
    HelperWorkgroup& operator= (const HelperWorkgroup&) = delete;

    static HelperWorkgroup& instance();

    /** Takes the send right that the engine left in the task's exception port for RPC alerts
        and keeps it; the slot is emptied either way. False, with the reason, when there was none. */
    bool takeSpawnPort (std::string& error);

    /** The hand-over at start: takes the spawn port and asks the engine for its workgroup, or
        logs why there is no hand-over. The start goes on either way. */
    void handOverAtStart();

    /** Asks the engine for its current workgroup and installs the answer. Logs a failure at
        ERROR and returns its reason; empty when the engine answered well (also when it said it
        has no workgroup). Blocks for up to 1000 ms to send and 1000 ms to receive. */
    std::string refresh();

    /** Advances after every well-formed answer. */
    std::uint32_t generation() const noexcept { return generationCounter.load (std::memory_order_acquire); }

    /** The installed workgroup (not retained for the caller), or null. For tests. */
    platform::os_workgroup_t currentWorkgroup();

    /** One lane thread's membership of the holder's workgroup. Belongs to one thread. */
    class Membership
    {
    public:
        explicit Membership (HelperWorkgroup& holder = HelperWorkgroup::instance()) noexcept;
        ~Membership();
        Membership (const Membership&) = delete;
        Membership& operator= (const Membership&) = delete;

        /** Follows the holder: when its generation moved, leaves the old workgroup and joins the
            current one. Costs one atomic load when nothing changed. */
        void update() noexcept;

        /** Leaves and releases the workgroup, as at the thread's end. */
        void leave() noexcept;

        /** -1 not joined, 0 joined, otherwise the join's error code. */
        std::int32_t joinResult() const noexcept { return result; }

        /** The lane's workgroup status word: 1 joined, 2 in no workgroup, 1000 + the error code
            of a failed join. */
        std::uint32_t status() const noexcept;

        std::uint32_t followedGeneration() const noexcept { return generation; }
        platform::os_workgroup_t joinedWorkgroup() const noexcept { return workgroup; }

    private:
        HelperWorkgroup& holder;
        platform::os_workgroup_t workgroup = nullptr;
        std::uint32_t generation = 0;
        std::int32_t result = -1;
        platform::os_workgroup_join_token_s token {};
    };

    static constexpr std::uint32_t statusJoined = 1;
    static constexpr std::uint32_t statusNoWorkgroup = 2;
    static constexpr std::uint32_t statusJoinErrorBase = 1000;

private:
    void install (platform::os_workgroup_t workgroup);

    std::mutex mutex;
    platform::os_workgroup_t current = nullptr;
    platform::mach::mach_port_t spawnPort = 0;
    std::atomic<std::uint32_t> generationCounter { 0 };
};
} // namespace vantrel
