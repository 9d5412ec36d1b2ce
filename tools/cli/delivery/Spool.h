#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace cli
{
/** The leveled signal kept for the delivery passes, in a file without a name (nothing is left behind), as raw
    floats in blocks of blockFrames frames (the last one shorter), each block one channel after the other, so
    that both sides copy whole runs of a channel. Written by one thread, then read back by another once
    flush() has returned. */
class Spool final
{
public:
    static constexpr int blockFrames = 8192;

    explicit Spool (int channels);
    ~Spool();

    Spool (const Spool&) = delete;
    Spool& operator= (const Spool&) = delete;

    /** Makes the file; false (errno says why) when it cannot be made. */
    bool open();

    /** Appends `count` interleaved frames; false when a write failed. */
    bool add (const float* interleaved, int count);
    /** Writes out the block being filled; false when that failed. */
    bool flush();

    /** Reads the `count` frames (at most blockFrames, within one block) from frame `position` into `frames`,
        one channel after the other; false when they cannot be read. */
    bool read (juce::int64 position, int count, float* frames) const;

private:
    const int channels;
    int fd = -1;
    std::vector<float> staged;   // the block being filled, channel after channel
    int stagedFrames = 0;
};
}   // namespace cli
