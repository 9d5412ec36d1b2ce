// The tool's library in-process: loudness figures against libebur128, the history it collects against the
// plug-in's own rings, and the promise that a failed or stopped run never touches the file it replaces.
#include "CliFixture.h"

#include "plugin/Processor.h"
#include "tests/support/Parameters.h"
#include "tools/cli/report/Plot.h"
#include "tools/cli/report/Report.h"
#include "tools/cli/WideVectors.h"

#include <ebur128.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

using namespace cli_testing;

namespace
{
cli::Outcome levelWith (const juce::File& input, cli::Job job)
{
    // The job comes by value, so callers can change their own and use it again for the next run.
    return cli::levelFile (input, job);
}

void expectAgree (const cli::LoudnessFigures& f, const Oracle& o)
{
    // A limit of 1e-9 asks for practically the same arithmetic as the oracle's. EXPECT_NEAR fails
    // on NaN, so this helper suits recordings that have real figures, not silence.
    EXPECT_NEAR (f.integratedLufs, o.integrated, 1.0e-9);
    EXPECT_NEAR (f.rangeLu, o.range, 1.0e-9);
    EXPECT_NEAR (f.truePeakDbtp, o.truePeak, 1.0e-9);
    EXPECT_NEAR (f.samplePeakDbfs, o.samplePeak, 1.0e-9);
    // Near -20 a float moves in steps of about 0.000002, so 1e-4 leaves room for many rounded
    // readings.
    EXPECT_NEAR (f.spreadLu, o.spread, 1.0e-4);   // readings are kept as float
    ASSERT_EQ (f.shortTerm.size(), o.shortTerm.size());
}
}   // namespace

TEST (CliReport, FiguresAgreeWithLibebur128BeforeAndAfter)
{
    // Stereo at 44.1 kHz with an odd block size, so blocks and the meter's 100 ms steps never line up.
    ScratchFolder dir;
    // Each pair is a level and a length in seconds, 14 s in all. The stretch at -300 is as good as
    // silence, so the gating of the loudness measurement is exercised along with the level
    // changes.
    writeRecording (dir["in.wav"], { { -20, 4 }, { -34, 4 }, { -300, 1 }, { -24, 5 } }, 44100.0, 2);
    cli::Job job;
    job.output = dir["out.wav"];
    // At 44.1 kHz a 100 ms step is 4410 samples, or 13.24 blocks of 333.
    job.blockSize = 333;
    job.measure = true;
    const auto outcome = levelWith (dir["in.wav"], job);
    ASSERT_TRUE (outcome.ok) << outcome.error;

    SCOPED_TRACE ("before");
    expectAgree (outcome.before, Oracle (dir["in.wav"]));
    // Both traces last to the end of the test, so a failure after leveling prints "after" together
    // with "before", and one before leveling prints "before" alone.
    SCOPED_TRACE ("after");
    expectAgree (outcome.after, Oracle (dir["out.wav"]));
    EXPECT_LT (outcome.after.spreadLu, outcome.before.spreadLu);
}

TEST (CliReport, LevelingTheDemoClipNarrowsItsShortTermSpread)
{
    cli::Job job;
    ScratchFolder dir;
    job.output = dir["demo.wav"];
    job.measure = true;
    // The clip is read from the source tree and the result goes into the scratch folder, so the
    // resource is not touched.
    const auto outcome = levelWith (juce::File (TARMENO_SOURCE_DIR "/resources/demo-voice.flac"), job);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    const auto& in = outcome.before;
    const auto& out = outcome.after;
    // Printed on every run, so a change in the leveling can be seen in the figures even while the
    // limits below still hold.
    std::printf ("demo: spread %.2f -> %.2f LU, LRA %.2f -> %.2f LU, integrated %.2f -> %.2f LUFS\n", in.spreadLu,
                 out.spreadLu, in.rangeLu, out.rangeLu, in.integratedLufs, out.integratedLufs);
    // The spread says little when it rests on a few readings, so enough speech windows must have
    // been counted before it is compared.
    EXPECT_GT (in.speechWindows, 50);
    EXPECT_LT (out.spreadLu, in.spreadLu);
    EXPECT_LT (out.rangeLu, in.rangeLu);
    EXPECT_NEAR (out.integratedLufs, in.integratedLufs, 3.0);   // the auto target keeps the voice's own level
}

