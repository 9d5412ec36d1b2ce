#pragma once

#include "plugin/KWeighting.h"

#include "tools/cli/delivery/PeakControl.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>

#include <vector>

namespace cli
{
/** Predicts the integrated loudness of a delivery (a gain, the peak control, then the true-peak limiter) from a
    summary of the
    leveled signal, without running the limiter, so that the delivery gain can be chosen before the one pass
    that writes the file.

    The summary keeps, for each 64th of a 100 ms step (a "piece", 1.3 ms at 48 kHz), the largest sample and the
    energy of its samples. A prediction follows the limiter's first stage at the pieces' resolution: each
    piece's largest sample first sets the peak control's gain (its attack and release in steps of a piece), then
    needs the gain that brings what is left of it under the limiter's threshold, the gain ramps down
    towards a need ahead at the limiter's rate and returns with its release. Each 100 ms step's loudness (the
    meter's, K-weighted) is then lowered by what the gain leaves of its pieces' energy, and the steps are
    gated into an integrated loudness as BS.1770 does. Sample peaks stand in for true peaks and the
    K-weighting is taken as even within a step, so this is an estimate (a few hundredths to tenths of an LU
    off where the limiter works hard): the delivery measures what it writes and corrects from there.

    The summary goes to a file without a name (6 KB per second of 48 kHz audio): memory stays the same
    whatever the length. */
class LimitingModel final
{
public:
    static constexpr int piecesPerStep = 64;

    /** stepFrames: frames in a 100 ms step, as the loudness meter counts them (at least piecesPerStep). */
    LimitingModel (int channels, int stepFrames, double sampleRate);
    ~LimitingModel();
    LimitingModel (const LimitingModel&) = delete;
    LimitingModel& operator= (const LimitingModel&) = delete;

    /** Takes the next `numFrames` frames of the leveled signal. */
    void add (const juce::AudioBuffer<float>& leveled, int numFrames);
    /** The same, from `numFrames` interleaved frames. */
    void addInterleaved (const float* frames, int numFrames);

    /** False when the summary could not be kept (no temporary file, a write failed): predict() then says NaN. */
    bool usable() const { return fd >= 0 && ! failed; }

    /** The integrated loudness (LUFS) of the leveled signal after `gainDb`, the peak control (when
        `peakThresholdDbfs` is given) and a limiter whose threshold is `thresholdDb` (dBFS, the ceiling less the
        limiter's margin). stepEnergies: the leveled signal's mean square (K-weighted, channels weighted) over
        each 100 ms step from the start. NaN when it cannot tell (nothing over the gates, no summary). */
    double predict (const std::vector<double>& stepEnergies, double gainDb, double thresholdDb,
                    std::optional<double> peakThresholdDbfs = std::nullopt, const PeakControlSettings& peak = {});

private:
    struct Piece
    {
        float peak;     // the largest magnitude of any sample, any channel
        float energy;   // the sum of the squares of every sample
    };
    struct Follow;   // the constants of one prediction
    void followPeakControl (const Follow& follow, int count, int ahead);
    void followLimiterNeeds (const Follow& follow, int count, int ahead);
    void keepEnergies (const Follow& follow, std::int64_t first, int count, const std::vector<double>& stepEnergies,
                       std::vector<double>& delivered);
    void closePiece();
    void flush();
    bool read (std::int64_t first, int count, Piece* into) const;

    const int channels, stepFrames;
    const double rate;
    int fd = -1;
    bool failed = false;
    std::vector<Piece> pending;       // written to the file when full
    std::int64_t piecesWritten = 0;   // pieces in the file
    int stepPosition = 0;             // frames of the current step taken so far
    int pieceIndex = 0;               // the current piece within its step
    Piece current { 0.0f, 0.0f };
    std::vector<KWeighting> weighting;   // per channel: the pieces' energies as the meter weighs them
    std::vector<float> interleaved;      // add()'s frames, for addInterleaved()
    std::vector<Piece> window;           // predict()'s pieces
    std::vector<double> allowed;         // predict()'s gain allowed by the needs ahead, per piece
    std::vector<double> peakGains;       // predict()'s peak control gain per piece, dB
    std::vector<double> bothGains;       // predict()'s limiter and peak control gain per piece, dB
    std::vector<double> keptShare;       // predict()'s share of a piece's energy that the gains keep
    // predict()'s state from one window of pieces to the next: the peak control's and the limiter's gains
    // (dB), and the energy kept and in all of the current step's pieces so far.
    double peakGain = 0.0, limiterGain = 0.0, kept = 0.0, whole = 0.0;
};
}   // namespace cli
