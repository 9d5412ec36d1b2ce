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
    limiter's ceiling is set so that what the encoder is given stays under the ceiling by more than the
    largest overshoot seen, and the signal is encoded again. */
struct EncoderOvershoot
{
    /** Encodings of one output at most: the first, and two with a lowered limiter ceiling. */
    static constexpr int maxEncodings = 3;

    /** Room for the overshoot: this many times the largest one seen, plus marginDb. Measured on speech (MP3,
        Opus, Ogg Vorbis, AAC at their default rates, 48 and 16 kHz, -16 LUFS): between an encoding and one
        0.4 to 2 dB lower, the overshoot changed by -35 % to +50 % (deeper limiting leaves the encoder more to
        ring on; MP3's VBR at 16 kHz wanders most), and by 0.1 dB at most where it was small. */
    static constexpr double overshootFactor = 1.5;
    static constexpr double marginDb = 0.1;

    /** Room under the ceiling (dB) that a lowered limiter ceiling may leave unused where the file fell short of
        its loudness target; with more, the next encoding takes back all but half of it. */
    static constexpr double unusedRoomDb = 0.5;

    /** The limiter's ceiling is lowered at most this far under the asked one (dB): beyond that the encoder,
        not the level, is what keeps the file over, and the output is delivered with a warning. */
    static constexpr double mostLoweringDb = 6.0;

    /** The limiter ceiling (dBTP) for the next encoding: `overshootDb` is the largest rise from the encoder's
        input to its decoded output seen so far, `limiterMarginDb` how far under its ceiling the limiter's
        output lands. Never above `limiterCeilingDbtp`, the ceiling of the encoding that came out over. */
    static double nextLimiterCeiling (double ceilingDbtp, double limiterCeilingDbtp, double overshootDb,
                                      double limiterMarginDb)
    {
        const double aim = ceilingDbtp - overshootFactor * std::max (0.0, overshootDb) - marginDb + limiterMarginDb;
        return std::max (ceilingDbtp - mostLoweringDb, std::min (limiterCeilingDbtp, aim));
    }
};
}   // namespace cli