TEST (CliReport, SilenceHasNoFiguresAndTheJsonSaysNull)
{
    ScratchFolder dir;
    writeRecording (dir["quiet.wav"], { { -300, 5 } });
    cli::Job job;
    job.output = dir["out.wav"];
    job.measure = true;
    cli::FileResult result;
    result.name = "quiet.wav";
    result.outcome = levelWith (dir["quiet.wav"], job);
    ASSERT_TRUE (result.outcome.ok);
    // NaN stands for "no figure". JSON has no such number, which is why the report has to write
    // null instead.
    EXPECT_TRUE (std::isnan (result.outcome.before.integratedLufs));
    EXPECT_TRUE (std::isnan (result.outcome.after.spreadLu));

    const auto parsed = juce::JSON::parse (cli::reportJson ({ result }, {}));
    const auto before = parsed["files"][0]["before"];
    // JUCE reads null as a void value, and a missing key gives the same. Making sure first that
    // `before` is an object keeps the checks below from passing on a wrong path.
    ASSERT_TRUE (before.isObject());
    EXPECT_TRUE (before["integratedLufs"].isVoid());
    EXPECT_TRUE (before["truePeakDbtp"].isVoid());
    EXPECT_TRUE (cli::reportTable ({ result }).contains ("--"));
}

//==============================================================================
TEST (CliHistory, AudioIsThePluginsAndHistoryMatchesItsRings)
{
    // The same processor driven directly, block by block, is the reference for both the audio and the rings.
    ScratchFolder dir;
    // 36 s at 2400 samples per interval make 36 * 48000 / 2400 = 720 points. The recording must
    // fill the whole ring, as all of its slots are compared below.
    writeRecording (dir["in.wav"], { { -22, 6 }, { -36, 3 }, { -300, 2 }, { -20, 25 } }, 48000.0, 2);
    const auto input = readAudio (dir["in.wav"]);

    // 64 samples are a small part of one interval, while a block of 4096 is longer than an
    // interval, so a single call can complete more than one point.
    for (const int block : { 64, 4096 })
    {
        SCOPED_TRACE (block);
        cli::Job job;
        job.output = dir["out.wav"];
        // Both rounds write the same out.wav, so the second one needs leave to replace it.
        job.replaceExisting = true;
        job.blockSize = block;
        job.collectHistory = true;
        // Values are set explicitly and given to both sides, so the test also shows that the job's
        // parameters reach the processor.
        job.parameters = { { parameters::speed.id, 120.0f }, { parameters::range.id, 9.0f } };
        const auto outcome = levelWith (dir["in.wav"], job);
        ASSERT_TRUE (outcome.ok) << outcome.error;

        TarmenoProcessor reference;
        for (const auto& [id, value] : job.parameters)
            support::setParameter (reference, id, value);
        // The reference uses the same rate and block size as the job, and its parameters are set
        // before it is prepared. Exact equality below depends on both sides seeing the same
        // blocks.
        reference.setRateAndBufferSizeDetails (48000.0, block);
        reference.prepareToPlay (48000.0, block);
        juce::AudioBuffer<float> expected (input);
        juce::MidiBuffer midi;
        for (int pos = 0; pos < expected.getNumSamples(); pos += block)
        {
            // With blocks of 4096 the 1728000 samples end in a short one: 421 full blocks and 3584
            // samples.
            const int n = std::min (block, expected.getNumSamples() - pos);
            juce::AudioBuffer<float> view (expected.getArrayOfWritePointers(), 2, pos, n);
            reference.processBlock (view, midi);
        }
        const auto written = readAudio (dir["out.wav"]);
        ASSERT_EQ (written.getNumSamples(), expected.getNumSamples());
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ (std::memcmp (written.getReadPointer (c), expected.getReadPointer (c),
                                    sizeof (float) * (size_t) expected.getNumSamples()),
                       0);

        // One point per interval (2400 samples), the last History::size exactly the rings' contents, oldest first.
        const auto& h = outcome.history;
        // Asserted because the ring comparison counts back from the end of `h`; with fewer points
        // than ring slots the unsigned index would wrap round.
        ASSERT_EQ ((int) h.size(), expected.getNumSamples() / History::intervalSamples (48000.0));
        // A point carries the time at which its interval ends, so the first is at one interval
        // rather than at zero and the last is at 36 s.
        EXPECT_DOUBLE_EQ (h[0].seconds, History::intervalSeconds);
        EXPECT_DOUBLE_EQ (h.back().seconds, (double) h.size() * History::intervalSeconds);
        // The write position is the next slot to be overwritten, so in a full ring it holds the
        // oldest reading. In a ring of 8 with w = 3 the slots are read as 3, 4, 5, 6, 7, 0, 1, 2.
        const int w = reference.historyWrite.load();
        for (int k = 0; k < History::size; ++k)
        {
            const auto slot = (size_t) ((w + k) % History::size);
            const auto& p = h[h.size() - History::size + (size_t) k];
            // The comparison is exact, with no tolerance, because both sides did the same
            // arithmetic on the same blocks.
            ASSERT_EQ (p.input, reference.historyInput[slot].load());
            ASSERT_EQ (p.output, reference.historyOutput[slot].load());
            ASSERT_EQ (p.gain, reference.historyGain[slot].load());
            ASSERT_EQ (p.target, reference.historyTarget[slot].load());
        }
        // The lowest gain of the whole run is looked up, so one point below 0 dB is enough.
        EXPECT_LT (std::min_element (h.begin(), h.end(), [] (auto& a, auto& b) { return a.gain < b.gain; })->gain, 0.0f)
            << "the loud stretches were pulled down";
    }
}

