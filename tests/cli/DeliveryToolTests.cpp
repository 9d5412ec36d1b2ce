// Delivery through the built program, judged on the written files by libebur128: loudness targets, ceilings,
// presets and the options that override them, the report's delivered figures and the warnings.
#include "CliFixture.h"

#include <ebur128.h>
#include <juce_graphics/juce_graphics.h>

using namespace cli_testing;

namespace
{
struct FileLoudness
{
    double integrated = 0.0, truePeak = -1000.0;
    int channels = 0;
};

FileLoudness measureFile (const juce::File& file)
{
    double rate = 0.0;
    const auto audio = readAudio (file, &rate);
    FileLoudness m;
    m.channels = audio.getNumChannels();
    auto* st = ebur128_init ((unsigned) m.channels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> frames ((size_t) (audio.getNumSamples() * m.channels));
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int c = 0; c < m.channels; ++c)
            frames[(size_t) (i * m.channels + c)] = audio.getSample (c, i);
    ebur128_add_frames_float (st, frames.data(), (size_t) audio.getNumSamples());
    ebur128_loudness_global (st, &m.integrated);
    for (int c = 0; c < m.channels; ++c)
    {
        double v = 0.0;
        ebur128_true_peak (st, (unsigned) c, &v);
        m.truePeak = std::max (m.truePeak, 20.0 * std::log10 (v));
    }
    ebur128_destroy (&st);
    return m;
}
}   // namespace

TEST (CliDelivery, WrittenFilesMeetTheTargetsTheCommandLineAndPresetsAskFor)
{
    ScratchFolder dir;
    // A quiet voice that needs a large boost, a voice with a level drop, and a hot one that peaks over 0 dBFS.
    writeRecording (dir["quiet.wav"], { { -40, 4 }, { -36, 4 }, { -300, 1 }, { -38, 4 } }, 44100.0, 2, 1);
    writeRecording (dir["drop.wav"], { { -20, 6 }, { -32, 6 } }, 48000.0, 1, 2);
    writeRecording (dir["hot.wav"], { { -9, 5 }, { -14, 5 } }, 96000.0, 2, 3);

    struct Case
    {
        const char* input;
        juce::StringArray options;
        double loudness;   // NaN: not asked for
        double ceiling;
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        { "quiet.wav", { "--loudness", "-16" }, -16.0, -1.0 },
        { "drop.wav", { "--preset", "audiobook" }, -20.0, -3.0 },
        { "drop.wav", { "--preset", "broadcast", "--loudness", "-24", "--range", "4" }, -24.0, -1.0 },
        { "hot.wav", { "--true-peak", "-2" }, none, -2.0 },
        { "hot.wav", { "--preset", "podcast", "--true-peak", "-1.5" }, -16.0, -1.5 },
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.input) + " " + c.options.joinIntoString (" "));
        const auto out = "out" + juce::String (index++) + ".wav";
        juce::StringArray args { "--json" };
        args.addArray (c.options);
        args.addArray ({ c.input, out });
        const auto run = runTool (dir.folder, args);
        ASSERT_EQ (run.exitCode, 0) << run.output;

        const auto written = measureFile (dir[out]);
        EXPECT_EQ (written.channels, measureFile (dir[c.input]).channels) << "mono stays mono";
        EXPECT_LE (written.truePeak, c.ceiling);
        if (std::isfinite (c.loudness))
        {
            EXPECT_NEAR (written.integrated, c.loudness, 0.2);
        }

        const auto report = juce::JSON::parse (run.output)["files"][0]["delivered"];
        ASSERT_TRUE (report.isObject()) << run.output;
        EXPECT_NEAR ((double) report["integratedLufs"], written.integrated, 1e-6) << "the report measures the file";
        EXPECT_NEAR ((double) report["truePeakDbtp"], written.truePeak, 1e-6);
        EXPECT_EQ ((double) report["ceilingDbtp"], c.ceiling);
        EXPECT_LE ((double) report["largestReductionDb"], 0.0);
        if (std::isfinite (c.loudness))
        {
            EXPECT_TRUE ((bool) report["targetReached"]);
        }
    }
}

