#pragma once

#include "host/Logger.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <string>
#include <vector>

/** Sends the process-wide log to a fresh file for one test; WARN and ERROR lines reach the file
    at once, so a test reads them right after the call that logs. */
class LogCapture
{
public:
    LogCapture()
    {
        vantrel::Logger::logger.Initialize (file.getFile().getFullPathName().toStdString(), vantrel::LogLevel::Audio,
                                            100000, true, false, true);
    }

    ~LogCapture()
    {
        vantrel::Logger::logger.Initialize ({}, vantrel::LogLevel::Audio, 1000, false, false, false);
    }

    LogCapture (const LogCapture&) = delete;
    LogCapture& operator= (const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        juce::StringArray text;
        file.getFile().readLines (text);
        std::vector<std::string> result;
        for (const auto& line : text)
            if (line.isNotEmpty())
                result.push_back (line.toStdString());
        return result;
    }

    /** Lines at `level` whose location and text are exactly these. */
    int count (vantrel::LogLevel level, const std::string& location, const std::string& text) const
    {
        const auto levelTag = std::string ("] [") + vantrel::logLevelName (level) + "] [";
        const auto tail = "[" + location + "] " + text;
        const auto all = lines();
        return static_cast<int> (std::count_if (all.begin(), all.end(), [&] (const std::string& line) {
            return line.find (levelTag) != std::string::npos && line.size() >= tail.size()
                   && line.compare (line.size() - tail.size(), tail.size(), tail) == 0;
        }));
    }

    /** Lines at WARN or above, whatever they say. */
    int problems() const
    {
        const auto all = lines();
        return static_cast<int> (std::count_if (all.begin(), all.end(), [] (const std::string& line) {
            for (const auto* tag : { "] [WARN ] [", "] [ERROR] [", "] [FATAL] [" })
                if (line.find (tag) != std::string::npos)
                    return true;
            return false;
        }));
    }

private:
    juce::TemporaryFile file { ".log" };
};