TEST (CliHistory, GainCsvHasOneRowPerPointAndLeavesAbsentReadingsEmpty)
{
    std::vector<cli::HistoryPoint> points (3);
    // The values are time, input, output, gain and target. Here -100 in output and target means
    // that there is no reading and leaves the cell empty, while the input of -120.69 is a reading
    // and is written out. A gain of 0 is a value too, printed as 0.000.
    points[0] = { 0.05, -120.69f, -100.0f, 0.0f, -100.0f };
    points[1] = { 0.1, -23.456f, -21.0f, 2.5f, -20.04f };
    points[2] = { 0.15, -22.0f, -21.5f, -1.25f, -20.0f };
    // Without trimEnd a final line break could count as a fifth, empty line.
    const auto lines = juce::StringArray::fromLines (cli::gainCsv (points).trimEnd());
    ASSERT_EQ (lines.size(), 4);
    EXPECT_EQ (lines[0], "time_s,input_lufs,output_lufs,gain_db,target_lufs");
    EXPECT_EQ (lines[1], "0.050,-120.69,,0.000,");
    // Loudness is rounded to two decimals, -23.456 to -23.46, while time and gain have three.
    EXPECT_EQ (lines[2], "0.100,-23.46,-21.00,2.500,-20.04");
    EXPECT_EQ (lines[3], "0.150,-22.00,-21.50,-1.250,-20.00");
}

