// The chain of four slots: where loads go, refusals, reload by id, removal, the processing loop
// with its hook and the delayed playhead per slot, latency and load figures, and an asynchronous
// load that is still pending when the next one comes.

#include "ChainSupport.h"

#include <gtest/gtest.h>

#include <array>

using namespace chaintest;
using namespace slottest;
using vantrel::LogLevel;

namespace
{
// Four distinct names, enough to fill every slot of the chain.
const std::vector<std::string> fourPlugins { "VantrelTestEffect", "VantrelTestLatency", "VantrelTestParams",
                                             "VantrelTestNoEditor" };

// An id that no slot carries.
const juce::Uuid unknownId ("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");

class ChainTest : public ::testing::Test
{
protected:
    void SetUp() override { ensureMessageThread(); }

    SlotLog log;
    Lane lane;
};

TEST_F (ChainTest, NewGroupPassesAudioThroughWithNothingToReport)
{
    ASSERT_EQ (lane.group.slots.size(), 4u);
    for (const auto& slot : lane.group.slots)
    {
        EXPECT_EQ (slot->gate, &lane.gate);
        EXPECT_EQ (slot->instance, nullptr);
    }
    EXPECT_EQ (lane.group.getLatency(), 0);
    EXPECT_TRUE (lane.group.getProcessCpuPerformancePerPlugin().empty());

    // Pushes one empty playhead entry so process has a position to read.
    AudioPlayheadDelay delay (441000);
    delay.push ({});
    auto block = rampBlock (256, 1);
    const auto original = rampBlock (256, 1);
    lane.group.process (block, delay);
    EXPECT_EQ (delay.getLatency(), 0);
    // Every sample of both channels is unchanged, because an empty chain leaves the block as it
    // is.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (block.getSample (ch, i), original.getSample (ch, i));
}

TEST_F (ChainTest, FifthLoadAndSecondOfTheSameNameAreRefused)
{
    std::vector<Plugin*> loaded;
    for (const auto& name : fourPlugins)
        loadOk (lane.group, name);
    for (const auto& slot : lane.group.slots)
        loaded.push_back (slot.get());
    EXPECT_EQ (chainNames (lane.group), fourPlugins);

    // Mode 0 loads synchronously and mode 1 asynchronously. An immediate asynchronous answer comes
    // back in the optional, and it must carry the same refusal.
    for (const auto mode : { 0, 1 })
    {
        const auto fifth = mode == 0 ? lane.group.loadPlugin (plugin ("VantrelTestBusy"), std::nullopt)
                                     : lane.group.loadPluginAsync (plugin ("VantrelTestBusy"), std::nullopt, {})
                                           .value_or (LoadPluginResult());
        EXPECT_EQ (fifth.errorMessage, "No free plugin slots available");
        EXPECT_FALSE (fifth.pluginId.has_value());
    }
    EXPECT_EQ (chainNames (lane.group), fourPlugins);

    // Removing a slot frees room, so the refusal below comes from the name alone, with or without
    // a new id.
    lane.group.removePlugin (lane.group.slots[3]->pluginId);
    const auto again = lane.group.loadPlugin (plugin ("VantrelTestEffect"), std::nullopt);
    EXPECT_EQ (again.errorMessage, "Plugin with same name is already loaded");
    const auto againUnknown = lane.group.loadPlugin (plugin ("VantrelTestEffect"), unknownId);
    EXPECT_EQ (againUnknown.errorMessage, "Plugin with same name is already loaded");
    EXPECT_EQ (log.count (LogLevel::Error, "PluginResult::error",
                          "PluginResult::error Plugin with same name is already loaded (for lane Deck A)"),
               2);
    // The refused loads left the freed last slot empty.
    EXPECT_EQ (lane.group.slots[3]->instance, nullptr);
}

TEST_F (ChainTest, ReloadByIdAnswersTheExistingSlotWithoutLoading)
{
    const auto id = loadOk (lane.group, "VantrelTestEffect");
    const auto* instance = lane.group.slots[0]->instance.get();

    // An id a slot already carries answers with that slot. No new instance is made and no other
    // slot is filled.
    const auto reload = lane.group.loadPlugin (plugin ("VantrelTestEffect"), id);
    EXPECT_TRUE (reload.errorMessage.isEmpty());
    EXPECT_EQ (reload.pluginId, id);
    EXPECT_EQ (lane.group.slots[0]->instance.get(), instance);
    EXPECT_EQ (chainNames (lane.group), (std::vector<std::string> { "VantrelTestEffect", "", "", "" }));
    EXPECT_EQ (log.count (LogLevel::Info, "PluginGroup::findPluginForLoadPlugin",
                          "Plugin found for instance id: " + lane.group.slots[0]->getReadablePluginString().toStdString()
                              + " (for lane Deck A)"),
               1);

    // An id no slot carries: the new plugin is installed under it.
    const auto fresh = lane.group.loadPlugin (plugin ("VantrelTestLatency"), unknownId);
    EXPECT_TRUE (fresh.errorMessage.isEmpty());
    EXPECT_EQ (lane.group.slots[1]->pluginId, unknownId);
    EXPECT_EQ (log.count (LogLevel::Info, "PluginGroup::findPluginForLoadPlugin",
                          "Checking whether plugin with instance id exists: " + unknownId.toDashedString().toStdString()
                              + " (for lane Deck A)"),
               1);
}

TEST_F (ChainTest, RemovingTheMiddleKeepsTheOrderAndFreesASlotAtTheEnd)
{
    const auto first = loadOk (lane.group, "VantrelTestEffect");
    const auto second = loadOk (lane.group, "VantrelTestLatency");
    const auto third = loadOk (lane.group, "VantrelTestParams");
    const auto readable = lane.group.slots[1]->getReadablePluginString();

    // Removal shifts the later plugins one slot forward. The chain keeps four slots, and the freed
    // slot at the end is on the same gate.
    const auto removed = lane.group.removePlugin (second);
    EXPECT_TRUE (removed.errorMessage.isEmpty());
    EXPECT_EQ (removed.pluginId, second);
    ASSERT_EQ (lane.group.slots.size(), 4u);
    EXPECT_EQ (chainNames (lane.group), (std::vector<std::string> { "VantrelTestEffect", "VantrelTestParams", "", "" }));
    EXPECT_EQ (lane.group.slots[0]->pluginId, first);
    EXPECT_EQ (lane.group.slots[1]->pluginId, third);
    EXPECT_EQ (lane.group.slots[3]->gate, &lane.gate);
    EXPECT_EQ (log.count (LogLevel::Info, "PluginGroup::removePlugin",
                          "Plugin removed for instance id " + readable.toStdString() + " (for lane Deck A)"),
               1);

    // The name is free again, and the next load takes the first free slot.
    loadOk (lane.group, "VantrelTestLatency");
    EXPECT_EQ (chainNames (lane.group),
               (std::vector<std::string> { "VantrelTestEffect", "VantrelTestParams", "VantrelTestLatency", "" }));
}

TEST_F (ChainTest, AnUnknownIdFindsNothing)
{
    loadOk (lane.group, "VantrelTestEffect");
    const auto text = "No plugin found for plugin id " + unknownId.toDashedString();

    EXPECT_EQ (lane.group.removePlugin (unknownId).errorMessage, text);
    EXPECT_EQ (lane.group.setPluginProcessingEnabled (unknownId, true).errorMessage, text);
    EXPECT_EQ (lane.group.setPluginGuiVisibility (unknownId, PluginVisibility::hidden).errorMessage, text);
    EXPECT_EQ (lane.group.getPluginGuiVisibility (unknownId).errorMessage, text);
    EXPECT_EQ (lane.group.togglePluginGuiVisibility (unknownId).errorMessage, text);
    EXPECT_EQ (lane.group.getState (unknownId).errorMessage, text);
    EXPECT_EQ (lane.group.setState (unknownId, juce::MemoryBlock (4, true)).errorMessage, text);
    EXPECT_EQ (lane.group.getPluginParameterLayout (unknownId), nullptr);
    EXPECT_EQ (chainNames (lane.group), (std::vector<std::string> { "VantrelTestEffect", "", "", "" }));

    // With the null id, reading or toggling visibility gives its own error and no id.
    for (const auto& empty : { lane.group.getPluginGuiVisibility (PluginInstanceId::null()),
                               lane.group.togglePluginGuiVisibility (PluginInstanceId::null()) })
    {
        EXPECT_EQ (empty.errorMessage, "Cannot retreive plugin visibility with an empty plugin instance id");
        EXPECT_FALSE (empty.pluginId.has_value());
    }
}

TEST_F (ChainTest, LatencyCountsSwitchedOffPlugins)
{
    const auto latency = loadOk (lane.group, "VantrelTestLatency");
    const auto effect = loadOk (lane.group, "VantrelTestEffect");
    // Only the latency plugin contributes, 100 samples in total.
    EXPECT_EQ (lane.group.getLatency(), 100);

    EXPECT_TRUE (lane.group.setPluginProcessingEnabled (latency, false).errorMessage.isEmpty());
    EXPECT_TRUE (lane.group.setPluginProcessingEnabled (effect, true).errorMessage.isEmpty());
    // Switching a plugin off leaves its latency in the sum.
    EXPECT_EQ (lane.group.getLatency(), 100);
}

/** What the hook saw: the slot, whether before or after, and the time the slot's playhead held. */
struct HookCall
{
    const Plugin* slot;
    bool processing;
    std::int64_t seen;
};

// Holds at most 16 calls; later calls are dropped. record is static so it can be passed as a plain
// function pointer with this object as the context.
struct HookLog
{
    std::array<HookCall, 16> calls {};
    std::size_t count = 0;

