/*
 * Keeps a lane's fixed row of Plugin slots and routes each request that names an id to the slot
 * holding that id. When no slot holds it, the answer is a not-found or failure result in the
 * lane's name. Every slot's parameter, editor-closed and editor-moved events are forwarded to the
 * group's own callbacks. A load rejects duplicate names and then picks the first free slot.
 * Asynchronous loads stay in pendingLoads until their completion runs, so a slot being filled is
 * neither reused nor matched as empty. Removing a slot destroys it and appends a fresh one, so the
 * row stays at slotCount.
 */
#include "plugins/PluginGroup.h"

#include "host/Logger.h"

using vantrel::LogLevel;

namespace
{
// Yields an empty suffix for an unnamed lane and otherwise a phrase that log lines append; a lane
// named "A" gives " (for lane A)".
juce::String laneLabelFor (const juce::String& laneName)
{
    return laneName.isEmpty() ? juce::String() : " (for lane " + laneName + ")";
}

// Builds a default result of the requested type and marks it as not finding the id in this lane,
// so every failed lookup reports the same way.
template <typename Result>
Result notFound (const PluginInstanceId& id, const juce::String& laneName)
{
    Result result;
    result.errorNotFound (id, laneName);
    return result;
}

// Same as notFound but with a free-form message, for refusals that are not about a missing id.
template <typename Result>
Result failed (const juce::String& message, const juce::String& laneName)
{
    Result result;
    result.error (message, laneName);
    return result;
}

const juce::String emptyIdVisibilityText ("Cannot retreive plugin visibility with an empty plugin instance id");
} // namespace

// The label is computed once here because log lines throughout the group append it.
PluginGroup::PluginGroup (const juce::String& laneNameToUse, LaneGate* laneGate)
    : laneName (laneNameToUse), laneLabel (laneLabelFor (laneNameToUse)), gate (laneGate)
{
    // A new group already holds slotCount empty slots, each wired to the group's callbacks.
    ensurePluginSlotsAvailable();
}

PluginGroup::~PluginGroup()
{
    // Destroys slots one at a time from the back of the chain forward, before the group's other
    // members go.
    while (! slots.empty())
        slots.pop_back();
}

void PluginGroup::ensurePluginSlotsAvailable()
{
    // Only appends, so existing slots keep their place and state; after a removal the one missing
    // slot is added at the end.
    while (slots.size() < slotCount)
    {
        auto slot = std::make_unique<Plugin> (laneName);
        // The slot's gate is overridden only when the group was given one.
        if (gate != nullptr)
            slot->gate = gate;

        // The group outlives its slots; each forwarder looks the group's callback up when it runs.
        slot->onParameterChanged = [this] (const PluginInstanceId& id, const Parameter& parameter) {
            if (onPluginParameterChanged)
                onPluginParameterChanged (id, parameter);
        };
        slot->onEditorClosed = [this] (const PluginInstanceId& id) {
            if (onPluginEditorClosed)
                onPluginEditorClosed (id);
        };
        slot->onEditorMoved = [this] (const PluginInstanceId& id, juce::Point<int> position) {
            if (onPluginEditorMoved)
                onPluginEditorMoved (id, position);
        };
        slots.push_back (std::move (slot));
    }
}

Plugin* PluginGroup::findSlot (const PluginInstanceId& id) const noexcept
{
    // Scans in chain order and returns the first match, so with a duplicate id the earlier slot
    // wins.
    for (const auto& slot : slots)
    {
        // A slot with a load on its way carries no id yet, but it is not empty.
        if (slot->pluginId == id && ! (id.isNull() && pendingLoads.count (slot.get()) != 0))
            return slot.get();
    }
    // A null id therefore matches the first empty slot without a pending load. The result is
    // nullptr when no slot carries the id.
    return nullptr;
}

// Loading ------------------------------------------------------------------------------------------

