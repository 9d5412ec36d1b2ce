#pragma once

#include "tools/cli/Job.h"
#include "tools/cli/io/AudioFile.h"
#include "tools/cli/loudness/Loudness.h"

#include <algorithm>
#include <optional>

namespace cli
{
/** Reads an encoded file back to its end through a loudness meter (on a thread of its own beside the
    decoder): what a listener's player plays. None on failure (the reason in outcome.error) or cancel. */
std::optional<LoudnessFigures> measureDecoded (AudioReader& reader, const Job& job, Outcome& outcome);

/** How a lossy output is brought under its ceiling: a lossy encoder's decoded true peak lands over what it
    was given (its filters and quantisation ring), by an amount that follows the codec, the bitrate and the
    material more than the level. So after an encoding whose decoded true peak is over the ceiling, the
    limiter's ceiling is lowered by more than that overshoot and the signal encoded again. */
struct EncoderOvershoot
{
    /** Encodings of one output at most: the first, and two with a lowered limiter ceiling. */
    static constexpr int maxEncodings = 3;

    /** The limiter's ceiling goes down by this many times the overshoot, plus marginDb. Measured on speech
        (MP3, Opus, Ogg Vorbis, AAC at their default rates, 48 and 16 kHz, -16 LUFS): between an encoding and
        one 0.4 to 2 dB lower, the overshoot changed by -35 % to +50 % (deeper limiting leaves the encoder
        more to ring on), and by 0.1 dB at most where it was small. */
    static constexpr double overshootFactor = 1.5;
    static constexpr double marginDb = 0.1;

    /** The limiter's ceiling is lowered at most this far under the asked one (dB): beyond that the encoder,
        not the level, is what keeps the file over, and the output is delivered with a warning. */
    static constexpr double mostLoweringDb = 6.0;

    /** The limiter ceiling (dBTP) for the next encoding, after one at `limiterCeilingDbtp` decoded to a true
        peak of `decodedDbtp` against the asked `ceilingDbtp`. */
    static double nextLimiterCeiling (double ceilingDbtp, double limiterCeilingDbtp, double decodedDbtp)
    {
        const double lowered = limiterCeilingDbtp - overshootFactor * (decodedDbtp - ceilingDbtp) - marginDb;
        return std::max (ceilingDbtp - mostLoweringDb, std::min (limiterCeilingDbtp, lowered));
    }
};
}   // namespace cli
