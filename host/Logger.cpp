/*
 * Collects log lines from any thread, echoes them to standard output and keeps them in a log file
 * whose length is bounded. Logs formats a line and queues it in pending under the mutex; Warn and
 * above are written to the file at once. The logger's own thread drains the lock-free real-time
 * slots about every 10 ms and calls WriteToFile(true) after every 25 rounds. WriteToFile moves
 * pending lines into history and either appends them or, once history passes the bound by 100,
 * rewrites the file with only the newest lines. Logging stays off until Initialize turns it on.
 */
#include "host/Logger.h"

#include "platform/ThreadName.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <locale>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <sys/time.h>
#include <unistd.h>

namespace vantrel
{
// The logger is the program's first own static object, so that nothing can log to it unbuilt.
__attribute__ ((init_priority (200))) Logger Logger::logger;

// Every name is five characters wide, so the columns after the level line up in the file.
const char* logLevelName (LogLevel level) noexcept
{
    switch (level)
    {
        case LogLevel::Audio: return "AUDIO";
        case LogLevel::Trace: return "TRACE";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO ";
        case LogLevel::Warn: return "WARN ";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Fatal: return "FATAL";
    }
    // Reached only for a value outside the seven enumerators; the five blanks keep the column
    // width.
    return "     ";
}

std::string ExtractClassNameAndMethodName (const std::string& signature)
{
    // Built once on first use. For "void vantrel::App::run(int)" the greedy first group backs off
    // to "vantrel::App" and the second takes "run" before "(", giving "vantrel::App::run". Text
    // with no "name::name(", such as "int main()", comes back unchanged.
    static const std::regex pattern (R"(([\w:]+)::([\w:]+)\()", std::regex::ECMAScript);
    std::smatch match;
    if (std::regex_search (signature, match, pattern))
        return match[1].str() + "::" + match[2].str();
    return signature;
}

Logger::Logger() : juce::Thread ("InternalEffectsLogger")
{
    // JUCE's current-thread holder is a function-local static that the new thread would otherwise
    // create after this constructor returns, so exit would destroy it first, under the running
    // thread. Made here, it is destroyed after ~Logger has stopped the thread.
    (void) juce::Thread::getCurrentThread();
    startThread (juce::Thread::Priority::normal);
}

Logger::~Logger()
{
    // Waits up to 2000 ms for run to see threadShouldExit. The slots filled since its last round
    // are then drained, and everything left is written, with trimming.
    stopThread (2000);
    drainRealtimeSlots();
    WriteToFile (true);
}

void Logger::Initialize (const std::string& logFilePath, LogLevel minimumLevel, size_t lineBound,
                         bool enableLogging, bool echoToStdout, bool writeToFile)
{
    // Results are kept in locals so the two lines below can be logged after the lock is released,
    // because Logs takes the same non-recursive mutex.
    bool removedPrevious = false;
    juce::String callerId, removedPath;
    {
        const std::lock_guard lock (mutex);
        // An empty path leaves logFile as the default File, which WriteToFile takes to mean no
        // file: pending lines are then discarded.
        logFile = logFilePath.empty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (logFilePath.c_str()));
        // A previous file at the path is deleted, so each run starts a fresh log; a directory at
        // that path is left alone.
        if (logFile != juce::File() && logFile.exists() && ! logFile.isDirectory())
            removedPrevious = logFile.deleteFile();

        minLevel.store (static_cast<std::int32_t> (minimumLevel), std::memory_order_relaxed);
        maxLines = lineBound;
        toStdout = echoToStdout;
        toFile = writeToFile;
        // The caller becomes the thread printed as "main" in every later line.
        mainThreadId = callerId = getThreadId();
        removedPath = logFile.getFullPathName();
        // Until this store, Logs drops every line.
        enabled.store (enableLogging);
    }

    VANTREL_LOG_AT (LogLevel::Info, "vantrel::Logger::Initialize",
                    "processId: " + juce::String (static_cast<int> (getpid())) + ", threadId: " + callerId);
    if (removedPrevious)
        VANTREL_LOG_AT (LogLevel::Info, "vantrel::Logger::Initialize", "removed previous log file: " + removedPath);
}

