#include <juce_gui_basics/juce_gui_basics.h>

class App : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Vantrel Plugin Host"; }
    const juce::String getApplicationVersion() override { return "5.1.3"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String&) override { quit(); }
    void shutdown() override {}
};

START_JUCE_APPLICATION (App)
