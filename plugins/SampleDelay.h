#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/** A slot's bypass delay line: a ring of the slot's dry stereo input. Every block passes through
    it, processed or not, so a slot switched off can output its input delayed by exactly the
    plugin's latency without a gap. Blocks of 1 to `maxBlockFrames` frames give the same delay.
    Lane thread only, except construction and `reserve`. */
class SampleDelay
{
public:
    static constexpr int maxBlockFrames = 2048;

    SampleDelay();

    /** Restarts the ring for delays up to maxDelay (negative counts as 0): cleared, written from
        position 0. Allocates only when the storage must grow. */
    void setMaxDelay (int maxDelay);

    /** Takes a delay of 0 to the largest allowed; any other value is logged and ignored. */
    void setDelay (int newDelay);

    /** Writes a block of two channels into the ring. */
    void push (const juce::AudioBuffer<float>& in);

    /** Bypass: writes the block and replaces it by its input `delay` samples earlier. */
    void process (juce::AudioBuffer<float>& io);

    /** Forgets the ring's content (zeros), restarting at position 0; the delay stays. */
    void clear() noexcept;

    /** Grows the storage for a later setMaxDelay, keeping the ring as it is. Off the lane thread
        only while the lane thread cannot reach this delay line. */
    void reserve (int maxDelay);

    int getDelay() const noexcept { return delay; }
    int getMaxDelay() const noexcept { return size - maxBlockFrames; }
    int getSize() const noexcept { return size; }
    int getCapacity() const noexcept { return buffer.getNumSamples(); }

private:
    bool isUsable (const juce::AudioBuffer<float>& block, const char* location) const;
    void write (const juce::AudioBuffer<float>& in) noexcept;

    int delay = 0;
    int writePosition = 0;
    int size = 0;
    juce::AudioBuffer<float> buffer;
    /** Leading samples of each channel known to be zero; spares clearing a silent ring. */
    int silentSamples = 0;
};
