#include "platform/ViewScale.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vantrel::platform
{
namespace
{
double scaleOfDisplayHolding (juce::Rectangle<int> bounds)
{
    // JUCE's getDisplayForRect picks the last display when none intersects; we want none then.
    std::int64_t largestArea = 0;
    double scale = 1.0;
    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
    {
        const auto overlap = display.totalArea.getIntersection (bounds);
        const auto area = static_cast<std::int64_t> (overlap.getWidth()) * overlap.getHeight();
        if (area > largestArea)
        {
            largestArea = area;
            scale = display.scale;
        }
    }
    return scale;
}
} // namespace

std::optional<double> nativeWindowScaleFactor (void* nativeHandle)
{
    if (nativeHandle == nullptr)
        return std::nullopt;

    // Only handles of our own windows are trusted: an arbitrary X window id may be stale or foreign.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
    {
        auto* peer = juce::ComponentPeer::getPeer (i);
        if (peer != nullptr && peer->getNativeHandle() == nativeHandle)
            return scaleOfDisplayHolding (peer->getComponent().getScreenBounds());
    }
    return std::nullopt;
}
} // namespace vantrel::platform
