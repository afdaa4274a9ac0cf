/*
 * Defines the protocol identifiers declared in the header: one Identifier per message type and per
 * property, each built from its own name as text. The language gives no order between these
 * initialisers and those of other source files.
 */
#include "protocol/MessageIds.h"

// Built during static initialisation, through JUCE's global string pool.
namespace messageIds
{
const juce::Identifier init { "init" };
const juce::Identifier onPluginParameterChanged { "onPluginParameterChanged" };
const juce::Identifier getParameterValueAsText { "getParameterValueAsText" };
const juce::Identifier getParameterValue { "getParameterValue" };
const juce::Identifier loadPlugin { "loadPlugin" };
const juce::Identifier loadPluginAsync { "loadPluginAsync" };
const juce::Identifier removePlugin { "removePlugin" };
const juce::Identifier setPluginGuiVisibility { "setPluginGuiVisibility" };
const juce::Identifier getPluginGuiVisibility { "getPluginGuiVisibility" };
const juce::Identifier togglePluginGuiVisibility { "togglePluginGuiVisibility" };
// Handled without any reply being sent.
const juce::Identifier restorePluginGuiVisibility { "restorePluginGuiVisibility" };
const juce::Identifier getState { "getState" };
const juce::Identifier setState { "setState" };
// Answered with one "plugin" child per plugin, carrying pluginId and value.
const juce::Identifier getProcessCpuPerformancePerPlugin { "getProcessCpuPerformancePerPlugin" };
const juce::Identifier attachSharedMemory { "attachSharedMemory" };
const juce::Identifier detachSharedMemory { "detachSharedMemory" };
const juce::Identifier laneRestored { "laneRestored" };
const juce::Identifier removeLane { "removeLane" };
const juce::Identifier hello { "hello" };
const juce::Identifier hostPing { "hostPing" };
const juce::Identifier hostPong { "hostPong" };
const juce::Identifier workgroupChanged { "workgroupChanged" };
const juce::Identifier quit { "quit" };
const juce::Identifier bringPluginEditorsToFront { "bringPluginEditorsToFront" };
const juce::Identifier setPluginEditorsHidden { "setPluginEditorsHidden" };
const juce::Identifier pluginEditorClosed { "pluginEditorClosed" };
const juce::Identifier pluginEditorMoved { "pluginEditorMoved" };

const juce::Identifier laneId { "laneId" };
// Every Message built from a type gets a new Uuid under this name.
const juce::Identifier messageUuid { "messageUuid" };
// Holds a binary ValueTree of "Parameter" children in layout order.
const juce::Identifier parameterLayout { "parameterLayout" };
// XML text of one PLUGIN element; text containing a DTD is refused when read.
const juce::Identifier pluginDescription { "pluginDescription" };
// Dashed Uuid text; in a load request the all-zero id counts as no id asked for.
const juce::Identifier pluginId { "pluginId" };
const juce::Identifier enabled { "enabled" };
const juce::Identifier parameterId { "parameterId" };
const juce::Identifier value { "value" };
const juce::Identifier pluginVisibility { "pluginVisibility" };
// Plugin state as Base64 text, in getState replies and setState requests.
const juce::Identifier memoryBlock { "memoryBlock" };
const juce::Identifier errorMessage { "errorMessage" };
const juce::Identifier latency { "latency" };
const juce::Identifier slotIndex { "slotIndex" };
const juce::Identifier epoch { "epoch" };
const juce::Identifier restoring { "restoring" };
// Ids of the slots that hold a plugin, in slot order, joined by single spaces.
const juce::Identifier groupOrder { "groupOrder" };
const juce::Identifier pid { "pid" };
const juce::Identifier buildId { "buildId" };
const juce::Identifier sequence { "sequence" };
const juce::Identifier hidden { "hidden" };
// editorX and editorY are used only when both are present, and are read as integers.
const juce::Identifier editorX { "editorX" };
const juce::Identifier editorY { "editorY" };
// pluginGeneration and pluginSlot come from the hosted-plugin table entry added for a successful
// load.
const juce::Identifier pluginGeneration { "pluginGeneration" };
const juce::Identifier fromState { "fromState" };
const juce::Identifier pluginSlot { "pluginSlot" };
const juce::Identifier requestToken { "requestToken" };
// A true value keeps parameterLayout out of the load reply.
const juce::Identifier withoutParameterLayout { "withoutParameterLayout" };
} // namespace messageIds