TEST (CliPlot, TimeAxisReadsInSecondsThenMinutes)
{
    struct Row
    {
        // `at` is the place of the label and `axis` the length of the whole recording, both in
        // seconds.
        double at, axis;
        const char* text;
    };
    // The length of the axis chooses between seconds and minutes, but hours appear once the label
    // itself reaches one: 600 s on a 5400 s axis is still "10:00", while 3725 s is 1 h, 2 min and
    // 5 s.
    for (const auto& row :
         { Row { 25, 45, "25 s" }, Row { 90, 300, "1:30" }, Row { 3725, 4000, "1:02:05" }, Row { 600, 5400, "10:00" } })
        EXPECT_EQ (cli::timeLabel (row.at, row.axis), row.text);
    for (const double seconds : { 5.0, 45.0, 600.0, 5400.0, 36000.0 })
    {
        // 1100 is the width of the axis. For 600 s the step must be at least 600 * 80 / 1100 =
        // 43.6 s to keep labels 80 apart, and at most 300 s to give two of them; a step of 60 s
        // would put ten labels 110 apart.
        const double step = cli::timeTickStep (seconds, 1100.0f);
        EXPECT_GE (1100.0 * step / seconds, 80.0) << seconds;   // labels never crowd
        EXPECT_LE (seconds / step, 14.0) << seconds;            // and there are not too few to read
        EXPECT_GE (seconds / step, 2.0) << seconds;
    }
}

