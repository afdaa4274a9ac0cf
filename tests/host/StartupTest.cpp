// Start-up against the real executable: argument splitting, option lookups, the two parse
// errors and exit status 2, and the log file options.

#include "engine/HostProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using testengine::runHost;

namespace
{
// The text the host writes to standard error, followed by a newline, when the channel or region
// option is missing or not shaped as `<handle>` and `<handle>:<size>`. The tests also look for it
// in the log's error line.
const std::string expectedText = "Expected --plugin-host-channel=<handle> and --plugin-host-region=<handle>:<size>";
// The text for options that have the right shape but a value the table rejects, such as zero, a
// sign, too many digits, a size above the limit, or one handle used twice.
const std::string invalidText = "Invalid plugin host handles";

// A unique directory for one test. Its destructor removes it together with anything the host wrote
// into it.
struct TempDir
{
    fs::path path;
    TempDir()
    {
        // The pattern must be a writable array because mkdtemp replaces the six X's in place with
        // the name it picked.
        char pattern[] = "/tmp/vantrel-startup-XXXXXX";
        path = mkdtemp (pattern);
    }
    ~TempDir() { fs::remove_all (path); }
};

// Reads the whole file into a string. A file that cannot be opened reads as an empty string, so
// the `find` checks that follow then fail instead of throwing.
std::string readFile (const fs::path& p)
{
    std::ifstream in (p);
    return { std::istreambuf_iterator<char> (in), {} };
}
} // namespace

TEST (Startup, NoArgumentsExitsTwoWithTheExpectedTextAndLogsTheProcessLineFirst)
{
    // With no arguments at all, both host options are missing, so the expected-form error applies.
    const auto run = runHost ({});
    EXPECT_EQ (run.status, 2);
    EXPECT_EQ (run.err, expectedText + "\n");
    ASSERT_FALSE (run.lines.empty());
    // Matches the entire first log line: a bracketed timestamp, the level padded to five
    // characters ("INFO "), the main thread, the logger's function, and a decimal process id with
    // a hex thread id.
    const std::regex first (R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO \] \[main\] \[vantrel::Logger::Initialize\] processId: \d+, threadId: 0x[0-9a-f]+)");
    EXPECT_TRUE (std::regex_match (run.lines[0], first)) << run.lines[0];
    // Asserted rather than expected, so that `lines[1]` is never read from a one-line log.
    ASSERT_GE (run.lines.size(), 2u);
    EXPECT_NE (run.lines[1].find ("[ERROR] [main] [App::initialise] " + expectedText), std::string::npos) << run.lines[1];
}

// One row of the parse table. The name doubles as the gtest case name and as the text printed for
// the parameter.
struct ParseCase
{
    const char* name;
    std::vector<std::string> arguments;
    // "expected", "invalid", or "accepted" (parsing passed; the start itself then fails later)
    std::string outcome;
};

// Makes gtest print only the case name in failure messages instead of a byte dump of the struct.
inline void PrintTo (const ParseCase& c, std::ostream* os) { *os << c.name; }

class CommandLineCases : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P (CommandLineCases, ParseOutcome)
{
    const auto& c = GetParam();
    const auto run = runHost (c.arguments);
    // Every row exits with status 2, whether the failure comes from parsing or from the start that
    // follows it.
    EXPECT_EQ (run.status, 2);
    if (c.outcome == "expected")
        EXPECT_EQ (run.err, expectedText + "\n");
    else if (c.outcome == "invalid")
        EXPECT_EQ (run.err, invalidText + "\n");
    else
    {
        // For "accepted" rows, standard error must differ from both parse errors yet still hold
        // text, because the start on the unopened descriptors fails after parsing has passed.
        EXPECT_NE (run.err, expectedText + "\n");
        EXPECT_NE (run.err, invalidText + "\n");
        EXPECT_FALSE (run.err.empty());
    }
}

// Descriptor numbers 900..902 are never open in the child, so "accepted" cases fail only later.
INSTANTIATE_TEST_SUITE_P (
    Table, CommandLineCases,
    ::testing::Values (
        ParseCase { "EmptyChannelValue", { "--plugin-host-channel=", "--plugin-host-region=901:64" }, "expected" },
        ParseCase { "RegionWithoutColon", { "--plugin-host-channel=900", "--plugin-host-region=901" }, "expected" },
        ParseCase { "ChannelMissing", { "--plugin-host-region=901:64" }, "expected" },
        ParseCase { "ChannelZero", { "--plugin-host-channel=0", "--plugin-host-region=901:64" }, "invalid" },
        ParseCase { "Channel65536", { "--plugin-host-channel=65536", "--plugin-host-region=901:64" }, "invalid" },
        ParseCase { "Channel65535", { "--plugin-host-channel=65535", "--plugin-host-region=901:64" }, "accepted" },
        ParseCase { "ChannelLeadingZeros", { "--plugin-host-channel=0000000900", "--plugin-host-region=901:64" }, "accepted" },
        ParseCase { "ChannelWithSign", { "--plugin-host-channel=+900", "--plugin-host-region=901:64" }, "invalid" },
        ParseCase { "ChannelTwentyDigits", { "--plugin-host-channel=00000000000000000900", "--plugin-host-region=901:64" }, "invalid" },
        ParseCase { "ChannelBlankInsideQuotes", { "\"--plugin-host-channel= 900\"", "--plugin-host-region=901:64" }, "invalid" },
        ParseCase { "RegionHandleZero", { "--plugin-host-channel=900", "--plugin-host-region=0:64" }, "invalid" },
        ParseCase { "SizeAtLimit", { "--plugin-host-channel=900", "--plugin-host-region=901:4448320" }, "accepted" },
        ParseCase { "SizeAboveLimit", { "--plugin-host-channel=900", "--plugin-host-region=901:4448321" }, "invalid" },
        ParseCase { "SizeZero", { "--plugin-host-channel=900", "--plugin-host-region=901:0" }, "invalid" },
        ParseCase { "SizeNegative", { "--plugin-host-channel=900", "--plugin-host-region=901:-64" }, "invalid" },
        ParseCase { "SizeEmpty", { "--plugin-host-channel=900", "--plugin-host-region=901:" }, "invalid" },
        ParseCase { "SizeWithLetters", { "--plugin-host-channel=900", "--plugin-host-region=901:100abc" }, "accepted" },
        ParseCase { "SizeEndsAtSecondColon", { "--plugin-host-channel=900", "--plugin-host-region=901:100:5" }, "accepted" },
        ParseCase { "FirstChannelCounts", { "--plugin-host-channel=0", "--plugin-host-channel=900", "--plugin-host-region=901:64" }, "invalid" },
        ParseCase { "FirstChannelCountsValid", { "--plugin-host-channel=900", "--plugin-host-channel=0", "--plugin-host-region=901:64" }, "accepted" },
        ParseCase { "SameHandleTwice", { "--plugin-host-channel=900", "--plugin-host-region=900:64" }, "invalid" },
        ParseCase { "WholeArgumentQuoted", { "\"--plugin-host-channel=900\"", "--plugin-host-region=901:64" }, "accepted" },
        ParseCase { "OnlyValueQuoted", { "--plugin-host-channel=\"900\"", "--plugin-host-region=901:64" }, "invalid" },
        ParseCase { "EmptyScanValueMeansHostMode", { "--scan-plugin=", "--plugin-host-channel=0", "--plugin-host-region=901:64" }, "invalid" }),
    [] (const auto& param) { return std::string (param.param.name); });

