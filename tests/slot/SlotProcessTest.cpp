// Processing in a slot: empty slots, the stereo test effect switched on and off for every block
// length, shape errors, the slow-block report on an injected clock, the switch log and the
// readable name, and the reset sequence of an Audio Unit.

#include "SlotSupport.h"
#include "StandInPlugin.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace slottest;
using vantrel::LogLevel;

namespace
{
// Drives a slot's process call with ramp blocks, where each sample's value gives its place in the
// stream, so any gain, delay or held-back sample shows as a wrong number. Tests use an empty slot,
// the test effect loaded through loadInto, or a StandInPlugin installed for latencies no real
// plugin reports. Work that plays the lane's part runs through onLaneThread, and log lines are
// counted through SlotLog, with waitFor used for slow-block warnings that the logger's thread
// writes. FakeClock takes over the slot's clock, so the test sets how long each block seems to
// take.
const std::string testEffect = testPluginPath ("VantrelTestEffect");

/** A clock the test moves: every high-resolution read advances it by `callCost`, so each
    process call appears to take exactly that long. */
struct FakeClock
{
    // What milliseconds() reports for the whole block; the cast to 32 bits truncates it, which the
    // wrap test relies on.
    static inline std::uint64_t nowMs = 0;
    // Grows by callCost on every hiRes read, so two reads within one block differ by exactly
    // callCost.
    static inline double offset = 0.0;
    static inline double callCost = 0.0;

    // Returns the value before advancing: the first read in a block gives nowMs, the second nowMs
    // + callCost.
    static double hiRes()
    {
        const auto value = static_cast<double> (nowMs) + offset;
        offset += callCost;
        return value;
    }
    static std::uint32_t milliseconds() { return static_cast<std::uint32_t> (nowMs); }

    // The fields are static, so every slot installed shares one clock and processAt must set all
    // three before each block.
    static void install (Plugin& slot)
    {
        slot.clock.hiResMilliseconds = &hiRes;
        slot.clock.milliseconds = &milliseconds;
    }
};

// Offset goes back to 0 so reads from earlier blocks do not push this block's start past atMs.
void processAt (Plugin& slot, std::uint64_t atMs, double takesMs, int frames = 2048)
{
    FakeClock::nowMs = atMs;
    FakeClock::offset = 0.0;
    FakeClock::callCost = takesMs;
    auto block = rampBlock (frames, 1);
    slot.process (block, AudioPlayhead());
}

// Matches the warning text exactly; slowestUs is in microseconds, so 45.5 ms gives 45500, and name
// is everything after the colon, which for an empty slot is only the lane suffix.
std::string slowReport (int blocks, int slowestUs, const std::string& name)
{
    return "A single plugin spent more than half of the available audio processing time in " + std::to_string (blocks)
           + " block(s), the slowest " + std::to_string (slowestUs) + " us: " + name;
}

// ASSERT_NE in a void helper returns from setGain only, not from the calling test.
void setGain (Plugin& slot, float normalised)
{
    auto* gain = slot.parameterLayout->findParameter ("Gain")->pluginParameter;
    ASSERT_NE (gain, nullptr);
    gain->setValue (normalised);
}
} // namespace

// Both switch states and three lengths; with start 10, sample i must still be 10 + i.
TEST (SlotProcess, AnEmptySlotLeavesEveryBlockAlone)
{
    ensureMessageThread();
    Plugin slot ("Deck A");
    for (const auto enabled : { false, true })
    {
        slot.enableProcessing (enabled);
        for (const auto frames : { 1, 64, 2048 })
        {
            auto block = rampBlock (frames, 10);
            slot.process (block, AudioPlayhead());
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ (block.getSample (0, i), static_cast<float> (10 + i));
        }
    }
}

