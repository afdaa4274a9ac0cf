// VantrelTestParams: a stereo effect with a parameter of every kind under fixed ids, names,
// labels, ranges, steps and texts, the names a host skips, an editor of a known size, and a way
// to make the plugin edit one of its parameters itself. In plugin order (after them JUCE adds
// "Bypass" and, as the plugin takes MIDI input, 16 x 130 "MIDI CC c|n" parameters):
//   level      "Level"         float -60..12, default 0, label "dB", text one decimal ("0.0")
//   steps      "Steps"         int 1..8, default 4, no label, text "4"          (8 steps)
//   shape      "Shape"         choice "Sine" | "Saw" | "Square", default "Saw"  (3 steps)
//   enabled    "Enabled"       bool, default on, texts "On" / "Off"             (2 steps)
//   many       "Many Steps"    int 0..10000, default 0                          (10001 steps)
//   most       "Most Steps"    int 0..9999, default 0                           (10000 steps)
//   internal   "Internal"      float 0..1, default 0
//   internal2  "INTERNAL"      float 0..1, default 0
//   midicc     "midi cc lower" float 0..1, default 0
//   target     "Target"        float 0..1, default 0.5: the parameter the plugin edits
//   edit       "Edit Request"  float 0..1, default 0
//   editThread "Edit Thread"   choice "Message" | "Audio", default "Message"
//   editorSize "Editor Size"   choice "400x300" | "600x400", default "400x300"
// The floats 0..1 have no label and a two-decimal text ("0.50"); the ints declare themselves
// discrete, so hosts see their steps. A VST3 host sees JUCE's id for each: the decimal of
// juce::String (id).hashCode() & 0x7fffffff (level: 102865796; Bypass: 1652125811).
// Output = input x the gain of level (in decibels).
//
// Edits inside the plugin: when edit holds a value v other than the last one acted on (0 at
// first, and whatever a state restore brings), the plugin sets target to v with
// setValueNotifyingHost inside a change gesture. With editThread "Message" its editor does it,
// polling every 10 ms while it is on screen; JUCE then runs it on the host's message thread,
// because a host that shows a plugin editor drives the plugin's messages from its own loop.
// Without the editor on screen nothing happens in this mode. With editThread "Audio" the next
// processBlock does it; JUCE hands such an edit to a host only as an output parameter change of
// that call, which JUCE's VST3 host passes back to the plugin's controller without telling its
// listeners or changing the value it reports. The plugin's state carries it.
//
// Editor: 400 x 300, or 600 x 400 while editorSize says so (it follows within 10 ms).
#include "common/FixtureProcessor.h"

namespace
{
std::unique_ptr<juce::AudioParameterFloat> plainFloat (const char* id, const char* name, float defaultValue = 0.0f)
{
    return std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { id, 1 }, name, juce::NormalisableRange<float> (0.0f, 1.0f), defaultValue,
        juce::AudioParameterFloatAttributes().withStringFromValueFunction ([] (float v, int) { return juce::String (v, 2); }));
}

// JUCE's int parameter is not discrete by default, and a VST3 host then sees no steps.
class DiscreteInt final : public juce::AudioParameterInt
{
public:
    DiscreteInt (const char* identifier, const char* displayName, int minimum, int maximum, int initial)
        : AudioParameterInt (juce::ParameterID { identifier, 1 }, displayName, minimum, maximum, initial)
    {
    }

    bool isDiscrete() const override { return true; }
};

fixture::Layout makeLayout()
{
    fixture::Layout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "level", 1 }, "Level", juce::NormalisableRange<float> (-60.0f, 12.0f), 0.0f,
        juce::AudioParameterFloatAttributes()
            .withLabel ("dB")
            .withStringFromValueFunction ([] (float v, int) { return juce::String (v, 1); })
            .withValueFromStringFunction ([] (const juce::String& text) { return text.getFloatValue(); })));
    layout.add (std::make_unique<DiscreteInt> ("steps", "Steps", 1, 8, 4));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "shape", 1 }, "Shape",
                                                              juce::StringArray { "Sine", "Saw", "Square" }, 1));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "enabled", 1 }, "Enabled", true));
    layout.add (std::make_unique<DiscreteInt> ("many", "Many Steps", 0, 10000, 0));
    layout.add (std::make_unique<DiscreteInt> ("most", "Most Steps", 0, 9999, 0));
    layout.add (plainFloat ("internal", "Internal"));
    layout.add (plainFloat ("internal2", "INTERNAL"));
    layout.add (plainFloat ("midicc", "midi cc lower"));
    layout.add (plainFloat ("target", "Target", 0.5f));
    layout.add (plainFloat ("edit", "Edit Request"));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "editThread", 1 }, "Edit Thread",
                                                              juce::StringArray { "Message", "Audio" }, 0));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "editorSize", 1 }, "Editor Size",
                                                              juce::StringArray { "400x300", "600x400" }, 0));
    return layout;
}

class ParamsEffect final : public fixture::FixtureProcessor
{
public:
    ParamsEffect() : FixtureProcessor (stereoBuses(), "ParamsState", makeLayout()) {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        midi.clear();
        buffer.applyGain (juce::Decibels::decibelsToGain (level->load(), -1000.0f));
        if (editThread->load() > 0.5f)
            performRequestedEdit();
    }

    // Called on the thread the edit mode names.
    void performRequestedEdit()
    {
        const float requested = edit->load();
        float acted = lastEdit.load();
        if (requested == acted || ! lastEdit.compare_exchange_strong (acted, requested))
            return;
        target->beginChangeGesture();
        target->setValueNotifyingHost (requested);
        target->endChangeGesture();
    }

    bool editsFromMessageThread() const { return editThread->load() < 0.5f; }
    bool wantsLargeEditor() const { return editorSize->load() > 0.5f; }

    void setStateInformation (const void* data, int size) override
    {
        FixtureProcessor::setStateInformation (data, size);
        lastEdit = edit->load();
    }

    juce::AudioProcessorEditor* createEditor() override;

private:
    juce::AudioParameterFloat* parameter (const char* id)
    {
        return dynamic_cast<juce::AudioParameterFloat*> (state.getParameter (id));
    }

    std::atomic<float>* level = state.getRawParameterValue ("level");
    std::atomic<float>* edit = state.getRawParameterValue ("edit");
    std::atomic<float>* editThread = state.getRawParameterValue ("editThread");
    std::atomic<float>* editorSize = state.getRawParameterValue ("editorSize");
    juce::AudioParameterFloat* target = parameter ("target");
    std::atomic<float> lastEdit { 0.0f };
};

class ParamsEditor final : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit ParamsEditor (ParamsEffect& p) : AudioProcessorEditor (p), effect (p) { setSize (400, 300); }
    ~ParamsEditor() override { stopTimer(); }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkslategrey); }

    // Polls only while on screen: the host's message thread is the plugin's then, so the timer
    // never runs on another thread than the one that deletes the editor.
    void parentHierarchyChanged() override
    {
        if (getPeer() != nullptr)
            startTimer (10);
        else
            stopTimer();
    }

private:
    void timerCallback() override
    {
        if (effect.editsFromMessageThread())
            effect.performRequestedEdit();
        const bool large = effect.wantsLargeEditor();
        setSize (large ? 600 : 400, large ? 400 : 300);
    }

    ParamsEffect& effect;
};

juce::AudioProcessorEditor* ParamsEffect::createEditor() { return new ParamsEditor (*this); }
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new ParamsEffect(); }
