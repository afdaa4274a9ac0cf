#pragma once

#include "host/OwnedHandle.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace vantrel
{
/** The largest region: the 64-byte header and 64 lane slots of 69504 bytes. */
inline constexpr std::uint64_t maxRegionSize = 64 + 64 * 69504;

class PluginHostServer
{
public:
    /** What host mode takes from its command line. Destruction closes region, then channel. */
    struct Arguments
    {
        OwnedHandle channel;
        OwnedHandle region;
        std::uint64_t regionSize = 0;
    };

    explicit PluginHostServer (std::function<void()> quitFunction);
    ~PluginHostServer();

    PluginHostServer (const PluginHostServer&) = delete;
    PluginHostServer& operator= (const PluginHostServer&) = delete;

    static std::optional<Arguments> parseArguments (const juce::StringArray& arguments, juce::String& error);

    bool start (Arguments arguments, juce::String& error);

private:
    std::function<void()> quit;
    std::atomic<bool> quitCalled { false };
};
} // namespace vantrel
