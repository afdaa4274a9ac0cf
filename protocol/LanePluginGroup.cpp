#include "protocol/LanePluginGroup.h"

namespace
{
/** A chain of four empty slots: audio passes through untouched, nothing adds latency, and every
    operation on a plugin finds none. */
class EmptyPluginGroup final : public IPluginGroup
{
public:
    explicit EmptyPluginGroup (const juce::String& name) : laneName (name) {}

    void setParameter (const PluginInstanceId&, const juce::String&, float) override {}
    juce::String getParameterValueAsText (const PluginInstanceId&, const juce::String&) const override { return {}; }
    float getParameterValue (const PluginInstanceId&, const juce::String&) const override { return 0.0f; }

    LoadPluginResult loadPlugin (const juce::PluginDescription&, std::optional<PluginInstanceId> requestedId) override
    {
        return notFound<LoadPluginResult> (requestedId.value_or (PluginInstanceId::null()));
    }

    PluginResult removePlugin (const PluginInstanceId& id) override { return notFound<PluginResult> (id); }

    PluginResult setPluginGuiVisibility (const PluginInstanceId& id, PluginVisibility) override
    {
        return notFound<PluginResult> (id);
    }

    PluginVisibilityResult getPluginGuiVisibility (const PluginInstanceId& id) const override
    {
        return notFound<PluginVisibilityResult> (id);
    }

    PluginVisibilityResult togglePluginGuiVisibility (const PluginInstanceId& id) override
    {
        return notFound<PluginVisibilityResult> (id);
    }

    void restorePluginGuiVisibility() override {}

    PluginResult setPluginProcessingEnabled (const PluginInstanceId& id, bool) override { return notFound<PluginResult> (id); }

    GetPluginStateResult getState (const PluginInstanceId& id) const override { return notFound<GetPluginStateResult> (id); }

    PluginResult setState (const PluginInstanceId& id, const juce::MemoryBlock&) override { return notFound<PluginResult> (id); }

    std::map<PluginInstanceId, float> getProcessCpuPerformancePerPlugin() const override { return {}; }

    void resetProcessing() override {}
    int getLatency() const override { return 0; }
    void process (juce::AudioBuffer<float>&, AudioPlayheadDelay&) override {}

    std::optional<LoadPluginResult> loadPluginAsync (const juce::PluginDescription& description,
                                                     std::optional<PluginInstanceId> requestedId,
                                                     std::function<void (LoadPluginResult)>) override
    {
        return loadPlugin (description, requestedId);
    }

private:
    template <typename Result>
    Result notFound (const PluginInstanceId& id) const
    {
        Result result;
        result.errorNotFound (id, laneName);
        return result;
    }

    const juce::String laneName;
};
} // namespace

std::unique_ptr<IPluginGroup> makeLanePluginGroup (const juce::String& laneName, LaneGate& gate)
{
    juce::ignoreUnused (gate);
    return std::make_unique<EmptyPluginGroup> (laneName);
}
