// Helpers for the command-line tool's tests: scratch folders, generated recordings, running the program.
#pragma once

#include "tools/cli/Leveling.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace cli_testing
{
/** A fresh folder under the temporary folder, removed with everything in it. */
struct ScratchFolder
{
    ScratchFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("tarmeno-cli", "", false))
    {
        folder.createDirectory();
    }
    ~ScratchFolder() { folder.deleteRecursively(); }

    juce::File operator[] (const juce::String& name) const { return folder.getChildFile (name); }

    juce::File folder;
};

/** A stretch of a recording: noise shaped a little like speech, at an RMS level in dBFS (or silence). */
struct Segment
{
    float levelDb;
    double seconds;
};

/** Writes a 32-bit float WAV of the segments, one after another; the noise is seeded, so files repeat. */
inline void writeRecording (const juce::File& file, const std::vector<Segment>& segments, double rate = 48000.0,
                            int channels = 1, juce::int64 seed = 7)
{
    juce::Random random (seed);
    juce::int64 frames = 0;
    for (const auto& s : segments)
        frames += (juce::int64) (s.seconds * rate);
    juce::AudioBuffer<float> buffer (channels, (int) frames);
    int pos = 0;
    float lowPass = 0.0f;
    for (const auto& s : segments)
    {
        const int n = (int) (s.seconds * rate);
        const float gain = s.levelDb <= -200.0f ? 0.0f : std::pow (10.0f, s.levelDb / 20.0f) * 1.7320508f;
        for (int i = 0; i < n; ++i, ++pos)
        {
            // White noise through a gentle low-pass, chopped into syllables of 200 ms.
            lowPass += 0.3f * ((random.nextFloat() * 2.0f - 1.0f) - lowPass);
            const float syllable =
                std::sin (juce::MathConstants<float>::pi * (float) std::fmod (pos / rate, 0.2) / 0.2f);
            for (int c = 0; c < channels; ++c)
                buffer.setSample (c, pos, gain * lowPass * 2.2f * syllable * (c == 0 ? 1.0f : 0.8f));
        }
    }
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (file.createOutputStream().release(), rate, (unsigned int) channels, 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

/** The whole of an audio file, as libsndfile decodes it. */
inline juce::AudioBuffer<float> readAudio (const juce::File& file, double* rate = nullptr, int* format = nullptr)
{
    juce::String error;
    auto reader = cli::AudioReader::open (file, error);
    if (reader == nullptr)
        return {};
    const int channels = reader->spec().channels;
    juce::AudioBuffer<float> all (channels, 0);
    juce::AudioBuffer<float> block (channels, 65536);
    for (int n; (n = reader->read (block, block.getNumSamples())) > 0;)
    {
        const int at = all.getNumSamples();
        all.setSize (channels, at + n, true, false, false);
        for (int c = 0; c < channels; ++c)
            all.copyFrom (c, at, block, c, 0, n);
    }
    if (rate != nullptr)
        *rate = reader->spec().sampleRate;
    if (format != nullptr)
        *format = reader->spec().format;
    return all;
}

inline juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

/** What a run of the built program gave. */
struct ToolRun
{
    int exitCode = -1;
    juce::String output;   // standard output, or standard error when asked for
};

/** Runs the built `tarmeno` in `folder` with `args`, reading either its standard output or its standard error. */
inline ToolRun runTool (const juce::File& folder, const juce::StringArray& args, bool readErrors = false)
{
    // The child inherits the working folder: run it through a shell that changes there first.
    juce::StringArray command { "/bin/sh", "-c",
                                "cd \"$0\" && exec \"$@\" " +
                                    juce::String (readErrors ? "2>&1 >/dev/null" : "2>/dev/null"),
                                folder.getFullPathName(), TARMENO_BINARY_DIR "/tarmeno" };
    command.addArray (args);
    juce::ChildProcess process;
    ToolRun run;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return run;
    run.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (120000);
    run.exitCode = (int) process.getExitCode();
    return run;
}

inline cli::ProcessorFactory tarmenoFactory()
{
    return []
    {
        return std::unique_ptr<juce::AudioProcessor> (createPluginFilter());
    };
}
}   // namespace cli_testing