TEST (SlotProcess, CopiesTheBlockPositionIntoTheSlotPlayhead)
{
    ensureMessageThread();
    Plugin slot ("");
    juce::AudioPlayHead::PositionInfo info;
    info.setTimeInSamples (123456);
    info.setBpm (128.0);
    info.setIsPlaying (true);
    auto block = rampBlock (64, 0);
    slot.process (block, AudioPlayhead (info));
    EXPECT_EQ (slot.playhead.position.getTimeInSamples(), juce::makeOptional<std::int64_t> (123456));
    EXPECT_EQ (slot.playhead.position.getBpm(), juce::makeOptional (128.0));
    EXPECT_TRUE (slot.playhead.position.getIsPlaying());
}

// Gain 0.5 with no delay; t keeps the ramp continuous across blocks, so a sample carried from one
// block into the next would not match, and the lengths run up to the 2048 limit and back down to
// 1.
TEST (SlotProcess, SwitchedOnTheEffectRunsOverExactlyEachBlock)
{
    auto slot = loadInto (testEffect);
    setGain (*slot, 0.25f); // gain 0.5
    slot->enableProcessing (true);

    onLaneThread ([&] {
        int t = 0;
        for (const auto frames : { 1, 64, 511, 2048, 511, 1 })
        {
            auto block = rampBlock (frames, 1 + t);
            slot->process (block, AudioPlayhead());
            for (int i = 0; i < frames; ++i)
            {
                ASSERT_EQ (block.getSample (0, i), 0.5f * static_cast<float> (1 + t + i)) << frames << "/" << i;
                // Channel 1 holds the negated ramp, so it must come out at -0.5 times the same
                // value.
                ASSERT_EQ (block.getSample (1, i), -0.5f * static_cast<float> (1 + t + i)) << frames << "/" << i;
            }
            t += frames;
        }
    });
}

// Processing is never switched on here, so the slot bypasses; a latency of 0 adds no delay, so
// each sample equals its input.
TEST (SlotProcess, SwitchedOffAZeroLatencyEffectPassesTheBlockUnchanged)
{
    SlotLog log;
    auto slot = loadInto (testEffect);
    setGain (*slot, 0.25f);
    const auto name = slot->getReadablePluginString().toStdString();

    onLaneThread ([&] {
        int t = 0;
        for (const auto frames : { 2048, 1, 64, 511 })
        {
            auto block = rampBlock (frames, 1 + t);
            slot->process (block, AudioPlayhead());
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ (block.getSample (0, i), static_cast<float> (1 + t + i));
            t += frames;
        }
    });
    // A new slot's ring has room for 2048: latency 0 is a change, logged at the first block only.
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::process", "Plugin " + name + " latency changed to 0 (for lane Deck A)"), 1);
    EXPECT_EQ (slot->sampleDelay.getSize(), 2048);
}

// Three channels against the plugin's two, and 2049 frames against 2048: both blocks keep their
// samples, and each mismatch is logged once by the slot and once by the bypass delay's push.
TEST (SlotProcess, ShapesThePluginCannotTakeAreLoggedAndLeftAlone)
{
    SlotLog log;
    auto slot = loadInto (testEffect);
    setGain (*slot, 0.25f);
    slot->enableProcessing (true);
    const auto name = slot->getReadablePluginString().toStdString();

    juce::AudioBuffer<float> threeChannels (3, 64);
    threeChannels.clear();
    // A marker in the extra channel shows that channel was left untouched.
    threeChannels.setSample (2, 3, 9.0f);
    auto tooLong = rampBlock (2049, 1);

    onLaneThread ([&] {
        slot->process (threeChannels, AudioPlayhead());
        slot->process (tooLong, AudioPlayhead());
    });

    EXPECT_EQ (threeChannels.getSample (2, 3), 9.0f);
    // Index 2048 is the one sample past 2048 frames; it must still hold its ramp value 1 + 2048.
    EXPECT_EQ (tooLong.getSample (0, 2048), 2049.0f);
    EXPECT_EQ (log.count (LogLevel::Error, "Plugin::process",
                          "Plugin::process - plugin and local buffer channels do not match : 2, 3, " + name + " (for lane Deck A)"),
               1);
    EXPECT_EQ (log.count (LogLevel::Error, "Plugin::process",
                          "Plugin::process - plugin and local buffer bufferSize does not match : 2048, 2049, " + name
                              + " (for lane Deck A)"),
               1);
    EXPECT_EQ (log.count (LogLevel::Error, "SampleDelay::push", "Incorrect buffer size detected 3:64"), 1);
    EXPECT_EQ (log.count (LogLevel::Error, "SampleDelay::push", "Incorrect buffer size detected 2:2049"), 1);
}

