// The process-wide logger, in this test process: line format, levels, the file rules and the
// real-time hand-over slots.

#include "host/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using vantrel::Logger;
using vantrel::LogLevel;

namespace
{
// A missing or unreadable file gives an empty vector, because the first getline already fails.
std::vector<std::string> readLines (const fs::path& p)
{
    std::ifstream in (p);
    std::vector<std::string> lines;
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    return lines;
}

// Polls every 5 ms until the deadline, then checks once more, so a condition that turns true right
// at the deadline still counts.
bool eventually (const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return condition();
}

// Logger::logger is one object for the whole process, so each test points it at a file in a fresh
// temporary folder.
class LoggerFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vantrel-logger-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal.
        dir = mkdtemp (pattern);
        file = dir / "test.log";
        Logger::logger.Initialize (file.string(), LogLevel::Audio, 1000, true, false, true);
    }
    void TearDown() override
    {
        // Detach from the file before it goes, and drop whatever is queued.
        Logger::logger.Initialize ({}, LogLevel::Audio, 1000, true, false, false);
        Logger::logger.WriteToFile (true);
        fs::remove_all (dir);
    }

    // Reads the file again on every call, which lets it serve as a condition for eventually.
    bool fileContains (const std::string& text) const
    {
        for (const auto& line : readLines (file))
            if (line.find (text) != std::string::npos)
                return true;
        return false;
    }

    fs::path dir, file;
};
} // namespace

