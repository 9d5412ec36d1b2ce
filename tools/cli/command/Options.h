#pragma once

#include "tools/cli/report/Check.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>
#include <vector>

namespace cli
{
/** What the user asked for on the command line. */
struct Options
{
    std::vector<std::pair<juce::String, float>> parameters;   // parameter ID and value, in the order given
    int blockSize = 512;
    bool force = false;
    bool quiet = false;
    bool help = false;
    bool inPlace = false;   // replace each input with its leveled version
    bool json = false;      // the report as JSON on standard output instead of a table
    bool version = false;
    bool skipExisting = false;        // leave inputs whose output exists alone (an interrupted batch goes on)
    juce::String bits;                // --bits: 16, 24, 32 or float; empty keeps each input's sample format
    juce::String format;              // --format: the ending (and so the format) of a batch's outputs
    juce::String outFolder;           // --out: level every input into this folder
    juce::String plot;                // --plot: a PNG file, or a folder for one picture per input
    juce::String gainCsv;             // --gain-csv: a CSV file, or a folder for one table per input
    int width = 1200, height = 480;   // size of the pictures in pixels
    int jobs = 0;                     // files leveled at once; 0 means one per processor core
    int track = 0;                    // --track: which audio track of a video or multi-track file; 0: the first
    int bitrate = 0;                  // --bitrate: kbit/s of a lossy output; 0: the encoder's default
    int sampleRate = 0;               // --sample-rate: the outputs' sample rate, Hz; 0 keeps each input's
    std::optional<double> quality;    // --quality: an MP3 or Ogg Vorbis output's VBR quality (encoder's scale)
    std::optional<double> loudness;   // --loudness: deliver at this integrated loudness, LUFS
    std::optional<double> truePeak;   // --true-peak: keep the true peak at or under this, dBTP
    juce::String preset;              // --preset: named settings that the other options override
    bool listPresets = false;         // --list-presets
    bool measure = false;             // --measure: report on the inputs, write no audio
    std::optional<CheckSpec> check;   // --check (with --check-tolerance): judge every file
    bool wholeFileTarget = false;     // --target file: level toward each file's own integrated loudness
    juce::StringArray inputs;         // positional arguments
};

/** Reads argv (without the program name). Returns an empty string on success, else a message for the user.
    Each parameter is an option named by its ID (plugin/Parameters.h), its value checked against its range. */
juce::String parseOptions (const juce::StringArray& args, Options& result);

juce::String usage();

/** --measure without any leveling or delivery option (parameters, --target file, --loudness, --true-peak,
    --preset): the inputs are measured as they are, nothing is leveled. */
bool measuresInputOnly (const Options& options);
}   // namespace cli