juce::String Logger::getThreadId() const
{
    std::ostringstream stream;
    // The classic locale keeps the pointer text free of digit grouping, so the same thread always
    // yields the same id string for comparison.
    stream.imbue (std::locale::classic());
    stream << reinterpret_cast<const void*> (pthread_self());
    return juce::String (stream.str());
}

juce::String Logger::formatLogMessage (LogLevel level, const std::string& location, const juce::String& message) const
{
    // Initialize may name a new main thread while the logger's own thread formats drained lines.
    juce::String mainId;
    {
        const std::lock_guard lock (mutex);
        mainId = mainThreadId;
    }
    return formatLine (level, location, message, mainId);
}

juce::String Logger::formatLine (LogLevel level, const std::string& location, const juce::String& message,
                                 const juce::String& mainId) const
{
    const auto thread = getThreadId();
    juce::String line;
    // The thread that called Initialize prints as "main"; any other thread prints by its pthread
    // id.
    line << "[" << juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H:%M:%S") << "] ["
         << logLevelName (level) << "] [" << (thread == mainId ? juce::String ("main") : thread) << "] ["
         << juce::String::fromUTF8 (location.c_str()) << "] " << message;
    return line;
}

void Logger::Logs (LogLevel level, const std::string& location, const juce::String& message)
{
    // shouldLog repeats the macros' own test, so direct callers are filtered too, before any
    // formatting is done.
    if (! enabled.load() || ! shouldLog (level))
        return;

    // Formatted before the lock is taken, because formatLogMessage locks the same mutex itself.
    const auto line = formatLogMessage (level, location, message).toStdString();
    {
        const std::lock_guard lock (mutex);
        // The echo happens under the lock, so lines from different threads never interleave on
        // standard output.
        if (toStdout)
        {
            std::fwrite (line.data(), 1, line.size(), stdout);
            std::fputc ('\n', stdout);
            std::fflush (stdout);
        }
        pending.push_back (line);
    }

    // Warn, Error and Fatal reach the file at once, without waiting for the logger thread and
    // without the rewrite trim.
    if (static_cast<std::int32_t> (level) >= static_cast<std::int32_t> (LogLevel::Warn))
        WriteToFile (false);
}

bool Logger::LogsRealtime (LogLevel level, const char* location, const char* message) noexcept
{
    for (auto& slot : realtimeSlots)
    {
        // The 0-to-1 exchange claims a free slot, so two real-time threads never fill the same
        // one; a taken slot is skipped, not waited for.
        std::int32_t expected = 0;
        if (! slot.state.compare_exchange_strong (expected, 1, std::memory_order_acquire))
            continue;

        slot.level = static_cast<std::int32_t> (level);
        // Location is cut to 63 bytes and message to 255, and both are always terminated.
        std::strncpy (slot.location, location, sizeof (slot.location) - 1);
        slot.location[sizeof (slot.location) - 1] = '\0';
        std::snprintf (slot.message, sizeof (slot.message), "%s", message);
        // The release store publishes the filled fields; the drainer's acquire load of 2 sees them
        // complete.
        slot.state.store (2, std::memory_order_release);
        return true;
    }
    return false;
}

void Logger::drainRealtimeSlots()
{
    for (auto& slot : realtimeSlots)
    {
        // Slots in state 0 or 1 are skipped, and a slot still being filled is picked up on a later
        // pass. Lines come out in slot order, which need not be the order they were written.
        if (slot.state.load (std::memory_order_acquire) != 2)
            continue;
        Logs (static_cast<LogLevel> (slot.level), std::string (slot.location), juce::String::fromUTF8 (slot.message));
        // Freed only after Logs has copied the text, so a writer cannot overwrite it while it is
        // being read.
        slot.state.store (0, std::memory_order_release);
    }
}

