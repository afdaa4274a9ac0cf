#pragma once

#include "effects/Module.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vnt
{
/** Type identifiers and factories of the effect modules, filled by the modules' static
    registrars before main and read-only afterwards, so it takes no lock. */
class Registry
{
public:
    using Factory = std::function<std::unique_ptr<Module>()>;
    using Entry = std::pair<std::string, Factory>;

    Registry() = default;
    ~Registry();

    Registry (const Registry&) = delete;
    Registry& operator= (const Registry&) = delete;

    /** The process-wide registry, built by whichever registrar runs first. */
    static Registry& instance();

    /** Appends an entry; a type registered twice simply has two entries. */
    void add (std::string typeId, Factory factory);

    /** Entries in registration order. */
    const std::vector<Entry>& entries() const noexcept { return registered; }

private:
    std::vector<Entry> registered;
};

namespace detail
{
    /** One static instance per module source file registers that module. A probe instance
        gives the type identifier, so the identifier is written once, in the module. */
    template <typename T>
    class Registrar
    {
    public:
        Registrar()
        {
            auto& registry = Registry::instance();
            const T probe;
            registry.add (std::string (probe.type()), [] () -> std::unique_ptr<Module> { return std::make_unique<T>(); });
        }
    };
} // namespace detail
} // namespace vnt
