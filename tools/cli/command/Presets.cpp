/*
 * Holds the table of named settings, a lookup by name and the text that lists them. The table is
 * built once, on the first call, and both the lookup and the listing read that same table. Entries
 * point at parameter specs instead of copying them, so the listing takes option names and the
 * switch test from the spec itself.
 */
#include "tools/cli/command/Presets.h"

namespace cli
{
const std::vector<Preset>& presets()
{
    // The leveler values were chosen by leveling made-up recordings of each job and measuring the spread
    // of the short-term loudness over speech before and after (docs/delivery.md). The peak control's
    // threshold lies 1 dB under each ceiling (its crest over the target), measured on the delivery material.
    const auto peaks = [] (double crestDb)
    {
        PeakControlSettings s;
        // With the target this gives the threshold: podcast is -16 + 14 = -2, audiobook -20 + 16 =
        // -4, each 1 dB under its ceiling. Changing a loudness or ceiling means changing the crest
        // too.
        s.crestDb = crestDb;
        return s;
    };
    // Static, because findPreset() hands out pointers into this vector; they stay valid as long as
    // nothing alters it.
    static const std::vector<Preset> all = {
        { "podcast",
          "spoken shows for streaming and podcast apps",
          { { &parameters::tol, 2.0f },
            { &parameters::range, 6.0f },
            { &parameters::speed, 250.0f },
            { &parameters::autoTarget, 1.0f } },
          { -16.0, -1.0, peaks (14.0) } },
        { "broadcast",
          "radio and television programmes (EBU R128)",
          { { &parameters::tol, 2.0f },
            { &parameters::range, 6.0f },
            { &parameters::speed, 250.0f },
            { &parameters::autoTarget, 1.0f } },
          { -23.0, -1.0, peaks (21.0) } },
        { "audiobook",
          "narration, chapter by chapter, evened to the chapter's own level; a mono recording stays mono",
          { { &parameters::tol, 0.5f }, { &parameters::range, 9.0f }, { &parameters::speed, 250.0f } },
          { -20.0, -3.0, peaks (16.0) },
          true },
        { "interview",
          "two or more speakers at different levels",
          { { &parameters::tol, 1.0f },
            { &parameters::range, 10.0f },
            { &parameters::speed, 250.0f },
            { &parameters::autoTarget, 1.0f } },
          { -16.0, -1.0, peaks (14.0) } },
        { "noisy-room",
          "speech over steady room noise",
          { { &parameters::tol, 3.0f },
            { &parameters::range, 2.0f },
            { &parameters::speed, 250.0f },
            { &parameters::autoTarget, 1.0f } },
          { -16.0, -1.0, peaks (14.0) } },
    };
    return all;
}

const Preset* findPreset (const juce::String& name)
{
    for (const auto& p : presets())
        if (name.equalsIgnoreCase (p.name))
            return &p;
    // An empty or unknown name ends here, so callers must test the result.
    return nullptr;
}

juce::String describePresets()
{
    juce::String text;
    for (const auto& p : presets())
    {
        juce::String settings;
        for (const auto& [spec, value] : p.parameters)
        {
            // Zero decimals does not round in JUCE: a tolerance of 0.5 prints as 0.5.
            const juce::String v =
                spec->isSwitch() ? juce::String (value > 0.5f ? "on" : "off") : juce::String (value, 0);
            settings << " --" << spec->id << " " << v;
        }
        if (p.wholeFileTarget)
            settings << " --target file";
        // An unset target prints nothing, and must not be dereferenced.
        if (p.delivery.loudnessLufs)
            settings << " --loudness " << juce::String (*p.delivery.loudnessLufs, 0);
        if (p.delivery.truePeakDbtp)
            settings << " --true-peak " << juce::String (*p.delivery.truePeakDbtp, 0);
        // Padding never cuts: "noisy-room" leaves two spaces, but a name of 12 characters or more
        // would run into its job.
        text << juce::String (p.name).paddedRight (' ', 12) << p.job << "\n"
             << juce::String().paddedRight (' ', 12) << settings.trimStart() << "\n";
    }
    return text;
}
}   // namespace cli
