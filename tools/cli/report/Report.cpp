/*
 * Turns the results of a run into text: a terminal table, a JSON document, a CSV gain curve and a
 * one-line warning, each returned as a string for the caller to write. Nothing is measured here;
 * the figures come from each file's Outcome, and checkFiles is the one function that changes the
 * results, storing a verdict in each file it judges. It has to run before reportTable and
 * reportJson, which show whatever verdict is stored by then. A figure that is not finite means
 * "none" throughout: "--" in the table, null in the JSON, an empty field in the CSV.
 */
#include "tools/cli/report/Report.h"

#include "plugin/Engine.h"

#include <cmath>
#include <functional>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli
{
namespace
{
constexpr float absent = History::absent;

// One decimal, right-aligned: -16.04 in a width of 7 gives "  -16.0". Padding never cuts, so a
// longer number would push the rest of its row to the right.
juce::String figure (double v, int width)
{
    return (std::isfinite (v) ? juce::String (v, 1) : juce::String ("--")).paddedLeft (' ', width);
}

// JSON has no NaN or infinity, so such a value becomes an empty var, which is written as null.
juce::var number (double v)
{
    return std::isfinite (v) ? juce::var (v) : juce::var();
}

// The same keys serve the before, leveled, after and delivered objects; a key added here appears
// in all four.
juce::var figuresJson (const LoudnessFigures& f)
{
    // The object is reference-counted: the var returned at the end takes hold of it, so nothing
    // here deletes it.
    auto* o = new juce::DynamicObject();
    o->setProperty ("integratedLufs", number (f.integratedLufs));
    o->setProperty ("loudnessRangeLu", number (f.rangeLu));
    o->setProperty ("truePeakDbtp", number (f.truePeakDbtp));
    o->setProperty ("samplePeakDbfs", number (f.samplePeakDbfs));
    o->setProperty ("shortTermSpreadLu", number (f.spreadLu));
    // Windows are counted by their step, not their length, as neighbours may overlap: 50 windows
    // at a step of 0.1 s give 5 s.
    o->setProperty ("speechSeconds", f.speechWindows * f.shortTermStep);
    return juce::var (o);
}

// Starts from the delivered signal's figures and adds the delivery's own values to the same
// object, so both sit at one level in the JSON.
juce::var deliveryJson (const DeliveryOutcome& d)
{
    auto o = figuresJson (d.delivered);
    // Borrowed from `o`, which keeps the object alive until it is returned.
    auto* object = o.getDynamicObject();
    object->setProperty ("targetLufs", number (d.targetLufs));
    object->setProperty ("ceilingDbtp", number (d.ceilingDbtp));
    object->setProperty ("gainDb", d.gainDb);
    object->setProperty ("largestReductionDb", d.largestReductionDb);
    object->setProperty ("limitingSeconds", d.limitingSeconds);
    object->setProperty ("peakControlDeepestDb", d.peakControlDeepestDb);
    object->setProperty ("peakControlSeconds", d.peakControlSeconds);
    object->setProperty ("pauseCutDb", d.pauseCutDb);
    object->setProperty ("pauseSeconds", d.pauseSeconds);
    object->setProperty ("passes", d.passes);
    // A lossy output's figures are its decoded file's: how often it was encoded, the limiter's ceiling of the
    // encoding kept, and the true peak the encoder was given.
    object->setProperty ("encodings", d.encodings);
    object->setProperty ("limiterCeilingDbtp", number (d.limiterCeilingDbtp));
    object->setProperty ("encoderInputTruePeakDbtp", number (d.encoderInputTruePeakDbtp));
    // Three states: true or false when a loudness target was set, null when there was none to
    // reach. The shortfall is a number only in the false case.
    object->setProperty ("targetReached", std::isfinite (d.targetLufs) ? juce::var (d.reached) : juce::var());
    object->setProperty ("shortfallLu",
                         std::isfinite (d.targetLufs) && ! d.reached ? juce::var (d.shortfallLu) : juce::var());
    return o;
}

juce::var checkJson (const CheckResult& c)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("pass", c.pass);
    o->setProperty ("loudnessLufs", number (c.loudnessLufs));
    o->setProperty ("truePeakDbtp", number (c.truePeakDbtp));
    juce::Array<juce::var> reasons;
    for (const auto& r : c.reasons)
        reasons.add (r);
    o->setProperty ("reasons", reasons);
    return juce::var (o);
}

juce::var checkSpecJson (const CheckSpec& spec, bool inputOnly)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("loudnessLufs", spec.loudnessLufs);
    o->setProperty ("truePeakDbtp", spec.truePeakDbtp.has_value() ? juce::var (*spec.truePeakDbtp) : juce::var());
    o->setProperty ("toleranceLu", spec.toleranceLu);
    // Names the figures object the verdict was based on. It has to follow the same choice as
    // checkFiles, which judges `before` with inputOnly and `after` otherwise.
    o->setProperty ("judges", inputOnly ? "before" : "after");
    return juce::var (o);
}

