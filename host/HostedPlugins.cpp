/*
 * Keeps a lane's fixed table of hosted plugins. add reuses an id's entry or claims the first free
 * one with a fresh generation, and remove frees it. The finders scan all 32 entries, counting one
 * as in use only while its plugin pointer is non-null.
 */
#include "host/HostedPlugins.h"

Plugin* HostedPlugins::findGeneration (std::uint32_t generation) const noexcept
{
    for (const auto& candidate : entries)
    {
        auto* plugin = candidate.plugin.load (std::memory_order_acquire);
        if (plugin != nullptr && candidate.generation == generation)
            return plugin;
    }
    return nullptr;
}

int HostedPlugins::findSlot (const PluginInstanceId& id) const noexcept
{
    for (int index = 0; index < numEntries; ++index)
    {
        const auto& candidate = entry (index);
        if (candidate.plugin.load (std::memory_order_acquire) != nullptr && candidate.id == id)
            return index;
    }
    return -1;
}

std::optional<HostedPlugins::Assignment> HostedPlugins::add (Plugin* plugin, const PluginInstanceId& id) noexcept
{
    // Adding an id that is already present keeps its slot and generation; the plugin pointer
    // passed in is then not stored.
    if (const auto existing = findSlot (id); existing >= 0)
        return Assignment { existing, entry (existing).generation };

    for (int index = 0; index < numEntries; ++index)
    {
        auto& candidate = entry (index);
        if (candidate.plugin.load (std::memory_order_relaxed) != nullptr)
            continue;

        candidate.id = id;
        // Generations count up from 1 per table, so a live entry is never tagged 0. The plugin is
        // stored last to publish the filled entry.
        candidate.generation = nextGeneration++;
        candidate.enabled = false;
        candidate.plugin.store (plugin, std::memory_order_release);
        return Assignment { index, candidate.generation };
    }
    return std::nullopt;
}

void HostedPlugins::remove (const PluginInstanceId& id) noexcept
{
    const auto index = findSlot (id);
    if (index < 0)
        return;

    auto& freed = entry (index);
    freed.plugin.store (nullptr, std::memory_order_release);
    freed.id = PluginInstanceId::null();
}
