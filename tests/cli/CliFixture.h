// Helpers for the command-line tool's tests: scratch folders, generated recordings, running the program.
#pragma once

#include "tests/support/AudioFiles.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tools/cli/Leveling.h"

#include <ebur128.h>
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cli_testing
{
/** A fresh folder under the temporary folder, removed with everything in it. */
struct ScratchFolder
{
    ScratchFolder()
        : folder (support::makeTempFolder ("tarmeno-cli"))
    {
        if (folder == juce::File())   // every path below would be the root's: nothing can go on
        {
            std::fprintf (stderr, "cannot make a scratch folder\n");
            std::abort();
        }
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

using support::readAudio;

/** Temporaries a run left in a folder or below it (the tool names them ".NAME.tarmeno-PID-N.tmp"). */
inline int leftovers (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, true, "*.tarmeno-*").size();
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
    juce::String ended;    // empty, or how a run that did not exit by itself ended (for failure messages)
};

/** Runs the built `tarmeno` in `folder` with `args`, reading either its standard output or its standard error. */
inline ToolRun runTool (const juce::File& folder, const juce::StringArray& args, bool readErrors = false)
{
    support::Launch launch;
    launch.args.push_back (TARMENO_BINARY_DIR "/tarmeno");
    for (const auto& a : args)
        launch.args.push_back (a.toStdString());
    launch.output = readErrors ? support::Stream::discarded() : support::Stream::captured();
    launch.errors = readErrors ? support::Stream::captured() : support::Stream::discarded();
    launch.folder = folder.getFullPathName().toStdString();
    const auto finished = support::run (launch);
    return { finished.exitCode, juce::String::fromUTF8 (finished.said.data(), (int) finished.said.size()),
             finished.howItEnded() };
}

/** Runs a shell command in `folder`: its exit status and what it said on both streams. */
inline ToolRun runShell (const juce::File& folder, const juce::String& command)
{
    const auto finished = support::run ({ { "/bin/sh", "-c", command.toStdString() },
                                          support::Stream::captured(),
                                          support::Stream::captured(),
                                          folder.getFullPathName().toStdString() });
    return { finished.exitCode, juce::String::fromUTF8 (finished.said.data(), (int) finished.said.size()),
             finished.howItEnded() };
}

/** The lines of a run's output, without the framework's version banner of debug builds. */
inline juce::StringArray linesOf (const juce::String& output)
{
    juce::StringArray lines;
    for (const auto& line : juce::StringArray::fromLines (output.trimEnd()))
        if (! line.startsWith ("JUCE v"))
            lines.add (line);
    return lines;
}

/** libebur128 fed a whole file at once, the way any other program would measure it. */
struct Oracle
{
    explicit Oracle (const juce::File& file)
    {
        double rate = 0.0;
        const auto audio = readAudio (file, &rate);
        const int channels = audio.getNumChannels();
        auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate,
                                 EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
        std::vector<float> frames ((size_t) (audio.getNumSamples() * channels));
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < channels; ++c)
                frames[(size_t) (i * channels + c)] = audio.getSample (c, i);
        // Short-term readings every 100 ms come from feeding the frames in steps of that length.
        const int step = (int) (rate / 10);
        for (int pos = 0; pos < audio.getNumSamples(); pos += step)
        {
            const int n = std::min (step, audio.getNumSamples() - pos);
            ebur128_add_frames_float (st, frames.data() + (size_t) (pos * channels), (size_t) n);
            if (n == step)
            {
                double s = 0.0;
                ebur128_loudness_shortterm (st, &s);
                shortTerm.push_back (s);
            }
        }
        ebur128_loudness_global (st, &integrated);
        ebur128_loudness_range (st, &range);
        for (int c = 0; c < channels; ++c)
        {
            double v = 0.0;
            ebur128_true_peak (st, (unsigned) c, &v);
            truePeak = std::max (truePeak, 20.0 * std::log10 (v));
            ebur128_sample_peak (st, (unsigned) c, &v);
            samplePeak = std::max (samplePeak, 20.0 * std::log10 (v));
        }
        ebur128_destroy (&st);

        // Spread over speech: full 3 s windows above -70 LUFS and 20 LU under the integrated loudness.
        double sum = 0.0, squares = 0.0;
        int n = 0;
        for (size_t i = 29; i < shortTerm.size(); ++i)
            if (shortTerm[i] > std::max (-70.0, integrated - 20.0))
            {
                sum += shortTerm[i];
                squares += shortTerm[i] * shortTerm[i];
                ++n;
            }
        spread = std::sqrt (squares / n - (sum / n) * (sum / n));
    }

    double integrated = 0.0, range = 0.0, truePeak = -1000.0, samplePeak = -1000.0, spread = 0.0;
    std::vector<double> shortTerm;
};
}   // namespace cli_testing
