/*
 * Keeps the harness rows registered by module test files and returns them ordered by each type's
 * position in the identity list. Types without an identity sort after all others.
 */
#include "tests/effects/ModuleCases.h"

#include "tests/effects/ModuleIdentities.h"

#include <algorithm>

namespace vnt::test
{
namespace
{
    std::vector<ModuleCase>& rows()
    {
        // A function-local static, so it is constructed before any static HarnessRow in another
        // file pushes to it.
        static std::vector<ModuleCase> all;
        return all;
    }

    std::ptrdiff_t publishedIndex (std::string_view typeId)
    {
        const auto* identity = findIdentity (typeId);
        return identity == nullptr ? std::ssize (moduleIdentities()) : identity - moduleIdentities().data();
    }
} // namespace

HarnessRow::HarnessRow (ModuleCase row)
{
    rows().push_back (std::move (row));
}

std::span<const ModuleCase> moduleCases()
{
    auto& all = rows();
    std::stable_sort (all.begin(), all.end(), [] (const ModuleCase& a, const ModuleCase& b)
                      { return publishedIndex (a.typeId) < publishedIndex (b.typeId); });
    return all;
}

const ModuleCase* findCase (std::string_view typeId)
{
    const auto all = moduleCases();
    const auto it = std::find_if (all.begin(), all.end(), [typeId] (const ModuleCase& c) { return c.typeId == typeId; });
    return it == all.end() ? nullptr : &*it;
}
} // namespace vnt::test
