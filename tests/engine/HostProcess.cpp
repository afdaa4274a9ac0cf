/*
 * Starts the host as a child process with chosen descriptors placed at fixed numbers, an adjusted
 * environment and its standard output and error captured through pipes. The constructor prepares
 * arguments and environment, forks, and in the child remaps and closes descriptors before execve.
 * Two reader threads then append each stream to a string under one mutex and signal a condition
 * variable. waitForOutput waits on that condition variable, and waitForExit reaps the child and
 * joins the readers so the captured text is complete. runHost wraps a single run to completion.
 */
#include "engine/HostProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testengine
{
std::string hostExecutable()
{
#ifdef VANTREL_TEST_HOST
    // execve does no PATH search, so a bare name is resolved against the child's working
    // directory.
    return VANTREL_TEST_HOST;
#else
    return "vantrel-plugin-host";
#endif
}

// A trailing newline adds no empty last line: "a\n" gives {"a"}, while "a\n\nb" gives {"a", "",
// "b"}.
std::vector<std::string> splitLines (const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        const auto end = text.find ('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back (text.substr (start));
            break;
        }
        lines.push_back (text.substr (start, end - start));
        start = end + 1;
    }
    return lines;
}

HostProcess::HostProcess (HostOptions options)
{
    if (options.executable.empty())
        options.executable = hostExecutable();
    if (options.loadsForeignPlugins)
    {
        const char* current = getenv ("ASAN_OPTIONS");
        // The caller's ASAN_OPTIONS is kept and extended; if it is unset, the value becomes
        // ":detect_leaks=0". Because it is appended after the caller's extras, it replaces any
        // ASAN_OPTIONS among them.
        options.environment.push_back (std::string ("ASAN_OPTIONS=") + (current != nullptr ? current : "") + ":detect_leaks=0");
    }

    int outPipe[2], errPipe[2];
    if (pipe2 (outPipe, O_CLOEXEC) != 0 || pipe2 (errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error ("pipe2 failed");

    // Everything the child needs is prepared before fork: it may only make async-signal-safe calls.
    std::vector<std::string> argStore { options.executable };
    argStore.insert (argStore.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e)
        envStore.emplace_back (*e);
    for (const auto& extra : options.environment)
    {
        // Every inherited entry starting with "NAME=" is dropped before the extra one is added, so
        // an extra entry overrides the inherited one and a later extra overrides an earlier one.
        const auto name = extra.substr (0, extra.find ('=') + 1);
        envStore.erase (std::remove_if (envStore.begin(), envStore.end(),
                                        [&] (const std::string& e) { return e.rfind (name, 0) == 0; }),
                        envStore.end());
        envStore.push_back (extra);
    }
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    std::vector<int> targets;
    for (const auto& m : options.inherit)
        targets.push_back (m.second);
    const int highest = targets.empty() ? 2 : std::max (2, *std::max_element (targets.begin(), targets.end()));
    // Parked copies sit above every target, stdout and stderr. For example, targets 10 and 11 with
    // two mappings give 11 + 1 + 2 + 16 = 30.
    const int parking = highest + 1 + static_cast<int> (options.inherit.size()) + 16;
    const char* workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    child = fork();
    if (child < 0)
        throw std::runtime_error ("fork failed");

    if (child == 0)
    {
        // Park every source above every target first, so no dup2 overwrites a later source.
        int parked[64];
        // At most 64 mappings are applied.
        const auto count = std::min<std::size_t> (options.inherit.size(), 64);
        for (std::size_t i = 0; i < count; ++i)
            parked[i] = fcntl (options.inherit[i].first, F_DUPFD, parking);
        // dup2 clears close-on-exec on the new descriptor, so these and the targets below survive
        // execve, while the original pipe ends do not.
        dup2 (outPipe[1], 1);
        dup2 (errPipe[1], 2);
        for (std::size_t i = 0; i < count; ++i)
            dup2 (parked[i], options.inherit[i].second);
        // This closes every other descriptor up to 4095, including the parked copies, so the host
        // starts with only 0 to 2 and its targets.
        for (int fd = 3; fd < 4096; ++fd)
        {
            bool keep = false;
            for (std::size_t i = 0; i < count; ++i)
                keep = keep || options.inherit[i].second == fd;
            if (! keep)
                close (fd);
        }
        if (workingDirectory != nullptr && chdir (workingDirectory) != 0)
            _exit (126);
        execve (argv[0], argv.data(), envp.data());
        _exit (127);
    }

    // The parent drops its write ends so the readers see end-of-file once every holder in the
    // child is gone.
    close (outPipe[1]);
    close (errPipe[1]);
    outReader = std::thread ([this, fd = outPipe[0]] { drain (fd, out); });
    errReader = std::thread ([this, fd = errPipe[0]] { drain (fd, err); });
}

HostProcess::~HostProcess()
{
    // A host still running at destruction is killed, then reaped for up to ten seconds, before the
    // readers are joined.
    if (! waitForExit (std::chrono::milliseconds (0)))
    {
        kill (SIGKILL);
        waitForExit (std::chrono::seconds (10));
    }
    if (outReader.joinable())
        outReader.join();
    if (errReader.joinable())
        errReader.join();
}

void HostProcess::drain (int fd, std::string& into)
{
    char buffer[4096];
    for (;;)
    {
        const auto n = read (fd, buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // End-of-file or a read error ends the thread and closes the read end.
        if (n <= 0)
            break;
        {
            const std::lock_guard lock (mutex);
            into.append (buffer, static_cast<std::size_t> (n));
        }
        // Notified outside the lock; waitForOutput rechecks the whole text each time.
        changed.notify_all();
    }
    close (fd);
}

std::optional<int> HostProcess::waitForExit (std::chrono::milliseconds timeout)
{
    if (status)
        return status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int raw = 0;
        const auto r = waitpid (child, &raw, WNOHANG);
        if (r == child)
        {
            // A death by signal is recorded as 128 plus the signal, so SIGKILL gives 137.
            status = WIFEXITED (raw) ? WEXITSTATUS (raw) : 128 + WTERMSIG (raw);
            // The output is complete once the child is gone and the pipes are drained.
            if (outReader.joinable())
                outReader.join();
            if (errReader.joinable())
                errReader.join();
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

bool HostProcess::waitForOutput (const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock lock (mutex);
    // This matches anywhere in the accumulated output, across line boundaries, not per line.
    return changed.wait_for (lock, timeout, [&] { return out.find (text) != std::string::npos; });
}

std::string HostProcess::standardOutput() const
{
    const std::lock_guard lock (mutex);
    return out;
}

std::string HostProcess::standardError() const
{
    const std::lock_guard lock (mutex);
    return err;
}

std::vector<std::string> HostProcess::outputLines() const { return splitLines (standardOutput()); }

void HostProcess::kill (int signal)
{
    // Once the child has been reaped, no signal is sent, since its process id may have been
    // reused.
    if (child > 0 && ! status)
        ::kill (child, signal);
}

HostRun runHost (std::vector<std::string> arguments, std::chrono::milliseconds timeout,
                 std::vector<std::pair<int, int>> inherit, bool loadsForeignPlugins)
{
    HostProcess host ({ {}, std::move (arguments), std::move (inherit), {}, {}, loadsForeignPlugins });
    auto status = host.waitForExit (timeout);
    if (! status)
    {
        host.kill (SIGKILL);
        status = host.waitForExit (std::chrono::seconds (10));
    }
    HostRun run;
    // -1 when the host could not be reaped even after SIGKILL.
    run.status = status.value_or (-1);
    run.out = host.standardOutput();
    run.err = host.standardError();
    run.lines = splitLines (run.out);
    return run;
}
} // namespace testengine
