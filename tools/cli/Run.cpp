/*
 * Plans a run over one or more recordings and carries it out on several threads. planRun() settles
 * every path and refuses clashes before any audio is leveled; an error it stores in an entry makes
 * runFiles() skip that entry and the board count it as finished. The workers in runFiles() draw
 * entries from a shared counter and pass them to levelOne(), while the calling thread redraws the
 * board. The board is addressed by position in the file list, so it must be built from the same
 * list that runFiles() gets, after planning.
 */
#include "tools/cli/Run.h"

#include "tools/cli/Plot.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace cli
{
namespace
{
const char* const audioPatterns = "*.wav;*.flac;*.aif;*.aiff;*.ogg";

/** Files directly in a folder that look like audio, by name; hidden files (our own temporaries) are skipped. */
juce::Array<juce::File> audioFilesIn (const juce::File& folder)
{
    auto found = folder.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false, audioPatterns);
    // Sorting gives the bars a fixed order and settles which of two clashing files keeps the name.
    found.sort();
    return found;
}

// With a folder, take.flac and ".png" give take.png inside it; otherwise `where` is used as it
// stands and `ext` is ignored.
juce::File perFile (const juce::File& where, bool asFolder, const juce::File& input, const juce::String& ext)
{
    return asFolder ? where.getChildFile (input.getFileNameWithoutExtension() + ext) : where;
}

// Takes an existing folder or creates one; a plain file already at the path fails without a try at
// creating. `problem` is written only when the result is false.
bool makeFolder (const juce::File& folder, juce::String& problem, const juce::String& what)
{
    if (folder.isDirectory() || (! folder.exists() && folder.createDirectory().wasOk() && folder.isDirectory()))
    {
        if (folder.hasWriteAccess())
            return true;
        problem = "cannot write in the " + what + " " + folder.getFullPathName();
        return false;
    }
    problem = "cannot create the " + what + " " + folder.getFullPathName();
    return false;
}
}   // namespace

// Problems come back at two levels: usageProblem and setupProblem end the planning early and leave
// the plan incomplete, while an error in a single entry leaves the others to run. Folders for
// outputs, pictures and tables are created here, so planning already touches the disk.
Plan planRun (const Options& options, const juce::File& cwd)
{
    Plan plan;
    const bool toFolder = options.outFolder.isNotEmpty();

    // Inputs, in the order given; a folder stands for the audio files inside it.
    if (options.inputs.isEmpty())
    {
        if (options.inPlace)
        {
            plan.usageProblem = "--in-place needs the files to replace";
            return plan;
        }
        // The input stays a default juce::File, which is how the later steps, levelOne() included,
        // recognize the demo.
        FileResult demo;
        demo.name = "demo clip";
        plan.files.push_back (demo);
    }
    else if (! toFolder && ! options.inPlace)
    {
        if (options.inputs.size() != 2)
        {
            plan.usageProblem = options.inputs.size() == 1
                                    ? "missing OUTPUT"
                                    : "too many files: give one INPUT and one OUTPUT, or --out DIR for several";
            return plan;
        }
        FileResult single;
        single.name = options.inputs[0];
        // getChildFile() returns an absolute path unchanged, so both relative and absolute
        // arguments work.
        single.input = cwd.getChildFile (options.inputs[0]);
        single.output = cwd.getChildFile (options.inputs[1]);
        plan.files.push_back (single);
    }
    else
    {
        for (const auto& arg : options.inputs)
        {
            const auto file = cwd.getChildFile (arg);
            // A path that does not exist takes this branch too and stays an entry of its own.
            if (! file.isDirectory())
            {
                FileResult r;
                r.name = arg;
                r.input = file;
                plan.files.push_back (r);
                continue;
            }
            const auto found = audioFilesIn (file);
            if (found.isEmpty())
            {
                // An empty folder keeps a place in the list, so that its error is reported with
                // the other results.
                FileResult r;
                r.name = arg;
                r.input = file;
                r.outcome.error = "is a folder without audio files";
                plan.files.push_back (r);
            }
            for (const auto& f : found)
            {
                FileResult r;
                r.name = (arg.endsWithChar ('/') ? arg : arg + "/") + f.getFileName();
                r.input = f;
                plan.files.push_back (r);
            }
        }
    }

    // Outputs.
    if (toFolder)
    {
        plan.outFolder = cwd.getChildFile (options.outFolder);
        if (! makeFolder (plan.outFolder, plan.setupProblem, "output folder"))
            return plan;
    }
    // A plain INPUT OUTPUT pair matches none of these branches and keeps the output set above. In
    // a folder the extension becomes .wav, so take.flac and take.aiff both want take.wav; the
    // clash is caught further down.
    for (auto& f : plan.files)
    {
        if (f.input == juce::File())
            f.output = (toFolder ? plan.outFolder : cwd).getChildFile ("tarmeno-demo.wav");
        else if (options.inPlace)
            f.output = f.input;
        else if (toFolder)
            f.output = plan.outFolder.getChildFile (f.input.getFileNameWithoutExtension() + ".wav");
    }

    // Pictures and tables: a folder of NAME.png / NAME.csv when there are several files or PATH is a folder.
    const bool several = plan.files.size() > 1;
    // `field` selects which path of each entry is filled in. An empty argument leaves the paths
    // unset and counts as success; false means that setupProblem has been set.
    const auto place = [&] (const juce::String& arg, juce::File FileResult::*field, const char* ext, const char* what)
    {
        if (arg.isEmpty())
            return true;
        const auto where = cwd.getChildFile (arg);
        // The trailing slash lets a single file's picture go into a folder that does not exist
        // yet.
        const bool asFolder = several || where.isDirectory() || arg.endsWithChar ('/');
        if (asFolder && ! makeFolder (where, plan.setupProblem, what))
            return false;
        // The demo has no input to be named after, so it borrows the name of its output.
        for (auto& f : plan.files)
            f.*field = perFile (where, asFolder, f.input == juce::File() ? f.output : f.input, ext);
        return true;
    };
    if (! place (options.plot, &FileResult::plot, ".png", "picture folder") ||
        ! place (options.gainCsv, &FileResult::gainCsv, ".csv", "table folder"))
        return plan;

    // Two inputs that would write the same file, or a picture or table that is already there.
    std::map<juce::String, juce::String> claimed;
    // The first entry to claim a path keeps it and a later one gets the error. An entry's own
    // targets are checked against each other as well, so a picture cannot land on the audio
    // output.
    for (auto& f : plan.files)
    {
        if (f.outcome.error.isNotEmpty())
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
            // Only pictures and tables are tested here. An existing audio output is dealt with
            // when its file is leveled, and in place it is the input itself.
            if (target != &f.output && target->exists() && ! options.force)
            {
                f.outcome.error = key + " exists (use --force to replace it)";
                break;
            }
        }
    }
    return plan;
}