// Traced: at 1000 a 30 ms block is over the 23.22 ms limit and, being the first, is reported at
// once as one block. The 45.5 ms block at 4000 and the 24 ms one at 10999 are held, since 10999 -
// 1000 = 9999 is under ten seconds. At 13000, 12000 ms after the last report, the 30.001 ms block
// brings a report of three blocks, slowest 45500 us; the count then returns to 0 and
// lastReportTime becomes 13000.
TEST (SlotProcess, ReportsTheFirstSlowBlockAtOnceThenAtMostOncePerTenSeconds)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck B");
    FakeClock::install (slot);

    processAt (slot, 1000, 30.0);    // slow: reported at once
    processAt (slot, 2000, 10.0);    // fast
    processAt (slot, 4000, 45.5);    // slow, within 10 s: kept
    processAt (slot, 10999, 24.0);   // slow, still within 10 s
    processAt (slot, 11000, 23.0);   // fast (limit 23.22 ms)
    processAt (slot, 13000, 30.001); // slow, 12 s on: reported with the three since the last

    const auto first = slowReport (1, 30000, " (for lane Deck B)");
    const auto second = slowReport (3, 45500, " (for lane Deck B)");
    // Waited for first, because the logger's thread writes these; the counts after it then read a
    // settled log.
    EXPECT_TRUE (log.waitFor (LogLevel::Warn, "Plugin::process", second, 1));
    EXPECT_EQ (log.count (LogLevel::Warn, "Plugin::process", first), 1);
    EXPECT_EQ (log.countContaining (LogLevel::Warn, "Plugin::process", "A single plugin spent"), 2);
    EXPECT_EQ (slot.slowBlockReport.slowBlockCount, 0u);
    EXPECT_EQ (slot.slowBlockReport.lastReportTime, 13000u);
}

// nearWrap puts the 32-bit counter 5000 ms before it wraps. The third call reads 4999 after
// truncation, and the unsigned difference 4999 - nearWrap comes to exactly 10000, so a report of
// two blocks, slowest 2.5 ms, is due. The limit scales with length: 23.22 ms x 64 / 2048 is about
// 0.73 ms, under each of 1.5, 2.0 and 2.5.
TEST (SlotProcess, SlowBlockLimitFollowsTheBlockLengthAndTheMillisecondCounterWraps)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("");
    FakeClock::install (slot);

    const std::uint64_t nearWrap = 0xFFFFFFFFull - 5000;
    processAt (slot, nearWrap, 1.5, 64); // 64 frames allow 0.73 ms
    processAt (slot, nearWrap + 9999, 2.0, 64);
    processAt (slot, nearWrap + 10000, 2.5, 64); // the counter has wrapped meanwhile

    EXPECT_TRUE (log.waitFor (LogLevel::Warn, "Plugin::process", slowReport (2, 2500, ""), 1));
    EXPECT_EQ (log.count (LogLevel::Warn, "Plugin::process", slowReport (1, 1500, "")), 1);
}

