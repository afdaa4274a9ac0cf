/*
 * Starts the plugin host process. It prepares the process and the logger, then either runs a
 * plugin scan and quits, or starts the host server and keeps it until shutdown.
 */
#include "host/CommandLine.h"
#include "host/Logger.h"
#include "host/PluginHostServer.h"
#include "host/PluginScan.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

class App final : public juce::JUCEApplication
{
public:
    ~App() override { server.reset(); }

    const juce::String getApplicationName() override { return "Vantrel Plugin Host"; }
    const juce::String getApplicationVersion() override { return "5.1.3"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        // A write to a closed pipe or socket then fails with an error instead of ending the
        // process.
        std::signal (SIGPIPE, SIG_IGN);
        unsetenv ("MallocLargeCache");
        unsetenv ("MallocSpaceEfficient");

        const auto arguments = vantrel::splitCommandLine (commandLine);
        const auto logFile = vantrel::findNamedOption (arguments, "--logFile");
        // Audio, the lowest level, lets every line through. The file keeps about 1000 lines, and
        // file writing follows whether --logFile was found.
        vantrel::Logger::logger.Initialize (logFile.value.toStdString(), vantrel::LogLevel::Audio, 1000, true, true,
                                            logFile.present);

        if (vantrel::getOptionValue (arguments, vantrel::fileOption).isNotEmpty())
        {
            // In scan mode the scan's result becomes the exit code, and the server is never
            // started.
            setApplicationReturnValue (vantrel::runPluginScan (arguments));
            quit();
            return;
        }

        // Ends the process at once: no destructors, no exit handlers, no flushing.
        std::function<void()> quitFunction = [] { std::_Exit (0); };

        juce::String error;
        if (auto parsed = vantrel::PluginHostServer::parseArguments (arguments, error))
        {
            auto candidate = std::make_unique<vantrel::PluginHostServer> (std::move (quitFunction));
            // Kept only when start succeeds; otherwise the candidate is destroyed at the end of
            // this scope, and error says why.
            if (candidate->start (std::move (*parsed), error))
                server = std::move (candidate);
        }

        if (server == nullptr)
        {
            VANTREL_LOG_AT (vantrel::LogLevel::Error, "App::initialise", error);
            std::fprintf (stderr, "%s\n", error.toRawUTF8());
            std::fflush (stderr);
            // Exit code 2 is used for a parse or start failure.
            setApplicationReturnValue (2);
            quit();
            return;
        }

        VANTREL_LOG_AT (vantrel::LogLevel::Info, "App::initialise", "Plugin host is running");
    }

    // Released here and again in the destructor; resetting an empty pointer does nothing, so
    // either order works.
    void shutdown() override { server.reset(); }

private:
    std::unique_ptr<vantrel::PluginHostServer> server;
};

START_JUCE_APPLICATION (App)
