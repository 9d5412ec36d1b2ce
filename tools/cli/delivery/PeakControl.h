#pragma once

#include <cstdint>
#include <vector>

namespace cli
{
/** How the peak control works on a delivery: where its threshold lies and how it moves. */
struct PeakControlSettings
{
    bool enabled = true;
    double crestDb = 14.0;      // the threshold lies this far over the delivery's target loudness (dBFS - LUFS)
    double ratio = 6.0;         // over the knee, each dB over the threshold leaves 1 / ratio dB
    double kneeDb = 6.0;        // width of the soft knee around the threshold, dB
    double attackMs = 1.0;      // time constant of the gain going down, ms
    double releaseMs = 100.0;   // time constant of the gain coming back, ms (long enough not to pump)
    double lookAheadMs = 5.0;   // the gain goes down this long before a peak arrives, ms
};

/** Fast, gentle compression of the peaks that stand far above the voice's loudness, before the true-peak
    limiter, so that the limiter only catches what gets past it.

    The level is the largest sample magnitude of the frame (any channel), in dBFS; over the threshold (with a
    soft knee) the wanted gain is -(1 - 1 / ratio) dB per dB over. Speech peaks last a few milliseconds, too
    short for a gain that only reacts: the signal is delayed by the look-ahead, and the gain follows the deepest
    wanted gain within the look-ahead down with the attack's time constant (a few of them fit in the
    look-ahead, so the gain is there when the peak is) and back with the release's, in dB. One gain for all
    channels, so the stereo image stays. Where the gain is 0 dB the samples pass bit for bit, delayed.
    Non-finite samples are left out of the level (and pass as they are). Single precision; memory is allocated
    in the constructor and by a longer block than any before only. */
class PeakControl final
{
public:
    static constexpr float deepestDb = -40.0f;   // the wanted gain goes no deeper, dB

    /** channels >= 1; sampleRate in Hz (> 0); thresholdDbfs: the sample level where the knee is centred. */
    PeakControl (int channels, double sampleRate, double thresholdDbfs, const PeakControlSettings& settings);

    /** Frames of delay (the look-ahead). */
    int latency() const { return delay; }

    /** Works on `numFrames` frames (one array per channel) in place: each frame is replaced by the one
        latency() frames earlier (silence before the first), with its gain. */
    void process (float* const* audio, int numFrames);

    /** The gain (dB, 0 or negative) of each frame of the last process(). */
    const float* lastGains() const { return gains.data(); }

    /** The deepest reduction so far, dB (0 or negative). */
    double largestReductionDb() const { return largestReduction; }
    /** Frames so far whose gain was below 0 dB. */
    std::int64_t framesReduced() const { return reducedFrames; }

    /** The wanted gain (dB, 0 or negative) for a frame whose largest sample is `levelDb` dBFS. */
    float wantedGainDb (float levelDb) const;

private:
    struct Cursor;   // the rings' positions and the block's tallies, in locals while process() runs
    float takeIn (float* const* audio, int i, const Cursor& r);
    float deepestWanted (Cursor& r, float want);
    void sendOut (float* const* audio, int i, Cursor& r);

    const int channels;
    const float threshold, halfKnee, kneeWidth, slope;   // dBFS, dB, dB, dB of reduction per dB over
    const float kneeStart;                               // linear: frames under it want no reduction
    const float attack, release;                         // one-pole coefficients per frame
    const int delay;                                     // frames
    std::vector<std::vector<float>> held;                // the last `delay` frames, per channel (a ring)
    std::vector<float> wantedRing;                       // their wanted gains (a ring, same positions)
    std::vector<int> deepest;                            // ring positions whose wanted gains rise from the front
    int at = 0;                                          // the ring's oldest frame
    int front = 0, count = 0;                            // of `deepest` (a ring of delay + 1 places)
    float gainDb = 0.0f;
    std::vector<float> gains;
    double largestReduction = 0.0;
    std::int64_t reducedFrames = 0;
};
}   // namespace cli
