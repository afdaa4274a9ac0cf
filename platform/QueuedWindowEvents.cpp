#include "platform/QueuedWindowEvents.h"

// The X11 declarations JUCE keeps behind this switch: its display and its Xlib entry points.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <memory>

namespace vantrel::platform
{
namespace
{
class QueueCheck final : public juce::Timer
{
public:
    QueueCheck() { startTimer (QueuedWindowEventsWatch::checkIntervalMs); }
    ~QueueCheck() override { stopTimer(); }
    QueueCheck (const QueueCheck&) = delete;
    QueueCheck& operator= (const QueueCheck&) = delete;

    void timerCallback() override { dispatchQueuedWindowEvents(); }
};

int watches = 0;
std::unique_ptr<QueueCheck> check;
} // namespace

QueuedWindowEventsWatch::QueuedWindowEventsWatch()
{
    if (watches++ == 0)
        check = std::make_unique<QueueCheck>();
}

QueuedWindowEventsWatch::~QueuedWindowEventsWatch()
{
    if (--watches == 0)
        check.reset();
}

bool QueuedWindowEventsWatch::isActive() { return check != nullptr; }

bool dispatchQueuedWindowEvents()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return false;

    auto* x = juce::X11Symbols::getInstance();
    {
        // QueuedAlready: only what Xlib holds, without reading the socket or flushing.
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        if (x->xEventsQueued (display, QueuedAlready) <= 0)
            return false;
    }
    // JUCE's own reader of the connection, the one its event loop runs when the socket is readable.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (x->xConnectionNumber (display));
    return true;
}
} // namespace vantrel::platform
