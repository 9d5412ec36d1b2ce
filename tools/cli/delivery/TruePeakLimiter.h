#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cli
{
/** A look-ahead limiter that keeps the true peak (the peak between samples, BS.1770) at or under a ceiling.

    One gain for all channels, so the stereo image stays. Peaks are found on a 4x oversampled copy of the
    signal: the higher of an accurate interpolator (a 32-tap-per-phase Kaiser-windowed sinc, within 0.005 dB
    up to 0.41 of the sample rate) and a short one of the kind loudness meters use, which reads material rich
    in high frequencies a little high.
    The gain needed at a peak is reached by a ramp that starts early enough (linear in dB) and held flat
    across the interpolator's span around the peak; afterwards it returns towards 0 dB with a
    `releaseSeconds` time constant. A second stage of the same kind takes off what the first one's moving
    gain left over. No sample's gain differs from its neighbour's by more than `maxStepDb`.

    The limiter aims `marginDb` under the ceiling, for what its moving gain does between samples and for
    dither. Where the signal's true peak stays at or under
    ceiling - marginDb, the gain is exactly 1 and the output equals the input bit for bit.

    Delay compensation: push() holds back the first latency() frames it is given and finish() returns the
    last ones, so the concatenated output is as long as the input and aligned with it sample for sample.
    Non-finite input samples come out as 0. A peak more than 120 dB over the ceiling (a sample beyond about
    1e5) is taken down by 120 dB only, so that the gain stays smooth. Memory is allocated in the constructor
    and by a longer block than any before only. */
class TruePeakLimiter final
{
public:
    static constexpr double maxStepDb = 0.05;        // largest gain change from one sample to the next, dB
    static constexpr double marginDb = 0.15;         // aim this far under the ceiling, dB
    static constexpr double releaseSeconds = 0.08;   // time constant of the return to 0 dB
    static constexpr double deepestDb = -120.0;      // the deepest reduction the ramp is sized for, dB

    /** channels >= 1; sampleRate in Hz (> 0); ceilingDbtp in dBTP (e.g. -1). */
    TruePeakLimiter (int channels, double sampleRate, double ceilingDbtp);
    ~TruePeakLimiter();

    /** Frames of delay between what goes in and what comes out. */
    int latency() const;

    /** Limits `numFrames` frames of `input` (one array per channel) and writes what is ready into `output`
        (one array per channel, room for numFrames frames). Returns the frames written: numFrames, fewer while
        the first latency() frames are held back. Input and output may be the same arrays. */
    int push (const float* const* input, int numFrames, float* const* output);

    /** push() in two halves, which may run on two threads (one after the other for each block, in order, and
        never beside push() or finish()): pushFirst() runs the first stage over `numFrames` frames of `input`
        into `between` (room for numFrames), with that stage's gain (dB) of each frame into `betweenGains`, and
        returns how many it wrote; pushSecond() runs those through the second stage into `output` (room for
        `count`) and returns how many it wrote. Together they give push()'s output, gains and figures. */
    int pushFirst (const float* const* input, int numFrames, float* const* between, float* betweenGains);
    int pushSecond (const float* const* between, const float* betweenGains, int count, float* const* output);

    /** Ends the stream: writes the frames still held (at most latency(); `output` needs room for them) and
        returns how many. Call once, after the last push(). */
    int finish (float* const* output);

    /** The gain (dB, 0 or negative) of each frame the last push() or finish() wrote. */
    const float* lastGains() const { return secondGain.data(); }

    /** The deepest reduction so far, dB (0 or negative). */
    double largestReductionDb() const { return largestReduction; }
    /** Frames so far (output) whose gain was below 0 dB. */
    std::int64_t framesLimited() const { return limitedFrames; }

private:
    class Stage;
    int pass (int numFrames, float* const* output);
    void tally (const float* gains, int numFrames);   // into largestReduction and limitedFrames

    const int channels;
    std::unique_ptr<Stage> first, second;
    std::vector<std::vector<float>> between;   // the first stage's output, per channel
    std::vector<const float*> readPointers;    // per channel, set for each call (no allocation per block)
    std::vector<float*> writePointers;
    std::vector<float> zeroGain, firstGain, secondGain;
    double largestReduction = 0.0;
    std::int64_t limitedFrames = 0;
};

}   // namespace cli
