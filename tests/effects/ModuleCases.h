#pragma once

#include "effects/Module.h"

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vnt::test
{
/** Parameter values by row index (the module header's Row names). */
using Preset = std::vector<std::pair<int, float>>;

/** The states a module keeps, gathered so a test can look for subnormal numbers in them. */
struct StateList
{
    std::vector<float> floats;
    std::vector<double> doubles;

    void add (float v) { floats.push_back (v); }
    void add (double v) { doubles.push_back (v); }

    template <typename Range>
    void addAll (const Range& range)
    {
        for (auto v : range)
            add (v);
    }
};

/** How the shared module harness runs one module. Each module's own test file adds its row
    with a HarnessRow at namespace scope; the harness then runs every generic check on it. */
struct ModuleCase
{
    std::string_view typeId;

    // The costliest setting the module has, used wherever a non-default setting is wanted.
    Preset heavy;

    // Values every check starts from instead of the table defaults, written right after
    // construction, for a module whose prepare costs more with a value that no check depends on.
    Preset base {};

    // Largest difference allowed between one block and any partition of it into smaller blocks,
    // empty blocks included; empty when block edges change the output by design.
    std::optional<float> splitTolerance = 0.0f;

    // Whether reset() and a new prepare() bring back exactly the output of the first run.
    bool repeatsAfterReset = true;

    // Whether every channel is processed rather than the first two.
    bool processesEveryChannel = false;

    // Silence long enough for every unflushed state of the module to turn subnormal.
    double silenceSeconds = 2.0;

    // Settings the module's own tests know to be risky together (values by row, in or far out of
    // range); the harness runs each like its other extreme settings.
    std::vector<Preset> combinations {};

    // Its filter, delay and envelope states (and anything else that decays).
    std::function<void (const Module&, StateList&)> states;
};

/** Adds a row while the test binary starts. */
struct HarnessRow
{
    explicit HarnessRow (ModuleCase row);
};

/** Every row, in the modules' registration order. */
std::span<const ModuleCase> moduleCases();

// Names a row in test output by its type.
inline void PrintTo (const ModuleCase& row, std::ostream* os) { *os << row.typeId; }

const ModuleCase* findCase (std::string_view typeId);
} // namespace vnt::test
