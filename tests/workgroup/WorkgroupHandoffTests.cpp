// The workgroup hand-over through the Mach and workgroup stand-ins: the engine plays its part
// in a task of its own, the host runs in a fresh task, lanes are threads with a membership.

#include "EngineService.h"
#include "LaneStandIn.h"

#include "host/Logger.h"
#include "host/WorkgroupHandoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{
namespace fs = std::filesystem;
namespace mach = vantrel::platform::mach;
namespace platform = vantrel::platform;
using vantrel::HelperWorkgroup;
using vantrel::test::EngineService;
using vantrel::test::LaneStandIn;
using Answer = EngineService::Answer;
using ::testing::HasSubstr;

constexpr const char* refreshLocation = "[vantrel::PluginHostServer::refreshWorkgroup] ";
constexpr const char* errorPrefix = "Cannot get the engine's audio workgroup: ";

class LogFile
{
public:
    LogFile()
    {
        char pattern[] = "/tmp/vantrel-workgroup-XXXXXX";
        dir = mkdtemp (pattern);
        file = dir / "host.log";
        vantrel::Logger::logger.Initialize (file.string(), vantrel::LogLevel::Audio, 1000, true, false, true);
    }

    ~LogFile()
    {
        vantrel::Logger::logger.Initialize ({}, vantrel::LogLevel::Audio, 1000, true, false, false);
        vantrel::Logger::logger.WriteToFile (true);
        fs::remove_all (dir);
    }

    std::vector<std::string> lines() const
    {
        vantrel::Logger::logger.WriteToFile (false);
        std::vector<std::string> result;
        std::ifstream in (file);
        for (std::string line; std::getline (in, line);)
            result.push_back (line);
        return result;
    }

    std::vector<std::string> linesWith (const std::string& text) const
    {
        std::vector<std::string> result;
        for (auto& line : lines())
            if (line.find (text) != std::string::npos)
                result.push_back (line);
        return result;
    }

private:
    fs::path dir, file;
};

std::vector<std::pair<mach::mach_port_name_t, mach::mach_port_type_t>> namesIn (mach::Task& task)
{
    std::vector<mach::mach_port_name_t> names;
    std::vector<mach::mach_port_type_t> types;
    EXPECT_EQ (mach::mach_port_names (&task, names, types), mach::KERN_SUCCESS);
    std::vector<std::pair<mach::mach_port_name_t, mach::mach_port_type_t>> result;
    for (std::size_t i = 0; i < names.size(); ++i)
        result.emplace_back (names[i], types[i]);
    return result;
}

// The host task's handler for RPC alerts, as a fresh look sees it (the copied right is given back).
mach::mach_port_t rpcAlertPort (mach::Task& host)
{
    mach::exception_mask_t masks[mach::EXC_TYPES_COUNT] {};
    mach::mach_port_t ports[mach::EXC_TYPES_COUNT] {};
    mach::exception_behavior_t behaviors[mach::EXC_TYPES_COUNT] {};
    mach::thread_state_flavor_t flavors[mach::EXC_TYPES_COUNT] {};
    mach::mach_msg_type_number_t count = mach::EXC_TYPES_COUNT;
    EXPECT_EQ (mach::task_get_exception_ports (&host, mach::EXC_MASK_RPC_ALERT, masks, &count, ports, behaviors, flavors),
               mach::KERN_SUCCESS);
    EXPECT_EQ (count, 1u);
    if (mach::MACH_PORT_VALID (ports[0]))
        mach::mach_port_deallocate (&host, ports[0]);
    return ports[0];
}

// A host process in a task of its own, its workgroup holder, and the engine that started it.
class Handoff : public ::testing::Test
{
protected:
    void SetUp() override { baselineObjects = platform::liveWorkgroupObjectCount(); }

    // The holder keeps its workgroup to the end, as the host's does; a test's holder gives it back.
    void TearDown() override { platform::os_release (holder.currentWorkgroup()); }

    // What the host's start does, then one well-formed exchange with a lane following it.
    void startWithWorkgroup (LaneStandIn& lane)
    {
        engine.passPortTo (host);
        std::string error;
        ASSERT_TRUE (holder.takeSpawnPort (error)) << error;
        ASSERT_EQ (holder.refresh(), "");
        ASSERT_EQ (lane.pass(), HelperWorkgroup::statusJoined);
        ASSERT_EQ (platform::workgroupMemberCount (engine.workgroup()), 1);
    }

