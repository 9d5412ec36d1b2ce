#include "tools/cli/report/Report.h"

#include "plugin/Engine.h"

#include <cmath>

namespace cli
{
namespace
{
constexpr float absent = History::absent;

juce::String figure (double v, int width)
{
    return (std::isfinite (v) ? juce::String (v, 1) : juce::String ("--")).paddedLeft (' ', width);
}

juce::var number (double v)
{
    return std::isfinite (v) ? juce::var (v) : juce::var();
}

juce::var figuresJson (const LoudnessFigures& f)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("integratedLufs", number (f.integratedLufs));
    o->setProperty ("loudnessRangeLu", number (f.rangeLu));
    o->setProperty ("truePeakDbtp", number (f.truePeakDbtp));
    o->setProperty ("samplePeakDbfs", number (f.samplePeakDbfs));
    o->setProperty ("shortTermSpreadLu", number (f.spreadLu));
    o->setProperty ("speechSeconds", f.speechWindows * f.shortTermStep);
    return juce::var (o);
}

juce::var deliveryJson (const DeliveryOutcome& d)
{
    auto o = figuresJson (d.delivered);
    auto* object = o.getDynamicObject();
    object->setProperty ("targetLufs", number (d.targetLufs));
    object->setProperty ("ceilingDbtp", number (d.ceilingDbtp));
    object->setProperty ("gainDb", d.gainDb);
    object->setProperty ("largestReductionDb", d.largestReductionDb);
    object->setProperty ("limitingSeconds", d.limitingSeconds);
    object->setProperty ("passes", d.passes);
    object->setProperty ("targetReached", std::isfinite (d.targetLufs) ? juce::var (d.reached) : juce::var());
    object->setProperty ("shortfallLu",
                         std::isfinite (d.targetLufs) && ! d.reached ? juce::var (d.shortfallLu) : juce::var());
    return o;
}

juce::var pathOrNull (const juce::File& f)
{
    return f == juce::File() ? juce::var() : juce::var (f.getFullPathName());
}

juce::String fit (const juce::String& s, int width)
{
    return s.length() <= width ? s.paddedRight (' ', width) : s.substring (0, width - 3) + "...";
}
}   // namespace

juce::String peakText (float peak)
{
    const auto db = juce::Decibels::gainToDecibels (peak, -200.0f);
    return (db > 0.0f ? "+" : "") + juce::String (db, 1) + " dBFS";
}

juce::String formatLength (double seconds)
{
    const auto whole = std::isfinite (seconds) ? (juce::int64) std::llround (seconds) : 0;
    const auto two = [] (juce::int64 v)
    {
        return juce::String (v).paddedLeft ('0', 2);
    };
    if (whole >= 3600)
        return juce::String (whole / 3600) + ":" + two ((whole / 60) % 60) + ":" + two (whole % 60);
    return juce::String (whole / 60) + ":" + two (whole % 60);
}

juce::String reportTable (const std::vector<FileResult>& files)
{
    int nameWidth = 4;
    for (const auto& f : files)
        nameWidth = std::max (nameWidth, f.name.length());
    nameWidth = std::min (nameWidth, 40);

    // Each measure gets a pair of columns, before and after, under one title.
    const auto group = [] (double before, double after)
    {
        return "  " + figure (before, 8) + figure (after, 8);
    };
    // With a delivery, three more columns: what was written, as measured, and the limiter's deepest cut.
    const bool delivered =
        std::any_of (files.begin(), files.end(), [] (const FileResult& f) { return f.outcome.delivery.done; });
    juce::String text;
    text << fit ("FILE", nameWidth) << "  LENGTH";
    for (const auto* title : { "INTEGRATED LUFS", "RANGE LU", "TRUE PEAK dBTP", "SPREAD LU" })
        text << "  " << juce::String (title).paddedLeft (' ', 16);
    if (delivered)
        text << "  " << juce::String ("DELIVERED").paddedLeft (' ', 26);
    text << "\n" << fit ("", nameWidth) << "        ";
    for (int i = 0; i < 4; ++i)
        text << "    before   after";
    if (delivered)
        text << "      LUFS    dBTP  LIMIT dB";
    text << "\n";
    for (const auto& f : files)
    {
        text << fit (f.name, nameWidth) << "  ";
        const auto& o = f.outcome;
        if (! o.ok)
        {
            text << (f.skipped.isNotEmpty() ? "skipped: " + f.skipped : "failed: " + o.error) << "\n";
            continue;
        }
        text << formatLength ((double) o.frames / o.sampleRate).paddedLeft (' ', 6)
             << group (o.before.integratedLufs, o.after.integratedLufs) << group (o.before.rangeLu, o.after.rangeLu)
             << group (o.before.truePeakDbtp, o.after.truePeakDbtp) << group (o.before.spreadLu, o.after.spreadLu);
        if (o.delivery.done)
            text << "  " << figure (o.delivery.delivered.integratedLufs, 8)
                 << figure (o.delivery.delivered.truePeakDbtp, 8) << figure (o.delivery.largestReductionDb, 10);
        text << "\n";
        if (o.overs > 0)
            text << fit ("", nameWidth) << "  ! " << juce::String (o.overs) << " samples beyond full scale (peak "
                 << peakText (o.peak) << ")\n";
    }
    return text;
}

