#pragma once

#include "plugins/PluginInstanceId.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

class Plugin;

/** A lane's table of hosted plugins. An entry's index is the plugin's slot number in shared
    memory (its enable word) and its generation tags the plugin's parameter changes and enable
    words; generations are never reused within a lane, so a stale word cannot reach a newer
    plugin. Written on the message thread only; the lane thread reads it inside the lane gate. */
class HostedPlugins
{
public:
    static constexpr int numEntries = 32;

    struct Entry
    {
        /** Null while free. Stored last, with release ordering, to publish the entry. */
        std::atomic<Plugin*> plugin { nullptr };
        PluginInstanceId id { PluginInstanceId::null() };
        std::uint32_t generation = 0;
        /** The enable bit the lane thread last applied; written by the lane thread only. */
        bool enabled = false;
    };

    struct Assignment
    {
        int slot = -1;
        std::uint32_t generation = 0;
    };

    /** The plugin of the in-use entry with this generation, or null. */
    Plugin* findGeneration (std::uint32_t generation) const noexcept;

    /** Index of the in-use entry with this id, or -1. */
    int findSlot (const PluginInstanceId& id) const noexcept;

    /** The entry of a plugin that has just loaded: its existing entry when the id has one,
        else the first free entry with a new generation; nothing when all are in use. */
    std::optional<Assignment> add (Plugin* plugin, const PluginInstanceId& id) noexcept;

    /** Frees the plugin's entry; call only with the lane gate closed. */
    void remove (const PluginInstanceId& id) noexcept;

    Entry& entry (int index) noexcept { return entries[static_cast<std::size_t> (index)]; }
    const Entry& entry (int index) const noexcept { return entries[static_cast<std::size_t> (index)]; }

private:
    std::array<Entry, numEntries> entries;
    std::uint32_t nextGeneration = 1;
};
