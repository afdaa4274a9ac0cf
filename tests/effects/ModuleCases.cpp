#include "tests/effects/ModuleCases.h"

#include "effects/Trim.h"

#include <algorithm>

namespace vnt::test
{
namespace
{
    std::vector<ModuleCase> makeCases()
    {
        std::vector<ModuleCase> cases;

        cases.push_back ({
            .typeId = "vnt.trim",
            .heavy = { { "level", -7.5f }, { "vca", 0.6f } },
            .processesEveryChannel = true,
            .silenceSeconds = 0.5,
            .states = [] (const Module& m, StateList& s)
            {
                const auto& t = dynamic_cast<const Trim&> (m);
                s.addAll (std::initializer_list<float> { t.levelRamp.current, t.levelRamp.step,
                                                         t.vcaSmoother.current, t.vcaSmoother.difference });
            },
        });

        return cases;
    }
} // namespace

std::span<const ModuleCase> moduleCases()
{
    static const auto cases = makeCases();
    return cases;
}

const ModuleCase* findCase (std::string_view typeId)
{
    const auto all = moduleCases();
    const auto it = std::find_if (all.begin(), all.end(), [typeId] (const ModuleCase& c) { return c.typeId == typeId; });
    return it == all.end() ? nullptr : &*it;
}
} // namespace vnt::test