//==============================================================================
ProgressBoard::ProgressBoard (const std::vector<FileResult>& files, bool show)
    : enabled (show),
      state (new std::atomic<int>[files.size()]),
      done (new std::atomic<float>[files.size()])
{
    for (size_t i = 0; i < files.size(); ++i)
    {
        names.push_back (files[i].name);
        // draw() gives a bar to state 1 and counts state 2 as finished, so a file refused in
        // planning starts at 2.
        state[i].store (files[i].outcome.error.isNotEmpty() ? 2 : 0);
        done[i].store (0.0f);
    }
}

namespace
{
juce::String bar (double fraction, int width)
{
    const int full = juce::jlimit (0, width, (int) (fraction * width));
    return "[" + juce::String::repeatedString ("#", full) + juce::String::repeatedString ("-", width - full) + "]";
}
}   // namespace

// Redraws in place by moving the cursor up over the previous frame and rewriting each line.
// linesDrawn must match what is on the screen, and it is used without a lock, so draw() and
// clear() belong on one thread.
void ProgressBoard::draw()
{
    if (! enabled)
        return;
    juce::String text;
    if (linesDrawn > 0)
        text << "\x1b[" << linesDrawn << "A";   // back to the first bar
    int lines = 0, finished = 0;
    double sum = 0.0;
    for (size_t i = 0; i < names.size(); ++i)
    {
        const auto s = state[i].load();
        // A finished file counts in full whatever fraction it last reported, so a failed one does
        // not hold back the overall bar.
        const double f = s == 2 ? 1.0 : done[i].load (std::memory_order_relaxed);
        sum += f;
        finished += s == 2 ? 1 : 0;
        if (s == 1)
        {
            // A long name keeps its end, where the file name is: three dots and 29 characters fill
            // the 32 columns.
            auto name = names[i].length() > 32 ? "..." + names[i].getLastCharacters (29) : names[i];
            text << "\r\x1b[K  " << name.paddedRight (' ', 32) << " " << bar (f, 24) << " "
                 << juce::String ((int) (f * 100.0)).paddedLeft (' ', 3) << "%\n";
            ++lines;
        }
    }
    // Each file weighs the same whatever its length: of four files, one finished and one half done
    // give 1.5 / 4, shown as 37%. An empty list counts as complete, which avoids dividing by zero.
    const double overall = names.empty() ? 1.0 : sum / (double) names.size();
    text << "\r\x1b[K  "
         << (juce::String (finished) + " of " + juce::String ((int) names.size()) + " files").paddedRight (' ', 32)
         << " " << bar (overall, 24) << " " << juce::String ((int) (overall * 100.0)).paddedLeft (' ', 3) << "%\n";
    ++lines;
    // Lines left over from a taller frame are blanked.
    for (int extra = lines; extra < linesDrawn; ++extra)
        text << "\x1b[K\n";
    // After a frame of four lines shrinks to two, two blanks were written; going up two puts the
    // cursor right below the new frame, where the next draw() expects it.
    if (linesDrawn > lines)
        text << "\x1b[" << (linesDrawn - lines) << "A";
    linesDrawn = lines;
    std::fputs (text.toRawUTF8(), stderr);
    std::fflush (stderr);
}