std::pair<std::optional<LoadPluginResult>, Plugin*> PluginGroup::findPluginForLoadPlugin (
    const std::optional<PluginInstanceId>& requestedId, const juce::PluginDescription& description) const
{
    // A requested id that already lives in this group is answered with success and no slot, so
    // repeating a load with the same id does not load a second copy.
    if (requestedId.has_value())
    {
        VANTREL_LOG (LogLevel::Info,
                     "Checking whether plugin with instance id exists: " + requestedId->toDashedString() + laneLabel);
        if (const auto* slot = findSlot (*requestedId))
        {
            VANTREL_LOG (LogLevel::Info, "Plugin found for instance id: " + slot->getReadablePluginString() + laneLabel);
            LoadPluginResult found;
            found.pluginId = *requestedId;
            return { found, nullptr };
        }
    }

    // Names are compared against both installed descriptions and pending async loads, so two quick
    // async requests for the same plugin cannot both get a slot.
    const auto nameTaken = [&] {
        for (const auto& slot : slots)
            if (slot->description.has_value() && slot->description->name == description.name)
                return true;
        for (const auto& [slot, name] : pendingLoads)
            if (name == description.name)
                return true;
        return false;
    };
    if (nameTaken())
        return { failed<LoadPluginResult> ("Plugin with same name is already loaded", laneName), nullptr };

    // The first slot with neither an instance nor a pending load is chosen, so earlier slots in
    // the chain fill first.
    for (const auto& slot : slots)
    {
        if (slot->instance != nullptr || pendingLoads.count (slot.get()) != 0)
            continue;
        // A free slot is expected to carry the null id; a mismatch is only logged and the slot is
        // still handed out.
        if (! slot->pluginId.isNull())
            VANTREL_LOG (LogLevel::Error,
                         "Fatal error - plugin instance id is valid while there is no plugin loaded" + laneLabel);
        return { std::nullopt, slot.get() };
    }

    // Reached when all slotCount slots are loaded or reserved.
    return { failed<LoadPluginResult> ("No free plugin slots available", laneName), nullptr };
}

LoadPluginResult PluginGroup::loadPlugin (const juce::PluginDescription& description,
                                          std::optional<PluginInstanceId> requestedId)
{
    // Exactly one half of the pair is set: either a ready answer or the slot to load into.
    auto [result, slot] = findPluginForLoadPlugin (requestedId, description);
    if (result.has_value())
        return std::move (*result);
    if (slot == nullptr)
        return failed<LoadPluginResult> ("plugin is null", laneName);
    return slot->loadPlugin (description, requestedId);
}

std::optional<LoadPluginResult> PluginGroup::loadPluginAsync (const juce::PluginDescription& description,
                                                              std::optional<PluginInstanceId> requestedId,
                                                              std::function<void (LoadPluginResult)> onLoaded)
{
    auto [result, slot] = findPluginForLoadPlugin (requestedId, description);
    if (result.has_value())
        return result;
    if (slot == nullptr)
        return failed<LoadPluginResult> ("plugin is null", laneName);

    // Runs only while the slot exists, and the group outlives its slots.
    auto completion = [this, slot = slot, callback = std::move (onLoaded)] (LoadPluginResult loaded) {
        // The reservation is cleared before the caller's callback, so the callback already sees
        // the slot as loaded or free and may start another load.
        pendingLoads.erase (slot);
        if (callback)
            callback (std::move (loaded));
    };

    // Reserved before the load starts, so that even a completion that came at once would find it.
    pendingLoads[slot] = description.name;
    // The slot returns a value only when the load could not start, such as a busy lane or a
    // refused description. No completion follows then, so the reservation is dropped here.
    auto immediate = slot->loadPluginAsync (description, requestedId, std::move (completion));
    if (immediate.has_value())
        pendingLoads.erase (slot);
    return immediate;
}

