#pragma once

/** A hosted plugin's editor in a desktop window of its own, owned by the plugin's slot. */
class PluginWindow
{
public:
    PluginWindow() = default;
    PluginWindow (const PluginWindow&) = delete;
    PluginWindow& operator= (const PluginWindow&) = delete;
    virtual ~PluginWindow() = default;
};