// A default-constructed File stands for "no such file" and becomes null instead of an empty path.
juce::var pathOrNull (const juce::File& f)
{
    return f == juce::File() ? juce::var() : juce::var (f.getFullPathName());
}
}   // namespace

juce::String peakText (float peak)
{
    // `peak` is a linear sample value. The floor of -200 dB gives a peak of 0 a finite reading;
    // 1.5 reads "+3.5 dBFS", and exactly 1.0 reads "0.0 dBFS" without a sign.
    const auto db = juce::Decibels::gainToDecibels (peak, -200.0f);
    return (db > 0.0f ? "+" : "") + juce::String (db, 1) + " dBFS";
}

juce::String formatLength (double seconds)
{
    // Rounding to whole seconds comes before the split into fields, so 59.6 s becomes 60 and reads
    // "1:00", never "0:60". A length of 3725 s reads "1:02:05", and one that is not finite reads
    // "0:00".
    const auto whole = std::isfinite (seconds) ? (juce::int64) std::llround (seconds) : 0;
    const auto two = [] (juce::int64 v)
    {
        return juce::String (v).paddedLeft ('0', 2);
    };
    if (whole >= 3600)
        return juce::String (whole / 3600) + ":" + two ((whole / 60) % 60) + ":" + two (whole % 60);
    return juce::String (whole / 60) + ":" + two (whole % 60);
}

