#pragma once

// Starts the real host executable as the engine does: with chosen descriptors inherited at
// chosen numbers, its standard output and error drained all the time (the host echoes every log
// line; an undrained pipe would block it).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace testengine
{
struct HostOptions
{
    std::string executable;                        // empty: the host under test
    std::vector<std::string> arguments;            // after the program name
    std::vector<std::pair<int, int>> inherit;      // descriptor here -> number in the child
    std::vector<std::string> environment;          // extra "NAME=value" entries
    std::string workingDirectory;                  // empty: this process's
    // Third-party plugins leak on unload; under LeakSanitizer that is theirs, not ours to report.
    bool loadsForeignPlugins = false;
};

class HostProcess
{
public:
    explicit HostProcess (HostOptions options);
    ~HostProcess(); // kills the child if it still runs

    HostProcess (const HostProcess&) = delete;
    HostProcess& operator= (const HostProcess&) = delete;

    pid_t pid() const { return child; }

    /** Exit status, or 128 + signal for a child ended by a signal; nothing on time-out. */
    std::optional<int> waitForExit (std::chrono::milliseconds timeout);

    /** Waits until standard output holds the text. */
    bool waitForOutput (const std::string& text, std::chrono::milliseconds timeout);

    std::string standardOutput() const;
    std::string standardError() const;
    std::vector<std::string> outputLines() const;

    void kill (int signal);

private:
    void drain (int fd, std::string& into);

    pid_t child = -1;
    std::optional<int> status;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string out, err;
    std::thread outReader, errReader;
};

/** Runs the host to its end (killing it after the time-out) and returns status and output. */
struct HostRun
{
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines;
};
HostRun runHost (std::vector<std::string> arguments, std::chrono::milliseconds timeout = std::chrono::seconds (60),
                 std::vector<std::pair<int, int>> inherit = {}, bool loadsForeignPlugins = false);

/** The host executable under test. */
std::string hostExecutable();

/** Splits text into lines without their newlines. */
std::vector<std::string> splitLines (const std::string& text);
} // namespace testengine
