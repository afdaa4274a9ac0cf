#pragma once

#include "host/LaneGate.h"
#include "plugins/IPluginGroup.h"
#include "plugins/PluginHost.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

/** A lane's chain of four plugin slots, in processing order. A plugin is addressed by its id;
    a slot's place changes when an earlier slot is removed. */
class PluginGroup final : public IPluginGroup
{
public:
    static constexpr std::size_t slotCount = 4;

    /** `laneGate` may be null; each slot then keeps its own gate. */
    PluginGroup (const juce::String& laneNameToUse, LaneGate* laneGate);
    ~PluginGroup() override;
    PluginGroup (const PluginGroup&) = delete;
    PluginGroup& operator= (const PluginGroup&) = delete;

    void ensurePluginSlotsAvailable();

    /** The slot a load goes to, or the result to answer at once. */
    std::pair<std::optional<LoadPluginResult>, Plugin*> findPluginForLoadPlugin (
        const std::optional<PluginInstanceId>& requestedId, const juce::PluginDescription& description) const;

    void setParameter (const PluginInstanceId& id, const juce::String& parameterId, float value) override;
    juce::String getParameterValueAsText (const PluginInstanceId& id, const juce::String& parameterId) const override;
    float getParameterValue (const PluginInstanceId& id, const juce::String& parameterId) const override;

    LoadPluginResult loadPlugin (const juce::PluginDescription& description,
                                 std::optional<PluginInstanceId> requestedId) override;
    std::optional<LoadPluginResult> loadPluginAsync (const juce::PluginDescription& description,
                                                     std::optional<PluginInstanceId> requestedId,
                                                     std::function<void (LoadPluginResult)> onLoaded) override;
    PluginResult removePlugin (const PluginInstanceId& id) override;

    PluginResult setPluginGuiVisibility (const PluginInstanceId& id, PluginVisibility visibility) override;
    PluginVisibilityResult getPluginGuiVisibility (const PluginInstanceId& id) const override;
    PluginVisibilityResult togglePluginGuiVisibility (const PluginInstanceId& id) override;
    void restorePluginGuiVisibility() override;

    PluginResult setPluginProcessingEnabled (const PluginInstanceId& id, bool enabled) override;

    GetPluginStateResult getState (const PluginInstanceId& id) const override;
    PluginResult setState (const PluginInstanceId& id, const juce::MemoryBlock& state) override;

    std::map<PluginInstanceId, float> getProcessCpuPerformancePerPlugin() const override;

    void resetProcessing() override;
    int getLatency() const override;
    void process (juce::AudioBuffer<float>& buffer, AudioPlayheadDelay& delay) override;

    const ParameterLayout* getPluginParameterLayout (const PluginInstanceId& id) const override;

    void setProcessingHook (ProcessingHook hook, void* context) override;

    /** The first slot in chain order that carries the id, loaded or not. */
    Plugin* findSlot (const PluginInstanceId& id) const noexcept;

    const juce::String laneName;
    const juce::String laneLabel;
    LaneGate* const gate;
    std::vector<std::unique_ptr<Plugin>> slots;
    ProcessingHook processingHook = nullptr;
    void* processingHookContext = nullptr;

private:
    /** Slots whose asynchronous load is still pending, with the name of the plugin on its way:
        such a slot is not free and its name counts as loaded. */
    std::map<const Plugin*, juce::String> pendingLoads;
};
