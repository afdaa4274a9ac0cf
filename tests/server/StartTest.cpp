// The host-mode start against the real executable: the hello, the published process id, the
// start that goes on without a workgroup or a process activity, and every failure that ends
// the start with status 2 and its reason on standard error.

#include "engine/EngineSession.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using namespace testengine;
using namespace std::chrono_literals;

namespace
{
// The exact line the host logs once its start has succeeded.
const std::string runningLine = "[INFO ] [main] [App::initialise] Plugin host is running";

// True only for exactly `length` characters, each a digit or a lowercase letter from a to f.
bool isLowerHex (const juce::String& text, int length)
{
    return text.length() == length && text.containsOnly ("0123456789abcdef");
}
} // namespace

TEST (HostStart, GreetsWithHelloAndPublishesItsProcessId)
{
    EngineSession engine;
    const auto& hello = engine.hello();

    // The hello carries exactly these three properties, in this order: a 32-digit uuid, the host's
    // process id as an int64, and a 16-digit build id.
    EXPECT_EQ (propertyNames (hello), (std::vector<std::string> { "messageUuid", "pid", "buildId" }));
    EXPECT_TRUE (isLowerHex (hello["messageUuid"].toString(), 32)) << hello["messageUuid"].toString();
    EXPECT_TRUE (hello["pid"].isInt64());
    EXPECT_EQ (static_cast<juce::int64> (hello["pid"]), engine.host().pid());
    EXPECT_TRUE (hello["buildId"].isString());
    EXPECT_TRUE (isLowerHex (hello["buildId"].toString(), 16)) << hello["buildId"].toString();

    // The same process id is also written into the region header.
    EXPECT_EQ (engine.region().load32 (layout::header::hostPid), static_cast<std::uint32_t> (engine.host().pid()));
    EXPECT_TRUE (engine.waitForLog (runningLine));
    EXPECT_EQ (engine.countLog ("[INFO ] [main] [vantrel::PluginHostServer::start] No audio workgroup handoff: "
                                "The engine passed no workgroup port"),
               1);

    // Nothing else is written into the header at start.
    EXPECT_EQ (engine.region().load32 (layout::header::heartbeat), 0u);
    EXPECT_EQ (engine.region().load32 (layout::header::activeRequestToken), 0u);

    // The tag belongs to the build: a second host says the same.
    EngineSession second;
    EXPECT_EQ (second.hello()["buildId"].toString(), hello["buildId"].toString());
    EXPECT_NE (second.hello()["messageUuid"].toString(), hello["messageUuid"].toString());
}

// The environment variable makes the opt-out fail. The start must log one warning and still reach
// the running line.
TEST (HostStart, RefusedProcessActivityIsOnlyAWarning)
{
    EngineSession::Options options;
    options.environment = { "VANTREL_TEST_REFUSE_PROCESS_ACTIVITY=1" };
    EngineSession engine (options);
    EXPECT_TRUE (engine.waitForLog (runningLine));
    EXPECT_EQ (engine.countLog ("[WARN ] [main] [vantrel::PluginHostServer::start] The plugin host could not opt out "
                                "of App Nap or power throttling"),
               1);
}

// The region file is one page larger than the size given on the command line. The host maps only
// that size and still says hello.
TEST (HostStart, RegionFileLargerThanTheSizeIsMappedWithTheSize)
{
    EngineRegion::Options regionOptions;
    regionOptions.laneCount = 1;
    regionOptions.fileBytes = layout::regionBytes (1) + 4096;
    EngineRegion region (regionOptions);
    auto [hostEnd, engineEnd] = socketPair();

    HostOptions options;
    // The channel goes to descriptor 10 and the region to 11, with its size after the colon;
    // `inherit` maps the test's descriptors to those numbers in the child.
    options.arguments = { "--plugin-host-channel=10", "--plugin-host-region=11:" + std::to_string (layout::regionBytes (1)) };
    options.inherit = { { hostEnd.get(), 10 }, { region.fd(), 11 } };
    HostProcess host (options);
    FrameReader reader (engineEnd.get());
    const auto hello = reader.readFrame (30s);
    ASSERT_TRUE (hello.has_value()) << host.standardError();
    EXPECT_EQ (fromPayload (hello->payload).getType().toString(), "hello");
}

namespace
{
struct FailureCase
{
    const char* name;
    std::string expectedError;
};

inline void PrintTo (const FailureCase& c, std::ostream* os) { *os << c.name; }

/** Starts the host with the region and channel a case prepares, and returns its run. */
HostRun startWith (const std::string& regionArgument, std::vector<std::pair<int, int>> inherit)
{
    return runHost ({ "--plugin-host-channel=10", "--plugin-host-region=" + regionArgument }, 60s, std::move (inherit));
}

// A failed start must exit with status 2, print exactly the reason and a newline on standard
// error, log it as an ERROR from App::initialise, and never log the running line.
void expectFailedStart (const HostRun& run, const std::string& text)
{
    EXPECT_EQ (run.status, 2);
    EXPECT_EQ (run.err, text + "\n");
    bool logged = false;
    for (const auto& line : run.lines)
        logged = logged || line.find ("[ERROR] [main] [App::initialise] " + text) != std::string::npos;
    EXPECT_TRUE (logged) << run.out;
    EXPECT_EQ (run.out.find ("Plugin host is running"), std::string::npos);
}
} // namespace

