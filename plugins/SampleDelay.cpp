/*
 * Implements the stereo ring behind the bypass delay. setMaxDelay sizes it, setDelay picks the
 * read offset, and each block either only enters the ring through push or enters it and is swapped
 * for older samples through process. Both paths check the block with isUsable and share write,
 * which copies in two parts around the ring's end and advances writePosition. silentSamples
 * records how much of the ring is already zero, so clear can skip the work.
 */
#include "plugins/SampleDelay.h"

#include "host/Logger.h"
#include "platform/VectorOps.h"

#include <algorithm>

using vantrel::LogLevel;

SampleDelay::SampleDelay()
{
    setMaxDelay (maxBlockFrames);
}

void SampleDelay::setMaxDelay (int maxDelay)
{
    maxDelay = std::max (maxDelay, 0);
    // size keeps maxBlockFrames beyond the largest delay, which is how getMaxDelay returns
    // maxDelay again.
    size = maxDelay + maxBlockFrames;
    if (buffer.getNumSamples() < size)
    {
        // Storage only grows: a smaller maxDelay keeps the larger buffer and only narrows size.
        // The new samples are not zeroed here, so silentSamples drops to 0 and clear below zeroes
        // them.
        buffer.setSize (2, size, false, false, false);
        silentSamples = 0;
    }
    clear();
    // A delay above the new maximum is cut to it; delay 500 with maxDelay 300 gives 300.
    delay = std::min (delay, maxDelay);
}

void SampleDelay::reserve (int maxDelay)
{
    const auto needed = std::max (maxDelay, 0) + maxBlockFrames;
    if (buffer.getNumSamples() < needed)
        buffer.setSize (2, needed, true, true, false);
}

void SampleDelay::setDelay (int newDelay)
{
    if (newDelay >= 0 && newDelay <= getMaxDelay())
    {
        delay = newDelay;
        return;
    }
    VANTREL_LOG_AT (LogLevel::Error, "SampleDelay::setDelay",
                    "Delay size is invalid : " + juce::String (newDelay) + " with max delay : "
                        + juce::String (getMaxDelay()));
}

void SampleDelay::clear() noexcept
{
    // Only the first size samples are zeroed; the loop is skipped when nothing was written since
    // the last clear.
    if (silentSamples < size)
    {
        for (int channel = 0; channel < 2; ++channel)
            vantrel::platform::clearFloats (buffer.getWritePointer (channel), size);
        silentSamples = size;
    }
    writePosition = 0;
}

bool SampleDelay::isUsable (const juce::AudioBuffer<float>& block, const char* location) const
{
    const auto frames = block.getNumSamples();
    if (block.getNumChannels() != 2 || frames < 1 || frames > maxBlockFrames)
    {
        VANTREL_LOG_AT (LogLevel::Error, location,
                        "Incorrect buffer size detected " + juce::String (block.getNumChannels()) + ":"
                            + juce::String (frames));
        return false;
    }
    if (delay > getMaxDelay())
    {
        VANTREL_LOG_AT (LogLevel::Error, location,
                        "Delay is higher then max delay : " + juce::String (delay) + ">" + juce::String (getMaxDelay()));
        return false;
    }
    return true;
}

// A block of at most maxBlockFrames never overwrites the `delay` samples before it that a read
// still needs, since size = largest delay + maxBlockFrames.
void SampleDelay::write (const juce::AudioBuffer<float>& in) noexcept
{
    const auto frames = in.getNumSamples();
    // The first frames fit before the ring's end and the rest wrap to index 0; size 2560,
    // writePosition 2000 and 1024 frames copy 560, then 464, leaving writePosition at 464.
    const auto first = std::min (size - writePosition, frames);
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto* source = in.getReadPointer (channel);
        auto* ring = buffer.getWritePointer (channel);
        std::copy (source, source + first, ring + writePosition);
        std::copy (source + first, source + frames, ring);
    }
    writePosition = (writePosition + frames) % size;
    silentSamples = 0;
}

void SampleDelay::push (const juce::AudioBuffer<float>& in)
{
    if (isUsable (in, "SampleDelay::push"))
        write (in);
}

void SampleDelay::process (juce::AudioBuffer<float>& io)
{
    if (! isUsable (io, "SampleDelay::process"))
        return;

    const auto frames = io.getNumSamples();
    // Taken before write moves writePosition: with size 2560, delay 512 and writePosition 100, the
    // read starts at (2560 - 512 + 100) % 2560 = 2148.
    const auto readPosition = (size - delay + writePosition) % size;
    // Writing before reading lets a delay of 0 return the block itself, and a delay shorter than
    // the block reads samples just written.
    write (io);

    const auto first = std::min (size - readPosition, frames);
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto* ring = buffer.getReadPointer (channel);
        auto* out = io.getWritePointer (channel);
        std::copy (ring + readPosition, ring + readPosition + first, out);
        std::copy (ring, ring + (frames - first), out + first);
    }
}
