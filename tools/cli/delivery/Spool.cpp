/*
 * Splits interleaved frames into per-channel runs in `staged` and appends each full block to an
 * unnamed file. open() must succeed before add(), and a last flush() writes the remainder. An
 * earlier flush() of a partial block would shift the later blocks off the offsets read() computes.
 */
#include "tools/cli/delivery/Spool.h"

#include "tools/cli/io/TempFile.h"

#include <sys/uio.h>
#include <unistd.h>

namespace cli
{
Spool::Spool (int numChannels)
    : channels (std::max (1, numChannels))
{}

Spool::~Spool()
{
    if (fd >= 0)
        ::close (fd);
}

bool Spool::open()
{
    staged.resize ((size_t) (blockFrames * channels));
    fd = anonymousFile();
    return fd >= 0;
}

bool Spool::add (const float* frames, int n)
{
    for (int done = 0; done < n;)
    {
        // With 10000 frames and an empty block, the first turn takes 8192 and flushes, the second
        // stages 1808.
        const int count = std::min (n - done, blockFrames - stagedFrames);
        for (int c = 0; c < channels; ++c)
        {
            const float* from = frames + (size_t) done * (size_t) channels + (size_t) c;
            float* to = staged.data() + (size_t) c * blockFrames + (size_t) stagedFrames;
            for (int k = 0; k < count; ++k)
                to[k] = from[(size_t) k * (size_t) channels];
        }
        stagedFrames += count;
        done += count;
        if (stagedFrames == blockFrames && ! flush())
            return false;
    }
    return true;
}

bool Spool::flush()
{
    // Channels sit blockFrames apart in `staged`; gathering only the filled part of each leaves no
    // gaps in a short block.
    std::vector<iovec> parts ((size_t) channels);
    for (int c = 0; c < channels; ++c)
        parts[(size_t) c] = { staged.data() + (size_t) c * blockFrames, (size_t) stagedFrames * sizeof (float) };
    const auto bytes = (ssize_t) ((size_t) (stagedFrames * channels) * sizeof (float));
    const bool written = stagedFrames == 0 || ::writev (fd, parts.data(), channels) == bytes;
    stagedFrames = 0;
    return written;
}

bool Spool::read (juce::int64 position, int count, float* frames) const
{
    const auto bytes = (ssize_t) ((size_t) (count * channels) * sizeof (float));
    // For 2 channels, frame 8192 lies at byte 65536, the second block's start.
    const auto at = (off_t) (position * channels * (juce::int64) sizeof (float));
    return ::pread (fd, frames, (size_t) bytes, at) == bytes;
}
}   // namespace cli