// A 300-character lane name pushes the report past 255 bytes; the expected line is the full report
// cut to its first 255 bytes.
TEST (SlotProcess, SlowBlockReportIsCutTo255Bytes)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot (juce::String::repeatedString ("x", 300));
    FakeClock::install (slot);
    processAt (slot, 0, 50.0);

    const auto full = slowReport (1, 50000, " (for lane " + std::string (300, 'x') + ")");
    EXPECT_TRUE (log.waitFor (LogLevel::Warn, "Plugin::process", full.substr (0, 255), 1));
}

// Each call logs, a repeat of the current state included. The empty slot's readable name is empty,
// giving "()", and a slot with an empty lane name carries no lane suffix.
TEST (SlotProcess, EnableProcessingLogsEveryCall)
{
    SlotLog log;
    ensureMessageThread();
    Plugin empty ("Deck A");
    empty.enableProcessing (true);
    empty.enableProcessing (true);
    empty.enableProcessing (false);
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::enableProcessing", "Enabled plugin processing () (for lane Deck A)"), 2);
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::enableProcessing", "Disabled plugin processing () (for lane Deck A)"), 1);
    EXPECT_FALSE (empty.processingEnabled.load());

    auto slot = loadInto (testEffect, "");
    slot->enableProcessing (true);
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::enableProcessing",
                          "Enabled plugin processing (" + slot->getReadablePluginString().toStdString() + ")"),
               1);
    EXPECT_TRUE (slot->processingEnabled.load());
}

TEST (SlotProcess, ReadableNameIsThePluginNameAndTheFirstIdGroup)
{
    ensureMessageThread();
    Plugin slot ("Deck A");
    EXPECT_EQ (slot.getReadablePluginString(), "");

    // The readable name takes the id's part before its first hyphen, here 1a2b3c4d.
    const PluginInstanceId id ("1a2b3c4d-0000-4000-8000-00000000abcd");
    ASSERT_TRUE (slot.loadPlugin (describe (testEffect), id).errorMessage.isEmpty());
    EXPECT_EQ (slot.getReadablePluginString(), "VantrelTestEffect-1a2b3c4d");
    EXPECT_EQ (slot.processingLogName, "VantrelTestEffect-1a2b3c4d (for lane Deck A)");
}


// Audio Units exist only on macOS; a stand-in instance that says it is one drives the reset's
// own sequence.
TEST (PluginResetTest, Vst3ResetsThePluginAndAnAudioUnitRendersOneSilentBlockBetweenResets)
{
    juce::AudioBuffer<float> buffer (2, 2048);
    juce::MidiBuffer midi;
    // Puts a non-zero sample and a note-on in place, so each reset shows whether it clears them.
    const auto dirty = [&] {
        buffer.clear();
        buffer.setSample (1, 100, 0.5f);
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
    };

    // A VST3 reset is one call to reset(), with no block run.
    StandInPlugin vst3 (false);
    const PluginReset vst3Reset (vst3);
    EXPECT_FALSE (vst3Reset.isAudioUnit());
    dirty();
    vst3Reset (buffer, midi);
    EXPECT_EQ (vst3.resets, 1);
    EXPECT_EQ (vst3.blocks, 0);
    EXPECT_EQ (buffer.getSample (1, 100), 0.5f) << "a VST3 reset leaves the buffer alone";

    // An Audio Unit reset calls no reset() but runs one processBlock over the whole 2048-frame
    // buffer, fed silent audio and no MIDI. It then clears the 1.0 and the note-off that
    // StandInPlugin leaves behind.
    StandInPlugin unit (true);
    const PluginReset unitReset (unit);
    EXPECT_TRUE (unitReset.isAudioUnit());
    dirty();
    unitReset (buffer, midi);
    EXPECT_EQ (unit.resets, 0);
    EXPECT_EQ (unit.blocks, 1);
    EXPECT_EQ (unit.frames, 2048);
    EXPECT_TRUE (unit.silent);
    EXPECT_EQ (buffer.getSample (0, 0), 0.0f) << "cleared again after the block";
    EXPECT_TRUE (midi.isEmpty());
}

// Latency ---------------------------------------------------------------------------------------

