// VantrelTestLatency: a stereo delay that reports exactly the delay it applies.
//   latency "Latency" float 0..1000000 in steps of 1, default 100, label "samples", text "100";
//           normalised value = samples / 1000000.
// Output sample t of each channel = input sample t - latency; silence before the first input
// and for `latency` samples after a change. The plugin reads the parameter in prepareToPlay and
// at the start of every processBlock; a new value clears the delay line and calls
// setLatencySamples. JUCE hands that to a host asynchronously (through both message threads), so
// a host reads the new latency only after its message loop has run; a re-activation (prepare)
// reports it at once.
#include "common/FixtureProcessor.h"

namespace
{
constexpr int maxLatency = 1000000;

fixture::Layout makeLayout()
{
    fixture::Layout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "latency", 1 }, "Latency", juce::NormalisableRange<float> (0.0f, (float) maxLatency, 1.0f),
        100.0f,
        juce::AudioParameterFloatAttributes()
            .withLabel ("samples")
            .withStringFromValueFunction ([] (float v, int) { return juce::String (juce::roundToInt (v)); })
            .withValueFromStringFunction ([] (const juce::String& text) { return text.getFloatValue(); })));
    return layout;
}

class LatencyEffect final : public fixture::FixtureProcessor
{
public:
    LatencyEffect() : FixtureProcessor (stereoBuses(), "LatencyState", makeLayout())
    {
        setLatencySamples (wantedLatency());
    }

    void prepareToPlay (double, int) override
    {
        // Sized for the largest latency once, so a change on the audio thread never allocates.
        ring.setSize (2, maxLatency + 1);
        applyLatency (wantedLatency());
    }

    void reset() override { clearRing(); }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        if (const auto wanted = wantedLatency(); wanted != delay)
            applyLatency (wanted);
        if (ring.getNumSamples() == 0)
            return;

        const int size = ring.getNumSamples();
        int position = writePosition;
        for (int channel = 0; channel < juce::jmin (2, buffer.getNumChannels()); ++channel)
        {
            auto* io = buffer.getWritePointer (channel);
            auto* line = ring.getWritePointer (channel);
            position = writePosition;
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                line[position] = io[i];
                io[i] = line[(position + size - delay) % size];
                position = (position + 1) % size;
            }
        }
        writePosition = position;
    }

private:
    int wantedLatency() const { return juce::jlimit (0, maxLatency, juce::roundToInt (latency->load())); }

    void applyLatency (int samples)
    {
        delay = samples;
        clearRing();
        setLatencySamples (samples);
    }

    void clearRing()
    {
        ring.clear();
        writePosition = 0;
    }

    std::atomic<float>* latency = state.getRawParameterValue ("latency");
    juce::AudioBuffer<float> ring;
    int writePosition = 0;
    int delay = -1;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new LatencyEffect(); }
