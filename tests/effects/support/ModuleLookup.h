#pragma once

// How the effect tests and the effect benchmark reach a module by its type identifier and a
// row by its identifier. Header-only so that the benchmark needs no test library.

#include "effects/Registry.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace vnt::lookup
{
/** A fresh instance from the registry's first entry of this type, or null. */
inline std::unique_ptr<Module> createModule (std::string_view typeId)
{
    for (const auto& [id, factory] : Registry::instance().entries())
        if (id == typeId)
            return factory();
    return nullptr;
}

/** Position of the type in registration order; the entry count for a type not registered. */
inline std::size_t registrationIndex (std::string_view typeId)
{
    const auto& entries = Registry::instance().entries();
    std::size_t i = 0;
    while (i < entries.size() && entries[i].first != typeId)
        ++i;
    return i;
}

/** Index of the row with this id, or -1. */
inline int rowIndex (const Module& module, std::string_view id)
{
    const auto rows = module.params();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].id == id)
            return static_cast<int> (i);
    return -1;
}

/** Whether index names a row of the module's table. */
inline bool isRow (const Module& module, int index)
{
    return index >= 0 && static_cast<std::size_t> (index) < module.params().size();
}
} // namespace vnt::lookup