// When scan options are present they decide the mode even though the host options are invalid. A
// scan of a missing plugin ends with status 1 and no standard error, and it still writes the
// output file.
TEST (Startup, ScanModeWinsOverHostOptions)
{
    TempDir dir;
    const auto out = dir.path / "plugins.xml";
    // The channel option names an invalid handle: host mode would fail with status 2.
    const auto run = runHost ({ "--plugin-host-channel=0", "--plugin-host-region=901:64",
                                "--scan-plugin=/nonexistent/Nothing.vst3", "--scan-format=VST3",
                                "--scan-output=" + out.string() });
    EXPECT_EQ (run.status, 1);
    EXPECT_TRUE (run.err.empty()) << run.err;
    EXPECT_TRUE (fs::exists (out));
}

TEST (StartupLogFile, ExistingFileIsReplacedAndReported)
{
    TempDir dir;
    const auto log = dir.path / "host.log";
    {
        // The temporary stream is flushed and closed at the end of this scope, before the host
        // starts.
        std::ofstream (log) << "old content\n";
    }
    const auto run = runHost ({ "--logFile=" + log.string() });
    EXPECT_EQ (run.status, 2);
    ASSERT_GE (run.lines.size(), 2u);
    // The second log line reports the removal of the previous file, which shows it was deleted
    // before the new log was opened.
    EXPECT_NE (run.lines[1].find ("removed previous log file: " + log.string()), std::string::npos) << run.lines[1];

    const auto text = readFile (log);
    EXPECT_EQ (text.find ("old content"), std::string::npos);
    EXPECT_NE (text.find ("processId: "), std::string::npos);
    EXPECT_NE (text.find ("[ERROR] [main] [App::initialise] " + expectedText), std::string::npos);
}

// A directory cannot be opened as the log file. The failure goes to standard error with an empty
// function field and an occurrence count, and the directory itself is left in place.
TEST (StartupLogFile, DirectoryAsPathGivesTheOpenFailureOnStandardError)
{
    TempDir dir;
    const auto run = runHost ({ "--logFile=" + dir.path.string() });
    EXPECT_EQ (run.status, 2);
    const std::regex line (R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[ERROR\] \[main\] \[\] Error opening log file ")"
                           + dir.path.string() + R"(" \(1 occurrences\))");
    // Only the first line of standard error is compared exactly; any further lines are not
    // checked.
    const auto errLines = testengine::splitLines (run.err);
    ASSERT_FALSE (errLines.empty()) << run.err;
    EXPECT_TRUE (std::regex_match (errLines[0], line)) << errLines[0];
    EXPECT_TRUE (fs::is_directory (dir.path));
}

TEST (StartupLogFile, PathAsSeparateArgumentIsNotTaken)
{
    TempDir dir;
    const auto log = dir.path / "separate.log";
    // Only the `--logFile=` form names a log file. Given as a separate argument, the path creates
    // no file, and standard error holds only the expected-form error.
    const auto run = runHost ({ "--logFile", log.string() });
    EXPECT_EQ (run.status, 2);
    EXPECT_FALSE (fs::exists (log));
    EXPECT_EQ (run.err, expectedText + "\n");
}

TEST (StartupLogFile, RelativePathIsTakenFromTheWorkingDirectory)
{
    TempDir dir;
    // The temporary directory is passed as the host's working directory. The logs subdirectory
    // does not exist beforehand, so finding the process line in it shows that the relative path
    // was resolved there and the subdirectory was created.
    testengine::HostProcess host ({ {}, { "--logFile=logs/relative.log" }, {}, {}, dir.path.string(), false });
    // Waits up to 60 seconds for the exit; status 2 comes from the missing host options.
    EXPECT_EQ (host.waitForExit (std::chrono::seconds (60)), 2);
    EXPECT_NE (readFile (dir.path / "logs" / "relative.log").find ("processId: "), std::string::npos);
}
