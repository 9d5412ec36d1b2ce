/*
 * Turns the command line into an Options value and holds the help text. parseOptions() walks the
 * arguments once, left to right: bare words become inputs, flags set a field, and parameter values
 * are checked and appended in the order given. The first problem ends the walk with a message,
 * which can leave the result partly filled; an empty string means success.
 */
#include "tools/cli/Options.h"

#include <cmath>

namespace cli
{
namespace
{
// Accepts text only when strtod() consumes all of it after trimming, so "12dB" fails; the finite
// test also turns away "inf", "nan" and overflows such as 1e999.
bool parseNumber (const juce::String& text, double& value)
{
    const auto t = text.trim();
    if (t.isEmpty())
        return false;
    const auto* start = t.toRawUTF8();
    char* end = nullptr;
    value = std::strtod (start, &end);
    return end != start && *end == '\0' && std::isfinite (value);
}

bool parseSwitch (const juce::String& text, float& value)
{
    const auto t = text.trim().toLowerCase();
    if (t == "on" || t == "1" || t == "true" || t == "yes") { value = 1.0f; return true; }
    if (t == "off" || t == "0" || t == "false" || t == "no") { value = 0.0f; return true; }
    return false;
}
} // namespace

// The limits here are plain text, while parseOptions() checks against the ranges its caller
// passes, so the two must be changed together.
juce::String usage()
{
    return "Usage: tarmeno [options] INPUT OUTPUT\n"
           "       tarmeno [options]            (levels the built-in demo voice clip)\n"
           "\n"
           "Levels a voice recording with the Tarmeno processor and writes the result.\n"
           "Reads WAV, FLAC, AIFF and Ogg, mono or stereo, at any sample rate. Writes 32-bit float WAV,\n"
           "or FLAC/AIFF/Ogg when OUTPUT ends in .flac, .aif/.aiff or .ogg.\n"
           "\n"
           "Options:\n"
           "  --target LUFS     target loudness, -36 to -8 (default -18; used with --auto off)\n"
           "  --tol DB          tolerance around the target, 0 to 8 (default 3)\n"
           "  --range DB        largest correction, 0 to 12 (default 3)\n"
           "  --speed MS        speed of the detector, 30 to 1000 (default 250)\n"
           "  --auto on|off     target the voice's own long-term loudness (default on)\n"
           "  --bypass on|off   pass the audio through unchanged (default off)\n"
           "  --block N         samples per processing block, 1 to 65536 (default 512)\n"
           "  --force           replace OUTPUT if it exists\n"
           "  --quiet           print nothing but errors\n"
           "  --help            show this text\n";
}

juce::String parseOptions (const juce::StringArray& args,
                           const std::vector<std::pair<juce::String, juce::Range<float>>>& ranges,
                           Options& result)
{
    for (int i = 0; i < args.size(); ++i)
    {
        auto arg = args[i];
        if (! arg.startsWith ("--") || arg == "--")
        {
            if (arg == "--")
            {
                // Everything after a bare -- is an input, so a file whose name begins with two
                // dashes can still be given.
                for (++i; i < args.size(); ++i)
                    result.inputs.add (args[i]);
                break;
            }
            result.inputs.add (arg);
            continue;
        }

        juce::String name = arg.substring (2), value;
        bool hasInlineValue = false;
        if (name.containsChar ('='))
        {
            // The value is cut out before the name is overwritten. An empty one, as in --target=,
            // fails below instead of taking the next argument.
            value = name.fromFirstOccurrenceOf ("=", false, false);
            name = name.upToFirstOccurrenceOf ("=", false, false);
            hasInlineValue = true;
        }

        if (name == "force" || name == "quiet" || name == "help")
        {
            if (hasInlineValue)
                return "--" + name + " takes no value";
            (name == "force" ? result.force : name == "quiet" ? result.quiet : result.help) = true;
            continue;
        }

        const bool known = name == "block"
                           || std::any_of (ranges.begin(), ranges.end(), [&] (auto& r) { return r.first == name; });
        if (! known)
            return "unknown option --" + name;
        if (! hasInlineValue)
        {
            if (i + 1 >= args.size())
                return "--" + name + " needs a value";
            // Taken whatever it looks like, so --target -20 works.
            value = args[++i];
        }

        if (name == "block")
        {
            double v = 0.0;
            // Any notation strtod() reads will do, so 1e3 gives 1000; the limits keep the cast to
            // int in range.
            if (! parseNumber (value, v) || v != std::floor (v) || v < 1.0 || v > 65536.0)
                return "--block must be a whole number from 1 to 65536, not '" + value + "'";
            result.blockSize = (int) v;
            continue;
        }

        // A name that gets here passed the known test, so the search finds an entry and can be
        // dereferenced.
        const auto range = std::find_if (ranges.begin(), ranges.end(), [&] (auto& r) { return r.first == name; })->second;
        float v = 0.0f;
        if (name == "auto" || name == "bypass")
        {
            if (! parseSwitch (value, v))
                return "--" + name + " must be on or off, not '" + value + "'";
        }
        else
        {
            double d = 0.0;
            if (! parseNumber (value, d))
                return "--" + name + " must be a number, not '" + value + "'";
            // Both ends are allowed. The test runs before rounding: with a range of 0 to 12,
            // 12.00000001 is refused although it would become 12 as a float.
            if (d < range.getStart() || d > range.getEnd())
                return "--" + name + " must be from " + juce::String (range.getStart()) + " to "
                       + juce::String (range.getEnd()) + ", not " + value.trim();
            v = (float) d;
        }
        result.parameters.emplace_back (name, v);
    }
    return {};
}
} // namespace cli
