#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>

// A frame payload is one juce::ValueTree in JUCE's binary stream form. JUCE's own reader trusts
// the counts in the stream and recurses once per level, so a damaged payload could make it
// allocate gigabytes, write through a null pointer or run out of stack. This reader takes the
// same format but never believes a count beyond the bytes that are left.
namespace vantrel::payload
{
// Trees and arrays nested deeper than this are dropped; our own messages nest two levels.
inline constexpr int maxDepth = 64;

// Property lookup in a tree is linear, so a tree with millions of properties would take hours
// to build. Real messages carry a few dozen at most.
inline constexpr int maxPropertiesPerTree = 256;

// Every distinct type or property name joins JUCE's global string pool, whose insertion cost
// grows with its size, until its next clean-up. Real messages use a few dozen names.
inline constexpr int maxNamesPerPayload = 1024;

// Reads one tree. An empty or unreadable type name at the start gives an invalid tree. Damage
// after that ends the reading: the tree keeps every property and child read until then (a
// child whose type was read is kept with what it had). `intact`, when given, tells whether the
// whole tree was read without damage; bytes after a complete tree are ignored.
juce::ValueTree read (const void* data, size_t numBytes, bool* intact = nullptr);

// The payload of a tree, as juce::ValueTree::writeToStream writes it.
juce::MemoryBlock write (const juce::ValueTree& tree);
} // namespace vantrel::payload
