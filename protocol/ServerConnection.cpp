/*
 * Handles every frame for one lane. Lane-management frames (init, attaching and detaching shared
 * memory, laneRestored) are handled at once on the reader thread, and the request itself is sent
 * back as the reply. Every other request is copied into the fixed ring. An async update then
 * drains the ring on the message thread, and each request runs inside an exception boundary that
 * turns an escaped platform exception into an error reply. The constructor routes the plugin
 * group's callbacks to the notification senders. The destructor cancels any pending update and
 * stops the lane thread before the members go.
 */
#include "protocol/ServerConnection.h"

#include "host/Logger.h"
#include "host/NativeMac.h"
#include "protocol/LanePluginGroup.h"
#include "protocol/Payload.h"
#include "protocol/ValueReading.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace
{
// An empty lane name adds nothing to log lines; the name "A" gives " (for lane A)".
juce::String labelFor (const juce::String& laneName)
{
    return laneName.isEmpty() ? juce::String() : " (for lane " + laneName + ")";
}

// A descriptor that is no socket makes getsockopt fail, so the answer is false instead of an
// error.
bool isStreamSocket (int descriptor)
{
    int type = 0;
    socklen_t length = sizeof (type);
    return ::getsockopt (descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}
} // namespace

ServerConnection::ServerConnection (SendFunction send, remote::Region laneRegion, const juce::String& name)
    : sendFunction (std::move (send)), region (laneRegion), laneName (name), laneLabel (labelFor (name))
{
    // The group shares the gate with withGateClosed and with the helper lane built later, so all
    // of them see the same open or closed state.
    pluginGroup = makeLanePluginGroup (laneName, gate);

    // The group goes before this handler does, so its callbacks never outlive it.
    pluginGroup->onPluginParameterChanged = [this] (const PluginInstanceId& id, const Parameter& parameter) {
        sendParameterChanged (id, parameter);
    };
    pluginGroup->onPluginEditorClosed = [this] (const PluginInstanceId& id) { sendEditorClosed (id); };
    pluginGroup->onPluginEditorMoved = [this] (const PluginInstanceId& id, juce::Point<int> position) {
        sendEditorMoved (id, position);
    };
}

ServerConnection::~ServerConnection()
{
    // After this no batch from the ring is handled, so requests still waiting are never answered.
    cancelPendingUpdate();
    // The lane thread runs the chain, so it must stop before the chain goes.
    helperLane.reset();
}

// The send function's result is ignored here.
void ServerConnection::sendMessage (const Message& message)
{
    (void) sendFunction (vantrel::payload::write (message.tree));
}

void ServerConnection::handleFrame (const Message& message, std::vector<vantrel::OwnedHandle> handles)
{
    const auto type = message.tree.getType();

    // The constructor already ran on this lane's init, so a repeat is only logged and gets no
    // reply.
    if (type == messageIds::init)
    {
        VANTREL_LOG (vantrel::LogLevel::Error, "Ignoring a second init message" + laneLabel);
        return;
    }

    if (type == messageIds::attachSharedMemory)
    {
        handleAttachSharedMemory (message, std::move (handles));
        return;
    }

    if (type == messageIds::detachSharedMemory)
    {
        // Destroying the helper lane stops the lane thread; the detach request then returns
        // unchanged as its own reply.
        helperLane.reset();
        sendMessage (message);
        return;
    }

    if (type == messageIds::laneRestored)
    {
        // Without attached shared memory there is no flag to clear, but the reply is still sent.
        if (helperLane != nullptr)
            helperLane->restoring.store (false);
        sendMessage (message);
        return;
    }

    {
        // Copying a message takes one more reference to its tree: no allocation, no lock. A full
        // ring drops the request without a word.
        const auto scope = queueFifo.write (1);
        // A zero blockSize1 means the ring is full. The update is still triggered below, and it
        // only handles what is already queued.
        if (scope.blockSize1 > 0)
            queue[static_cast<std::size_t> (scope.startIndex1)] = message;
    }
    triggerAsyncUpdate();
}

void ServerConnection::handleAttachSharedMemory (Message message, std::vector<vantrel::OwnedHandle> handles)
{
    juce::String error;
    const auto& request = message.tree;

    // Read each request property once: what was checked is what gets used. A slot number that
    // is no 32-bit integer (a wrapped 64-bit one would name another slot) is no slot.
    const int slotIndex = vantrel::values::toInt32 (request[messageIds::slotIndex]).value_or (-1);
    const auto epoch = vantrel::values::toInt64 (request[messageIds::epoch]).value_or (0);

    // The checks run in order and the first failure sets the error. The reply is sent on every
    // path, with an empty errorMessage on success.
    if (helperLane != nullptr)
        error = "The lane already has shared memory";
    else if (slotIndex < 0 || region.header == nullptr || static_cast<std::uint32_t> (slotIndex) >= region.laneCount)
        error = "Invalid lane slot";
    else if (handles.size() != 1 || ! handles.front().isValid())
        error = "Expected one wake-up socket";
    else if (! isStreamSocket (handles.front().get()))
        error = "The wake-up handle is not a stream socket";
    else
    {
        const int socket = handles.front().get();
        (void) ::fcntl (socket, F_SETFD, FD_CLOEXEC);
        const int flags = ::fcntl (socket, F_GETFL);
        if (flags != -1)
            (void) ::fcntl (socket, F_SETFL, flags | O_NONBLOCK);
        // Linux has no SO_NOSIGPIPE: the wake byte is sent with MSG_NOSIGNAL instead.

        vantrel::WakeSignal wakeSignal;
        wakeSignal.socket = std::move (handles.front());
        // Only a moved-from handle is left in the vector, so clearing it closes nothing.
        handles.clear();

        // A missing restoring property is a void var, which converts to false.
        const bool restoring = request[messageIds::restoring];
        auto* slot = region.slot (static_cast<std::uint32_t> (slotIndex));
        // The epoch is cut to its low 32 bits, and a missing epoch becomes 0.
        helperLane = std::make_unique<HelperLane> (std::move (wakeSignal), *region.header, *slot,
                                                   static_cast<std::uint32_t> (epoch), restoring, *pluginGroup, gate,
                                                   hostedPlugins);
    }

    if (error.isNotEmpty())
        VANTREL_LOG (vantrel::LogLevel::Error, "Cannot attach shared memory: " + error + laneLabel);

    message.tree.setProperty (messageIds::errorMessage, error, nullptr);
    sendMessage (message);
    // On an error path this releases the descriptors that were passed but not taken over.
    handles.clear();
}

void ServerConnection::handleAsyncUpdate()
{
    // The batch counts as read when the scope ends, also when an exception passes through.
    const auto batch = queueFifo.read (queueFifo.getNumReady());
    batch.forEach ([this] (int index) { handleMainThreadMessageCatchingExceptions (queue[static_cast<std::size_t> (index)]); });
}

void ServerConnection::handleMainThreadMessageCatchingExceptions (const Message& message)
{
    performInsideExceptionBoundary (message, [this] (const Message& request) { handleMainThreadMessage (request); });
}

void ServerConnection::performInsideExceptionBoundary (const Message& message,
                                                       const std::function<void (const Message&)>& work)
{
    // An empty description means nothing escaped the work.
    const auto description = callCatchingObjCExceptions ([&] { work (message); });
    if (description.empty())
        return;

    const auto error = "The plugin threw " + juce::String::fromUTF8 (description.c_str());
    VANTREL_LOG_AT (vantrel::LogLevel::Error, "ServerConnection::handleMainThreadMessageCatchingExceptions",
                    error + " (" + message.tree.getType().toString() + ")" + laneLabel);

    // This request has no reply, so the exception is only logged.
    if (message.tree.getType() == messageIds::restorePluginGuiVisibility)
        return;

    // The reply is the request as the interrupted handler left it, results added so far included.
    auto reply = message;
    reply.tree.setProperty (messageIds::errorMessage, error, nullptr);
    sendMessage (reply);
}

void ServerConnection::handleMainThreadMessage (const Message& message)
{
    const auto type = message.tree.getType();
    if (type == messageIds::getParameterValueAsText)
    {
        auto reply = message;
        reply.tree.setProperty (messageIds::value,
                                pluginGroup->getParameterValueAsText (addressedPlugin (message), message.tree[messageIds::parameterId].toString()),
                                nullptr);
        sendMessage (reply);
    }
    else if (type == messageIds::getParameterValue)
    {
        auto reply = message;
        const auto value = pluginGroup->getParameterValue (addressedPlugin (message), message.tree[messageIds::parameterId].toString());
        // The reply carries the value as a double.
        reply.tree.setProperty (messageIds::value, static_cast<double> (value), nullptr);
        sendMessage (reply);
    }
    else if (type == messageIds::loadPlugin)
    {
        // The token stays published for the whole load and for sending its reply, and is restored
        // when the branch ends.
        const RequestTokenScope token (region, message);
        addLoadPluginResult (message, loadPlugin (message));
        sendMessage (message);
    }
    else if (type == messageIds::loadPluginAsync)
    {
        handleStartLoadingPluginAsync (message);
    }
    else if (type == messageIds::removePlugin)
    {
        handleRemovePlugin (message);
    }
    else if (type == messageIds::setPluginGuiVisibility)
    {
        handleSetPluginGuiVisibility (message);
    }
    else if (type == messageIds::getPluginGuiVisibility)
    {
        addPluginVisibilityResult (message, pluginGroup->getPluginGuiVisibility (addressedPlugin (message)));
        sendMessage (message);
    }
    else if (type == messageIds::togglePluginGuiVisibility)
    {
        handleTogglePluginGuiVisibility (message);
    }
    else if (type == messageIds::restorePluginGuiVisibility)
    {
        handleRestorePluginGuiVisibility();
    }
    else if (type == messageIds::getProcessCpuPerformancePerPlugin)
    {
        handleGetProcessCpuPerformancePerPlugin (message);
    }
    else if (type == messageIds::getState)
    {
        handleGetState (message);
    }
    else if (type == messageIds::setState)
    {
        handleSetState (message);
    }
    else
    {
        // A message of any other type is logged and gets no reply.
        VANTREL_LOG_AT (vantrel::LogLevel::Warn, "handleMainThreadMessage", "Unkown message: " + message.toXmlString());
    }
}

ServerConnection::RequestTokenScope::RequestTokenScope (const remote::Region& laneRegion, const Message& request) noexcept
    : header (laneRegion.header)
{
    if (header == nullptr)
        return;
    // A missing token publishes 0. A larger one keeps its low 32 bits, so 0x100000005 becomes 5.
    const auto token = vantrel::values::toInt64 (request.tree[messageIds::requestToken]).value_or (0);
    // The old value is kept so the destructor can restore it rather than clear it, which keeps an
    // enclosing token in place.
    previous = header->activeRequestToken.exchange (static_cast<std::uint32_t> (token), std::memory_order_seq_cst);
}

ServerConnection::RequestTokenScope::~RequestTokenScope()
{
    if (header != nullptr)
        header->activeRequestToken.store (previous, std::memory_order_release);
}
