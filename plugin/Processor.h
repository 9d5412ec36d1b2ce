#pragma once

#include "plugin/KWeighting.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

//==============================================================================
/** The voice leveler: measures K-weighted loudness per sample and rides a slow gain toward a target window. */
class TarmenoProcessor final : public juce::AudioProcessor
{
public:
    static constexpr int historySize = 600;           // 30 s of points, 20 per second
    static constexpr float historyNoData = -100.0f;   // written where a ring has no data
    static constexpr float historyAbsent = -90.0f;    // readers treat values at or below this as absent
    static constexpr float noTargetYet = -70.0f;      // the published target (LUFS) before any block has run

    TarmenoProcessor();
    ~TarmenoProcessor() override = default;

    //==========================================================================
    const juce::String getName() const override { return "ZEM Tarmeno"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==========================================================================
    // What the editor reads (message thread). The audio thread is the only writer.

    /** Gain at the end of the last block, in dB. */
    float meterGain() const noexcept { return meterGainDb.load(); }
    /** The gain as "+2.5 dB", "+0.0 dB", "-3.0 dB". */
    juce::String meterGainText() const;
    /** Half range of the gain meter in dB: the "range" parameter, at least 1. */
    float meterGainRange() const noexcept;
    /** True while "Auto Target" is off, so the target control is the user's. */
    bool targetIsManual() const noexcept;
    /** "Target (auto) -19.4" while "Auto Target" is on, "Target" otherwise. */
    juce::String targetLabel() const;

    juce::AudioProcessorValueTreeState apvts;

    //==========================================================================
    // What crosses from the audio thread to the message thread. Writer: the audio thread (processBlock; the
    // rings also prepareToPlay, while no audio runs). Readers: the editor, the graph and the tests on the
    // message thread. Nothing is written by a reader.

    /** The gain at the end of the last block, dB; 0 before the first. Stored and loaded sequentially
        consistent, once per block. */
    std::atomic<float> meterGainDb { 0.0f };
    /** The target the last block leveled toward, LUFS (the measured one while "Auto Target" is on);
        noTargetYet before the first block or after an empty one. Sequentially consistent, once per block. */
    std::atomic<float> meterTarget { noTargetYet };
    /** The last 30 s, one point every 50 ms, as rings indexed by historyWrite: the input's and the output's
        loudness (LUFS), the gain (dB, 0 without data) and the target (LUFS; historyNoData while an automatic
        target is not yet learned). Each point is stored relaxed, then published by the release store of
        historyWrite; a reader loads historyWrite with acquire and the points relaxed. Values at or below
        historyAbsent mean no data. */
    std::array<std::atomic<float>, historySize> historyInput {}, historyOutput {}, historyGain {}, historyTarget {};
    /** The slot the next point goes to, which is also the oldest point: 0 to historySize - 1. */
    std::atomic<int> historyWrite { 0 };

private:
    friend struct TarmenoProcessorProbe;   // lets the tests inspect the detector's state

    static juce::AudioProcessorValueTreeState::ParameterLayout layout();
    void designFilters (double fs);
    void resetEngine();
    /** Every ring slot to "no data" (gain 0 dB), and the next point a whole interval away. */
    void clearHistory();

    // The engine's loop (Engine.cpp): the block's constants, one sample on its way, the carried state in locals.
    struct BlockConstants;
    struct Frame;
    struct BlockState;
    struct LevelResult
    {
        int gatedCount;
        float effTarget;
    };
    /** The per-sample loop for one block, one instance per channel count (0 to 2), bypass and auto target. */
    template <int channels, bool bypass, bool autoTarget>
    LevelResult levelBlock (const BlockConstants& constants);

    std::atomic<float>* bypassValue = nullptr;
    std::atomic<float>* autoValue = nullptr;
    std::atomic<float>* targetValue = nullptr;
    std::atomic<float>* tolValue = nullptr;
    std::atomic<float>* rangeValue = nullptr;
    std::atomic<float>* speedValue = nullptr;

    double sampleRate = 48000.0;
    double gatedSeconds = 0.0;
    KWeighting inputWeighting[2], outputWeighting[2];
    float fastMeanSquare = 0.0f, longMeanSquare = 0.0f, slowMeanSquare = 0.0f, outputMeanSquare = 0.0f;
    float gainDb = 0.0f;
    bool primed = false;
    int historyCounter = 0;
    int gateHoldCounter = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TarmenoProcessor)
};