PluginResult PluginGroup::removePlugin (const PluginInstanceId& idToRemove)
{
    // A copy: the caller may pass the slot's own id, which goes with the slot.
    const auto id = idToRemove;
    auto* slot = findSlot (id);
    if (slot == nullptr)
        return notFound<PluginResult> (id, laneName);

    // Read before the slot is destroyed, for the log line after.
    const auto readable = slot->getReadablePluginString();
    // The slot's completion is skipped once the slot is destroyed, so its reservation has to go
    // here or the name would keep blocking loads.
    pendingLoads.erase (slot);
    // Destroying the slot unloads its plugin, and every later slot moves one place forward in the
    // chain.
    slots.erase (std::find_if (slots.begin(), slots.end(), [slot] (const auto& held) { return held.get() == slot; }));
    // A fresh empty slot is appended at the end. For example, removing the second of four slots
    // makes the third and fourth the new second and third, with a new fourth.
    ensurePluginSlotsAvailable();

    VANTREL_LOG (LogLevel::Info, "Plugin removed for instance id " + readable + laneLabel);

    PluginResult result;
    result.pluginId = id;
    return result;
}

// Editor windows -----------------------------------------------------------------------------------

PluginResult PluginGroup::setPluginGuiVisibility (const PluginInstanceId& id, PluginVisibility visibility)
{
    // The null id addresses every slot: all editors are hidden with the restore mark, which
    // restorePluginGuiVisibility later uses to reopen exactly those.
    if (id.isNull())
    {
        for (auto& slot : slots)
            slot->setGuiVisibility (PluginVisibility::hiddenForRestore);
        PluginResult result;
        result.pluginId = id;
        return result;
    }

    if (auto* slot = findSlot (id))
        return slot->setGuiVisibility (visibility);
    return notFound<PluginResult> (id, laneName);
}

PluginVisibilityResult PluginGroup::getPluginGuiVisibility (const PluginInstanceId& id) const
{
    // Unlike setPluginGuiVisibility, a null id is refused here, because findSlot would otherwise
    // match an empty slot.
    if (id.isNull())
        return failed<PluginVisibilityResult> (emptyIdVisibilityText, laneName);
    if (const auto* slot = findSlot (id))
        return slot->getGuiVisibility();
    return notFound<PluginVisibilityResult> (id, laneName);
}

PluginVisibilityResult PluginGroup::togglePluginGuiVisibility (const PluginInstanceId& id)
{
    if (id.isNull())
        return failed<PluginVisibilityResult> (emptyIdVisibilityText, laneName);
    auto* slot = findSlot (id);
    if (slot == nullptr)
        return notFound<PluginVisibilityResult> (id, laneName);

    // A slot that cannot report its visibility is passed through unchanged, and no toggle is
    // attempted.
    const auto current = slot->getGuiVisibility();
    if (current.errorMessage.isNotEmpty())
        return current;

    // Any state other than visible, including hiddenForRestore, toggles to visible.
    const auto target = current.visibility == PluginVisibility::visible ? PluginVisibility::hidden : PluginVisibility::visible;
    const auto set = slot->setGuiVisibility (target);

    // The result reports the target visibility together with the set call's id and error text.
    PluginVisibilityResult result;
    result.pluginId = set.pluginId;
    result.errorMessage = set.errorMessage;
    result.visibility = target;
    return result;
}

void PluginGroup::restorePluginGuiVisibility()
{
    // Only slots marked hiddenForRestore reopen; those hidden with plain hidden stay hidden.
    for (auto& slot : slots)
        if (slot->visibility == PluginVisibility::hiddenForRestore)
            slot->setGuiVisibility (PluginVisibility::visible);
}

// Parameters and state ------------------------------------------------------------------------------

void PluginGroup::setParameter (const PluginInstanceId& id, const juce::String& parameterId, float value)
{
    // A miss is only logged, because the call has no result to carry an error.
    if (auto* slot = findSlot (id))
        return slot->setParameter (parameterId, value);
    VANTREL_LOG_AT (LogLevel::Error, "setParameter",
                    "Cannot find plugin for (" + id.toDashedString() + ") for parameter " + parameterId + laneLabel);
}