void Logger::run()
{
    platform::nameCurrentThread (getThreadName().toStdString());
    while (! threadShouldExit())
    {
        // Each round sleeps 10 ms, so slots are drained about every 10 ms, the file is written
        // about every 250 ms, and an exit request is seen within one sleep.
        for (int round = 0; round < 25; ++round)
        {
            if (threadShouldExit())
                return;
            juce::Thread::sleep (10);
            drainRealtimeSlots();
        }
        WriteToFile (true);
    }
}

// A rate limit for open failures: at most one report per interval seconds, carrying the count of
// failures since the last report.
struct OpenFailureLimiter
{
    double interval = 15.0;
    std::int32_t failures = 0;
    // Zero, so the first failure is reported on the next check.
    std::int64_t lastReport = 0;
};

namespace
{
std::int64_t nowMillis()
{
    timeval tv {};
    gettimeofday (&tv, nullptr);
    return static_cast<std::int64_t> (tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
} // namespace

// Called with the lock held.
void Logger::reportOpenFailures (OpenFailureLimiter& rateLimiter)
{
    const auto now = nowMillis();
    // Reports only when more than 15 s have passed and at least one failure is counted.
    // WriteToFile calls this on each entry, so failures counted earlier are still reported once
    // the interval passes.
    if (! (static_cast<double> (now - rateLimiter.lastReport) * 0.001 > rateLimiter.interval && rateLimiter.failures >= 1))
        return;

    const auto count = rateLimiter.failures;
    rateLimiter.lastReport = now;
    rateLimiter.failures = 0;
    // Uses formatLine with the stored id rather than formatLogMessage, because the caller already
    // holds the mutex that formatLogMessage would lock again.
    const auto line = formatLine (LogLevel::Error, {},
                                  "Error opening log file \"" + logFile.getFullPathName() + "\" ("
                                      + juce::String (count) + " occurrences)",
                                  mainThreadId)
                          .toStdString();
    std::fwrite (line.data(), 1, line.size(), stderr);
    std::fputc ('\n', stderr);
    std::fflush (stderr);
}

void Logger::WriteToFile (bool trim)
{
    const std::lock_guard lock (mutex);
    // One limiter for the whole process, kept across calls.
    static OpenFailureLimiter rateLimiter;
    reportOpenFailures (rateLimiter);

    // With no file configured, pending is cleared so it cannot grow without bound.
    if (! toFile || logFile == juce::File())
    {
        pending.clear();
        return;
    }
    if (pending.empty())
        return;

    // history holds every line since the last trim, so a rewrite can reproduce the newest lines in
    // order.
    history.insert (history.end(), pending.begin(), pending.end());

    const auto trimHistory = [this] {
        // Pops down to maxLines - 1 lines; with 1000 it leaves 999.
        while (history.size() >= maxLines && ! history.empty())
            history.pop_front();
    };
    // A rewrite waits for 100 lines over the bound, so the file is not rewritten on every batch:
    // with maxLines 1000, the rewrite happens when history reaches 1100.
    const bool rewrite = trim && history.size() >= maxLines + 100;

    logFile.getParentDirectory().createDirectory();
    // JUCE opens an existing file positioned at its end, which the plain append branch relies on.
    juce::FileOutputStream stream (logFile, 16384);
    if (stream.failedToOpen())
    {
        // On failure the lines are counted and dropped from pending, while history still keeps
        // them for a later rewrite.
        ++rateLimiter.failures;
        reportOpenFailures (rateLimiter);
        if (rewrite)
            trimHistory();
        pending.clear();
        return;
    }

    if (rewrite)
    {
        trimHistory();
        // Moving to position 0 and truncating empties the opened file, so only the trimmed history
        // is written.
        stream.setPosition (0);
        stream.flush();
        (void) stream.truncate();
        for (const auto& line : history)
        {
            stream.write (line.data(), line.size());
            stream.writeByte ('\n');
        }
    }
    else
    {
        for (const auto& line : pending)
        {
            stream.write (line.data(), line.size());
            stream.writeByte ('\n');
        }
    }
    pending.clear();
}
} // namespace vantrel
