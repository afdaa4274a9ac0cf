#include "engine/XvfbServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace vantrel::test
{
namespace
{
constexpr int displayFdInChild = 9;

[[noreturn]] void fail (const std::string& what)
{
    throw std::runtime_error ("Xvfb: " + what + ": " + std::strerror (errno));
}

// A window manager creates these; JUCE only looks them up and, without them, sends requests
// with atom 0 that fail with BadAtom and end the process.
void internWindowManagerAtoms (const std::string& displayName)
{
    ::Display* display = XOpenDisplay (displayName.c_str());
    if (display == nullptr)
        throw std::runtime_error ("Xvfb: cannot connect to " + displayName);
    const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                            "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE",
                            "_NET_WM_STATE_HIDDEN", "_NET_WM_ALLOWED_ACTIONS", "_MOTIF_WM_HINTS" };
    constexpr int count = static_cast<int> (sizeof (names) / sizeof (names[0]));
    Atom atoms[count] {};
    XInternAtoms (display, const_cast<char**> (names), count, False, atoms);
    XSync (display, False);
    XCloseDisplay (display); // with -noreset the atoms outlive the connection that made them
}
} // namespace

XvfbServer::XvfbServer (const std::string& screen, std::chrono::milliseconds readyBound)
{
    int fds[2];
    if (pipe2 (fds, O_CLOEXEC) != 0)
        fail ("pipe2");

    const auto fdText = std::to_string (displayFdInChild);
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0)
        fail ("fork");
    if (pid == 0)
    {
        // Only async-signal-safe calls from here on: the parent has threads.
        // The server goes with the test process, even when that one is killed.
        prctl (PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit (127);
        if (fds[1] == displayFdInChild)
            fcntl (fds[1], F_SETFD, 0);
        else
            dup2 (fds[1], displayFdInChild);
        const int devNull = open ("/dev/null", O_WRONLY);
        if (devNull >= 0)
        {
            // Its probing of taken display numbers is noise.
            dup2 (devNull, STDOUT_FILENO);
            dup2 (devNull, STDERR_FILENO);
        }
        execlp ("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
                static_cast<char*> (nullptr));
        _exit (127);
    }
    close (fds[1]);

    // Xvfb writes the display number it took, then a newline, once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + readyBound;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        pollfd p { fds[0], POLLIN, 0 };
        const int ready = poll (&p, 1, static_cast<int> (std::max<std::int64_t> (0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        char c = 0;
        if (ready <= 0 || read (fds[0], &c, 1) != 1)
            break;
        if (c == '\n')
            break;
        number += c;
    }
    close (fds[0]);

    if (number.empty())
    {
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
        throw std::runtime_error ("Xvfb did not report a display number");
    }
    displayName = ":" + number;
    try
    {
        internWindowManagerAtoms (displayName);
    }
    catch (...)
    {
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
        throw;
    }
    setenv ("DISPLAY", displayName.c_str(), 1);
}

XvfbServer::~XvfbServer()
{
    if (pid > 0)
    {
        kill (pid, SIGTERM);
        waitpid (pid, nullptr, 0);
    }
}
} // namespace vantrel::test