    // The host holds the engine's port and nothing else: every exchange gave back what it got.
    void expectOnlyTheSpawnPort()
    {
        const auto names = namesIn (host);
        ASSERT_EQ (names.size(), 1u);
        EXPECT_EQ (names[0].second, mach::MACH_PORT_TYPE_SEND);
        mach::mach_port_urefs_t refs = 0;
        EXPECT_EQ (mach::mach_port_get_refs (&host, names[0].first, mach::MACH_PORT_RIGHT_SEND, &refs), mach::KERN_SUCCESS);
        EXPECT_EQ (refs, 1u);
    }

    LogFile log;
    mach::Task host;
    mach::ScopedTaskSelf inHost { host };
    EngineService engine;
    HelperWorkgroup holder;
    std::size_t baselineObjects = 0;
};

TEST (WorkgroupHandoffProcess, NothingSeedsTheRealProcessSoTheStartLogsAndGoesOn)
{
    LogFile log;
    HelperWorkgroup holder;
    // The process's own task, as the host's main thread sees it.
    std::thread ([&holder] { holder.handOverAtStart(); }).join();

    const auto lines = log.linesWith ("No audio workgroup handoff");
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_THAT (lines[0], HasSubstr ("[INFO ]"));
    EXPECT_THAT (lines[0], HasSubstr ("[vantrel::PluginHostServer::start] No audio workgroup handoff: "
                                      "The engine passed no workgroup port"));
    EXPECT_TRUE (log.linesWith (errorPrefix).empty());
    EXPECT_EQ (holder.generation(), 0u);
}

TEST_F (Handoff, NoPortOrADeadOneLeavesTheHostWithoutAPortAndEmptiesTheSlot)
{
    std::string error;
    EXPECT_FALSE (holder.takeSpawnPort (error));
    EXPECT_EQ (error, "The engine passed no workgroup port");

    // The engine left its port and went away before the host looked.
    engine.passPortTo (host);
    engine.quit();
    error.clear();
    EXPECT_FALSE (holder.takeSpawnPort (error));
    EXPECT_EQ (error, "The engine passed no workgroup port");
    EXPECT_EQ (rpcAlertPort (host), mach::MACH_PORT_NULL);
    EXPECT_TRUE (namesIn (host).empty());

    // Every later request can only say why.
    EXPECT_EQ (holder.refresh(), "No port to the engine");
    const auto lines = log.linesWith (errorPrefix);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_THAT (lines[0], HasSubstr ("[ERROR]"));
    EXPECT_THAT (lines[0], HasSubstr (std::string (refreshLocation) + errorPrefix + "No port to the engine"));
    EXPECT_EQ (holder.generation(), 0u);
}

TEST_F (Handoff, TheFirstPortIsKeptAndEveryOtherReleased)
{
    engine.passPortTo (host);
    const auto extra = engine.passExtraPortTo (host);
    ASSERT_EQ (engine.sendRightsTo (extra), 1u);

    std::string error;
    ASSERT_TRUE (holder.takeSpawnPort (error)) << error;

    EXPECT_EQ (engine.sendRightsTo (extra), 0u);
    EXPECT_EQ (engine.sendRightsToService(), 1u); // the host's, and the slot holds none
    EXPECT_EQ (rpcAlertPort (host), mach::MACH_PORT_NULL);
    expectOnlyTheSpawnPort();

    // The kept one is the service's.
    EXPECT_EQ (holder.refresh(), "");
    EXPECT_EQ (engine.requestsSeen(), 1);
}