// The thread that called Initialize is tagged "main"; any other thread is tagged with its
// hexadecimal id.
TEST (LoggerFormat, LineHasTimeLevelThreadLocationAndText)
{
    Logger::logger.Initialize ({}, LogLevel::Audio, 1000, true, false, false);
    const auto line = Logger::logger.formatLogMessage (LogLevel::Warn, "A::b", "hello").toStdString();
    EXPECT_TRUE (std::regex_match (line, std::regex (R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[WARN \] \[main\] \[A::b\] hello)")))
        << line;

    std::string fromOtherThread;
    std::thread ([&] { fromOtherThread = Logger::logger.formatLogMessage (LogLevel::Info, "", "x").toStdString(); }).join();
    EXPECT_TRUE (std::regex_match (fromOtherThread, std::regex (R"(\[[^\]]+\] \[INFO \] \[0x[0-9a-f]+\] \[\] x)")))
        << fromOtherThread;
}

TEST (LoggerFormat, LevelNamesAndUnknownLevels)
{
    // Levels 0 to 6 have names padded to five characters; values outside that range, such as 7 and
    // -1, print as five spaces.
    const std::pair<int, const char*> names[] = { { 0, "AUDIO" }, { 1, "TRACE" }, { 2, "DEBUG" }, { 3, "INFO " },
                                                  { 4, "WARN " }, { 5, "ERROR" }, { 6, "FATAL" }, { 7, "     " },
                                                  { -1, "     " } };
    for (const auto& [value, name] : names)
    {
        const auto line = Logger::logger.formatLogMessage (static_cast<LogLevel> (value), "L", "m").toStdString();
        EXPECT_NE (line.find (std::string ("] [") + name + "] ["), std::string::npos) << value << ": " << line;
    }
}

TEST (LoggerLocation, ExtractsClassAndMethod)
{
    // A signature is cut down to its qualified name, a lambda's to the method around it, and text
    // already in that form stays as it is. A free function without "::" keeps its whole signature.
    const std::pair<const char*, const char*> cases[] = {
        { "void vantrel::PluginHostServer::refreshWorkgroup()", "vantrel::PluginHostServer::refreshWorkgroup" },
        { "PluginResult PluginResult::error(const juce::String &, const juce::String &)", "PluginResult::error" },
        { "Plugin::process", "Plugin::process" },
        { "double getDpiScalingFactor(void *)", "double getDpiScalingFactor(void *)" },
        { "auto Outer::method()::(anonymous class)::operator()() const", "Outer::method" },
    };
    for (const auto& [signature, location] : cases)
        EXPECT_EQ (vantrel::ExtractClassNameAndMethodName (signature), location) << signature;
}

TEST_F (LoggerFile, WarnReachesTheFileAtOnceWithTheLinesBeforeIt)
{
    Logger::logger.Logs (LogLevel::Info, "T::info", "queued before");
    Logger::logger.Logs (LogLevel::Warn, "T::warn", "urgent");
    // No waiting: both must be there when Logs returns.
    const auto lines = readLines (file);
    auto info = std::find_if (lines.begin(), lines.end(), [] (auto& l) { return l.find ("queued before") != std::string::npos; });
    auto warn = std::find_if (lines.begin(), lines.end(), [] (auto& l) { return l.find ("urgent") != std::string::npos; });
    ASSERT_NE (info, lines.end());
    ASSERT_NE (warn, lines.end());
    // Comparing iterators into the same vector checks that the info line comes earlier in the file
    // than the warning.
    EXPECT_LT (info, warn);
}

TEST_F (LoggerFile, InfoReachesTheFileOnTheLoggersNextRound)
{
    // A round is a quarter second of the logger thread's sleeps, which a loaded machine stretches;
    // a logger that writes info only with a warning or at exit never gets there.
    const auto start = std::chrono::steady_clock::now();
    Logger::logger.Logs (LogLevel::Info, "T::info", "periodic line");
    ASSERT_TRUE (eventually ([&] { return fileContains ("periodic line"); }, std::chrono::seconds (5)));
    // The assertion allows 5 s so that a slow machine gives a failure rather than a hang, while
    // the expectation holds the round to 2 s.
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (2));
}

TEST_F (LoggerFile, HistoryOf1100LinesIsTrimmedToTheNewest999)
{
    for (int i = 0; i < 1100; ++i)
        Logger::logger.Logs (LogLevel::Debug, "T::many", "line " + juce::String (i));
    ASSERT_TRUE (eventually ([&] { return readLines (file).size() == 999; }, std::chrono::seconds (3)))
        << readLines (file).size();
    const auto lines = readLines (file);
    EXPECT_NE (lines.front().find ("] line 101"), std::string::npos) << lines.front();
    EXPECT_NE (lines.back().find ("] line 1099"), std::string::npos) << lines.back();
}

TEST_F (LoggerFile, BelowMinimumLevelIsDropped)
{
    // Re-initialised with Warn as the minimum level, so the error is written at once.
    Logger::logger.Initialize (file.string(), LogLevel::Warn, 1000, true, false, true);
    Logger::logger.Logs (LogLevel::Info, "T::low", "too low");
    Logger::logger.Logs (LogLevel::Error, "T::high", "high enough");
    EXPECT_TRUE (fileContains ("high enough"));
    // 300 ms covers more than one round, so the info line would be in the file by now if it had
    // been kept.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_FALSE (fileContains ("too low"));
}

TEST_F (LoggerFile, RealtimeSlotsRefuseWhenFullAndDrainIntoTheLog)
{
    // Full slots refuse rather than wait for the logger's thread or take the oldest line's place:
    // filling them meets a refusal long before the deadline.
    int accepted = 0;
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (! refused && std::chrono::steady_clock::now() < deadline)
    {
        // The temporary string lives until the end of the full expression, so its c_str() stays
        // valid during the call.
        if (Logger::logger.LogsRealtime (LogLevel::Warn, "Plugin::process", ("slow " + std::to_string (accepted)).c_str()))
            ++accepted;
        else
            refused = true;
    }
    EXPECT_TRUE (refused) << accepted << " lines taken";
    // The logger's thread may free slots while we fill them; it can never be fewer than 32.
    EXPECT_GE (accepted, 32);
    // Waits for the last line that was accepted; the slots are drained in order into the log.
    ASSERT_TRUE (eventually ([&] { return fileContains ("slow " + std::to_string (accepted - 1)); }, std::chrono::seconds (2)));
    // The second form matches "slow 0" with any thread tag and level in front.
    EXPECT_TRUE (fileContains ("[WARN ] [main] [Plugin::process] slow 0") || fileContains ("[Plugin::process] slow 0"));
}

TEST_F (LoggerFile, RealtimeTextsAreCutToTheirSlots)
{
    const std::string longLocation (100, 'L');
    const std::string longMessage (400, 'm');
    ASSERT_TRUE (Logger::logger.LogsRealtime (LogLevel::Warn, longLocation.c_str(), longMessage.c_str()));
    ASSERT_TRUE (eventually ([&] { return fileContains (std::string (255, 'm')); }, std::chrono::seconds (2)));
    // Of the 100-character location 63 characters remain, and of the 400-character message 255.
    EXPECT_TRUE (fileContains ("[" + std::string (63, 'L') + "] " + std::string (255, 'm')));
    EXPECT_FALSE (fileContains (std::string (256, 'm')));
}

TEST_F (LoggerFile, InitialisingAgainWhileOtherThreadsLogKeepsEveryLineWhole)
{
    // A test or the host's start names a new main thread and file while the logger's own thread
    // formats drained real-time lines and another thread logs directly.
    std::atomic<bool> stop { false };
    std::thread writer ([&] {
        for (int i = 0; ! stop.load(); ++i)
        {
            (void) Logger::logger.LogsRealtime (LogLevel::Warn, "Lane::run", ("rt " + std::to_string (i)).c_str());
            Logger::logger.Logs (LogLevel::Info, "Other::log", "direct " + juce::String (i));
        }
    });
    // 200 re-initialisations onto the same file while the writer thread keeps logging both ways.
    for (int round = 0; round < 200; ++round)
        Logger::logger.Initialize (file.string(), LogLevel::Audio, 1000, true, false, true);
    stop = true;
    writer.join();
    Logger::logger.WriteToFile (false);

    // A line must be a whole WARN or INFO line from the writer or from Initialize, tagged main or
    // with a hexadecimal id. A torn or mixed line fails the match.
    const std::regex whole (R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(WARN |INFO )\] \[(main|0x[0-9a-f]+)\] )"
                            R"(\[(Lane::run\] rt|Other::log\] direct|vantrel::Logger::Initialize\] [a-z]+).*)");
    const auto lines = readLines (file);
    EXPECT_FALSE (lines.empty());
    for (const auto& line : lines)
        EXPECT_TRUE (std::regex_match (line, whole)) << line;
}

TEST (LoggerDisabled, NothingIsLoggedBeforeInitialisationOrWhileDisabled)
{
    char pattern[] = "/tmp/vantrel-logger-off-XXXXXX";
    const fs::path dir = mkdtemp (pattern);
    // The fourth argument false turns logging off, so even a Fatal line writes nothing and the
    // file is never created.
    Logger::logger.Initialize ((dir / "off.log").string(), LogLevel::Audio, 1000, false, false, true);
    Logger::logger.Logs (LogLevel::Fatal, "T::off", "never");
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_FALSE (fs::exists (dir / "off.log"));
    // Turns logging back on with no file, so tests that run after this one start from a known
    // state.
    Logger::logger.Initialize ({}, LogLevel::Audio, 1000, true, false, false);
    fs::remove_all (dir);
}
