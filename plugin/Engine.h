#pragma once

// The leveler itself, apart from any plug-in API: prepared at a sample rate, given a block of one or two
// channels and the block's settings, it levels them in place and publishes its gain, its target and a 30 s
// history for whoever watches. Nothing in process() allocates, locks or calls the system.
#include "plugin/KWeighting.h"
#include "plugin/Parameters.h"

#include <array>
#include <atomic>

//==============================================================================
/** The last 30 s of the leveler, one point every 50 ms of audio, in rings of `size` points indexed by `write`.
    Writer: the audio thread (and prepare(), while no audio runs). Readers: anyone, on any thread: load `write`
    with acquire, then the points relaxed. Values at or below `absent` mean no data. */
struct History
{
    static constexpr int size = 600;                  // 30 s of points, 20 per second
    static constexpr double intervalSeconds = 0.05;   // audio time between points
    static constexpr float noData = -100.0f;          // written where a ring has no data
    static constexpr float absent = -90.0f;           // readers treat values at or below this as absent

    /** Samples between two points at `sampleRate` (Hz). */
    static int intervalSamples (double sampleRate) { return (int) (intervalSeconds * sampleRate); }

    /** Loudness of the input and the output (LUFS), the gain (dB, 0 without data) and the target (LUFS;
        noData while an automatic target is not yet learned). */
    std::array<std::atomic<float>, size> input {}, output {}, gain {}, target {};
    /** The slot the next point goes to, which is also the oldest point: 0 to size - 1. */
    std::atomic<int> write { 0 };

    /** Every slot to "no data" (gain 0 dB). */
    void clear() noexcept;
};

//==============================================================================
/** The per-sample detector, gate, gain and history (see Engine.cpp for the names in its loop). */
class LevelerEngine final
{
public:
    /** What a block is leveled with; read once per block. */
    struct Settings
    {
        bool bypass = false;         // the audio passes untouched; the metering goes on
        bool autoTarget = true;      // the target is the voice's own long-term loudness
        float targetLufs = -18.0f;   // the target when autoTarget is off
        float tolDb = 3.0f;          // half the width of the window around the target
        float rangeDb = 3.0f;        // the largest boost or cut, 0 to 20 (beyond: the nearer end)
        float speedMs = 250.0f;      // the detector's time constant

        /** Sets the field of `spec`'s parameter to `value`, as its tree holds it (in its unit; a switch is on
            over 0.5). */
        void set (const parameters::Spec& spec, float value) noexcept;
    };

    static constexpr float noTargetYet = -70.0f;   // the published target (LUFS) before any block has run

    LevelerEngine();

    /** Designs the filters for `sampleRate` (Hz; anything not finite or under 1 Hz means 48 kHz) and starts
        afresh: detector, gain and history. */
    void prepare (double sampleRate);

    /** Levels `numSamples` samples of `ch0` and `ch1` in place (`ch1` null for mono, both null for a block
        without channels) and publishes the gain and the target. */
    void process (float* ch0, float* ch1, int numSamples, const Settings& settings) noexcept;

    double sampleRate() const noexcept { return rate; }

    //==========================================================================
    // What crosses from the audio thread to the readers. Writer: process() (and prepare()).

    /** The gain at the end of the last block, dB; 0 before the first. Sequentially consistent. */
    std::atomic<float> meterGainDb { 0.0f };
    /** The target the last block leveled toward, LUFS (the measured one with autoTarget); noTargetYet before
        the first block or after an empty one. Sequentially consistent. */
    std::atomic<float> meterTarget { noTargetYet };
    History history;

    //==========================================================================
    /** Everything the engine carries from sample to sample, as plain values (for tests and checks). */
    struct State
    {
        std::array<float, 16> filterStates {};   // z1, z2 of shelf and high-pass: input 0, input 1, output 0, output 1
        float fast = 0, slow = 0, longTerm = 0, output = 0, gain = 0;
        bool primed = false;
        double gatedSeconds = 0, sampleRate = 0;
        int holdCounter = 0, historyCounter = 0;
    };
    State state() const noexcept;
    /** Starts the gate's hold count at `samples` (tests of its limits). */
    void setHoldCounter (int samples) noexcept { gateHoldCounter = samples; }
    const KWeighting& inputWeighting (int channel) const noexcept { return inputChains[channel]; }

private:
    void reset();

    // The loop (Engine.cpp): the block's constants, one sample on its way, the carried state in locals.
    struct BlockConstants;
    struct Frame;
    struct Point;
    struct GateAndGain;
    struct BlockState;
    struct LevelResult
    {
        int gatedCount;
        float effTarget;
    };
    /** The per-sample loop for one block, one instance per channel count (0 to 2), bypass and auto target. */
    template <int channels, bool bypass, bool autoTarget>
    LevelResult levelBlock (const BlockConstants& constants);
    using Loop = LevelResult (LevelerEngine::*) (const BlockConstants&);
    /** The loop for a block of `channels` (0 to 2) and the block's two switches. */
    static Loop loopFor (int channels, bool bypass, bool autoTarget) noexcept;
    /** One block's constants: its samples (`ch0`, `ch1`: null where the block has no such channel), its settings,
        and the coefficients from the rate and the seconds gated so far. */
    BlockConstants blockConstants (float* ch0, float* ch1, int n, const Settings& settings) const noexcept;

    double rate = 48000.0;
    double gatedSeconds = 0.0;
    KWeighting inputChains[2], outputChains[2];
    float fastMeanSquare = 0.0f, longMeanSquare = 0.0f, slowMeanSquare = 0.0f, outputMeanSquare = 0.0f;
    float gainDb = 0.0f;
    bool primed = false;
    int historyCounter = 0;
    int gateHoldCounter = 0;
};