TEST_F (Handoff, AWellFormedReplyInstallsANewWorkgroupThatLanesJoinWithinAPass)
{
    engine.passPortTo (host);
    std::string error;
    ASSERT_TRUE (holder.takeSpawnPort (error)) << error;

    // A lane that starts before any exchange does not try to join.
    LaneStandIn early (holder);
    EXPECT_EQ (early.pass(), HelperWorkgroup::statusNoWorkgroup);

    ASSERT_EQ (holder.refresh(), "");
    EXPECT_EQ (holder.generation(), 1u);
    const auto first = holder.currentWorkgroup();
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (platform::workgroupObjectName (first), "Vantrel plugin host lanes");
    EXPECT_TRUE (platform::sameSystemWorkgroup (first, engine.workgroup()));
    expectOnlyTheSpawnPort();

    EXPECT_EQ (early.pass(), HelperWorkgroup::statusJoined);
    LaneStandIn late (holder);
    EXPECT_EQ (late.pass(), HelperWorkgroup::statusJoined);
    EXPECT_EQ (platform::workgroupMemberCount (engine.workgroup()), 2);

    // The same port again still makes a new object; two changes between passes, one re-join.
    ASSERT_EQ (holder.refresh(), "");
    ASSERT_EQ (holder.refresh(), "");
    EXPECT_EQ (holder.generation(), 3u);
    const auto third = holder.currentWorkgroup();
    EXPECT_NE (third, first);
    EXPECT_TRUE (platform::sameSystemWorkgroup (third, engine.workgroup()));
    early.run ([&] (HelperWorkgroup::Membership& membership) {
        EXPECT_EQ (membership.joinedWorkgroup(), first); // still the old one until its pass
        membership.update();
        EXPECT_EQ (membership.joinedWorkgroup(), third);
        EXPECT_EQ (membership.followedGeneration(), 3u);
        EXPECT_EQ (membership.status(), HelperWorkgroup::statusJoined);
    });
    EXPECT_EQ (late.pass(), HelperWorkgroup::statusJoined);
    EXPECT_EQ (platform::workgroupMemberCount (engine.workgroup()), 2);

    // Only the holder's object is new; the lanes and the replaced ones gave theirs back.
    EXPECT_EQ (platform::liveWorkgroupObjectCount(), baselineObjects + 1);
    EXPECT_TRUE (log.linesWith (errorPrefix).empty());
    EXPECT_EQ (platform::workgroupMisuseCount(), 0u);
}

TEST_F (Handoff, AnEngineWithoutWorkgroupMakesTheLanesLeaveQuietly)
{
    LaneStandIn lane (holder);
    startWithWorkgroup (lane);

    engine.script ({ Answer::noWorkgroup });
    EXPECT_EQ (holder.refresh(), "");
    EXPECT_EQ (holder.currentWorkgroup(), nullptr);
    EXPECT_EQ (holder.generation(), 2u);
    EXPECT_TRUE (log.linesWith (errorPrefix).empty());

    EXPECT_EQ (lane.pass(), HelperWorkgroup::statusNoWorkgroup);
    EXPECT_EQ (platform::workgroupMemberCount (engine.workgroup()), 0);
    expectOnlyTheSpawnPort();
}

struct FailedExchange
{
    const char* name;
    Answer answer;
    std::string error;
    bool lanesLeave; // the holder installs "none"; otherwise it stays as it was
};

void PrintTo (const FailedExchange& c, std::ostream* os)
{
    *os << c.name;
}

class FailedRefresh : public Handoff, public ::testing::WithParamInterface<FailedExchange>
{
};

TEST_P (FailedRefresh, LogsOneErrorAndReleasesWhatTheReplyCarried)
{
    const auto& c = GetParam();
    LaneStandIn lane (holder);
    startWithWorkgroup (lane);
    const auto before = holder.currentWorkgroup();

    engine.script ({ c.answer });
    EXPECT_EQ (holder.refresh(), c.error);

    const auto lines = log.linesWith (errorPrefix);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_THAT (lines[0], HasSubstr ("[ERROR]"));
    EXPECT_THAT (lines[0], HasSubstr (refreshLocation + std::string (errorPrefix) + c.error));
    expectOnlyTheSpawnPort();

    if (c.lanesLeave)
    {
        EXPECT_EQ (holder.generation(), 2u);
        EXPECT_EQ (holder.currentWorkgroup(), nullptr);
        EXPECT_EQ (lane.pass(), HelperWorkgroup::statusNoWorkgroup);
        EXPECT_EQ (platform::workgroupMemberCount (engine.workgroup()), 0);
    }
    else
    {
        EXPECT_EQ (holder.generation(), 1u);
        EXPECT_EQ (holder.currentWorkgroup(), before);
        EXPECT_EQ (lane.pass(), HelperWorkgroup::statusJoined);
        EXPECT_EQ (platform::workgroupMemberCount (engine.workgroup()), 1);
    }

    // The engine answers again: the host is back in step.
    EXPECT_EQ (holder.refresh(), "");
    EXPECT_EQ (lane.pass(), HelperWorkgroup::statusJoined);
    expectOnlyTheSpawnPort();
}

