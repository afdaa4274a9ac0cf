#include "host/PluginHostServer.h"

#include "host/CommandLine.h"

#include <cstdlib>

namespace vantrel
{
namespace
{
// 1 to 19 ASCII digits with a value from 1 to 65535; -1 for anything else.
int readHandle (const juce::String& text)
{
    const auto length = text.length();
    if (length < 1 || length > 19)
        return -1;

    std::uint64_t value = 0;
    for (auto c : text)
    {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + static_cast<std::uint64_t> (c - '0');
        if (value > 65535)
            return -1; // also keeps the sum far from overflowing
    }
    return value >= 1 ? static_cast<int> (value) : -1;
}
} // namespace

PluginHostServer::PluginHostServer (std::function<void()> quitFunction) : quit (std::move (quitFunction)) {}

PluginHostServer::~PluginHostServer() = default;

std::optional<PluginHostServer::Arguments> PluginHostServer::parseArguments (const juce::StringArray& arguments,
                                                                             juce::String& error)
{
    const auto channelText = getOptionValue (arguments, channelOption);
    const auto regionText = getOptionValue (arguments, regionOption);

    if (channelText.isEmpty() || ! regionText.containsChar (':'))
    {
        error = "Expected " + channelOption + "<handle> and " + regionOption + "<handle>:<size>";
        return std::nullopt;
    }

    const auto colon = regionText.indexOfChar (':');
    const int channelFd = readHandle (channelText);
    const int regionFd = readHandle (regionText.substring (0, colon));
    const auto size = std::strtoll (regionText.substring (colon + 1).toRawUTF8(), nullptr, 10);

    // One descriptor given as both handles would be closed twice: own it once and refuse.
    OwnedHandle channel (channelFd);
    OwnedHandle region (regionFd != channelFd ? regionFd : -1);

    if (! channel.isValid() || regionFd == -1 || regionFd == channelFd || size < 1
        || static_cast<std::uint64_t> (size) > maxRegionSize)
    {
        error = "Invalid plugin host handles";
        return std::nullopt;
    }

    Arguments result;
    result.channel = std::move (channel);
    result.region = std::move (region);
    result.regionSize = static_cast<std::uint64_t> (size);
    return result;
}

bool PluginHostServer::start (Arguments arguments, juce::String& error)
{
    juce::ignoreUnused (arguments);
    error = "The plugin host server is not available in this build";
    return false;
}
} // namespace vantrel