TEST (CliDelivery, WarnsAboutPeaksOverFullScaleOnlyWithoutACeiling)
{
    ScratchFolder dir;
    writeRecording (dir["hot.wav"], { { -6, 5 } }, 48000.0, 1, 4);
    ASSERT_GT (measureFile (dir["hot.wav"]).truePeak, 0.5);

    const auto plain = runTool (dir.folder, { "--quiet", "hot.wav", "a.wav" }, true);
    EXPECT_EQ (plain.exitCode, 0);
    EXPECT_TRUE (plain.output.contains ("tarmeno: hot.wav: warning: true peak ")) << plain.output;
    EXPECT_TRUE (plain.output.contains ("use --true-peak")) << plain.output;

    const auto limited = runTool (dir.folder, { "--quiet", "--true-peak", "-1", "hot.wav", "b.wav" }, true);
    EXPECT_EQ (limited.exitCode, 0);
    EXPECT_FALSE (limited.output.contains ("tarmeno:")) << limited.output;
    EXPECT_LE (measureFile (dir["b.wav"]).truePeak, -1.0);
}

TEST (CliDelivery, ShortfallIsReportedWhenTheCeilingWillNotAllowTheTarget)
{
    // Steady noise at -10 dBFS RMS has a crest that -1 dBTP leaves no room for at -5 LUFS.
    ScratchFolder dir;
    writeRecording (dir["loud.wav"], { { -10, 6 } }, 48000.0, 1, 5);
    const auto run = runTool (dir.folder, { "--quiet", "--loudness", "-5", "loud.wav", "out.wav" }, true);
    EXPECT_EQ (run.exitCode, 0);
    EXPECT_TRUE (run.output.contains ("LU short of -5.0 LUFS")) << run.output;
    EXPECT_LE (measureFile (dir["out.wav"]).truePeak, -1.0);
}

TEST (CliDelivery, PresetsAreListedAndAnUnknownOneIsRefused)
{
    ScratchFolder dir;
    const auto list = runTool (dir.folder, { "--list-presets" });
    EXPECT_EQ (list.exitCode, 0);
    for (const auto* name : { "podcast", "broadcast", "audiobook", "interview", "noisy-room" })
        EXPECT_TRUE (list.output.contains (name)) << name;
    EXPECT_TRUE (list.output.contains ("--loudness -23 --true-peak -1"));

    // Each preset levels with the settings the preset table of docs/command-line.md gives (and measured) and delivers to its
    // targets; an option given as well overrides the preset's.
    writeRecording (dir["talk.wav"], { { -24, 4 } }, 48000.0, 1, 5);
    struct Row
    {
        const char* name;
        float tol, range, speed;
        double loudness, ceiling;
        bool wholeFile = false;
    };
    const Row documented[] = {
        { "podcast", 2, 6, 250, -16, -1 },
        { "broadcast", 2, 6, 250, -23, -1 },
        { "audiobook", 0.5f, 9, 250, -20, -3, true },
        { "interview", 1, 10, 250, -16, -1 },
        { "noisy-room", 3, 2, 250, -16, -1 },
    };
    for (const auto& row : documented)
    {
        SCOPED_TRACE (row.name);
        const auto run = runTool (dir.folder, { "--json", "--preset", row.name, "talk.wav", "out.wav", "--force" });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const auto json = juce::JSON::parse (run.output);
        const auto parameters = json["settings"]["parameters"];
        EXPECT_EQ ((float) (double) parameters[parameters::tol.id], row.tol);
        EXPECT_EQ ((float) (double) parameters[parameters::range.id], row.range);
        EXPECT_EQ ((float) (double) parameters[parameters::speed.id], row.speed);
        EXPECT_EQ ((double) parameters[parameters::autoTarget.id], row.wholeFile ? 0.0 : 1.0);
        EXPECT_EQ ((bool) json["settings"]["wholeFileTarget"], row.wholeFile);
        const auto delivered = json["files"][0]["delivered"];
        EXPECT_EQ ((double) delivered["targetLufs"], row.loudness);
        EXPECT_EQ ((double) delivered["ceilingDbtp"], row.ceiling);
    }
    const auto overridden =
        runTool (dir.folder, { "--json", "--preset", "audiobook", "--range", "4", "talk.wav", "out.wav", "--force" });
    EXPECT_EQ ((double) juce::JSON::parse (overridden.output)["settings"]["parameters"][parameters::range.id], 4.0);

    const auto unknown = runTool (dir.folder, { "--preset", "karaoke", "in.wav", "out.wav" }, true);
    EXPECT_EQ (unknown.exitCode, 2);
    EXPECT_TRUE (unknown.output.contains ("no preset 'karaoke'")) << unknown.output;
}