namespace
{
/** One column of the table: two lines of title over cells of one width, right-aligned. */
struct Column
{
    juce::String title, subtitle;
    int width = 0;
    int dropOrder = 0;   // 0: always shown; else left out where space is short, 1 first
    // Called only for files whose outcome is ok, so a cell may rely on the figures and the sample
    // rate being there. A short or empty result is padded to the width by the row.
    std::function<juce::String (const FileResult&)> cell;
};

constexpr int separator = 2;       // spaces before each column
constexpr int shortestName = 16;   // the name is shortened to this before any column is left out

/** The end of a name is what tells files apart: a long one keeps it. */
juce::String fitName (const juce::String& s, int width)
{
    if (s.length() <= width)
        return s.paddedRight (' ', width);
    // The dots count toward the width: at 16, "interview-part-two.wav" becomes "...-part-two.wav",
    // three dots and the last 13 characters.
    return "..." + s.getLastCharacters (std::max (0, width - 3));
}

std::vector<Column> columnsFor (const std::vector<FileResult>& files, bool inputOnly)
{
    // One file with a delivery, or with a verdict below, is enough to give the whole table that
    // column; files without one get a blank cell.
    const bool delivered =
        std::any_of (files.begin(), files.end(), [] (const FileResult& f) { return f.outcome.delivery.done; });
    const bool checked =
        std::any_of (files.begin(), files.end(), [] (const FileResult& f) { return f.check.has_value(); });

    std::vector<Column> columns;
    columns.push_back ({ "LENGTH", "", 6, 1,
                         [] (const FileResult& f)
                         {
                             return formatLength ((double) f.outcome.frames / f.outcome.sampleRate);
                         } });
    // Each measure, from the most important: the input alone, or before and after under one title.
    const struct
    {
        const char *title, *unit;
        int dropOrder;
        double LoudnessFigures::*figure;
    } measures[] = {
        { "LOUDNESS", "LUFS", 0, &LoudnessFigures::integratedLufs },
        { "TRUE PEAK", "dBTP", 0, &LoudnessFigures::truePeakDbtp },
        { "RANGE", "LU", 3, &LoudnessFigures::rangeLu },
        { "SPREAD", "LU", 2, &LoudnessFigures::spreadLu },
    };
    for (const auto& m : measures)
    {
        // The member pointer is copied out because the lambdas outlive this function inside the
        // returned columns, while `m` refers to an element of the local array.
        const auto field = m.figure;
        // With one figure the column is at least 6 wide and grows to its title, so "TRUE PEAK"
        // gets 9. With two, 14 is the sum of the two 7-wide figures and also holds the longest
        // title, "TRUE PEAK dBTP".
        if (inputOnly)
            columns.push_back ({ m.title, m.unit, std::max (6, juce::String (m.title).length()), m.dropOrder,
                                 [field] (const FileResult& f)
                                 {
                                     return figure (f.outcome.before.*field, 6);
                                 } });
        else
            columns.push_back ({ juce::String (m.title) + " " + m.unit, "before  after", 14, m.dropOrder,
                                 [field] (const FileResult& f)
                                 {
                                     return figure (f.outcome.before.*field, 7) + figure (f.outcome.after.*field, 7);
                                 } });
    }
    if (delivered)
        columns.push_back ({ "LIMIT dB", "deepest", 8, 4,
                             [] (const FileResult& f)
                             {
                                 return f.outcome.delivery.done ? figure (f.outcome.delivery.largestReductionDb, 8)
                                                                : juce::String();
                             } });
    if (checked)
        columns.push_back ({ "CHECK", "", 5, 0,
                             [] (const FileResult& f)
                             {
                                 return f.check.has_value() ? juce::String (f.check->pass ? "pass" : "FAIL") : "";
                             } });
    return columns;
}

int columnsWidth (const std::vector<Column>& columns)
{
    // Counts the spaces before each column too, so this total plus the name's width is the full
    // width of a row.
    int total = 0;
    for (const auto& c : columns)
        total += separator + c.width;
    return total;
}
}   // namespace