namespace
{
/** Runs ramp blocks through the slot on the lane thread and checks each output sample against
    `expected (t, input)`. */
void runRamp (Plugin& slot, int& t, const std::vector<int>& lengths, int blocks,
              const std::function<float (int, float)>& expected, const std::function<void (int)>& beforeBlock = {})
{
    onLaneThread ([&] {
        for (int k = 0; k < blocks; ++k)
        {
            // Runs on the lane thread before block k is built.
            if (beforeBlock)
                beforeBlock (k);
            // Lengths repeat by k mod size, so {64, 1, 2048} over 6 blocks gives 64, 1, 2048, 64,
            // 1, 2048; t is shared by reference, so a second call continues the ramp.
            const auto frames = lengths[static_cast<size_t> (k) % lengths.size()];
            auto block = rampBlock (frames, 1 + t);
            slot.process (block, AudioPlayhead());
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ (block.getSample (0, i), expected (t + i, static_cast<float> (1 + t + i)))
                    << "sample " << t + i << " in block " << k << " of " << frames;
            t += frames;
        }
    });
}

// Output at stream index t is the input from t - latency, whose ramp value is 1 + t - latency;
// earlier indices give 0 while the delay fills. With latency 3, index 2 gives 0 and index 5 gives
// 3.
float delayedBy (int latency, int t)
{
    return t < latency ? 0.0f : static_cast<float> (1 + t - latency);
}
} // namespace

TEST (SlotLatency, ALatencyOutsideTheLanesRangeIsClampedForTheRingAndLoggedOnce)
{
    SlotLog log;
    ensureMessageThread();
    Plugin slot ("Deck A");
    auto standIn = std::make_unique<StandInPlugin>();
    auto* const plugin = standIn.get();
    plugin->setLatencySamples (1000000);
    ASSERT_TRUE (installStandIn (slot, std::move (standIn)).errorMessage.isEmpty());
    const auto name = slot.getReadablePluginString().toStdString();
    // 443048 = 441000 + 2048: the clamped delay plus one full block.
    EXPECT_EQ (slot.sampleDelay.getCapacity(), 443048) << "room made at the install, off the lane thread";

    int t = 0;
    // 441000 / 2048 + 3 = 215 + 3 = 218 blocks, 446464 samples, run past the index where delayed
    // input first comes out.
    runRamp (slot, t, { 2048 }, 441000 / 2048 + 3, [] (int at, float) { return delayedBy (441000, at); });
    EXPECT_EQ (slot.sampleDelay.getDelay(), 441000);
    EXPECT_EQ (log.count (LogLevel::Warn, "Plugin::process",
                          "Plugin " + name + " reports a latency of 1000000 samples, outside 0 to 441000; its bypass is "
                          "delayed by 441000 (for lane Deck A)"),
               1);
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::process", "Plugin " + name + " latency changed to 441000 (for lane Deck A)"), 1);

    // -5 clamps to 0: output equals input from the next block, the ring goes back to 2048, and
    // setDelay never sees -5, so it logs no error.
    plugin->setLatencySamples (-5);
    runRamp (slot, t, { 64, 1, 2048 }, 6, [] (int, float input) { return input; });
    EXPECT_EQ (slot.sampleDelay.getDelay(), 0);
    EXPECT_EQ (slot.sampleDelay.getSize(), 2048);
    EXPECT_EQ (log.count (LogLevel::Warn, "Plugin::process",
                          "Plugin " + name + " reports a latency of -5 samples, outside 0 to 441000; its bypass is delayed by 0 (for lane Deck A)"),
               1);
    EXPECT_EQ (log.count (LogLevel::Info, "Plugin::process", "Plugin " + name + " latency changed to 0 (for lane Deck A)"), 1);
    EXPECT_EQ (log.count (LogLevel::Error, "SampleDelay::setDelay", "Delay size is invalid : -5 with max delay : 0"), 0);
}