//==============================================================================
TEST (CliInPlace, AFailureMidwayKeepsTheOriginalAndLeavesNothingBehind)
{
    struct Row
    {
        const char* what;
        // Called once the job is otherwise set up. The flag belongs to the test, so a job may keep
        // a pointer to it for as long as the run lasts.
        std::function<void (cli::Job&, std::atomic<bool>&)> sabotage;
        const char* error;
    };
    const Row table[] = {
        { "disk fills up",
          [] (cli::Job& job, std::atomic<bool>&)
          {
              // A fault that returns true makes that write fail. Writes that end within the first
              // 200000 bytes go through, so the failure comes after part of the file has been
              // written.
              job.writeFault = [] (juce::int64 offset, size_t bytes)
              {
                  return offset + (juce::int64) bytes > 200000;
              };
          },
          "disk full" },
        { "interrupted",
          [] (cli::Job& job, std::atomic<bool>& stop)
          {
              job.cancel = &stop;
              // The run stops itself: its own progress report raises the flag past the halfway
              // mark, so the test needs no timing or second thread to interrupt it midway.
              job.progress = [&stop] (double done, double total)
              {
                  if (done > 0.5 * total)
                      stop = true;
              };
          },
          "interrupted" },
        { "the header fails at the end",
          [] (cli::Job& job, std::atomic<bool>&)
          {
              // the writer goes back to fill in the lengths last
              job.writeFault = [end = juce::int64 (0)] (juce::int64 offset, size_t bytes) mutable
              {
                  // `end` is the furthest byte written so far. Writes at 0 to 44 and 44 to 1044
                  // carry on from it and pass; one at offset 4 then lies before 1044 and fails.
                  // Each call of the sabotage makes a new closure, so `end` starts from zero for
                  // every run.
                  const bool rewound = offset < end;
                  end = std::max (end, offset + (juce::int64) bytes);
                  return rewound;
              };
          },
          "disk full" },
    };
    // Plain leveling writes as it levels; a delivery writes from a thread of its own in a later pass.
    for (const bool delivering : { false, true })
        for (const auto& row : table)
        {
            SCOPED_TRACE (std::string (row.what) + (delivering ? ", delivered at -16 LUFS" : ""));
            ScratchFolder dir;
            writeRecording (dir["talk.wav"], { { -20, 1.5 }, { -35, 1.5 } });
            // The whole file is kept as bytes, so a change in the header or the tags would be
            // noticed as well as one in the audio.
            const auto original = bytesOf (dir["talk.wav"]);

            // Declared before the job, which may point to it, so it is also destroyed after the
            // job.
            std::atomic<bool> stop { false };
            cli::Job job;
            job.output = dir["talk.wav"];
            job.inPlace = true;
            if (delivering)
                job.delivery.loudnessLufs = -16.0;
            row.sabotage (job, stop);
            const auto outcome = levelWith (dir["talk.wav"], job);
            EXPECT_FALSE (outcome.ok);
            EXPECT_TRUE (outcome.error.contains (row.error)) << outcome.error;
            EXPECT_EQ (bytesOf (dir["talk.wav"]), original);
            // The first count leaves hidden files out and the second takes them in. If just the
            // second fails, what was left behind is a hidden file.
            EXPECT_EQ (dir.folder.getNumberOfChildFiles (
                           juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"),
                       1);
            EXPECT_EQ (dir.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1)
                << "a temporary file was left";
        }
}

TEST (CliFiles, InterleavedFramesAreWrittenAsTheSameBytes)
{
    // The delivery hands the writer interleaved frames from another thread; the file must be the one the
    // block-by-block writer makes: the same dither, the same counts of samples over full scale.
    for (const int format : { SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_FLOAT })
    {
        SCOPED_TRACE (format);
        juce::AudioBuffer<float> audio (2, 3000);
        // The peaks reach 1.3, so both clamping and its count come into play. Adding `c` to the
        // phase makes the channels differ, so swapped channels would not go unnoticed.
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < 2; ++c)
                audio.setSample (c, i, 1.3f * (float) std::sin (0.01 * i + c));   // some of it over full scale
        std::vector<float> interleaved;
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < 2; ++c)
                interleaved.push_back (audio.getSample (c, i));
        ScratchFolder dir;
        // Both runs pass the same arguments to the writer and cut the audio at the same places,
        // leaving the way the samples are handed over as the one difference.
        const auto writeWith = [&] (const juce::File& file, bool asFrames)
        {
            const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            juce::String error;
            auto writer = cli::AudioWriter::create (fd, { 48000.0, 2, format }, {}, 7, error);
            EXPECT_NE (writer, nullptr) << error;
            for (int pos = 0; pos < audio.getNumSamples(); pos += 1000)
            {
                const juce::AudioBuffer<float> piece (audio.getArrayOfWritePointers(), 2, pos, 1000);
                // A frame is two floats here, so frame 1000 starts at float 2000.
                EXPECT_TRUE (asFrames ? writer->writeInterleaved (interleaved.data() + pos * 2, 1000)
                                      : writer->write (piece, 1000));
            }
            EXPECT_TRUE (writer->close());
            // The count has to be read while the writer still exists, and the descriptor, opened
            // by this test, is closed after the writer is gone.
            const auto overs = writer->overs();
            writer.reset();
            ::close (fd);
            return overs;
        };
        const auto blocks = writeWith (dir["blocks.wav"], false);
        EXPECT_EQ (writeWith (dir["frames.wav"], true), blocks);
        // Two counts of zero would agree without proving anything.
        EXPECT_GT (blocks, 0);
        EXPECT_EQ (bytesOf (dir["frames.wav"]), bytesOf (dir["blocks.wav"]));
    }
}