int terminalColumns (int fd)
{
    struct winsize size
    {};
    // A redirected output is no terminal, and some terminals report a width of 0; both fall back
    // to 80.
    return ::isatty (fd) != 0 && ::ioctl (fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? (int) size.ws_col : 80;
}

juce::String reportTable (const std::vector<FileResult>& files, const TableLayout& layout)
{
    // Narrower widths are treated as 20, which also keeps the cut at the end (width - 3) positive.
    const int width = std::max (20, layout.width);
    // 4 is the length of the heading "FILE" and also the lower limit of nameWidth below, so the
    // limits given to jlimit stay in order. Names count for at most 40 characters.
    int longestName = 4;
    for (const auto& f : files)
        longestName = std::max (longestName, f.name.length());
    longestName = std::min (longestName, 40);

    // Columns are left out, least important first, until the row fits beside a name of shortestName.
    auto columns = columnsFor (files, layout.inputOnly);
    // Before and after at width 80, with delivery and check columns and long names: the columns
    // take 89, and the name needs 16 more. Without LENGTH they take 81, without SPREAD 65 (81 with
    // the name, still one too many), without RANGE 49, which fits. The name then gets the space
    // that was freed, up to 31 characters.
    for (int order = 1; columnsWidth (columns) + std::min (longestName, shortestName) > width; ++order)
    {
        const auto before = columns.size();
        columns.erase (
            std::remove_if (columns.begin(), columns.end(), [order] (const Column& c) { return c.dropOrder == order; }),
            columns.end());
        // A pass may remove nothing because its column is not in this table, so that alone does
        // not end the loop. 4 is the highest dropOrder in columnsFor; past it, only columns that
        // are always shown remain, and without this exit the loop would never end on a narrow
        // terminal. Keep the two in step.
        if (columns.size() == before && order > 4)
            break;
    }
    const int nameWidth = juce::jlimit (4, longestName, width - columnsWidth (columns));

    juce::StringArray lines;
    const auto row = [&] (const juce::String& name, const std::function<juce::String (const Column&)>& text)
    {
        juce::String line = fitName (name, nameWidth);
        for (const auto& c : columns)
            line << juce::String::repeatedString (" ", separator) << text (c).paddedLeft (' ', c.width);
        // Blank cells at the end of a row, such as the empty subtitle of CHECK, leave no trailing
        // spaces.
        lines.add (line.trimEnd());
    };
    row ("FILE", [] (const Column& c) { return c.title; });
    row ("", [] (const Column& c) { return c.subtitle; });
    for (const auto& f : files)
    {
        const auto& o = f.outcome;
        // The message takes the place of the cells, which would otherwise divide by a sample rate
        // that may be unknown. A reason for skipping goes before an error.
        if (! o.ok)
        {
            lines.add (fitName (f.name, nameWidth) + "  " +
                       (f.skipped.isNotEmpty() ? "skipped: " + f.skipped : "failed: " + o.error));
            continue;
        }
        row (f.name, [&f] (const Column& c) { return c.cell (f); });
        if (o.overs > 0)
            lines.add (fitName ("", nameWidth) + "  ! " + juce::String (o.overs) + " samples beyond full scale (peak " +
                       peakText (o.peak) + ")");
    }
    // A message longer than the terminal is cut rather than wrapped; the warnings and errors say it whole.
    juce::String text;
    for (const auto& line : lines)
        text << (line.length() > width ? line.substring (0, width - 3) + "..." : line) << "\n";
    return text;
}

namespace
{
juce::var settingsJson (const RunSettings& settings)
{
    auto* parameters = new juce::DynamicObject();
    for (const auto& [id, value] : settings.parameters)
        parameters->setProperty (id, (double) value);
    auto* settingsObject = new juce::DynamicObject();
    settingsObject->setProperty ("blockSize", settings.blockSize);
    settingsObject->setProperty ("parameters", juce::var (parameters));
    settingsObject->setProperty ("measureOnly", settings.measureOnly);
    // Separate from measureOnly: a run may level the files to measure the result and still write
    // no audio.
    settingsObject->setProperty ("leveled", ! settings.inputOnly);
    settingsObject->setProperty (
        "check", settings.check.has_value() ? checkSpecJson (*settings.check, settings.inputOnly) : juce::var());
    settingsObject->setProperty ("wholeFileTarget", settings.wholeFileTarget);
    return juce::var (settingsObject);
}

// Every key is set for every file, with null where a value does not apply, so a reader of the JSON
// can tell "none" from a missing key.
juce::var fileJson (const FileResult& f, const RunSettings& settings)
{
    const auto& o = f.outcome;
    auto* file = new juce::DynamicObject();
    file->setProperty ("input", f.input == juce::File() ? juce::var (f.name) : juce::var (f.input.getFullPathName()));
    file->setProperty ("output", pathOrNull (f.output));
    file->setProperty ("ok", o.ok);
    file->setProperty ("error", o.ok || f.skipped.isNotEmpty() ? juce::var() : juce::var (o.error));
    file->setProperty ("skipped", f.skipped.isNotEmpty() ? juce::var (f.skipped) : juce::var());
    // Without a rate the file's format counts as unknown: channels and frames are null, and the
    // division for the seconds is not made.
    const bool known = o.sampleRate > 0.0;
    file->setProperty ("sampleRate", known ? juce::var (o.sampleRate) : juce::var());
    file->setProperty ("outputSampleRate", o.outputSampleRate > 0.0 ? juce::var (o.outputSampleRate) : juce::var());
    file->setProperty ("channels", known ? juce::var (o.channels) : juce::var());
    file->setProperty ("frames", known ? juce::var (o.frames) : juce::var());
    file->setProperty ("seconds", known ? juce::var ((double) o.frames / o.sampleRate) : juce::var());
    file->setProperty ("inputFormat", o.inputFormat != 0 ? juce::var (describeFormat (o.inputFormat)) : juce::var());
    const bool written = o.ok && o.outputFormat != 0;   // a measurement writes nothing
    file->setProperty ("outputFormat", written ? juce::var (describeFormat (o.outputFormat)) : juce::var());
    file->setProperty ("samplesBeyondFullScale", written ? juce::var (o.overs) : juce::var());
    // The floor of -200 dB keeps a silent output at a number; minus infinity would have become
    // null, which here means that nothing was written.
    file->setProperty ("outputPeakDbfs",
                       written ? number (juce::Decibels::gainToDecibels ((double) o.peak, -200.0)) : juce::var());
    juce::Array<juce::var> warnings;
    for (const auto& w : o.warnings)
        warnings.add (w);
    file->setProperty ("warnings", warnings);
    file->setProperty ("before", o.ok ? figuresJson (o.before) : juce::var());
    const bool leveled = o.ok && ! settings.inputOnly;
    file->setProperty ("leveled", leveled ? figuresJson (o.leveled) : juce::var());
    file->setProperty ("after", leveled ? figuresJson (o.after) : juce::var());
    file->setProperty ("afterDecoded", o.decoded);
    file->setProperty ("delivered", o.ok && o.delivery.done ? deliveryJson (o.delivery) : juce::var());
    file->setProperty ("plot", o.ok ? pathOrNull (f.plot) : juce::var());
    file->setProperty ("gainCsv", o.ok ? pathOrNull (f.gainCsv) : juce::var());
    file->setProperty ("check", f.check.has_value() ? checkJson (*f.check) : juce::var());
    return juce::var (file);
}
}   // namespace

juce::String reportJson (const std::vector<FileResult>& files, const RunSettings& settings)
{
    juce::Array<juce::var> list;
    int failed = 0, checkFailed = 0;
    for (const auto& f : files)
    {
        list.add (fileJson (f, settings));
        // A skipped file is not a failure, so it falls under "succeeded": of 5 files with 1 failed
        // and 1 skipped, the report counts 4 and 1. With a check, a file that failed adds to
        // checkFailed as well, since checkFiles gives it a failing verdict.
        failed += f.outcome.ok || f.skipped.isNotEmpty() ? 0 : 1;
        checkFailed += f.check.has_value() && ! f.check->pass ? 1 : 0;
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("settings", settingsJson (settings));
    root->setProperty ("files", list);
    root->setProperty ("succeeded", (int) files.size() - failed);
    root->setProperty ("failed", failed);
    root->setProperty ("checkFailed", settings.check.has_value() ? juce::var (checkFailed) : juce::var());
    return juce::JSON::toString (juce::var (root)) + "\n";
}

juce::String deliveryWarning (const FileResult& file)
{
    const auto& o = file.outcome;
    const auto& d = o.delivery;
    // A missed target comes first, and the true peak is looked at only when no delivery ran. A
    // delivered signal without a measurable loudness, such as silence, gives no warning, as there
    // is no figure to set against the target.
    if (d.done && std::isfinite (d.targetLufs) && ! d.reached && std::isfinite (d.delivered.integratedLufs))
    {
        juce::String line;
        // An output format of 0 means no audio was written, hence the conditional wording. With a
        // target of -16 and a result of -17.2 the line reads "delivered at -17.2 LUFS, 1.2 LU
        // short of -16.0 LUFS".
        line << (o.outputFormat == 0 ? "would be delivered at " : "delivered at ")
             << juce::String (d.delivered.integratedLufs, 1) << " LUFS, " << juce::String (d.shortfallLu, 1)
             << " LU short of " << juce::String (d.targetLufs, 1) << " LUFS";
        // Reductions are held as negative dB; the sign is turned for the text, so -4.5 reads "4.5
        // dB deep".
        const auto depth = juce::String (-d.largestReductionDb, 1) + " dB deep";
        if (d.limitedByCeiling)
            line << ": the limiter already went " << depth << " under the " << juce::String (d.ceilingDbtp, 1)
                 << " dBTP ceiling (lower the target or raise --true-peak)";
        else if (d.largestReductionDb < 0.0)
            line << " (the limiter went " << depth << ")";
        return line;
    }
    // A NaN true peak compares false here, so a file without that figure gets no warning.
    if (! d.done && o.after.truePeakDbtp > 0.0)
        return "true peak " + juce::String (o.after.truePeakDbtp, 1) +
               " dBTP after leveling, over full scale; use --true-peak to keep it under a ceiling";
    return {};
}

void checkFiles (std::vector<FileResult>& files, const CheckSpec& spec, bool inputOnly)
{
    for (auto& f : files)
    {
        // A skipped file gets no verdict, which keeps it out of the checkFailed count and leaves
        // its CHECK cell out of the table.
        if (f.skipped.isNotEmpty())
            continue;
        const auto& o = f.outcome;
        // The failure is stored as a verdict too, so a file that could not be processed cannot
        // pass unnoticed when only the checks are counted.
        f.check = o.ok ? judge (inputOnly ? o.before : o.after, spec) : notMeasured (o.error);
    }
}

juce::String gainCsv (const std::vector<HistoryPoint>& history, const DeliveryOutcome& delivery)
{
    juce::MemoryOutputStream out;
    out << "time_s,input_lufs,output_lufs,gain_db,target_lufs";
    // The peak control's column comes last, so that tables read by column position keep their meaning.
    const bool peakControl = delivery.done && ! delivery.peakReduction.empty();
    if (delivery.done)
        out << ",limiter_db,total_gain_db";
    if (peakControl)
        out << ",peak_control_db";
    out << "\n";
    char line[160];
    // The input reading is the detector's own (silence reads about -120.7); output and target readings at
    // or below the rings' no-data mark are left empty.
    const auto cell = [] (float v, bool mayBeAbsent, const char* format) -> std::string
    {
        // Only the readings passed with mayBeAbsent are compared with the no-data mark; input and
        // gain are left empty only when they are not finite.
        if (! std::isfinite (v) || (mayBeAbsent && v <= absent))
            return {};
        char text[32];
        std::snprintf (text, sizeof (text), format, (double) v);
        return text;
    };
    for (size_t i = 0; i < history.size(); ++i)
    {
        const auto& p = history[i];
        // The strings made by `cell` live until the end of this statement, so their c_str()
        // pointers hold for the call. Both buffers are bounded by their size: an extreme value
        // would be cut short, not written past the end.
        std::snprintf (line, sizeof (line), "%.3f,%s,%s,%s,%s", p.seconds, cell (p.input, false, "%.2f").c_str(),
                       cell (p.output, true, "%.2f").c_str(), cell (p.gain, false, "%.3f").c_str(),
                       cell (p.target, true, "%.2f").c_str());
        out << line;
        if (delivery.done)
        {
            // The reductions may hold fewer entries than the history; the remaining rows count as
            // 0 dB, so each row keeps the same number of fields as the header.
            const float limiter = i < delivery.reduction.size() ? delivery.reduction[i] : 0.0f;
            const float peak = i < delivery.peakReduction.size() ? delivery.peakReduction[i] : 0.0f;
            // All in dB, with the reductions negative, so they add up: a leveler gain of 3.0, a
            // delivery gain of 2.0, a peak control of -0.5 and a limiter of -1.5 give 3.0. A gain
            // that is not finite carries over and leaves the total empty too.
            const float total = p.gain + (float) delivery.gainDb + peak + limiter;
            out << "," << cell (limiter, false, "%.3f").c_str() << "," << cell (total, false, "%.3f").c_str();
            if (peakControl)
                out << "," << cell (peak, false, "%.3f").c_str();
        }
        out << "\n";
    }
    return out.toString();
}
}   // namespace cli
