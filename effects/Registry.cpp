#include "effects/Registry.h"

namespace vnt
{
Registry& Registry::instance()
{
    static Registry registry;
    return registry;
}

// Entries go in the reverse order of their registration, like the statics that made them.
Registry::~Registry()
{
    while (! registered.empty())
        registered.pop_back();
}

void Registry::add (std::string typeId, Factory factory)
{
    registered.emplace_back (std::move (typeId), std::move (factory));
}
} // namespace vnt
