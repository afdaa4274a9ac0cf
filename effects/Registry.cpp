#include "effects/Registry.h"

namespace vnt
{
Registry& Registry::instance()
{
    static Registry registry;
    return registry;
}

void Registry::add (std::string typeId, Factory factory)
{
    registered.emplace_back (std::move (typeId), std::move (factory));
}
} // namespace vnt
