#include "platform/Activation.h"

#include <juce_core/juce_core.h>

namespace vantrel::platform
{
namespace
{
class LinuxApplications final : public Applications
{
public:
    bool isRunningInAppExtension() const override { return juce::SystemStats::isRunningInAppExtensionSandbox(); }
    bool isActive() const override { return false; }
    std::optional<ActivationPolicy> applicationPolicy (int) const override { return std::nullopt; }
    bool canYieldActivation() const override { return true; }
    void yieldActivationTo (int) override {}
    void activate (int, std::uint64_t) override {}
};
} // namespace

Applications& systemApplications()
{
    static LinuxApplications applications;
    return applications;
}
} // namespace vantrel::platform
