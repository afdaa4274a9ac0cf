// VantrelTestBusy: a stereo pass-through whose processBlock takes as long as a parameter says,
// spinning on a steady clock (no sleep, so the time is spent on the calling thread):
//   busy "Busy Time" float 0..5000 ms, default 0, label "ms", text with one decimal ("0.0");
//        normalised value = ms / 5000.
// A value the host sets applies to the first processBlock that follows it.
#include "common/FixtureProcessor.h"

#include <chrono>

namespace
{
fixture::Layout makeLayout()
{
    fixture::Layout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "busy", 1 }, "Busy Time", juce::NormalisableRange<float> (0.0f, 5000.0f), 0.0f,
        juce::AudioParameterFloatAttributes()
            .withLabel ("ms")
            .withStringFromValueFunction ([] (float v, int) { return juce::String (v, 1); })
            .withValueFromStringFunction ([] (const juce::String& text) { return text.getFloatValue(); })));
    return layout;
}

class BusyEffect final : public fixture::FixtureProcessor
{
public:
    BusyEffect() : FixtureProcessor (stereoBuses(), "BusyState", makeLayout()) {}

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::duration<double, std::milli> (busy->load());
        while (Clock::now() < end)
        {
        }
    }

private:
    std::atomic<float>* busy = state.getRawParameterValue ("busy");
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new BusyEffect(); }
