// VantrelTestInstrument and Loopcloud: one instrument under two names. Declared a synth (VST3
// category "Instrument|Synth", so a scan marks it isInstrument) that takes MIDI input, so JUCE
// adds "Bypass" and 16 x 130 "MIDI CC c|n" parameters; it has none of its own. It has a stereo
// input besides its stereo output, so the copy named "Loopcloud", which the host accepts although
// it is an instrument, passes the host's stereo set-up. Output = input; MIDI is ignored.
#include "common/FixtureProcessor.h"

namespace
{
class Instrument final : public fixture::FixtureProcessor
{
public:
    Instrument() : FixtureProcessor (stereoBuses(), "InstrumentState", {}) {}

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midi) override { midi.clear(); }
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new Instrument(); }
