#include "fuzz/PayloadCheck.h"

#include "protocol/Payload.h"

#include <cstring>
#include <set>

namespace vantrel::fuzz
{
namespace
{
int depthOf (const juce::var& value)
{
    int deepest = 0;

    if (const auto* items = value.getArray())
        for (const auto& item : *items)
            deepest = std::max (deepest, depthOf (item));

    return value.isArray() ? deepest + 1 : 0;
}

void collectNames (const juce::ValueTree& tree, std::set<juce::String>& names)
{
    names.insert (tree.getType().toString());

    for (int i = 0; i < tree.getNumProperties(); ++i)
        names.insert (tree.getPropertyName (i).toString());

    for (const auto& child : tree)
        collectNames (child, names);
}

// Depth counts trees and arrays alike, as the reader does.
juce::String checkLimits (const juce::ValueTree& tree, int depth)
{
    if (depth > payload::maxDepth)
        return "tree nested deeper than the limit";

    if (tree.getNumProperties() > payload::maxPropertiesPerTree)
        return "more properties than the limit";

    for (int i = 0; i < tree.getNumProperties(); ++i)
        if (depth + depthOf (tree[tree.getPropertyName (i)]) > payload::maxDepth)
            return "array nested deeper than the limit";

    for (const auto& child : tree)
        if (auto failure = checkLimits (child, depth + 1); failure.isNotEmpty())
            return failure;

    return {};
}
} // namespace

juce::String checkPayload (const uint8_t* data, size_t size)
{
    bool intact = false;
    const auto tree = payload::read (data, size, &intact);

    if (! tree.isValid())
        return intact ? "an invalid tree reported as intact" : juce::String();

    if (auto failure = checkLimits (tree, 1); failure.isNotEmpty())
        return failure;

    std::set<juce::String> names;
    collectNames (tree, names);

    if (names.size() > (size_t) payload::maxNamesPerPayload)
        return "more names than the limit";

    // Whatever was read is a well-formed tree: written out, it reads back whole and unchanged.
    const auto written = payload::write (tree);
    bool rereadIntact = false;
    const auto reread = payload::read (written.getData(), written.getSize(), &rereadIntact);

    if (! rereadIntact || payload::write (reread) != written)
        return "what was read does not survive writing and reading again";

    // A payload in the writer's own form is one that JUCE's reader handles safely: both
    // readers must agree on it.
    if (intact && size >= written.getSize() && std::memcmp (data, written.getData(), written.getSize()) == 0)
    {
        juce::MemoryInputStream in (data, size, false);

        if (payload::write (juce::ValueTree::readFromStream (in)) != written)
            return "the reader disagrees with JUCE's reader";
    }

    // The log form of a damaged message must not fail either.
    if (const auto xml = tree.createXml())
        xml->toString();

    return {};
}
} // namespace vantrel::fuzz
