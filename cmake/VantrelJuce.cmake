# JUCE's modules compiled once into one static library that the host, the tests and the tools share.
# Its definitions and include folders travel with it; JUCE's own sources do not.
add_library(vantrel_juce STATIC)
target_link_libraries(vantrel_juce PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures juce::juce_graphics
    juce::juce_gui_basics juce::juce_gui_extra juce::juce_audio_basics
    juce::juce_audio_processors juce::juce_dsp)
target_compile_definitions(vantrel_juce PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_WEB_BROWSER=0 JUCE_USE_CURL=0 JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0
    JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_REPORT_APP_USAGE=0
    JUCE_PLUGINHOST_VST3=1 JUCE_PLUGINHOST_AU=0 JUCE_PLUGINHOST_VST=0
    JUCE_PLUGINHOST_LADSPA=0 JUCE_PLUGINHOST_LV2=0 JUCE_PLUGINHOST_ARA=0
    JUCE_MODAL_LOOPS_PERMITTED=1 JUCE_DEBUG_XERRORS=0
    $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>)
# JUCE's own warnings are not ours to fix.
target_compile_options(vantrel_juce PRIVATE -w)
get_target_property(_juce_modules_dir juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(vantrel_juce SYSTEM PUBLIC ${_juce_modules_dir})
# Debian strips JUCE's bundled zlib; libX11 stays loaded so sanitizers see no dlclose'd frames.
target_link_libraries(vantrel_juce PUBLIC png16 jpeg freetype z -Wl,--no-as-needed X11 -Wl,--as-needed)
