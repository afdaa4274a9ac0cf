#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace vantrel
{
struct OpenFailureLimiter;

// Seven severities; any other value prints as five blanks.
enum class LogLevel : std::int32_t
{
    Audio = 0,
    Trace = 1,
    Debug = 2,
    Info = 3,
    Warn = 4,
    Error = 5,
    Fatal = 6,
};

/** "Class::method" out of a compiler's pretty-function text, or the text unchanged. */
std::string ExtractClassNameAndMethodName (const std::string& signature);

/** The process-wide logger: echoes to standard output, keeps a trimmed log file, and drains
    fixed hand-over slots that a real-time thread fills without waiting. */
class Logger final : public juce::Thread
{
public:
    struct RealtimeSlot
    {
        std::atomic<std::int32_t> state { 0 }; // 0 free, 1 being filled, 2 ready
        std::int32_t level = static_cast<std::int32_t> (LogLevel::Info);
        char location[64] {};
        char message[256] {};
    };

    static constexpr int numRealtimeSlots = 32;

    static Logger logger;

    ~Logger() override;

    void Initialize (const std::string& logFilePath, LogLevel minimumLevel, size_t lineBound,
                     bool enableLogging, bool echoToStdout, bool writeToFile);

    void Logs (LogLevel level, const std::string& location, const juce::String& message);

    /** Never blocks, never allocates; false when every slot is taken. */
    bool LogsRealtime (LogLevel level, const char* location, const char* message) noexcept;

    void WriteToFile (bool trim);

    juce::String formatLogMessage (LogLevel level, const std::string& location, const juce::String& message) const;
    juce::String getThreadId() const;

    bool shouldLog (LogLevel level) const noexcept
    {
        return static_cast<std::int32_t> (level) >= minLevel.load (std::memory_order_relaxed);
    }

    void run() override;

private:
    Logger();
    void reportOpenFailures (OpenFailureLimiter& rateLimiter);
    void drainRealtimeSlots();
    juce::String formatLine (LogLevel level, const std::string& location, const juce::String& message,
                             const juce::String& mainId) const;

    std::deque<std::string> history;
    std::deque<std::string> pending;
    mutable std::mutex mutex;
    juce::String mainThreadId;
    std::atomic<std::int32_t> minLevel { static_cast<std::int32_t> (LogLevel::Info) };
    std::uint64_t maxLines = 250;
    juce::File logFile;
    std::atomic<bool> enabled { false };
    bool toStdout = false;
    bool toFile = true;
    std::array<RealtimeSlot, numRealtimeSlots> realtimeSlots {};
};

const char* logLevelName (LogLevel level) noexcept;
} // namespace vantrel

// A log site: the level is tested first, and location and text are built only when it passes.
#define VANTREL_LOG(level, text)                                                                        \
    do                                                                                                  \
    {                                                                                                   \
        if (::vantrel::Logger::logger.shouldLog (level))                                                \
            ::vantrel::Logger::logger.Logs (level, ::vantrel::ExtractClassNameAndMethodName (__PRETTY_FUNCTION__), \
                                            (text));                                                    \
    } while (false)

// A log site with a fixed location text.
#define VANTREL_LOG_AT(level, location, text)                                                           \
    do                                                                                                  \
    {                                                                                                   \
        if (::vantrel::Logger::logger.shouldLog (level))                                                \
            ::vantrel::Logger::logger.Logs (level, (location), (text));                                 \
    } while (false)