void ProgressBoard::clear()
{
    if (! enabled || linesDrawn == 0)
        return;
    juce::String text;
    text << "\x1b[" << linesDrawn << "A\r\x1b[J";
    // With zero here, a later draw() starts a new frame at the cursor instead of moving up over
    // other text.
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

// Runs on a worker thread and writes only to its own entry. The picture and table come after
// successful leveling; if one cannot be written, the result turns to failed although the leveled
// audio is already in place.
void levelOne (FileResult& file, size_t index, const RunConfig& config, juce::AudioFormatManager& formats,
               ProgressBoard& board)
{
    board.started (index);
    // A copy, because the configuration is shared by all workers while the output and the progress
    // callback belong to this file.
    Job job = config.job;
    job.output = file.output;
    job.progress = [&board, index] (double f)
    {
        board.set (index, f);
    };
    // The picture and the table are made from the outcome, so the history has to be asked for
    // before leveling.
    job.collectHistory = job.collectHistory || file.plot != juce::File() || file.gainCsv != juce::File();

    if (file.input == juce::File())
    {
        // The demo goes straight to level() rather than through levelFile(), so the test for an
        // existing output is made here.
        auto reader = config.openDemo ? config.openDemo (formats) : nullptr;
        if (reader == nullptr)
            file.outcome.error = "the built-in demo clip cannot be decoded";
        else if (file.output.exists() && ! job.replaceExisting)
            file.outcome.error = file.output.getFullPathName() + " exists (use --force to replace it)";
        else
            file.outcome = level (formats, *reader, job, config.createProcessor);
    }
    else
    {
        file.outcome = levelFile (formats, file.input, job, config.createProcessor);
    }

    auto& o = file.outcome;
    if (o.ok && file.plot != juce::File())
    {
        // Held to the end of this block, so encoding and writing the picture are also done by one
        // thread at a time.
        std::lock_guard<std::mutex> hold (drawingLock());
        const auto image = renderPlot (o, file.input == juce::File() ? file.name : file.input.getFileName(),
                                       config.plotWidth, config.plotHeight);
        juce::PNGImageFormat png;
        if (! replaceFileAtomically (file.plot,
                                     [&] (juce::OutputStream& s) { return png.writeImageToStream (image, s); }))
        {
            o.ok = false;
            o.error = "leveled, but cannot write the picture " + file.plot.getFullPathName();
        }
    }
    // Tested again because a failed picture clears it; the table is then not written.
    if (o.ok && file.gainCsv != juce::File())
    {
        const auto text = gainCsv (o.history, o.delivery);
        if (! replaceFileAtomically (file.gainCsv,
                                     [&] (juce::OutputStream& s) { return s.writeText (text, false, false, "\n"); }))
        {
            o.ok = false;
            o.error = "leveled, but cannot write the table " + file.gainCsv.getFullPathName();
        }
    }
    board.finished (index);
}
}   // namespace

void runFiles (std::vector<FileResult>& files, const RunConfig& config, ProgressBoard& board)
{
    // Positions rather than copies, so that results land in the caller's list and match the
    // board's bars.
    std::vector<size_t> pending;
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i].outcome.error.isEmpty())
            pending.push_back (i);

    std::atomic<size_t> next { 0 };
    std::atomic<int> running { 0 };
    const auto work = [&]
    {
        juce::AudioFormatManager formats;   // each thread its own: readers and writers share nothing
        formats.registerBasicFormats();
        // fetch_add() hands each position to one worker only. Each worker overshoots once before
        // it stops: three files and two workers leave the counter at 5.
        for (size_t k; (k = next.fetch_add (1)) < pending.size();)
            levelOne (files[pending[k]], pending[k], config, formats, board);
        running.fetch_sub (1);
    };

    // Never more threads than files: 8 threads for 3 files become 3. With nothing pending, one
    // worker starts and ends at once.
    const int threads = juce::jlimit (1, std::max (1, (int) pending.size()), config.threads);
    std::vector<std::thread> workers;
    // Set before the first worker starts; a worker that finished earlier would have its decrement
    // overwritten, and the loop below would never end.
    running.store (threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back (work);
    while (running.load() > 0)
    {
        board.draw();
        std::this_thread::sleep_for (std::chrono::milliseconds (board.isEnabled() ? 100 : 20));
    }
    // The count reaches zero just before the threads end, so they still have to be joined;
    // destroying a joinable std::thread ends the program.
    for (auto& w : workers)
        w.join();
    board.draw();
    board.clear();
}
}   // namespace cli
