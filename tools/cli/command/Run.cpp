#include "tools/cli/command/Run.h"

#include "tools/cli/loudness/WholeFile.h"

#include "tools/cli/report/Plot.h"
#include "tools/cli/io/Paths.h"
#include "tools/cli/io/TempFile.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>

namespace cli
{
namespace
{
/** Files directly in a folder, sorted, without hidden ones (our own temporaries among them). */
juce::Array<juce::File> filesIn (const juce::File& folder)
{
    return fs::filesIn (folder);
}

/** The name a batch gives a file's output: its own name, with its own ending where this tool writes that
    format, else `format` (from --format) or .wav. */
juce::String outputName (const juce::File& input, const juce::String& format)
{
    if (format.isNotEmpty())
        return input.getFileNameWithoutExtension() + "." + format.trimCharactersAtStart (".");
    if (containerForExtension (input.getFileExtension()) != 0)
        return input.getFileName();
    return input.getFileNameWithoutExtension() + ".wav";
}

juce::File perFile (const juce::File& where, bool asFolder, const juce::File& input, const juce::String& ext)
{
    return asFolder ? where.getChildFile (input.getFileNameWithoutExtension() + ext) : where;
}

bool makeFolder (const juce::File& folder, juce::String& problem, const juce::String& what)
{
    if (fs::isFolder (folder) || (! fs::exists (folder) && fs::makeFolders (folder)))
    {
        if (fs::isWritableFolder (folder))
            return true;
        problem = "cannot write in the " + what + " " + folder.getFullPathName();
        return false;
    }
    problem = "cannot create the " + what + " " + folder.getFullPathName();
    return false;
}
/** Every file a run writes is checked before anything is leveled: two inputs that would write the same file,
    a picture or table that is already there (without --force), anything that is an input under another name
    (a link of either kind) and anything that is not a regular file are refused. */
void checkTargets (Plan& plan, const Options& options)
{
    std::map<fs::Identity, juce::String> inputs;
    for (const auto& f : plan.files)
        if (const auto id = fs::identity (f.input))
            inputs.emplace (*id, f.name);

    std::map<juce::String, juce::String> claimed;
    for (auto& f : plan.files)
    {
        if (f.outcome.error.isNotEmpty() || f.skipped.isNotEmpty())
            continue;
        for (const auto* target : { &f.output, &f.plot, &f.gainCsv })
        {
            if (*target == juce::File())
                continue;
            const auto key = target->getFullPathName();
            if (auto it = claimed.find (key); it != claimed.end())
            {
                f.outcome.error = "would write " + key + " like " + it->second;
                break;
            }
            claimed[key] = f.name;
            const bool audio = target == &f.output;
            if (audio && (options.inPlace || f.toStdout))
                continue;   // in place the output is the input; levelFile() checks that one
            if (const auto id = fs::identity (*target))
                if (auto input = inputs.find (*id); input != inputs.end() && ! (audio && input->second == f.name))
                {
                    f.outcome.error = "would write " + key + ", which is the input " + input->second +
                                      (audio ? juce::String() : " (give the picture or table another name)");
                    break;
                }
            if (occupantOf (*target) == Occupant::other)
            {
                f.outcome.error = "will not replace " + key + ": it is not a regular file";
                break;
            }
            if (! audio && fs::exists (*target) && ! options.force && ! f.redo)
            {
                f.outcome.error = key + " exists (use --force to replace it)";
                break;
            }
        }
    }
}
}   // namespace

namespace
{
/** No input: the built-in demo clip, which only a plain leveling run takes. */
bool planDemo (Plan& plan, const Options& options)
{
    if (options.inPlace || options.measure)
    {
        plan.usageProblem = options.inPlace ? "--in-place needs the files to replace"
                                            : "--measure needs the files or folders to measure";
        return false;
    }
    FileResult demo;
    demo.name = "demo clip";
    plan.files.push_back (demo);
    return true;
}

/** INPUT OUTPUT: one file, either of them possibly a stream (-). */
bool planSingle (Plan& plan, const Options& options, const juce::File& cwd)
{
    if (options.inputs.size() != 2)
    {
        plan.usageProblem = options.inputs.size() == 1
                                ? "missing OUTPUT"
                                : "too many files: give one INPUT and one OUTPUT, or --out DIR for several";
        return false;
    }
    FileResult single;
    single.fromStdin = options.inputs[0] == "-";
    single.toStdout = options.inputs[1] == "-";
    single.name = single.fromStdin ? juce::String ("standard input") : options.inputs[0];
    single.input = cwd.getChildFile (single.fromStdin ? juce::String ("stdin") : options.inputs[0]);
    if (! single.toStdout)
        single.output = cwd.getChildFile (options.inputs[1]);
    plan.files.push_back (single);
    return true;
}

/** A folder given as an input: the audio files directly in it, each named under the folder as it was
    given; the other files are listed as not audio. A folder without any is one failed input. */
void planFolder (Plan& plan, const juce::String& arg, const juce::File& folder)
{
    const auto prefix = arg.endsWithChar ('/') ? arg : arg + "/";
    juce::Array<juce::File> found;
    for (const auto& f : filesIn (folder))
    {
        if (looksLikeAudio (f))
            found.add (f);
        else
            plan.notAudio.add (prefix + f.getFileName());
    }
    if (found.isEmpty())
    {
        FileResult r;
        r.name = arg;
        r.input = folder;
        r.outcome.error = "is a folder without audio files";
        plan.files.push_back (r);
    }
    for (const auto& f : found)
    {
        FileResult r;
        r.name = prefix + f.getFileName();
        r.input = f;
        r.outcome.error = unreadableAudioReason (f);
        plan.files.push_back (r);
    }
}

/** Several inputs (a batch, in place or measured), in the order given; a measurement may read one stream. */
bool planBatch (Plan& plan, const Options& options, const juce::File& cwd)
{
    bool standardInput = false;
    for (const auto& arg : options.inputs)
    {
        if (arg == "-" && options.measure && ! standardInput)
        {
            // A measurement reads the stream like any other input; there is only one.
            standardInput = true;
            FileResult r;
            r.fromStdin = true;
            r.name = "standard input";
            r.input = cwd.getChildFile ("stdin");
            plan.files.push_back (r);
            continue;
        }
        if (arg == "-")
        {
            plan.usageProblem = options.measure ? "- (standard input) can be measured once"
                                                : "- (standard input) is for one INPUT and one OUTPUT";
            return false;
        }
        const auto file = cwd.getChildFile (arg);
        if (fs::isFolder (file))
        {
            planFolder (plan, arg, file);
            continue;
        }
        FileResult r;
        r.name = arg;
        r.input = file;
        plan.files.push_back (r);
    }
    return true;
}

/** Inputs, in the order given; a folder stands for the audio files inside it. */
bool planInputs (Plan& plan, const Options& options, const juce::File& cwd)
{
    if (options.inputs.isEmpty())
        return planDemo (plan, options);
    if (options.outFolder.isEmpty() && ! options.inPlace && ! options.measure)
        return planSingle (plan, options, cwd);
    return planBatch (plan, options, cwd);
}

/** Each file's output (none when measuring), in a format this tool writes with the bits and bitrate asked
    for; the output folder is made first. */
bool planOutputs (Plan& plan, const Options& options, const juce::File& cwd)
{
    const bool toFolder = options.outFolder.isNotEmpty();
    if (toFolder)
    {
        plan.outFolder = cwd.getChildFile (options.outFolder);
        if (! makeFolder (plan.outFolder, plan.setupProblem, "output folder"))
            return false;
    }
    for (auto& f : plan.files)
    {
        if (options.measure)
            continue;   // no output is named, checked, locked or created
        if (f.input == juce::File())
            f.output = (toFolder ? plan.outFolder : cwd).getChildFile ("tarmeno-demo.wav");
        else if (options.inPlace)
            f.output = f.input;
        else if (toFolder)
            f.output = plan.outFolder.getChildFile (outputName (f.input, options.format));
        if (f.input == juce::File() || options.inPlace || f.toStdout)
            continue;
        const int container = containerForExtension (f.output.getFileExtension());
        if (container == 0)
        {
            plan.usageProblem =
                "cannot write " + f.output.getFileName() + ": OUTPUT must end in " + writableExtensions();
            return false;
        }
        if (const auto problem = bitsProblem (container, options.bits); problem.isNotEmpty())
        {
            plan.usageProblem = problem;
            return false;
        }
        if (const auto problem = bitrateProblem ({ 0.0, 0, container, options.bitrate }); problem.isNotEmpty())
        {
            plan.usageProblem = problem;
            return false;
        }
        if (const auto problem = qualityProblem ({ 0.0, 0, container, 0, options.quality.value_or (-1.0) });
            problem.isNotEmpty())
        {
            plan.usageProblem = problem;
            return false;
        }
    }
    return true;
}

/** Pictures and tables: a folder of NAME.png / NAME.csv when there are several files or PATH is a folder. */
bool planPicturesAndTables (Plan& plan, const Options& options, const juce::File& cwd)
{
    const bool several = plan.files.size() > 1;
    const auto place = [&] (const juce::String& arg, juce::File FileResult::*field, const char* ext, const char* what)
    {
        if (arg.isEmpty())
            return true;
        const auto where = cwd.getChildFile (arg);
        const bool asFolder = several || fs::isFolder (where) || arg.endsWithChar ('/');
        // A folder that is not there is made, like -o's; so is the folder of a single file's picture.
        if (! makeFolder (asFolder ? where : where.getParentDirectory(), plan.setupProblem, what))
            return false;
        for (auto& f : plan.files)
            f.*field = perFile (where, asFolder, f.input == juce::File() ? f.output : f.input, ext);
        return true;
    };
    return place (options.plot, &FileResult::plot, ".png", "picture folder") &&
           place (options.gainCsv, &FileResult::gainCsv, ".csv", "table folder");
}

/** --skip-existing: an interrupted batch goes on where it stopped. A file counts as done only when its
    picture and table are there too; one whose audio is there without them is made again (the same bytes). */
void planSkips (Plan& plan, const Options& options)
{
    if (! options.skipExisting)
        return;
    const auto there = [] (const juce::File& extra)
    {
        return extra == juce::File() || fs::isFile (extra);
    };
    for (auto& f : plan.files)
        if (f.outcome.error.isEmpty() && ! f.toStdout && ! options.inPlace && fs::isFile (f.output))
        {
            if (there (f.plot) && there (f.gainCsv))
                f.skipped = "its output exists";
            else
                f.redo = true;
        }
}
}   // namespace

Plan planRun (const Options& options, const juce::File& cwd)
{
    Plan plan;
    if (planInputs (plan, options, cwd) && planOutputs (plan, options, cwd) &&
        planPicturesAndTables (plan, options, cwd))
    {
        planSkips (plan, options);
        checkTargets (plan, options);
    }
    return plan;
}

//==============================================================================
ProgressBoard::ProgressBoard (const std::vector<FileResult>& files, bool show)
    : enabled (show),
      state (new std::atomic<int>[files.size()]),
      done (new std::atomic<double>[files.size()]),
      total (new std::atomic<double>[files.size()]),
      startedAt (juce::Time::getMillisecondCounterHiRes())
{
    for (size_t i = 0; i < files.size(); ++i)
    {
        names.push_back (files[i].name);
        state[i].store (files[i].finished() ? 2 : 0);
        done[i].store (0.0);
        total[i].store (0.0);
        // The whole run's length in audio time comes from the headers, read once before the work starts.
        if (enabled && ! files[i].finished() && ! files[i].fromStdin && files[i].input != juce::File())
        {
            juce::String ignored;
            if (auto reader = AudioReader::open (files[i].input, ignored);
                reader != nullptr && reader->promisedFrames() > 0)
                total[i].store ((double) reader->promisedFrames() / reader->spec().sampleRate);
        }
    }
}

namespace
{
juce::String bar (double fraction, int width)
{
    const int full = juce::jlimit (0, width, (int) (fraction * width));
    return "[" + juce::String::repeatedString ("#", full) + juce::String::repeatedString ("-", width - full) + "]";
}

/** A line of `width` - 1 characters at most: the name is shortened first, then the bar, then the line is cut. */
juce::String fitLine (juce::String name, int nameWidth, double fraction, const juce::String& tail, int width)
{
    const int room = width - 1;
    const auto percent = juce::String ((int) (fraction * 100.0)).paddedLeft (' ', 3) + "%";
    // "  NAME [bar] 100%TAIL"
    const int fixed = 2 + 1 + 1 + percent.length() + tail.length();
    nameWidth = juce::jlimit (8, std::max (8, nameWidth), room - fixed - 12);
    if (name.length() > nameWidth)
        name = "..." + name.getLastCharacters (std::max (0, nameWidth - 3));
    const int barWidth = juce::jlimit (0, 40, room - fixed - nameWidth - 2);
    auto line = "  " + name.paddedRight (' ', nameWidth) + " " + (barWidth >= 4 ? bar (fraction, barWidth) + " " : "") +
                percent + tail;
    return line.substring (0, room);
}
}   // namespace

juce::StringArray ProgressBoard::lines (int width, double elapsed) const
{
    juce::StringArray result;
    int finished = 0;
    double doneSum = 0.0, totalSum = 0.0;
    for (size_t i = 0; i < names.size(); ++i)
    {
        const auto s = state[i].load();
        const double d = done[i].load (std::memory_order_relaxed);
        const double t = std::max (total[i].load (std::memory_order_relaxed), d);
        finished += s == 2 ? 1 : 0;
        doneSum += s == 2 ? t : d;
        totalSum += t;
        if (s == 1)
            result.add (fitLine (names[i], 32, t > 0.0 ? d / t : 0.0, "", width));
    }
    const double overall = totalSum > 0.0 ? doneSum / totalSum : 0.0;
    juce::String tail = "  " + formatLength (elapsed);
    if (overall > 0.01 && overall < 1.0)
        tail << ", " << formatLength (elapsed * (1.0 - overall) / overall) << " left";
    result.add (fitLine (juce::String (finished) + " of " + juce::String ((int) names.size()) + " files", 32, overall,
                         tail, width));
    return result;
}

void ProgressBoard::draw (int width)
{
    if (! enabled)
        return;
    if (width <= 0)
        width = terminalColumns (fileno (stderr));
    const auto shown = lines (width, (juce::Time::getMillisecondCounterHiRes() - startedAt) / 1000.0);
    juce::String text;
    if (linesDrawn > 0)
        text << "\x1b[" << linesDrawn << "A";   // back to the first bar
    for (const auto& line : shown)
        text << "\r\x1b[K" << line << "\n";
    // Lines left over from a taller frame are blanked.
    for (int extra = shown.size(); extra < linesDrawn; ++extra)
        text << "\x1b[K\n";
    if (linesDrawn > shown.size())
        text << "\x1b[" << (linesDrawn - shown.size()) << "A";
    linesDrawn = shown.size();
    std::fputs (text.toRawUTF8(), stderr);
    std::fflush (stderr);
}

void ProgressBoard::clear()
{
    if (! enabled || linesDrawn == 0)
        return;
    juce::String text;
    text << "\x1b[" << linesDrawn << "A\r\x1b[J";
    linesDrawn = 0;
    std::fputs (text.toRawUTF8(), stderr);
    std::fflush (stderr);
}

//==============================================================================
namespace
{
/** Pictures are drawn one at a time: the framework's font and glyph caches are shared by every thread. */
std::mutex& drawingLock()
{
    static std::mutex lock;
    return lock;
}

/** Writes a picture or a table the way audio is written: a named temporary beside it (stale ones of a run
    that was stopped removed first), renamed into place; a file that was not there when the run began and is
    there now (another run's) is left alone. A failure turns the file's outcome into an error. */
void writeExtra (const juce::File& where, const char* what, bool measureOnly, Outcome& o,
                 const std::function<bool (juce::OutputStream&)>& write)
{
    for (const auto& stale : TempFile::removeStale (where))
        o.warnings.add ("removed " + stale + ", left by a run that was stopped");
    const auto replace =
        occupantOf (where) == Occupant::regularFile ? TempFile::Replace::existing : TempFile::Replace::never;
    if (occupantOf (where) == Occupant::other || ! replaceFileAtomically (where, write, replace))
    {
        o.ok = false;
        o.error = juce::String (measureOnly ? "measured" : "leveled") + ", but cannot write the " + what + " " +
                  where.getFullPathName();
    }
}

/** The run's job for this file: its output, its progress bar, and the history its picture or table needs. */
Job jobFor (const FileResult& file, size_t index, const RunConfig& config, ProgressBoard& board)
{
    Job job = config.job;
    job.output = file.output;
    job.replaceExisting = job.replaceExisting || file.redo;
    job.progress = [&board, index] (double done, double total)
    {
        board.set (index, done, total);
    };
    job.collectHistory = job.collectHistory || file.plot != juce::File() || file.gainCsv != juce::File();
    return job;
}

void levelDemo (FileResult& file, Job& job, const RunConfig& config)
{
    auto reader = config.openDemo ? config.openDemo() : nullptr;
    job.ditherKey = "demo-voice.flac";   // the same bytes as leveling the clip's own file
    if (reader == nullptr)
        file.outcome.error = "the built-in demo clip cannot be decoded";
    else if (fs::exists (file.output) && ! job.replaceExisting)
        file.outcome.error = file.output.getFullPathName() + " exists (use --force to replace it)";
    else
    {
        juce::String note;
        if (auto first = job.wholeFileTarget && config.openDemo ? config.openDemo() : nullptr; first != nullptr)
            note = aimAtWholeFile (*first, job.parameters, job.cancel);
        file.outcome = level (*reader, job);
        if (note.isNotEmpty())
            file.outcome.warnings.add (note);
    }
}

/** The picture and the gain table of a file that was done, where asked for. */
void writeExtras (FileResult& file, const RunConfig& config, bool measureOnly)
{
    auto& o = file.outcome;
    if (o.ok && file.plot != juce::File())
    {
        std::lock_guard<std::mutex> hold (drawingLock());
        const auto image = renderPlot (o, file.input == juce::File() ? file.name : file.input.getFileName(),
                                       config.plotWidth, config.plotHeight);
        juce::PNGImageFormat png;
        writeExtra (file.plot, "picture", measureOnly, o,
                    [&] (juce::OutputStream& s) { return png.writeImageToStream (image, s); });
    }
    if (o.ok && file.gainCsv != juce::File())
    {
        const auto text = gainCsv (o.history, o.delivery);
        // In one write: the stream writes text a character at a time, one system call each (850,000 for
        // 20 minutes of audio).
        writeExtra (file.gainCsv, "table", measureOnly, o,
                    [&] (juce::OutputStream& s) { return s.write (text.toRawUTF8(), text.getNumBytesAsUTF8()); });
    }
}

void levelOne (FileResult& file, size_t index, const RunConfig& config, ProgressBoard& board)
{
    board.started (index);
    auto job = jobFor (file, index, config, board);
    if (file.input == juce::File())
        levelDemo (file, job, config);
    else
    {
        job.fromStandardInput = file.fromStdin;
        job.toStandardOutput = file.toStdout;
        file.outcome = levelFile (file.input, job);
    }
    // What the report warns of is in the outcome's warnings, so that the table and the JSON say the same.
    if (file.outcome.ok)
        if (const auto warning = deliveryWarning (file); warning.isNotEmpty())
            file.outcome.warnings.add (warning);
    writeExtras (file, config, job.measureOnly);
    board.finished (index);
}
}   // namespace

void runFiles (std::vector<FileResult>& files, const RunConfig& config, ProgressBoard& board)
{
    std::vector<size_t> pending;
    for (size_t i = 0; i < files.size(); ++i)
        if (! files[i].finished())
            pending.push_back (i);

    std::atomic<size_t> next { 0 };
    std::atomic<int> running { 0 };
    const auto work = [&]
    {
        for (size_t k; (k = next.fetch_add (1)) < pending.size();)
            levelOne (files[pending[k]], pending[k], config, board);
        running.fetch_sub (1);
    };

    const int threads = juce::jlimit (1, std::max (1, (int) pending.size()), config.threads);
    std::vector<std::thread> workers;
    running.store (threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back (work);
    while (running.load() > 0)
    {
        board.draw();
        std::this_thread::sleep_for (std::chrono::milliseconds (board.isEnabled() ? 100 : 20));
    }
    for (auto& w : workers)
        w.join();
    board.draw();
    board.clear();
}
}   // namespace cli