    static void record (void* context, const Plugin& slot, bool processing)
    {
        auto& self = *static_cast<HookLog*> (context);
        if (self.count < self.calls.size())
            self.calls[self.count++] = { &slot, processing, slot.playhead.position.getTimeInSamples().orFallback (-1) };
    }
};

AudioPlayhead at (std::int64_t samples)
{
    juce::AudioPlayHead::PositionInfo info;
    info.setTimeInSamples (samples);
    return AudioPlayhead (info);
}

TEST_F (ChainTest, HookBracketsEachSlotWhichSeesThePlayheadDelayedByTheLatencyBeforeIt)
{
    loadOk (lane.group, "VantrelTestEffect");
    loadOk (lane.group, "VantrelTestLatency");
    loadOk (lane.group, "VantrelTestParams");
    for (const auto& slot : lane.group.slots)
        slot->enableProcessing (true);

    HookLog hook;
    lane.group.setProcessingHook (&HookLog::record, &hook);

    AudioPlayheadDelay delay (441000);
    for (std::int64_t block = 0; block < 4; ++block)
        delay.push (at (block * 2048));
    delay.accumulateLatency (48); // the block's upstream latency

    auto audio = rampBlock (2048, 0);
    onLaneThread ([&] { lane.group.process (audio, delay); });

    const std::int64_t newest = 3 * 2048;
    // Slots 0 and 1 see 6144 - 48 = 6096. The latency plugin in slot 1 adds 100, so slots 2 and 3
    // see 6144 - 148 = 5996.
    const std::array<std::int64_t, 4> expected { newest - 48, newest - 48, newest - 148, newest - 148 };
    // Two calls per slot, including the empty slot 3, so 8 in all.
    ASSERT_EQ (hook.count, 8u);
    for (std::size_t i = 0; i < 4; ++i)
    {
        const auto& before = hook.calls[2 * i];
        const auto& after = hook.calls[2 * i + 1];
        EXPECT_EQ (before.slot, lane.group.slots[i].get());
        EXPECT_TRUE (before.processing);
        EXPECT_EQ (before.seen, -1) << "slot " << i << " had not run yet";
        EXPECT_EQ (after.slot, lane.group.slots[i].get());
        EXPECT_FALSE (after.processing);
        EXPECT_EQ (after.seen, expected[i]) << "slot " << i;
    }
    // After the block the delay carries the 48 upstream samples plus the chain's 100.
    EXPECT_EQ (delay.getLatency(), 148);

    // The lane thread stops and removes its hook.
    lane.group.setProcessingHook (nullptr, nullptr);
    delay.push (at (4 * 2048));
    onLaneThread ([&] { lane.group.process (audio, delay); });
    // With the hook removed, the next block adds no calls.
    EXPECT_EQ (hook.count, 8u);
}

TEST_F (ChainTest, LoadFiguresOnlyForLoadedSlots)
{
    const auto effect = loadOk (lane.group, "VantrelTestEffect");
    const auto params = loadOk (lane.group, "VantrelTestParams");
    for (const auto& slot : lane.group.slots)
        slot->enableProcessing (true);

    AudioPlayheadDelay delay (441000);
    auto audio = rampBlock (2048, 0);
    onLaneThread ([&] {
        for (int block = 0; block < 20; ++block)
        {
            delay.push (at (block * 2048));
            lane.group.process (audio, delay);
        }
    });

    // Only the two loaded slots get a figure, and each lies in (0, 100].
    const auto loads = lane.group.getProcessCpuPerformancePerPlugin();
    ASSERT_EQ (loads.size(), 2u);
    ASSERT_EQ (loads.count (effect), 1u);
    ASSERT_EQ (loads.count (params), 1u);
    for (const auto& [id, load] : loads)
    {
        EXPECT_GT (load, 0.0f);
        EXPECT_LE (load, 100.0f);
    }

    // After a reset every figure reads 0.
    lane.group.resetProcessing();
    for (const auto& [id, load] : lane.group.getProcessCpuPerformancePerPlugin())
        EXPECT_EQ (load, 0.0f);
}

TEST_F (ChainTest, AsynchronousLoadsInARowEndInTwoSlots)
{
    // The slow plugin takes 1.5 s to create: the second load comes while the first is pending.
    std::vector<LoadPluginResult> delivered;
    const auto collect = [&] (LoadPluginResult result) { delivered.push_back (std::move (result)); };

    // A pending load returns nothing at once; its result arrives through the callback.
    EXPECT_FALSE (lane.group.loadPluginAsync (plugin ("VantrelTestSlowLoad"), std::nullopt, collect).has_value());
    // The same name is refused at once even while its first load is still pending.
    const auto sameName = lane.group.loadPluginAsync (plugin ("VantrelTestSlowLoad"), std::nullopt, collect);
    ASSERT_TRUE (sameName.has_value());
    EXPECT_EQ (sameName->errorMessage, "Plugin with same name is already loaded");
    EXPECT_FALSE (lane.group.loadPluginAsync (plugin ("VantrelTestEffect"), std::nullopt, collect).has_value());

    ASSERT_TRUE (pumpUntil ([&] { return delivered.size() >= 2; }));
    drainMessages();
    ASSERT_EQ (delivered.size(), 2u);
    for (const auto& result : delivered)
        EXPECT_TRUE (result.errorMessage.isEmpty()) << result.errorMessage;

    // The slots follow the order of the requests, not the order in which the loads finished.
    EXPECT_EQ (chainNames (lane.group), (std::vector<std::string> { "VantrelTestSlowLoad", "VantrelTestEffect", "", "" }));
    for (const auto& result : delivered)
    {
        const auto* slot = result.pluginDescription.name == "VantrelTestSlowLoad" ? lane.group.slots[0].get()
                                                                                   : lane.group.slots[1].get();
        EXPECT_EQ (result.pluginId, slot->pluginId);
    }

    // Completed loads hold their slots as any load does.
    const auto fresh = lane.group.loadPlugin (plugin ("VantrelTestSlowLoad"), std::nullopt);
    EXPECT_EQ (fresh.errorMessage, "Plugin with same name is already loaded");
}

TEST_F (ChainTest, AnAsynchronousLoadAnsweredAtOnceReservesNothing)
{
    // Instruments are refused before any instance is made.
    const auto refused = lane.group.loadPluginAsync (plugin ("VantrelTestInstrument"), std::nullopt, {});
    ASSERT_TRUE (refused.has_value());
    EXPECT_FALSE (refused->errorMessage.isEmpty());

    // The refused request left the first slot free, and the synchronous load takes it.
    loadOk (lane.group, "VantrelTestEffect");
    EXPECT_EQ (chainNames (lane.group), (std::vector<std::string> { "VantrelTestEffect", "", "", "" }));
    const auto again = lane.group.loadPluginAsync (plugin ("VantrelTestInstrument"), std::nullopt, {});
    ASSERT_TRUE (again.has_value());
    // A second request is not refused for its name, because the first refusal reserved nothing.
    EXPECT_NE (again->errorMessage, "Plugin with same name is already loaded");
}

TEST_F (ChainTest, TheAllZeroIdPassesOverAPendingLoad)
{
    int calls = 0;
    EXPECT_FALSE (lane.group.loadPluginAsync (plugin ("VantrelTestSlowLoad"), std::nullopt,
                                              [&] (LoadPluginResult) { ++calls; })
                      .has_value());
    // The pending slot is no empty slot: the all-zero id reaches the next one.
    const auto removed = lane.group.removePlugin (PluginInstanceId::null());
    // The removal succeeds, and the pending load still ends up in slot 0 once its callback has
    // run.
    EXPECT_TRUE (removed.errorMessage.isEmpty());
    drainMessages();
    ASSERT_TRUE (pumpUntil ([&] { return calls > 0; }));
    EXPECT_EQ (chainNames (lane.group), (std::vector<std::string> { "VantrelTestSlowLoad", "", "", "" }));
}
} // namespace
