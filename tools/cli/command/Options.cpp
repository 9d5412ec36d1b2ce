/*
 * Turns the command line into an Options record and holds the help text. parseOptions() walks the
 * arguments once: each option is brought to its long spelling, split at '=', looked up in tables
 * that pair a name with a range and a pointer to the Options field, and handed to the take
 * function for its kind of value. These functions share one convention: an empty string means
 * success, anything else is the message for the user. Rules that involve several options are
 * checked after the walk, so the order in which options are typed does not matter to them.
 */
#include "tools/cli/command/Options.h"

#include "plugin/Parameters.h"
#include "tools/cli/io/AudioFile.h"

#include <cmath>

namespace cli
{
namespace
{
// The whole trimmed text has to be one finite number. `value` may have been overwritten even when
// this returns false, so callers use it only after true.
bool parseNumber (const juce::String& text, double& value)
{
    // Kept in a named variable because `start` and `end` point into its characters and are read
    // until the return.
    const auto t = text.trim();
    if (t.isEmpty())
        return false;
    const auto* start = t.toRawUTF8();
    char* end = nullptr;
    value = std::strtod (start, &end);
    // `end` stays at `start` when strtod finds no number, and stops early at trailing text: for
    // "12dB" it points at the 'd'. The isfinite test is still needed because strtod accepts "inf"
    // and "nan" and turns an overflowing "1e999" into infinity.
    return end != start && *end == '\0' && std::isfinite (value);
}

// Accepts four spellings for each state, in upper or lower case. `value` is written only when the
// text is recognised, as 1 or 0, the form in which switches join the numeric parameters in
// Options::parameters.
bool parseSwitch (const juce::String& text, float& value)
{
    const auto t = text.trim().toLowerCase();
    if (t == "on" || t == "1" || t == "true" || t == "yes")
    {
        value = 1.0f;
        return true;
    }
    if (t == "off" || t == "0" || t == "false" || t == "no")
    {
        value = 0.0f;
        return true;
    }
    return false;
}

/** The options that take a whole number, with their ranges. */
struct WholeOption
{
    // Written without dashes, since it is compared with the name that splitOption() has already
    // stripped.
    const char* name;
    // Both ends are allowed values.
    int low, high;
    // A pointer to member, so that one table and takeWhole() can serve many fields; a new option
    // of this kind needs a row here and no parsing code.
    int Options::*field;
};

/** The options that take a number (the delivery targets, the encoder's quality), with their ranges. */
struct NumberOption
{
    const char* name;
    double low, high;
    // The field is an optional because 0 is a legal value (--true-peak 0, for one): "not given"
    // has to stay distinct from zero for the checks after parsing.
    std::optional<double> Options::*field;
};

// The ranges are repeated by hand in usage(), so a change here needs the same change there.
const NumberOption numberOptions[] = {
    { "loudness", -40.0, -5.0, &Options::loudness },
    { "true-peak", -20.0, 0.0, &Options::truePeak },
    { "quality", kLowestQuality, kHighestQuality, &Options::quality },
};

// Keep the lower ends of "bitrate" and "sample-rate" above 0: combinationProblem() takes a 0 in
// those fields to mean that the option was not given.
const WholeOption wholeOptions[] = {
    { "block", 1, 65536, &Options::blockSize },
    { "width", 320, 8192, &Options::width },
    { "height", 200, 4096, &Options::height },
    { "jobs", 1, 256, &Options::jobs },
    { "track", 1, 64, &Options::track },
    { "bitrate", kLowestKbps, kHighestKbps, &Options::bitrate },
    { "sample-rate", (int) kLowestRate, (int) kHighestRate, &Options::sampleRate },
};

/** The options that are on when given and take no value. */
const std::pair<const char*, bool Options::*> flagOptions[] = {
    { "force", &Options::force },
    { "quiet", &Options::quiet },
    { "help", &Options::help },
    { "in-place", &Options::inPlace },
    { "json", &Options::json },
    { "version", &Options::version },
    { "skip-existing", &Options::skipExisting },
    { "list-presets", &Options::listPresets },
    { "measure", &Options::measure },
};

/** The options that take a name: of a file or folder, a preset, a sample format or a file ending. */
const std::pair<const char*, juce::String Options::*> nameOptions[] = {
    { "out", &Options::outFolder }, { "plot", &Options::plot }, { "gain-csv", &Options::gainCsv },
    { "preset", &Options::preset }, { "bits", &Options::bits }, { "format", &Options::format },
};

/** One option as given: its name without the dashes and its value (after '=', or the next argument). */
struct GivenOption
{
    // `value` is empty at first for an option without '='; takeOption() then fills it from the
    // next argument.
    juce::String name, value;
    // Tells "--out=" (an empty value, refused later) from "--out" (the value follows as its own
    // argument), which an empty `value` alone could not.
    bool hasInlineValue = false;
};

/** --check and --check-tolerance may come in either order: the tolerance waits here for the end. */
struct CheckOptions
{
    // Filled from both options, in whichever order they come; parseOptions() brings the result up
    // to date from it at the end.
    CheckSpec spec;
    // Lets parseOptions() refuse a tolerance that comes without --check.
    bool toleranceGiven = false;
};

/** -o, -oDIR and -h as the long options they stand for. */
juce::String longSpelling (const juce::String& arg)
{
    // A bare "-o" becomes "--out" without a value, so takeOption() takes the folder from the next
    // argument.
    if (arg == "-o" || arg == "-h")
        return arg == "-o" ? "--out" : "--help";
    // The attached form gets an '=', so that "-oDIR" becomes "--out=DIR" and the argument after it
    // is not consumed as the folder.
    if (arg.startsWith ("-o"))
        return "--out=" + arg.substring (2);
    return arg;
}

// Expects an argument that starts with two dashes and drops them unseen. "--check=-16,-1" gives
// the name "check" and the value "-16,-1".
GivenOption splitOption (const juce::String& arg)
{
    GivenOption given { arg.substring (2), {}, false };
    if (given.name.containsChar ('='))
    {
        // The value has to be read before the next statement cuts it off the name. Splitting at
        // the first '=' keeps later ones in the value: "--out=a=b" names the folder "a=b".
        given.value = given.name.fromFirstOccurrenceOf ("=", false, false);
        given.name = given.name.upToFirstOccurrenceOf ("=", false, false);
        given.hasInlineValue = true;
    }
    return given;
}

// Stores a text value through `field`. Only "bits" and "format" have their values checked here;
// for the others any text that is not empty passes.
juce::String takeName (const juce::String& name, const juce::String& value, juce::String Options::*field,
                       Options& result)
{
    // An empty text in Options stands for "not given", so storing one would make the option vanish
    // without a word.
    if (value.isEmpty())
        return "--" + name + " needs a file or folder name";
    // The match is exact: "Float" or " 16" is refused.
    if (name == "bits" && ! juce::StringArray { "16", "24", "32", "float" }.contains (value))
        return "--bits must be 16, 24, 32 or float, not '" + value + "'";
    // A container of 0 is treated as an ending that cannot be written.
    if (name == "format" && containerForExtension (value) == 0)
        return "--format must be one of " + writableExtensions() + ", not '" + value + "'";
    // The format is normalised so that ".FLAC" and "flac" store the same text. File, folder and
    // preset names stay exactly as typed.
    result.*field = name == "format" ? value.trimCharactersAtStart (".").toLowerCase() : value;
    return {};
}

// Parses into the shared spec first and sets result.check only on success, so a filled
// result.check also means that --check was given.
juce::String takeCheck (const juce::String& value, CheckOptions& check, Options& result)
{
    if (const auto problem = parseCheck (value, check.spec); problem.isNotEmpty())
        return problem;
    // This is a copy: a --check-tolerance that comes later changes check.spec but not
    // result.check, which is why parseOptions() copies the tolerance across once more.
    result.check = check.spec;
    return {};
}

// Writes only to the shared state, never to the result, because --check may not have been seen
// yet.
juce::String takeCheckTolerance (const juce::String& value, CheckOptions& check)
{
    double v = 0.0;
    // The comparisons run only after a successful parse, so `v` is never judged half read.
    if (! parseNumber (value, v) || v < 0.0 || v > 10.0)
        return "--check-tolerance must be a number from 0 to 10 (LU), not '" + value + "'";
    check.spec.toleranceLu = v;
    check.toleranceGiven = true;
    return {};
}

// Range check and message both come from the table row, so they cannot disagree. For "--loudness
// -41" the row's -40 and -5 appear in the text.
juce::String takeNumber (const juce::String& name, const juce::String& value, const NumberOption& option,
                         Options& result)
{
    double v = 0.0;
    if (! parseNumber (value, v) || v < option.low || v > option.high)
        return "--" + name + " must be a number from " + juce::String (option.low) + " to " +
               juce::String (option.high) + ", not '" + value + "'";
    // Giving the option again replaces the earlier value: the last one wins.
    result.*(option.field) = v;
    return {};
}

juce::String takeWhole (const juce::String& name, const juce::String& value, const WholeOption& option, Options& result)
{
    double v = 0.0;
    if (! parseNumber (value, v) || v - std::floor (v) > 0.0 || v < option.low || v > option.high)
        return "--" + name + " must be a whole number from " + juce::String (option.low) + " to " +
               juce::String (option.high) + ", not '" + value + "'";
    // The cast loses nothing, as `v` has just been shown to be whole and within two int bounds.
    result.*(option.field) = (int) v;
    return {};
}

/** A leveler parameter: on or off for a switch, else a number in its range; --target also takes "file". */
juce::String takeParameter (const juce::String& name, const juce::String& value, const parameters::Spec& param,
                            Options& result)
{
    // Compares addresses, not names, so `param` must refer to the parameter object itself; a copy
    // of it would not match.
    if (&param == &parameters::target && value.trim().equalsIgnoreCase ("file"))
    {
        // No entry goes into result.parameters, so a target found in that list is a numeric one,
        // and combinationProblem() can refuse the two together.
        result.wholeFileTarget = true;
        return {};
    }
    float v = 0.0f;
    if (param.isSwitch())
    {
        if (! parseSwitch (value, v))
            return "--" + name + " must be on or off, not '" + value + "'";
    }
    else
    {
        double d = 0.0;
        if (! parseNumber (value, d))
            return "--" + name + " must be a number, not '" + value + "'";
        // Tested as a double, before narrowing: with an upper end of 12, a value of 12.00000001 is
        // refused here, though as a float it would round to exactly 12.
        if (d < param.min || d > param.max)
            return "--" + name + " must be from " + juce::String (param.min) + " to " + juce::String (param.max) +
                   ", not " + value.trim();
        v = (float) d;
    }
    // Appends without looking for an earlier entry: "--tol 2 --tol 4" leaves both, in the order
    // typed.
    result.parameters.emplace_back (name, v);
    return {};
}

/** Reads one option into `result`, its value from the next argument (`args[++i]`) where it has none of its
    own. Empty on success, else the message for the user. */
juce::String takeOption (GivenOption given, const juce::StringArray& args, int& i, CheckOptions& check, Options& result)
{
    // Refers into `given`, the function's own copy. Only given.value changes further down, so the
    // name stays valid throughout.
    const auto& name = given.name;
    // Generic so that it fits both pair tables, flags and names. The comparison is by text, as one
    // side is a juce::String.
    const auto named = [&name] (const auto& option)
    {
        return name == option.first;
    };
    // Flags are handled before any value is fetched; otherwise "--force a.wav" would swallow the
    // input as the flag's value.
    if (const auto flag = std::find_if (std::begin (flagOptions), std::end (flagOptions), named);
        flag != std::end (flagOptions))
    {
        // Refusing any value keeps "--force=off" from switching the flag on.
        if (given.hasInlineValue)
            return "--" + name + " takes no value";
        result.*(flag->second) = true;
        return {};
    }

    // All tables are searched before a value is taken, so a mistyped option at the end of the line
    // is reported as unknown and not as lacking a value.
    const auto text = std::find_if (std::begin (nameOptions), std::end (nameOptions), named);
    const auto whole =
        std::find_if (std::begin (wholeOptions), std::end (wholeOptions), [&] (auto& w) { return name == w.name; });
    const auto number =
        std::find_if (std::begin (numberOptions), std::end (numberOptions), [&] (auto& d) { return name == d.name; });
    const auto* param = parameters::find (name.toRawUTF8());
    const bool checking = name == "check" || name == "check-tolerance";
    // Also guarantees that `param` is not null at the last return: by then the other four kinds
    // have returned, and a name that matched none of the five stopped here. A new kind of option
    // has to be added to this condition as well.
    if (text == std::end (nameOptions) && whole == std::end (wholeOptions) && number == std::end (numberOptions) &&
        param == nullptr && ! checking)
        return "unknown option --" + name;
    if (! given.hasInlineValue)
    {
        if (i + 1 >= args.size())
            return "--" + name + " needs a value";
        // Moves the caller's loop index too, so the value is not read again as an input: for
        // "--loudness -16 a.wav", i goes from 0 to 1 here and the loop goes on at 2. The value may
        // begin with a dash, which negative levels need.
        given.value = args[++i];
    }

    const auto& value = given.value;
    if (text != std::end (nameOptions))
        return takeName (name, value, text->second, result);
    if (name == "check")
        return takeCheck (value, check, result);
    if (name == "check-tolerance")
        return takeCheckTolerance (value, check);
    if (number != std::end (numberOptions))
        return takeNumber (name, value, *number, result);
    if (whole != std::end (wholeOptions))
        return takeWhole (name, value, *whole, result);
    return takeParameter (name, value, *param, result);
}

/** Options that need each other or exclude each other; empty when they go together. */
juce::String combinationProblem (const Options& result)
{
    // Options that do not concern written audio, such as --jobs, --track or --check, are
    // deliberately absent from the list below and stay allowed.
    if (result.measure)
    {
        // A measurement writes no audio: an option that only says how or where to write it is a mistake.
        const std::pair<bool, const char*> writing[] = {
            { result.inPlace, "--in-place" },
            { result.outFolder.isNotEmpty(), "--out" },
            { result.format.isNotEmpty(), "--format" },
            { result.bits.isNotEmpty(), "--bits" },
            { result.bitrate != 0, "--bitrate" },
            { result.skipExisting, "--skip-existing" },
            { result.quality.has_value(), "--quality" },
            { result.sampleRate != 0, "--sample-rate" },
        };
        // Reports the first match in the table's order, not the order typed: with --bits and
        // --in-place both given, the message names --in-place.
        for (const auto& [given, option] : writing)
            if (given)
                return "--measure writes no audio: leave out " + juce::String (option);
    }
    // The two are tested differently because 0 is a valid quality but not a valid bitrate.
    if (result.quality.has_value() && result.bitrate != 0)
        return "--quality and --bitrate exclude each other: an encoder runs at a quality or at a bitrate";
    if (result.inPlace && result.outFolder.isNotEmpty())
        return "--in-place and --out exclude each other";
    if (result.inPlace && result.format.isNotEmpty())
        return "--in-place keeps each file's format; leave out --format";
    // Works in either order of typing, since the flag and the list are both complete by now.
    // "--target file --target -18" sets the flag, then adds a "target" entry, and is refused here.
    if (result.wholeFileTarget)
        for (const auto& [id, value] : result.parameters)
            if (id == parameters::target.id || id == parameters::autoTarget.id)
                return "--target file sets the target and turns --auto off; leave out --" + id;
    if (result.skipExisting && result.force)
        return "--skip-existing and --force exclude each other";
    return {};
}
}   // namespace

// Plain text kept by hand: ranges, defaults and option names do not come from the tables above and
// have to be edited along with them.
juce::String usage()
{
    // The adjacent literals join into one, so each line needs its own "\n". Keep the text to
    // ASCII, which juce::String expects from a plain char pointer.
    return "Usage: tarmeno [options] INPUT OUTPUT          level one file\n"
           "       tarmeno [options] -o DIR INPUT...       level files or folders into DIR\n"
           "       tarmeno [options] --in-place INPUT...   replace each input with its leveled version\n"
           "       tarmeno --measure [options] INPUT...    report on files, folders or - and write nothing\n"
           "       tarmeno [options]                       level the built-in demo voice clip\n"
           "\n"
           "Levels voice recordings with the Tarmeno processor and reports their loudness before and after.\n"
           "Reads WAV (integer, float, A-law, mu-law), RF64, W64, AIFF, FLAC, Ogg Vorbis, Opus and MP3, and\n"
           "through FFmpeg's libraries AAC in .m4a/.m4b/.aac and the first audio track (see --track) of MP4,\n"
           "MOV, MKV and WebM files (AAC, Opus, Vorbis ...); 1 to 64 channels (leveled as stereo pairs),\n"
           "sample rates from 8 to 768 kHz; only regular files (a stream comes as INPUT -). NaN and infinite\n"
           "samples are written as silence and counted. OUTPUT's ending chooses the format:\n"
           ".wav, .rf64, .w64, .aif/.aiff, .flac, .ogg, .opus, .mp3 or .m4a/.m4b (AAC). The output keeps the\n"
           "input's sample format where that format holds it, and its tags. A folder given as INPUT stands\n"
           "for the audio files directly inside it; in a batch each file keeps its name and ending where\n"
           "this tool writes it, else becomes .wav (see --format).\n"
           "INPUT - reads a stream from standard input; OUTPUT - writes WAV to standard output.\n"
           "\n"
           "Leveling:\n"
           "  --target LUFS     target loudness, -36 to -8 (default -18; used with --auto off)\n"
           "  --target file     target each file's own integrated loudness, measured before leveling (a\n"
           "                    first read of the input), so that every passage comes to the file's level;\n"
           "                    turns --auto off; a file outside -36 to -8 LUFS goes toward the nearer end\n"
           "  --tol DB          tolerance around the target, 0 to 8 (default 3)\n"
           "  --range DB        largest correction, 0 to 12 (default 3)\n"
           "  --speed MS        speed of the detector, 30 to 1000 (default 250)\n"
           "  --auto on|off     target the voice's own long-term loudness (default on)\n"
           "  --bypass on|off   pass the audio through unchanged (default off)\n"
           "  --block N         samples per processing block, 1 to 65536 (default 512)\n"
           "\n"
           "Delivery (after leveling, in this order):\n"
           "  --loudness LUFS   bring the whole file to this integrated loudness, -40 to -5; a peak\n"
           "                    control before the limiter takes down the peaks far above the voice,\n"
           "                    and the pauses are raised no more than the voice\n"
           "  --true-peak DBTP  keep the true peak at or under this ceiling with a look-ahead limiter,\n"
           "                    -20 to 0 (default -1 when --loudness is given); a lossy output is decoded\n"
           "                    and, while its encoder's overshoot leaves it over, encoded again with the\n"
           "                    limiter lower (three encodings at most)\n"
           "  --preset NAME     settings for a job: podcast, broadcast, audiobook, interview, noisy-room;\n"
           "                    options given as well override the preset's\n"
           "  --list-presets    show the presets and their settings\n"
           "\n"
           "Files:\n"
           "  -o, --out DIR     write the leveled files into DIR (created if missing)\n"
           "  --in-place        replace the inputs; each is swapped only once its new version is complete\n"
           "  --force           replace existing outputs, pictures and tables (regular files only), and level\n"
           "                    in place files that are hard-linked or write-protected\n"
           "  --skip-existing   leave out inputs whose output exists (go on with an interrupted batch)\n"
           "  --bits B          output samples: 16, 24, 32 (integer) or float; integers get TPDF dither\n"
           "                    (default: the input's own, where the output format holds it)\n"
           "  --format EXT      in a batch, write every file as EXT (wav, flac, aiff, ogg, opus, mp3, m4a ...)\n"
           "  --bitrate KBPS    bitrate of an MP3, Opus or AAC output, kbit/s: MP3 constant (32 to 320;\n"
           "                    8 to 160 below 32 kHz, 8 to 64 below 16 kHz), Opus the VBR encoder's aim\n"
           "                    (6 to 256 a channel), AAC average (8 a channel up to 6144 bits a channel\n"
           "                    per 1024 samples: 288 a channel at 48 kHz). Default: MP3 VBR at LAME's\n"
           "                    standard quality, Opus the encoder's own choice, AAC 64 a channel.\n"
           "                    Ogg Vorbis is written at quality 4 and takes no bitrate\n"
           "  --quality Q       VBR quality of an MP3 or Ogg Vorbis output, on the encoder's own scale:\n"
           "                    MP3 0 (best, about 245 kbit/s) to 9 (smallest, about 65), LAME's V levels;\n"
           "                    Ogg Vorbis 0 (about 64 kbit/s) to 10 (best), oggenc's levels. Opus, AAC\n"
           "                    and lossless outputs refuse it (Opus and AAC take --bitrate)\n"
           "  --sample-rate HZ  write the output at this sample rate, 8000 to 768000 (e.g. 44100, 48000),\n"
           "                    converted after leveling and before the limiter, so the delivered file is\n"
           "                    limited and measured at its own rate; each format takes its own rates (MP3\n"
           "                    8 to 48 kHz, Opus 8, 12, 16, 24 or 48 kHz, AAC 8 to 96 kHz); without it, an\n"
           "                    encoder that cannot take the input's rate gets the nearest it takes\n"
           "  --track N         read the Nth audio track of a video or multi-track file (default 1)\n"
           "  --jobs N          files leveled at once, 1 to 256 (default: one per processor core)\n"
           "\n"
           "Measuring and checking:\n"
           "  --measure         read the inputs (files, folders, - once) and print the report, writing no\n"
           "                    audio. Alone it measures each input as it is (the table's single columns).\n"
           "                    With a leveling or delivery option (--target, --tol, --range, --speed,\n"
           "                    --auto, --bypass, --loudness, --true-peak, --preset) it also levels and\n"
           "                    delivers in memory: \"after\" is then the signal the tool would write,\n"
           "                    after its limiter, before any encoder. Pictures and tables (--plot,\n"
           "                    --gain-csv) show the leveler's work: they need such an option too\n"
           "  --check LUFS[,DBTP]  mark each file pass or fail: integrated loudness within the tolerance\n"
           "                    of LUFS, and true peak at or under DBTP when given (e.g. --check -16,-1).\n"
           "                    It judges what the report's last figures show: with --measure alone the\n"
           "                    input as it is, else the leveled and delivered signal (\"after\"; a lossy\n"
           "                    file as it decodes). A file\n"
           "                    whose loudness cannot be measured fails\n"
           "  --check-tolerance LU  how far from LUFS still passes, 0 to 10 (default 1)\n"
           "\n"
           "Reports:\n"
           "  --json            print the report as JSON instead of a table\n"
           "  --plot PATH       draw loudness, target and gain over time into a PNG; in a batch, or when\n"
           "                    PATH is a folder, one NAME.png per file in that folder\n"
           "  --width N         picture width in pixels, 320 to 8192 (default 1200)\n"
           "  --height N        picture height in pixels, 200 to 4096 (default 480)\n"
           "  --gain-csv PATH   write the gain curve as CSV, one row per 50 ms (time_s, input_lufs,\n"
           "                    output_lufs, gain_db, target_lufs; with a delivery also limiter_db,\n"
           "                    total_gain_db and, with --loudness, peak_control_db; empty where there\n"
           "                    is no reading);\n"
           "                    in a batch, or when PATH is a folder, one NAME.csv per file there\n"
           "  --quiet           print nothing but errors (and the JSON when asked for)\n"
           "  --help            show this text\n"
           "  --version         show the version\n"
           "\n"
           "The table fits the terminal's width (80 columns when standard output is not a terminal):\n"
           "length, spread, range and limiter columns are left out in that order where it is narrower.\n"
           "\n"
           "Exit status:\n"
           "  0         every file was leveled (or measured) and, with --check, passed\n"
           "  1         any file could not be read, leveled or written (this wins over 3)\n"
           "  2         a wrong command line; nothing was done\n"
           "  3         with --check: every file was done, and any of them failed the check\n"
           "  129, 130, 143  stopped by SIGHUP, SIGINT or SIGTERM (128 + the signal)\n";
}

// Asks whether an option was given, not whether its value changes anything: "--measure --tol 3"
// levels even though 3 is the default. --block is not among the conditions, so it does not turn a
// plain measurement into a leveling one.
bool measuresInputOnly (const Options& o)
{
    return o.measure && o.parameters.empty() && ! o.wholeFileTarget && o.preset.isEmpty() && ! o.loudness.has_value() &&
           ! o.truePeak.has_value();
}

// Expects a freshly made `result`: fields are set or appended to but never reset. On failure it
// holds whatever was read before the problem, so it should be used only when the returned message
// is empty.
juce::String parseOptions (const juce::StringArray& args, Options& result)
{
    CheckOptions check;
    // takeOption() may advance `i` as well, when an option's value is an argument of its own.
    for (int i = 0; i < args.size(); ++i)
    {
        // Everything after "--" is an input, even with a leading dash: "-- -take1.wav" names a
        // file. A "--" that follows an option needing a value never gets here, as takeOption() has
        // already consumed it as that value.
        if (args[i] == "--")
        {
            for (++i; i < args.size(); ++i)
                result.inputs.add (args[i]);
            break;
        }
        // Applied only to arguments in option position; values fetched by takeOption() keep their
        // spelling.
        const auto arg = longSpelling (args[i]);
        // Catches what longSpelling() left with a single dash, such as "-x". A lone "-" is let
        // through, as it stands for a standard stream.
        if (arg.startsWith ("-") && ! arg.startsWith ("--") && arg != "-")
            return "unknown option " + arg;
        if (! arg.startsWith ("--"))
        {
            // The OUTPUT of the two-name form lands here as well, after its INPUT; the order typed
            // is what tells them apart.
            result.inputs.add (arg);
            continue;
        }
        if (const auto problem = takeOption (splitOption (arg), args, i, check, result); problem.isNotEmpty())
            return problem;
    }

    // Has to wait for the end of the walk, because a leveling option may come after --plot or
    // --gain-csv. When both of those are given, the message names --plot.
    if (measuresInputOnly (result) && (result.gainCsv.isNotEmpty() || result.plot.isNotEmpty()))
        return juce::String (result.plot.isNotEmpty() ? "--plot" : "--gain-csv") +
               " shows the leveler's work, and --measure alone levels nothing: add a leveling option (e.g. "
               "--auto on or --preset podcast)";
    if (check.toleranceGiven && ! result.check.has_value())
        return "--check-tolerance goes with --check";
    // With "--check -16 --check-tolerance 0.5", result.check was copied before the 0.5 arrived and
    // gets it here. Without a tolerance option, this puts back the value the spec already had.
    if (result.check.has_value())
        result.check->toleranceLu = check.spec.toleranceLu;
    return combinationProblem (result);
}
}   // namespace cli
