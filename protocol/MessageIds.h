/*
 * Declares the protocol identifiers as extern constants, defined once in the matching source file,
 * so every file compares the same Identifier objects. Message types come first, then property
 * names.
 */
#pragma once

#include <juce_core/juce_core.h>

// The protocol vocabulary shared with the engine. Each constant is named exactly as its text.
namespace messageIds
{
// Message types.
extern const juce::Identifier init;
extern const juce::Identifier onPluginParameterChanged;
extern const juce::Identifier getParameterValueAsText;
extern const juce::Identifier getParameterValue;
extern const juce::Identifier loadPlugin;
extern const juce::Identifier loadPluginAsync;
// The removePlugin reply also carries latency and groupOrder, after the plugin has left the
// hosted-plugin table.
extern const juce::Identifier removePlugin;
// A position in editorX and editorY is stored in the slot before the visibility is applied,
// whatever the result.
extern const juce::Identifier setPluginGuiVisibility;
extern const juce::Identifier getPluginGuiVisibility;
// The reply includes the resulting pluginVisibility.
extern const juce::Identifier togglePluginGuiVisibility;
extern const juce::Identifier restorePluginGuiVisibility;
// For a VST3 plugin, pending parameter changes are flushed with the gate closed before the state
// is read.
extern const juce::Identifier getState;
// The state is decoded and applied with the gate closed and the restoring flag set.
extern const juce::Identifier setState;
extern const juce::Identifier getProcessCpuPerformancePerPlugin;
extern const juce::Identifier attachSharedMemory;
extern const juce::Identifier detachSharedMemory;
extern const juce::Identifier laneRestored;
extern const juce::Identifier removeLane;
extern const juce::Identifier hello;
extern const juce::Identifier hostPing;
extern const juce::Identifier hostPong;
extern const juce::Identifier workgroupChanged;
extern const juce::Identifier quit;
extern const juce::Identifier bringPluginEditorsToFront;
extern const juce::Identifier setPluginEditorsHidden;
extern const juce::Identifier pluginEditorClosed;
extern const juce::Identifier pluginEditorMoved;

// Property names.
extern const juce::Identifier laneId;
extern const juce::Identifier messageUuid;
extern const juce::Identifier parameterLayout;
extern const juce::Identifier pluginDescription;
extern const juce::Identifier pluginId;
extern const juce::Identifier enabled;
extern const juce::Identifier parameterId;
extern const juce::Identifier value;
extern const juce::Identifier pluginVisibility;
extern const juce::Identifier memoryBlock;
// Set on each plugin reply; an empty text marks success.
extern const juce::Identifier errorMessage;
// Left out when the gate cannot be entered.
extern const juce::Identifier latency;
extern const juce::Identifier slotIndex;
extern const juce::Identifier epoch;
extern const juce::Identifier restoring;
extern const juce::Identifier groupOrder;
extern const juce::Identifier pid;
extern const juce::Identifier buildId;
extern const juce::Identifier sequence;
extern const juce::Identifier hidden;
extern const juce::Identifier editorX;
extern const juce::Identifier editorY;
extern const juce::Identifier pluginGeneration;
extern const juce::Identifier fromState;
extern const juce::Identifier pluginSlot;
extern const juce::Identifier requestToken;
extern const juce::Identifier withoutParameterLayout;
} // namespace messageIds
