#pragma once

#include "plugin/Engine.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

//==============================================================================
/** The voice leveler: measures K-weighted loudness per sample and rides a slow gain toward a target window. */
class TarmenoProcessor final : public juce::AudioProcessor
{
public:
    static constexpr int historySize = History::size;
    static constexpr float historyNoData = History::noData;
    static constexpr float historyAbsent = History::absent;
    static constexpr float noTargetYet = LevelerEngine::noTargetYet;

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

    /** "bypass" in the VST3 build, where hosts bypass with the parameter the plug-in names; none elsewhere. */
    juce::AudioProcessorParameter* getBypassParameter() const override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==========================================================================
    // What the editor reads (message thread). The audio thread is the only writer. The texts are made again only
    // when the value they show changed: the window asks for them on every look, 30 times a second.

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

    /** The leveler the processor hosts: the parameters reach it as its settings, once per block. */
    LevelerEngine engine;

    //==========================================================================
    // What crosses from the audio thread to the message thread: the engine's published values (see Engine.h),
    // under the names the editor, the graph and the tests have read them by.
    std::atomic<float>& meterGainDb = engine.meterGainDb;
    std::atomic<float>& meterTarget = engine.meterTarget;
    std::array<std::atomic<float>, historySize>&historyInput = engine.history.input,
                                   &historyOutput = engine.history.output, &historyGain = engine.history.gain,
                                   &historyTarget = engine.history.target;
    std::atomic<int>& historyWrite = engine.history.write;

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout layout();

    /** The text last made from a value, made again only when the value's bits change (message thread only). */
    class TextOfValue final
    {
    public:
        template <typename Make>
        const juce::String& of (float value, Make&& make)
        {
            std::uint32_t bits = 0;
            std::memcpy (&bits, &value, sizeof bits);
            if (! made || bits != madeFor)
            {
                text = make (value);
                madeFor = bits;
                made = true;
            }
            return text;
        }

    private:
        juce::String text;
        std::uint32_t madeFor = 0;
        bool made = false;
    };
    mutable TextOfValue gainText, autoTargetText;

    std::atomic<float>* bypassValue = nullptr;
    std::atomic<float>* autoValue = nullptr;
    std::atomic<float>* targetValue = nullptr;
    std::atomic<float>* tolValue = nullptr;
    std::atomic<float>* rangeValue = nullptr;
    std::atomic<float>* speedValue = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TarmenoProcessor)
};