TEST (CliDelivery, GainTableAndPictureCarryTheLimiterAndTheDeliveryGain)
{
    ScratchFolder dir;
    writeRecording (dir["in.wav"], { { -30, 4 }, { -20, 4 } }, 48000.0, 1, 6);
    const auto run = runTool (dir.folder, { "--quiet", "--loudness", "-14", "--gain-csv", "g.csv", "--plot",
                                            "delivered.png", "in.wav", "out.wav" });
    ASSERT_EQ (run.exitCode, 0);
    ASSERT_EQ (runTool (dir.folder, { "--quiet", "--plot", "leveled.png", "in.wav", "leveled.wav" }).exitCode, 0);
    {
        // The same file leveled alike: the pictures differ only by what the delivery adds to the gain strip.
        const auto delivered = juce::ImageFileFormat::loadFrom (dir["delivered.png"]);
        const auto leveled = juce::ImageFileFormat::loadFrom (dir["leveled.png"]);
        ASSERT_TRUE (delivered.isValid() && leveled.isValid());
        int differing = 0;
        for (int y = 0; y < delivered.getHeight(); ++y)
            for (int x = 0; x < delivered.getWidth(); ++x)
                differing += delivered.getPixelAt (x, y) != leveled.getPixelAt (x, y) ? 1 : 0;
        EXPECT_GT (differing, 200) << "the limiter's line and the delivery gain are drawn";
    }
    const auto lines = juce::StringArray::fromLines (dir["g.csv"].loadFileAsString().trim());
    ASSERT_GT (lines.size(), 100);
    EXPECT_EQ (lines[0], "time_s,input_lufs,output_lufs,gain_db,target_lufs,limiter_db,total_gain_db,peak_control_db");
    bool limited = false, peaksControlled = false;
    for (int i = 1; i < lines.size(); ++i)
    {
        const auto cells = juce::StringArray::fromTokens (lines[i], ",", "");
        ASSERT_EQ (cells.size(), 8) << lines[i];
        const double limiter = cells[5].getDoubleValue(), peak = cells[7].getDoubleValue();
        EXPECT_LE (limiter, 0.0);
        EXPECT_LE (peak, 0.0);
        limited = limited || limiter < 0.0;
        peaksControlled = peaksControlled || peak < 0.0;
        EXPECT_GT (cells[6].getDoubleValue() - cells[3].getDoubleValue() - limiter - peak, 5.0) << "the delivery gain";
    }
    EXPECT_TRUE (limited);
    EXPECT_TRUE (peaksControlled);
}

