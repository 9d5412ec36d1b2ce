/*
 * Decodes a whole sound file through libsndfile, block by block, splitting interleaved frames into
 * the channels of a growing buffer; a failed open returns before `rate` and `format` are written.
 */
#include "tests/support/AudioFiles.h"

#include <sndfile.h>

#include <vector>

namespace support
{
juce::AudioBuffer<float> readAudio (const juce::File& file, double* rate, int* format)
{
    SF_INFO info {};
    auto* sound = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
    if (sound == nullptr)
        return {};
    const int channels = info.channels;
    juce::AudioBuffer<float> all (channels, 0);
    constexpr sf_count_t blockFrames = 65536;
    std::vector<float> interleaved ((size_t) (blockFrames * channels));
    for (sf_count_t n; (n = sf_readf_float (sound, interleaved.data(), blockFrames)) > 0;)
    {
        // Growing keeps what was read before, and new frames land behind it: blocks of 65536 and
        // 1000 frames start at 0 and 65536.
        const int at = all.getNumSamples();
        all.setSize (channels, at + (int) n, true, false, false);
        for (int c = 0; c < channels; ++c)
        {
            auto* out = all.getWritePointer (c, at);
            for (sf_count_t i = 0; i < n; ++i)
                out[i] = interleaved[(size_t) (i * channels + c)];
        }
    }
    sf_close (sound);
    if (rate != nullptr)
        *rate = (double) info.samplerate;
    if (format != nullptr)
        *format = info.format;
    return all;
}
}   // namespace support