float PluginGroup::getParameterValue (const PluginInstanceId& id, const juce::String& parameterId) const
{
    if (const auto* slot = findSlot (id))
        return slot->getParameterValue (parameterId);
    VANTREL_LOG (LogLevel::Error,
                 "Cannot find plugin for (" + id.toDashedString() + ") for parameter " + parameterId + laneLabel);
    // An unknown id yields 0 after the error log.
    return 0.0f;
}

juce::String PluginGroup::getParameterValueAsText (const PluginInstanceId& id, const juce::String& parameterId) const
{
    if (const auto* slot = findSlot (id))
        return slot->getParameterValueAsText (parameterId);
    VANTREL_LOG (LogLevel::Error,
                 "Cannot find plugin for (" + id.toDashedString() + ") for parameter " + parameterId + laneLabel);
    return {};
}

GetPluginStateResult PluginGroup::getState (const PluginInstanceId& id) const
{
    const auto* slot = findSlot (id);
    if (slot == nullptr)
        return notFound<GetPluginStateResult> (id, laneName);
    slot->flushParametersBeforeStateRead();
    return slot->readState();
}

PluginResult PluginGroup::setState (const PluginInstanceId& id, const juce::MemoryBlock& state)
{
    auto* slot = findSlot (id);
    if (slot == nullptr)
        return notFound<PluginResult> (id, laneName);
    // An empty slot that carries the id, which can only be the null id, is refused here rather
    // than passed to the slot.
    if (slot->instance == nullptr)
        return failed<PluginResult> ("setState : tried to set state but no plugin is loaded", slot->laneName);
    return slot->setState (state);
}

const ParameterLayout* PluginGroup::getPluginParameterLayout (const PluginInstanceId& id) const
{
    const auto* slot = findSlot (id);
    // The pointer is owned by the slot and lasts until that slot unloads or is removed.
    return slot != nullptr ? slot->parameterLayout.get() : nullptr;
}

// Processing ----------------------------------------------------------------------------------------

PluginResult PluginGroup::setPluginProcessingEnabled (const PluginInstanceId& id, bool enabled)
{
    auto* slot = findSlot (id);
    if (slot == nullptr)
        return notFound<PluginResult> (id, laneName);
    // The slot reads the switch once per block, so the change applies from its next block.
    slot->enableProcessing (enabled);
    PluginResult result;
    result.pluginId = id;
    return result;
}

std::map<PluginInstanceId, float> PluginGroup::getProcessCpuPerformancePerPlugin() const
{
    // Keyed by id; empty slots, which all share the null id, are left out by the instance check.
    std::map<PluginInstanceId, float> loads;
    for (const auto& slot : slots)
        if (slot->instance != nullptr)
            loads[slot->pluginId] = static_cast<float> (slot->loadMeasurer.getLoadAsPercentage());
    return loads;
}

void PluginGroup::resetProcessing()
{
    for (auto& slot : slots)
        slot->resetProcessing();
}

int PluginGroup::getLatency() const
{
    int latency = 0;
    // Sums the reported latency of every loaded slot whether or not its processing is enabled,
    // matching what process accumulates per slot.
    for (const auto& slot : slots)
        if (slot->instance != nullptr)
            latency += slot->instance->getLatencySamples();
    return latency;
}

void PluginGroup::process (juce::AudioBuffer<float>& buffer, AudioPlayheadDelay& delay)
{
    for (auto& slot : slots)
    {
        // Each slot gets the playhead shifted by the latency accumulated from the slots before it.
        const auto position = delay.getDelayed();
        // The hook brackets each slot's processing, called with true before it and false after it.
        if (processingHook != nullptr)
            processingHook (processingHookContext, *slot, true);
        slot->process (buffer, position);
        if (processingHook != nullptr)
            processingHook (processingHookContext, *slot, false);
        // A switched-off plugin delays its audio by its latency too.
        delay.accumulateLatency (slot->instance != nullptr ? slot->instance->getLatencySamples() : 0);
    }
}

void PluginGroup::setProcessingHook (ProcessingHook hook, void* context)
{
    // A plain assignment; process reads both fields on every slot of every block.
    processingHook = hook;
    processingHookContext = context;
}
