#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace cli
{
/** The meter's step: libebur128 is read every 100 ms of audio (short-term readings, the gated blocks' steps). */
constexpr double meterStepSeconds = 0.1;

/** Frames in one step at `sampleRate` (Hz), to the nearest frame, at least 1. */
inline int meterStepFrames (double sampleRate)
{
    return std::max (1, (int) std::lround (sampleRate * meterStepSeconds));
}

/** What the loudness meter says about a whole file. Levels are NaN where there is nothing to measure
    (silence has no integrated loudness, a file shorter than 3 s no short-term spread). */
struct LoudnessFigures
{
    double integratedLufs = std::numeric_limits<double>::quiet_NaN();   // gated integrated loudness, LUFS
    double rangeLu = std::numeric_limits<double>::quiet_NaN();          // loudness range (LRA), LU
    double truePeakDbtp = std::numeric_limits<double>::quiet_NaN();     // highest true peak of any channel, dBTP
    double samplePeakDbfs = std::numeric_limits<double>::quiet_NaN();   // highest sample of any channel, dBFS
    double spreadLu = std::numeric_limits<double>::quiet_NaN();   // standard deviation of gated short-term loudness, LU
    int speechWindows = 0;                                        // short-term readings that passed the gate

    /** Short-term (3 s) loudness every `shortTermStep` seconds from the start, LUFS; -inf for silence. */
    std::vector<float> shortTerm;
    double shortTermStep = meterStepSeconds;
};

/** BS.1770 loudness of a stream of blocks, measured with libebur128.

    The spread is taken over "speech": short-term readings of full 3-second windows that lie above both
    -70 LUFS and the integrated loudness minus 20 LU, the same gates the loudness range uses.
    The figures do not depend on how the frames are cut into blocks.
    add() may allocate (the interleave buffer grows to the largest block); nothing here is for an audio thread. */
class LoudnessMeter final
{
public:
    enum class Kind
    {
        report,       // every figure
        integrated,   // the integrated loudness only (the rest stays NaN, no short-term readings, no peaks)
    };

    /** Returns a meter, or nullptr when libebur128 refuses the channel count or rate. */
    static std::unique_ptr<LoudnessMeter> create (int channels, double sampleRate, Kind kind = Kind::report);
    ~LoudnessMeter();

    /** Feeds the first `numSamples` frames of `buffer` (channels as given to create()). */
    void add (const juce::AudioBuffer<float>& buffer, int numSamples);

    /** Feeds `numFrames` interleaved frames whose samples are all finite (add() makes them so). */
    void addInterleaved (const float* frames, int numFrames);

    /** addInterleaved() in two halves that touch separate state, so that two threads may take one each (every
        frame to both, in order; figures() once both are done): the loudness with its short-term readings, and
        the true and sample peaks. */
    void addLoudness (const float* frames, int numFrames);
    void addPeaks (const float* frames, int numFrames);

    /** Copies `numSamples` frames of `buffer` into `frames`, interleaved, a non-finite sample as 0: what the
        meter hears (add() is sanitize() then addInterleaved()). */
    static void sanitize (const juce::AudioBuffer<float>& buffer, int start, int numSamples, int channels,
                          float* frames);

    /** The figures for everything fed so far. */
    LoudnessFigures figures() const;

    /** The mean square (K-weighted, channels weighted) of each whole 100 ms step so far, from the start, as
        libebur128 reads it; empty unless the rate is a whole number of tens of Hz. */
    const std::vector<double>& energyPerStep() const { return everyStep; }

    /** BS.1770's gated integrated loudness (LUFS; -inf when no block passes the gates) of a stream whose
        100 ms steps have these mean-square energies (as energyPerStep() gives them), gated as libebur128 gates. */
    static double integratedFromSteps (const std::vector<double>& stepEnergies);
    /** The loudness range (LU, EBU Tech 3342; 0 when no block passes the gates) of such a stream, read as
        libebur128 reads it. */
    static double rangeFromSteps (const std::vector<double>& stepEnergies);

    /** The gated spread of a list of short-term readings, as figures() computes it (NaN when none pass). */
    static double gatedSpread (const std::vector<float>& shortTerm, double integratedLufs, int& passed);

private:
    struct State;   // libebur128's, kept out of this header
    LoudnessMeter (std::unique_ptr<State> state, int channels, double sampleRate);
    void feedTruePeak (const float* frames, int count);
    void feedTruePeakStretch (const float* frames, int count);
    /** The highest reading libebur128's interpolator can give for the stretch (`count` interleaved frames
        after the kept tail), allowing for rounding. */
    double reading (const float* frames, int count) const;
    /** addInterleaved()'s step loop; without `peaksToo`, addLoudness()'s. */
    void addSteps (const float* frames, int numFrames, bool peaksToo);
    double readShortTerm();

    std::unique_ptr<State> state;
    const int channels;
    static constexpr size_t firstFullWindow = 29;   // the 30th reading of 100 ms is the first over a full 3 s
    static constexpr int stepsPerWindow = 30;       // 100 ms steps in a short-term window

    const int stepFrames;   // frames between two short-term readings (100 ms)
    const double stepSeconds;
    int framesSinceReading = 0;
    int peakFramesSinceReading = 0;   // addPeaks()'s own count, for the same stretches as addInterleaved()'s
    std::vector<float> interleaved;
    std::vector<float> shortTerm;
    // The last 30 steps' energies, when the short-term reading is their mean (see readShortTerm()).
    std::vector<double> stepEnergies;
    size_t nextStep = 0;
    std::vector<double> everyStep;   // every step's energy (8 bytes per 100 ms)
};
}   // namespace cli