TEST (CliFiles, DitherGivesTheSameIntegersWhateverTheBlocksAndTheVectorWidth)
{
    // One generator stepping once per sample is the reference; the wide form splits a block among four
    // generators started by jumps and converts four samples at a time. Both must give the same integers, the
    // same peak and the same count of clamped samples, for every sample width, in blocks of any size, with
    // samples over full scale, infinities and NaN.
    std::vector<float> samples;
    // Every seventh sample swings to 1.3 and the others to 0.325, so clamped and ordinary samples
    // sit side by side within one group of four.
    for (int i = 0; i < 30000; ++i)
        samples.push_back (1.3f * (float) std::sin (0.013 * i) * (i % 7 == 0 ? 1.0f : 0.25f));
    // Even places get NaN and odd ones minus infinity, so 700 and 701 put the two next to each
    // other.
    for (const int at : { 5, 700, 701, 9000, 20000 })
        samples[(size_t) at] = at % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : -INFINITY;
    // 1e30 is finite but far beyond any integer, so it has to be clamped before it is converted.
    samples[12345] = 1e30f;
    samples[12346] = -0.0f;
    // The sizes lie around 64, and many are no multiple of four, so blocks start and end at uneven
    // places. They add up to 21838, so 30000 samples go through the list once and well into a
    // second round, whose last block is cut to 2836.
    const std::vector<size_t> blocks = { 1, 3, 63, 64, 65, 1024, 4099, 7, 16384, 128 };

    for (const int bits : { 8, 16, 24, 32 })
    {
        SCOPED_TRACE (bits);
        const auto run = [&] (bool wide, bool inBlocks)
        {
            // The switch is shared by the whole program and is set before the dither is made. Each
            // run then starts a new dither from the same seed, or the integers could not be equal.
            cli::wideVectors() = wide;
            cli::Dither dither (bits, 0x9e3779b97f4a7c15ULL);
            std::vector<int> out (samples.size());
            float peak = 0.0f;
            std::int64_t overs = 0;
            for (size_t pos = 0, b = 0; pos < samples.size(); ++b)
            {
                const size_t n =
                    inBlocks ? std::min (blocks[b % blocks.size()], samples.size() - pos) : samples.size() - pos;
                // Peak and count are carried from block to block by reference, so the totals can
                // be compared however the samples were split.
                dither.apply (samples.data() + pos, n, out.data() + pos, peak, overs);
                pos += n;
            }
            return std::tuple (out, peak, overs);
        };
        // The setting found at the start tells whether the wide form can be tried here, and it is
        // put back at the end of each round so that later tests run as they would have.
        const auto wideAvailable = cli::wideVectors();
        const auto reference = run (false, false);
        EXPECT_GT (std::get<2> (reference), 1000) << "samples over full scale were clamped";
        EXPECT_EQ (std::get<1> (reference), INFINITY) << "the infinities count in the peak, the NaNs do not";
        EXPECT_EQ (run (false, true), reference);
        if (wideAvailable)
        {
            EXPECT_EQ (run (true, false), reference);
            EXPECT_EQ (run (true, true), reference);
        }
        cli::wideVectors() = wideAvailable;
    }
}

TEST (CliInPlace, TheInputIsReplacedOnlyWhenAskedFor)
{
    ScratchFolder dir;
    writeRecording (dir["talk.wav"], { { -20, 2 }, { -38, 2 } });
    const auto original = bytesOf (dir["talk.wav"]);
    // The link has another name but leads to the same file, so comparing paths as text would not
    // be enough to notice that the output is the input.
    juce::File alias = dir["alias.wav"];
    ASSERT_TRUE (dir["talk.wav"].createSymbolicLink (alias, false));

    cli::Job job;
    job.parameters = { { parameters::autoTarget.id, 0.0f },
                       { parameters::target.id, -30.0f } };   // so that every part of the file changes
    job.replaceExisting = true;                               // --force does not make the input a fair target
    for (const auto& target : { dir["talk.wav"], alias })
    {
        job.output = target;
        const auto refused = levelWith (dir["talk.wav"], job);
        EXPECT_FALSE (refused.ok);
        // The refusal has to name the option that would allow the replacement.
        EXPECT_TRUE (refused.error.contains ("--in-place")) << refused.error;
        EXPECT_EQ (bytesOf (dir["talk.wav"]), original);
    }

    job.output = dir["talk.wav"];
    // This is the setting that makes the difference: replaceExisting was already on when both runs
    // above were refused.
    job.inPlace = true;
    const auto replaced = levelWith (dir["talk.wav"], job);
    ASSERT_TRUE (replaced.ok) << replaced.error;
    EXPECT_NE (bytesOf (dir["talk.wav"]), original);
    // The new file must be complete: 2 s and 2 s at 48 kHz are 192000 samples.
    EXPECT_EQ (readAudio (dir["talk.wav"]).getNumSamples(), 4 * 48000);
}