TEST (CliDelivery, PeakControlMeetsTheTargetOnSpeechWithoutLeaningOnTheLimiter)
{
    // The demo voice (mono, peaks 22 dB over its loudness) at -16 LUFS / -1 dBTP: before the peak control the
    // limiter went deeper than 3 dB in 11 % of the 50 ms points and the file came out 1.3 LU short. The gain
    // table's peak_control_db is the stage's own reduction: where it is deepest, the table's total gain is
    // that much under the leveler's and the delivery gain with the limiter's.
    ScratchFolder dir;
    ASSERT_TRUE (juce::File (TARMENO_SOURCE_DIR "/resources/demo-voice.flac").copyFileTo (dir["voice.flac"]));
    const auto run = runTool (dir.folder, { "--json", "--loudness", "-16", "--gain-csv", "g.csv", "--bits", "float",
                                            "voice.flac", "out.wav" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto delivered = juce::JSON::parse (run.output)["files"][0]["delivered"];
    const auto file = measureFile (dir["out.wav"]);
    EXPECT_NEAR (file.integrated, -16.0, 0.5);
    EXPECT_LE (file.truePeak, -1.0);
    EXPECT_LT ((double) delivered["peakControlDeepestDb"], -3.0);
    EXPECT_GT ((double) delivered["peakControlSeconds"], 1.0);

    const auto lines = juce::StringArray::fromLines (dir["g.csv"].loadFileAsString().trim());
    ASSERT_GT (lines.size(), 500);
    int deep = 0;
    double deepestPeak = 0.0;
    for (int i = 1; i < lines.size(); ++i)
    {
        const auto cells = juce::StringArray::fromTokens (lines[i], ",", "");
        ASSERT_EQ (cells.size(), 8) << lines[i];
        deep += cells[5].getDoubleValue() < -3.0 ? 1 : 0;
        deepestPeak = std::min (deepestPeak, cells[7].getDoubleValue());
        EXPECT_NEAR (cells[6].getDoubleValue(),
                     cells[3].getDoubleValue() + (double) delivered["gainDb"] + cells[5].getDoubleValue() +
                         cells[7].getDoubleValue(),
                     0.002);
    }
    EXPECT_LT ((double) deep / (lines.size() - 1), 0.01) << "the limiter goes deeper than 3 dB under 1 % of the time";
    EXPECT_NEAR (deepestPeak, (double) delivered["peakControlDeepestDb"], 0.001);
}

TEST (CliDelivery, WholeFileTargetBringsAChaptersParagraphsToItsOwnLevel)
{
    // A made-up chapter: paragraphs of 10 s, the second half 7 dB under the first. The automatic target follows
    // the voice into its new level; the whole-file target (measured before leveling) holds one level.
    ScratchFolder dir;
    writeRecording (dir["chapter.wav"], { { -20, 10 }, { -20, 10 }, { -27, 10 }, { -27, 10 } }, 48000.0, 1, 8);
    const auto halves = [&] (const juce::File& f)
    {
        double rate = 0.0;
        const auto audio = readAudio (f, &rate);
        const int half = audio.getNumSamples() / 2;
        double lufs[2] {};
        for (int h = 0; h < 2; ++h)
        {
            auto* st = ebur128_init (1, (unsigned long) rate, EBUR128_MODE_I);
            ebur128_add_frames_float (st, audio.getReadPointer (0, h * half), (size_t) half);
            ebur128_loudness_global (st, &lufs[h]);
            ebur128_destroy (&st);
        }
        return lufs[0] - lufs[1];
    };
    ASSERT_NEAR (halves (dir["chapter.wav"]), 7.0, 0.3);

    struct Case
    {
        const char* name;
        juce::StringArray options;
        double largestGap;   // LU between the halves, at most
    };
    const Case cases[] = {
        { "whole-file target", { "--tol", "0.5", "--range", "9", "--target", "file" }, 2.0 },
        { "the audiobook preset", { "--preset", "audiobook" }, 2.0 },
        { "standard input", { "--tol", "0.5", "--range", "9", "--target=file", "-" }, 2.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.options;
        const bool piped = args.contains ("-");
        args.insert (0, "--quiet");
        if (! piped)
            args.add ("chapter.wav");
        args.add ("out.wav");
        args.add ("--force");
        // Standard input arrives as a pipe (through a shell), so its spool is what is measured first.
        const auto run = piped ? runShell (dir.folder, "cat chapter.wav | '" TARMENO_BINARY_DIR "/tarmeno' " +
                                                           args.joinIntoString (" "))
                               : runTool (dir.folder, args);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_LT (std::abs (halves (dir["out.wav"])), c.largestGap);
    }
    // The automatic target leaves the halves further apart (the reason for the whole-file target).
    ASSERT_EQ (runTool (dir.folder, { "--quiet", "--tol", "1", "--range", "9", "chapter.wav", "auto.wav" }).exitCode,
               0);
    EXPECT_GT (halves (dir["auto.wav"]), 2.5);

    // Outside the target's range the file is leveled toward the nearer end, and the report says so; a target
    // or auto setting given as well is refused.
    writeRecording (dir["faint.wav"], { { -50, 6 } }, 48000.0, 1, 9);
    const auto faint = runTool (dir.folder, { "--quiet", "--target", "file", "faint.wav", "f.wav" }, true);
    EXPECT_EQ (faint.exitCode, 0);
    EXPECT_TRUE (faint.output.contains ("outside the target's range (-36 to -8): leveled toward -36 LUFS"))
        << faint.output;
    const auto both = runTool (dir.folder, { "--target", "file", "--auto", "on", "chapter.wav", "x.wav" }, true);
    EXPECT_EQ (both.exitCode, 2);
    EXPECT_TRUE (both.output.contains ("--target file sets the target")) << both.output;
}

TEST (CliDelivery, PausesComeUpNoMoreThanTheVoice)
{
    // The voice over steady room noise 38 LU under it, then 10 s of the noise alone. At -16 LUFS / -1 dBTP the
    // peak control and the limiter take several LU from the voice's peaks and the gain makes that up; the
    // noise, with no such peaks, used to come up by all of it (the noise alone ended 23 LU under the voice,
    // from 34 after leveling). Delivered, it lies as far under the voice as leveling left it.
    ScratchFolder dir;
    double rate = 0.0;
    const auto voice = readAudio (juce::File (TARMENO_SOURCE_DIR "/resources/demo-voice.flac"), &rate);
    ASSERT_GT (voice.getNumSamples(), 0);
    const int voiceFrames = voice.getNumSamples() * 2, tail = (int) (10.0 * rate);
    juce::AudioBuffer<float> room (1, voiceFrames + tail);
    juce::Random random (11);
    float lowPass = 0.0f;
    for (int i = 0; i < room.getNumSamples(); ++i)
    {
        lowPass += 0.1f * ((random.nextFloat() * 2.0f - 1.0f) - lowPass);
        const float speech = i < voiceFrames ? voice.getSample (0, i % voice.getNumSamples()) : 0.0f;
        room.setSample (0, i, speech + 0.006f * lowPass);
    }
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (dir["room.wav"].createOutputStream().release(), rate, 1, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (room, 0, room.getNumSamples());
    }
    const auto noiseUnderVoice = [&] (const juce::File& file)
    {
        const auto audio = readAudio (file);
        double lufs[2] {};
        for (int part = 0; part < 2; ++part)
        {
            auto* st = ebur128_init (1, (unsigned long) rate, EBUR128_MODE_I);
            const int from = part == 0 ? 0 : voiceFrames, count = part == 0 ? voiceFrames : tail;
            ebur128_add_frames_float (st, audio.getReadPointer (0, from), (size_t) count);
            ebur128_loudness_global (st, &lufs[part]);
            ebur128_destroy (&st);
        }
        return lufs[0] - lufs[1];
    };

    const auto leveled = runTool (dir.folder, { "--quiet", "--tol", "3", "--range", "2", "room.wav", "leveled.wav" });
    ASSERT_EQ (leveled.exitCode, 0) << leveled.output;
    const auto run =
        runTool (dir.folder, { "--json", "--preset", "noisy-room", "--bits", "float", "room.wav", "out.wav" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto delivered = juce::JSON::parse (run.output)["files"][0]["delivered"];
    const auto file = measureFile (dir["out.wav"]);
    EXPECT_NEAR (file.integrated, -16.0, 0.5);
    EXPECT_LE (file.truePeak, -1.0);
    EXPECT_GT ((double) delivered["pauseCutDb"], 3.0) << "the peak control took loudness that the gain made up";
    EXPECT_GT ((double) delivered["pauseSeconds"], 8.0);
    EXPECT_GT (noiseUnderVoice (dir["out.wav"]), noiseUnderVoice (dir["leveled.wav"]) - 1.0);
}