TEST (HostStartFailure, RegionSmallerThanItsSize)
{
    EngineRegion region;
    auto [hostEnd, engineEnd] = socketPair();
    // The size claimed is one byte more than the file holds.
    const auto run = startWith ("11:" + std::to_string (region.size() + 1), { { hostEnd.get(), 10 }, { region.fd(), 11 } });
    expectFailedStart (run, "Shared memory region is smaller than expected");
}

TEST (HostStartFailure, RegionDescriptorThatIsNotOpen)
{
    auto [hostEnd, engineEnd] = socketPair();
    // Only descriptor 10 is passed on, so 11 is not open in the child and its fstat fails with
    // that error's text.
    const auto run = startWith ("11:4096", { { hostEnd.get(), 10 } });
    expectFailedStart (run, "fstat failed: Bad file descriptor");
}

TEST (HostStartFailure, RegionThatCannotBeMappedWritable)
{
    char path[] = "/tmp/vantrel-readonly-region-XXXXXX";
    const int writable = ::mkstemp (path);
    ASSERT_GE (writable, 0);
    {
        EngineRegion source;
        // A complete region is written into the temporary file. Then the file is reopened
        // read-only, so only writable mapping can fail.
        ASSERT_EQ (::write (writable, source.base(), source.size()), static_cast<ssize_t> (source.size()));
    }
    ::close (writable);
    // The unlink after the open leaves the file alive as long as the descriptor is open, and
    // nothing is left in /tmp.
    Fd readOnly (::open (path, O_RDONLY | O_CLOEXEC));
    ::unlink (path);
    ASSERT_GE (readOnly.get(), 0);

    auto [hostEnd, engineEnd] = socketPair();
    const auto run = startWith ("11:" + std::to_string (layout::regionBytes (1)), { { hostEnd.get(), 10 }, { readOnly.get(), 11 } });
    expectFailedStart (run, "mmap failed: Permission denied");
}

namespace
{
struct LayoutCase
{
    const char* name;
    EngineRegion::Options options;
};

void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutFailure : public ::testing::TestWithParam<LayoutCase>
{
};
} // namespace

// Every layout mismatch ends the start with the same text.
TEST_P (LayoutFailure, EndsTheStartWithTheLayoutText)
{
    EngineRegion region (GetParam().options);
    auto [hostEnd, engineEnd] = socketPair();
    const auto run = startWith ("11:" + std::to_string (region.size()), { { hostEnd.get(), 10 }, { region.fd(), 11 } });
    expectFailedStart (run, "The shared memory region does not match this helper's layout");
}

// The cases are a wrong magic, versions 4 and 6, 65 lanes in a file sized for one, and three lanes
// in a file one byte short of them. The last lambda names each case after its label.
INSTANTIATE_TEST_SUITE_P (
    Regions, LayoutFailure,
    ::testing::Values (LayoutCase { "WrongMagic", EngineRegion::Options { 1, 0x564E5453, layout::version, 0 } },
                       LayoutCase { "VersionFour", EngineRegion::Options { 1, layout::magic, 4, 0 } },
                       LayoutCase { "VersionSix", EngineRegion::Options { 1, layout::magic, 6, 0 } },
                       LayoutCase { "SixtyFiveLanes", EngineRegion::Options { 65, layout::magic, layout::version, layout::regionBytes (1) } },
                       LayoutCase { "TooSmallForItsLanes", EngineRegion::Options { 3, layout::magic, layout::version, layout::regionBytes (3) - 1 } }),
    [] (const auto& p) { return std::string (p.param.name); });

TEST (HostStartFailure, HelloTheEngineDoesNotTake)
{
    EngineRegion region;
    auto [hostEnd, engineEnd] = socketPair();
    // The engine reads nothing: every write towards it fails, while the host's reader still waits.
    ASSERT_EQ (::shutdown (engineEnd.get(), SHUT_RD), 0);
    // The host's writes fail while its reader still waits, so the start ends with the hello as its
    // reason.
    const auto run = startWith ("11:" + std::to_string (region.size()), { { hostEnd.get(), 10 }, { region.fd(), 11 } });
    expectFailedStart (run, "The engine did not take the hello");
    // The process id was published before the channel was tried.
    EXPECT_NE (region.load32 (layout::header::hostPid), 0u);
}
