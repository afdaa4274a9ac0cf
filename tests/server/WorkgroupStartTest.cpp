// The start of a host whose engine left a workgroup port: the start takes the port and asks the
// engine once, before the channel exists. Own binary: the process-wide holder keeps the port.

#include "../wire/LogCapture.h"
#include "../workgroup/EngineService.h"
#include "engine/EngineRegion.h"
#include "engine/EngineWire.h"
#include "host/PluginHostServer.h"
#include "host/WorkgroupHandoff.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

using namespace testengine;
namespace mach = vantrel::platform::mach;

TEST (WorkgroupAtStart, TheStartTakesThePortAndAsksTheEngineOnce)
{
    juce::ScopedJuceInitialiser_GUI juce;
    LogCapture log;
    mach::Task hostTask;
    const mach::ScopedTaskSelf inHost { hostTask };
    vantrel::test::EngineService engine;
    // An engine without a workgroup at present: the holder installs none, so it owns nothing.
    engine.script ({ vantrel::test::EngineService::Answer::noWorkgroup });
    engine.passPortTo (hostTask);

    auto& holder = vantrel::HelperWorkgroup::instance();
    const auto generationBefore = holder.generation();

    EngineRegion region;
    auto [hostEnd, engineEnd] = socketPair();
    vantrel::PluginHostServer server ([] {});
    vantrel::PluginHostServer::Arguments arguments;
    arguments.channel = vantrel::OwnedHandle (hostEnd.release());
    arguments.region = vantrel::OwnedHandle (region.duplicateFd());
    arguments.regionSize = region.size();
    juce::String error;
    ASSERT_TRUE (server.start (std::move (arguments), error)) << error;

    EXPECT_EQ (engine.requestsSeen(), 1);
    EXPECT_EQ (holder.generation(), generationBefore + 1);
    EXPECT_EQ (holder.currentWorkgroup(), nullptr);
    EXPECT_EQ (log.count (vantrel::LogLevel::Info, "vantrel::PluginHostServer::start",
                          "No audio workgroup handoff: The engine passed no workgroup port"),
               0);
    EXPECT_EQ (log.problems(), 0);
}