// 268451843 is MACH_RCV_TIMED_OUT, 268451844 MACH_RCV_TOO_LARGE.
INSTANTIATE_TEST_SUITE_P (
    Replies,
    FailedRefresh,
    ::testing::Values (
        FailedExchange { "silent", Answer::silent, "The engine didn't answer the workgroup request (268451843)", false },
        FailedExchange { "wrongId", Answer::wrongId, "Unexpected workgroup reply", false },
        FailedExchange { "notComplex", Answer::notComplex, "Unexpected workgroup reply", false },
        FailedExchange { "noDescriptor", Answer::noDescriptor, "Unexpected workgroup reply", false },
        FailedExchange { "twoDescriptors", Answer::twoDescriptors,
                         "The engine didn't answer the workgroup request (268451844)", false },
        FailedExchange { "nullPort", Answer::nullPort, "os_workgroup_create_with_port failed", true },
        FailedExchange { "notAWorkgroupPort", Answer::notAWorkgroupPort, "os_workgroup_create_with_port failed", true }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (Handoff, AnEngineThatWentAwayIsReportedWithTheSendError)
{
    LaneStandIn lane (holder);
    startWithWorkgroup (lane);

    engine.quit();
    // 268435459 is MACH_SEND_INVALID_DEST.
    EXPECT_EQ (holder.refresh(), "The engine didn't answer the workgroup request (268435459)");
    EXPECT_EQ (lane.pass(), HelperWorkgroup::statusJoined);
}

struct JoinFailure
{
    const char* name;
    std::uint32_t status;
};

void PrintTo (const JoinFailure& c, std::ostream* os)
{
    *os << c.name;
}

class FailedJoin : public Handoff, public ::testing::WithParamInterface<JoinFailure>
{
};

TEST_P (FailedJoin, IsReportedAsStatus1000PlusTheCode)
{
    const auto& c = GetParam();
    engine.passPortTo (host);
    std::string error;
    ASSERT_TRUE (holder.takeSpawnPort (error)) << error;

    LaneStandIn lane (holder);
    const auto other = platform::makeAudioWorkgroup ("Elsewhere");
    platform::os_workgroup_join_token_s otherToken {};
    if (c.status == 1037)
        lane.run ([&] (HelperWorkgroup::Membership&) { ASSERT_EQ (platform::os_workgroup_join (other, &otherToken), 0); });
    else
        platform::os_workgroup_cancel (engine.workgroup());

    ASSERT_EQ (holder.refresh(), "");
    EXPECT_EQ (lane.pass(), c.status);
    lane.run ([&] (HelperWorkgroup::Membership& membership) {
        EXPECT_EQ (membership.joinResult(), static_cast<std::int32_t> (c.status - 1000));
        EXPECT_EQ (membership.joinedWorkgroup(), holder.currentWorkgroup());
    });
    EXPECT_EQ (platform::workgroupMemberCount (engine.workgroup()), 0);
    EXPECT_TRUE (log.linesWith (errorPrefix).empty()); // a failed join is not logged

    // Leaving a workgroup that was never joined must not leave anything.
    ASSERT_EQ (holder.refresh(), "");
    lane.pass();
    EXPECT_EQ (platform::workgroupMisuseCount(), 0u);

    if (c.status == 1037)
        lane.run ([&] (HelperWorkgroup::Membership&) { platform::os_workgroup_leave (other, &otherToken); });
    platform::os_release (other);
}

// 22 is EINVAL (the workgroup was cancelled), 37 EALREADY on macOS (already in a workgroup).
INSTANTIATE_TEST_SUITE_P (Joins,
                          FailedJoin,
                          ::testing::Values (JoinFailure { "cancelledWorkgroup", 1022 },
                                             JoinFailure { "threadAlreadyInAWorkgroup", 1037 }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (Handoff, TheLaneLeavesWhenItsThreadEnds)
{
    {
        LaneStandIn lane (holder);
        startWithWorkgroup (lane);
    }
    EXPECT_EQ (platform::workgroupMemberCount (engine.workgroup()), 0);
    EXPECT_EQ (platform::liveWorkgroupObjectCount(), baselineObjects + 1); // the holder's
    EXPECT_EQ (platform::workgroupMisuseCount(), 0u);
}
} // namespace
