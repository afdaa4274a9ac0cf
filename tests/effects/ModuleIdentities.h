#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vnt::test
{
// What a module's accessor returns: the base class's answer, or something the module works out.
enum class Answer
{
    Base,
    Own,
};

/** The published identity of one module, independent of the code under test. */
struct ModuleIdentity
{
    std::string_view className; // also the name of its source file in effects/
    std::string_view typeId;
    std::string_view label;
    int category;
    std::optional<int> cpuClass; // empty when it follows the parameter values
    Answer latency;
    Answer tail;
    Answer asset;
    int rows;
    bool takesParamSignals = false;
};

/** All 23 modules in registration order. */
std::span<const ModuleIdentity> moduleIdentities();

const ModuleIdentity* findIdentity (std::string_view typeId);
} // namespace vnt::test