juce::String reportJson (const std::vector<FileResult>& files, const RunSettings& settings)
{
    auto* parameters = new juce::DynamicObject();
    for (const auto& [id, value] : settings.parameters)
        parameters->setProperty (id, (double) value);
    auto* settingsObject = new juce::DynamicObject();
    settingsObject->setProperty ("blockSize", settings.blockSize);
    settingsObject->setProperty ("parameters", juce::var (parameters));

    juce::Array<juce::var> list;
    int failed = 0;
    for (const auto& f : files)
    {
        const auto& o = f.outcome;
        auto* file = new juce::DynamicObject();
        file->setProperty ("input",
                           f.input == juce::File() ? juce::var (f.name) : juce::var (f.input.getFullPathName()));
        file->setProperty ("output", pathOrNull (f.output));
        file->setProperty ("ok", o.ok);
        file->setProperty ("error", o.ok || f.skipped.isNotEmpty() ? juce::var() : juce::var (o.error));
        file->setProperty ("skipped", f.skipped.isNotEmpty() ? juce::var (f.skipped) : juce::var());
        const bool known = o.sampleRate > 0.0;
        file->setProperty ("sampleRate", known ? juce::var (o.sampleRate) : juce::var());
        file->setProperty ("channels", known ? juce::var (o.channels) : juce::var());
        file->setProperty ("frames", known ? juce::var (o.frames) : juce::var());
        file->setProperty ("seconds", known ? juce::var ((double) o.frames / o.sampleRate) : juce::var());
        file->setProperty ("inputFormat",
                           o.inputFormat != 0 ? juce::var (describeFormat (o.inputFormat)) : juce::var());
        file->setProperty ("outputFormat", o.ok ? juce::var (describeFormat (o.outputFormat)) : juce::var());
        file->setProperty ("samplesBeyondFullScale", o.ok ? juce::var (o.overs) : juce::var());
        file->setProperty ("outputPeakDbfs",
                           o.ok ? number (juce::Decibels::gainToDecibels ((double) o.peak, -200.0)) : juce::var());
        juce::Array<juce::var> warnings;
        for (const auto& w : o.warnings)
            warnings.add (w);
        file->setProperty ("warnings", warnings);
        file->setProperty ("before", o.ok ? figuresJson (o.before) : juce::var());
        file->setProperty ("after", o.ok ? figuresJson (o.after) : juce::var());
        file->setProperty ("delivered", o.ok && o.delivery.done ? deliveryJson (o.delivery) : juce::var());
        file->setProperty ("plot", o.ok ? pathOrNull (f.plot) : juce::var());
        file->setProperty ("gainCsv", o.ok ? pathOrNull (f.gainCsv) : juce::var());
        list.add (juce::var (file));
        failed += o.ok || f.skipped.isNotEmpty() ? 0 : 1;
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("settings", juce::var (settingsObject));
    root->setProperty ("files", list);
    root->setProperty ("succeeded", (int) files.size() - failed);
    root->setProperty ("failed", failed);
    return juce::JSON::toString (juce::var (root)) + "\n";
}

juce::String deliveryWarning (const FileResult& file)
{
    const auto& o = file.outcome;
    const auto& d = o.delivery;
    if (d.done && std::isfinite (d.targetLufs) && ! d.reached && std::isfinite (d.delivered.integratedLufs))
        return "delivered at " + juce::String (d.delivered.integratedLufs, 1) + " LUFS, " +
               juce::String (d.shortfallLu, 1) + " LU short of " + juce::String (d.targetLufs, 1) +
               (d.limitedByCeiling ? " LUFS: reaching it would take more than a few dB of limiting under the "
                                     "ceiling (lower the target or raise --true-peak)"
                                   : " LUFS");
    if (! d.done && o.after.truePeakDbtp > 0.0)
        return "true peak " + juce::String (o.after.truePeakDbtp, 1) +
               " dBTP after leveling, over full scale; use --true-peak to keep it under a ceiling";
    return {};
}

juce::String gainCsv (const std::vector<HistoryPoint>& history, const DeliveryOutcome& delivery)
{
    juce::MemoryOutputStream out;
    out << "time_s,input_lufs,output_lufs,gain_db,target_lufs";
    if (delivery.done)
        out << ",limiter_db,total_gain_db";
    out << "\n";
    char line[160];
    // The input reading is the detector's own (silence reads about -120.7); output and target readings at
    // or below the rings' no-data mark are left empty.
    const auto cell = [] (float v, bool mayBeAbsent, const char* format) -> std::string
    {
        if (! std::isfinite (v) || (mayBeAbsent && v <= absent))
            return {};
        char text[32];
        std::snprintf (text, sizeof (text), format, (double) v);
        return text;
    };
    for (size_t i = 0; i < history.size(); ++i)
    {
        const auto& p = history[i];
        std::snprintf (line, sizeof (line), "%.3f,%s,%s,%s,%s", p.seconds, cell (p.input, false, "%.2f").c_str(),
                       cell (p.output, true, "%.2f").c_str(), cell (p.gain, false, "%.3f").c_str(),
                       cell (p.target, true, "%.2f").c_str());
        out << line;
        if (delivery.done)
        {
            const float limiter = i < delivery.reduction.size() ? delivery.reduction[i] : 0.0f;
            const float total = p.gain + (float) delivery.gainDb + limiter;
            out << "," << cell (limiter, false, "%.3f").c_str() << "," << cell (total, false, "%.3f").c_str();
        }
        out << "\n";
    }
    return out.toString();
}
}   // namespace cli
