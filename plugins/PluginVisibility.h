#pragma once

#include <cstdint>

/** A plugin editor's state; the number travels on the channel. */
enum class PluginVisibility : std::int32_t
{
    hidden = 0,
    visible = 1,
    /** Closed by a hide-all, to be reopened by a restore. */
    hiddenForRestore = 2,
};
