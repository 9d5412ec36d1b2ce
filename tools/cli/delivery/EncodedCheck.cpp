/*
 * Drains a reader block by block into a loudness meter fed through a scoped worker, and gives
 * figures only if something was decoded.
 */
#include "tools/cli/delivery/EncodedCheck.h"

#include "tools/cli/loudness/MeterThread.h"

namespace cli
{
std::optional<LoudnessFigures> measureDecoded (AudioReader& reader, const Job& job, Outcome& outcome)
{
    const auto& spec = reader.spec();
    auto meter = LoudnessMeter::create (spec.channels, spec.sampleRate);
    if (meter == nullptr)
    {
        outcome.error = "its encoded output cannot be measured at " + juce::String (spec.sampleRate) + " Hz";
        return std::nullopt;
    }
    {
        // Declared after the meter it refers to, so it is destroyed first, on the cancelled return
        // too.
        MeterThread measuring (*meter, spec.channels);
        constexpr int chunk = 8192;   // frames per read: few calls into the decoder
        juce::AudioBuffer<float> buffer (spec.channels, chunk);
        for (int n; (n = reader.read (buffer, chunk)) > 0;)
        {
            if (cancelled (job, outcome))
                return std::nullopt;
            measuring.add (buffer, n);
        }
        measuring.finish();
    }
    // Tested once the loop has ended: a first read() of 0 or less would otherwise yield figures of
    // nothing.
    if (reader.position() == 0)
    {
        outcome.error = "its encoded output could not be decoded again";
        return std::nullopt;
    }
    return meter->figures();
}
}   // namespace cli
