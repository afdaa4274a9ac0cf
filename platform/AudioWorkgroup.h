#pragma once

#include "platform/Mach.h"

#include <cstddef>
#include <cstdint>
#include <string>

/*  Audio workgroups as the host uses them: objects made from a workgroup port, joined and left
    by threads, retained and released. Linux has no workgroups, so this models them in process,
    with the macOS names and error values (os_workgroup_join returns errno values of macOS).

    A workgroup object stands for a system workgroup; several objects (made from the same port)
    can stand for the same one. The engine's side (making a workgroup, handing out its port,
    cancelling it) is here too, so tests can play it. */

namespace vantrel::platform
{
struct os_workgroup_s;
using os_workgroup_t = os_workgroup_s*;

/** Filled by a successful join, needed to leave. Zero-initialise it. */
struct os_workgroup_join_token_s
{
    std::uint32_t sig;
    std::uint32_t reserved;
    const void* workgroup;
    std::uint64_t thread;
};
using os_workgroup_join_token_t = os_workgroup_join_token_s*;

// What os_workgroup_join returns, with the values macOS gives them.
inline constexpr int workgroupJoinSucceeded = 0;
inline constexpr int workgroupJoinInvalid = 22; // EINVAL: the workgroup was cancelled (or is none)
inline constexpr int workgroupJoinAlready = 37; // EALREADY on macOS: the thread is in a workgroup

/** A new object for the workgroup that the send right under port (in the caller's task) names;
    null when port is no workgroup's port. Does not consume the right. */
os_workgroup_t os_workgroup_create_with_port (const char* name, mach::mach_port_t port);

/** Makes the calling thread a member. A thread is in at most one workgroup at a time. */
int os_workgroup_join (os_workgroup_t workgroup, os_workgroup_join_token_t token);

/** Ends the membership that token records; it must be the calling thread's. A leave that does
    not match is ignored and counted (workgroupMisuseCount). */
void os_workgroup_leave (os_workgroup_t workgroup, os_workgroup_join_token_t token);

void os_retain (os_workgroup_t workgroup);
void os_release (os_workgroup_t workgroup);

// ---- The engine's side ----

/** A new system workgroup (as an audio device hands its I/O thread's out), with one object. */
os_workgroup_t makeAudioWorkgroup (const char* name);

/** A send right to the workgroup's port, put into the caller's task. 0 on success. */
int os_workgroup_copy_port (os_workgroup_t workgroup, mach::mach_port_t* port);

/** From now on joins fail with workgroupJoinInvalid; members stay until they leave. */
void os_workgroup_cancel (os_workgroup_t workgroup);
bool os_workgroup_testcancel (os_workgroup_t workgroup);

// ---- For tests ----

/** The name given when the object was made. */
std::string workgroupObjectName (os_workgroup_t workgroup);

/** Whether two objects stand for one system workgroup. */
bool sameSystemWorkgroup (os_workgroup_t a, os_workgroup_t b);

/** Threads that are members of the system workgroup behind the object. */
int workgroupMemberCount (os_workgroup_t workgroup);

/** Objects made and not yet released to their end. */
std::size_t liveWorkgroupObjectCount();

/** Leaves that did not match a join. */
std::size_t workgroupMisuseCount();
} // namespace vantrel::platform
