// What one stereo frame of leveling costs, next to what a user would run instead (a loudness meter reading
// momentary and short-term loudness ten times a second) and next to the least work an exact leveler must do
// per frame (the floor kernel). Absolute times vary by machine; the ratios printed at the end are the figures.
#include "plugin/Processor.h"
#include "zem/Editor.h"
#include "zem/ScaledEditor.h"
#include "tests/support/DemoVoice.h"
#include "tests/support/Parameters.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <ctime>
#include <cstdio>
#include <map>
#include <string>

namespace
{
constexpr double rate = 48000.0;
constexpr double clipSeconds = 120.0;

/** The demo voice, looped to two minutes, planar and interleaved, decoded once. */
struct Audio
{
    juce::AudioBuffer<float> stereo, mono;
    std::vector<float> interleaved;

    static const Audio& get()
    {
        static const Audio audio;
        return audio;
    }

private:
    Audio()
    {
        const int frames = (int) (clipSeconds * rate);
        stereo = demo_voice::load (rate, 2, frames);
        mono = demo_voice::load (rate, 1, frames);
        if (stereo.getNumSamples() != frames)
        {
            std::fprintf (stderr, "cannot read resources/demo-voice.flac\n");
            std::exit (1);
        }
        interleaved.resize ((size_t) frames * 2);
        for (int i = 0; i < frames; ++i)
        {
            interleaved[(size_t) i * 2] = stereo.getSample (0, i);
            interleaved[(size_t) i * 2 + 1] = stereo.getSample (1, i);
        }
    }
};

using support::setParameter;

/** Time per frame and the frames of one pass, for the summary. */
void reportFrames (benchmark::State& state, int frames)
{
    state.counters["frames"] = frames;
    state.SetItemsProcessed (state.iterations() * frames);
}

//==============================================================================
/** processBlock over the whole clip in blocks of range(0); range(1): auto target; range(2): bypass; range(3): channels. */
void processBlock (benchmark::State& state)
{
    const int block = (int) state.range (0);
    const int channels = (int) state.range (3);
    const auto& source = channels == 2 ? Audio::get().stereo : Audio::get().mono;
    const int frames = source.getNumSamples();

    TarmenoProcessor p;
    setParameter (p, parameters::autoTarget.id, (float) state.range (1));
    setParameter (p, parameters::bypass.id, (float) state.range (2));
    support::setChannels (p, channels);
    p.prepareToPlay (rate, block);
    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        for (int start = 0; start + block <= frames; start += block)
        {
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, source, c, start, block);
            p.processBlock (buffer, midi);
        }
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    reportFrames (state, frames / block * block);
}

/** libebur128 measuring momentary and short-term loudness of the same two channels, both read every 100 ms. */
void ebur128Meter (benchmark::State& state)
{
    const auto& audio = Audio::get();
    const int block = (int) state.range (0);
    const int frames = audio.stereo.getNumSamples();
    const int readEvery = (int) (0.1 * rate);

    ebur128_state* meter = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_M | EBUR128_MODE_S);
    double momentary = 0.0, shortTerm = 0.0;
    for (auto _ : state)
    {
        int sinceRead = 0;
        for (int start = 0; start + block <= frames; start += block)
        {
            ebur128_add_frames_float (meter, audio.interleaved.data() + (size_t) start * 2, (size_t) block);
            sinceRead += block;
            if (sinceRead >= readEvery)
            {
                sinceRead -= readEvery;
                ebur128_loudness_momentary (meter, &momentary);
                ebur128_loudness_shortterm (meter, &shortTerm);
                benchmark::DoNotOptimize (momentary);
                benchmark::DoNotOptimize (shortTerm);
            }
        }
    }
    ebur128_destroy (&meter);
    reportFrames (state, frames / block * block);
}

//==============================================================================
/** One biquad step in transposed direct form II, as the leveler's filters take it. */
struct Section
{
    float b0, b1, b2, a1, a2, z1 = 0.0f, z2 = 0.0f;

    float step (float v) noexcept
    {
        const float y = b0 * v + z1;
        z1 = b1 * v - a1 * y + z2;
        z2 = b2 * v - a2 * y;
        return y;
    }
};

/** The floor: per stereo frame eight biquad steps (two stages on two channels, in and out), two log10f and one
    power of ten, chained so that none can be skipped; what any exact per-sample K-weighted leveler must do. */
void floorKernel (benchmark::State& state)
{
    const auto& audio = Audio::get();
    const int block = (int) state.range (0);
    const int frames = audio.stereo.getNumSamples();
    const Section shelf { 1.53512485958697f, -2.69169618940638f, 1.19839281085285f, -1.69065929318241f,
                          0.73248077421585f };
    const Section highPass { 0.99503f, -1.99006f, 0.99503f, -1.99004745483398f, 0.99007225036621f };
    Section in[4] = { shelf, highPass, shelf, highPass }, out[4] = { shelf, highPass, shelf, highPass };
    const float a = 0.9999f, b = 1.0f - a;
    float meanSquare = 0.0f, outputMeanSquare = 0.0f, gainDb = 0.0f,
          outputLoudness = 0.0f;   // summed, so every one is taken
    juce::AudioBuffer<float> buffer (2, block);

    for (auto _ : state)
    {
        for (int start = 0; start + block <= frames; start += block)
        {
            buffer.copyFrom (0, 0, audio.stereo, 0, start, block);
            buffer.copyFrom (1, 0, audio.stereo, 1, start, block);
            float* l = buffer.getWritePointer (0);
            float* r = buffer.getWritePointer (1);
            for (int i = 0; i < block; ++i)
            {
                const float y0 = in[1].step (in[0].step (l[i]));
                const float y1 = in[3].step (in[2].step (r[i]));
                meanSquare = a * meanSquare + b * (y0 * y0 + y1 * y1);
                const float loudness = 10.0f * log10f (meanSquare + 1.0e-12f) - 0.691f;
                gainDb = gainDb * a + b * std::min (3.0f, std::max (-3.0f, -20.0f - loudness));
                const float g = powf (10.0f, gainDb * 0.05f);
                l[i] *= g;
                r[i] *= g;
                const float o0 = out[1].step (out[0].step (l[i]));
                const float o1 = out[3].step (out[2].step (r[i]));
                outputMeanSquare = a * outputMeanSquare + b * (o0 * o0 + o1 * o1);
                outputLoudness += 10.0f * log10f (outputMeanSquare + 1.0e-12f) - 0.691f;
            }
            benchmark::DoNotOptimize (l);
            benchmark::DoNotOptimize (outputLoudness);
        }
    }
    reportFrames (state, frames / block * block);
}

//==============================================================================
/** Prints each run as usual and keeps its CPU time per frame for the summary. */
class Summary final : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> nsPerFrame;
    std::map<std::string, double> msPerRun;   // CPU time of one iteration, for the paints

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            if (! run.error_occurred && run.iterations > 0)
                msPerRun[run.benchmark_name()] = run.cpu_accumulated_time / (double) run.iterations * 1.0e3;
            const auto frames = run.counters.find ("frames");
            if (run.error_occurred || frames == run.counters.end() || run.iterations == 0)
                continue;
            const double seconds = run.cpu_accumulated_time / (double) run.iterations;
            nsPerFrame[run.benchmark_name()] = seconds * 1.0e9 / frames->second.value;
        }
    }
};

//==============================================================================
// The editor's costs: one paint of the whole window, of the gain meter and of the graph, and the CPU that an
// open, idle window takes per second. The window shows 30 s of real history.

/** A processor that has leveled 30 s of the demo voice, and its window. */
struct OpenWindow
{
    TarmenoProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> window;

    OpenWindow()
    {
        processor.prepareToPlay (rate, 512);
        const auto& audio = Audio::get().stereo;
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        for (int pos = 0; pos + 512 <= (int) (30.0 * rate); pos += 512)
        {
            for (int c = 0; c < 2; ++c)
                block.copyFrom (c, 0, audio, c, pos, 512);
            processor.processBlock (block, midi);
        }
        window.reset (processor.createEditor());
        juce::MessageManager::getInstance()->runDispatchLoopUntil (40);   // one refresh of the editor
    }

    static juce::Component* find (juce::Component& parent, const std::function<bool (juce::Component&)>& wanted)
    {
        for (auto* child : parent.getChildren())
        {
            if (wanted (*child))
                return child;
            if (auto* found = find (*child, wanted))
                return found;
        }
        return nullptr;
    }
};

/** Writes the per-user window size (under the benchmark's own HOME) that the next window opens at. */
void storeWindowSize (int percent)
{
    const auto file = zem::uiScaleFile();
    file.getParentDirectory().createDirectory();
    file.replaceWithText (juce::String (percent));
}

/** One paint of the window into the image, within `area` (the whole window when empty). Kept out of line so that
    bench/paint-instructions.sh can count instructions inside it alone. */
[[gnu::noinline]] void paintOnce (juce::Component& window, juce::Image& image, juce::Rectangle<int> area)
{
    juce::Graphics g (image);
    if (! area.isEmpty())
        g.reduceClipRegion (area);
    window.paintEntireComponent (g, true);
}

/** A first paint outside the measured ones: it fills the caches that every later paint finds full (glyphs, the
    graph's unchanging layers). */
void warmUp (juce::Component& window, juce::Image& image, juce::Rectangle<int> area)
{
    juce::Graphics g (image);
    if (! area.isEmpty())
        g.reduceClipRegion (area);
    window.paintEntireComponent (g, true);
}

/** One paint of the whole window at range(0) per cent. */
void paintWindow (benchmark::State& state)
{
    storeWindowSize ((int) state.range (0));
    OpenWindow open;
    auto& w = *open.window;
    juce::Image image (juce::Image::ARGB, w.getWidth(), w.getHeight(), true);
    warmUp (w, image, {});
    for (auto _ : state)
        paintOnce (w, image, {});
    state.counters["width"] = w.getWidth();
    storeWindowSize (100);
}

/** One paint of the region a part of the window repaints on its own: range(0) 0 = gain meter, 1 = graph. */
void paintPart (benchmark::State& state)
{
    storeWindowSize (100);
    OpenWindow open;
    auto& w = *open.window;
    juce::Rectangle<int> area;
    if (state.range (0) == 1)
    {
        auto* graph = OpenWindow::find (w, [] (auto& c) { return c.getComponentID() == "levelerGraph"; });
        area = w.getLocalArea (graph, graph->getLocalBounds());
    }
    else
    {
        auto* editor = OpenWindow::find (w, [] (auto& c) { return dynamic_cast<zem::Editor*> (&c) != nullptr; });
        auto* e = dynamic_cast<zem::Editor*> (editor);
        area = w.getLocalArea (e, e->gainMeterBounds.expanded (30, 22));   // what the editor's timer repaints
    }
    juce::Image image (juce::Image::ARGB, w.getWidth(), w.getHeight(), true);
    warmUp (w, image, area);
    for (auto _ : state)
        paintOnce (w, image, area);
}

/** CPU of an open, idle window per second of wall time: its timers for one second (with no screen their
    repaints paint nothing, so the 20 graph and 30 meter paints a second are added from their measured cost). */
double idleTimerCpuShare()
{
    const auto oneSecondOfEvents = []
    {
        const auto start = std::clock();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
        return (double) (std::clock() - start) / CLOCKS_PER_SEC;
    };
    const double loopAlone = oneSecondOfEvents();   // the polling of this headless event loop itself
    storeWindowSize (100);
    OpenWindow open;
    return std::max (0.0, oneSecondOfEvents() - loopAlone);
}

void registerAll()
{
    auto* process = benchmark::RegisterBenchmark ("processBlock", processBlock)
                        ->ArgNames ({ "block", parameters::autoTarget.id, parameters::bypass.id, "ch" })
                        ->Unit (benchmark::kMillisecond)
                        ->UseRealTime();
    for (int block : { 32, 512, 4096 })
        for (int autoOn : { 1, 0 })
            process->Args ({ block, autoOn, 0, 2 });
    process->Args ({ 512, 1, 1, 2 });
    process->Args ({ 512, 1, 0, 1 });
    benchmark::RegisterBenchmark ("ebur128_momentary_shortterm", ebur128Meter)
        ->ArgNames ({ "block" })
        ->Arg (512)
        ->Unit (benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark ("floor", floorKernel)
        ->ArgNames ({ "block" })
        ->Arg (512)
        ->Unit (benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark ("paint_window", paintWindow)
        ->ArgNames ({ "percent" })
        ->Arg (100)
        ->Arg (75)
        ->Unit (benchmark::kMillisecond);
    benchmark::RegisterBenchmark ("paint_gain_meter", paintPart)->Arg (0)->Unit (benchmark::kMillisecond);
    benchmark::RegisterBenchmark ("paint_graph", paintPart)->Arg (1)->Unit (benchmark::kMillisecond);
}
}   // namespace

int main (int argc, char** argv)
{
    // The window benchmarks store a window size: keep it away from the user's own.
    const auto home = juce::File::createTempFile ("tarmeno-bench-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    juce::ScopedJuceInitialiser_GUI framework;
    benchmark::Initialize (&argc, argv);
    Audio::get();
    registerAll();
    Summary summary;
    benchmark::RunSpecifiedBenchmarks (&summary);

    std::printf ("\n%-52s %12s %14s\n", "case (CPU time, 48 kHz)", "ns/frame", "x realtime");
    for (const auto& [name, ns] : summary.nsPerFrame)
        std::printf ("%-52s %12.2f %14.0f\n", name.c_str(), ns, 1.0e9 / (ns * rate));

    const auto find = [&] (const std::string& prefix)
    {
        for (const auto& [name, ns] : summary.nsPerFrame)
            if (name.rfind (prefix, 0) == 0)
                return ns;
        return 0.0;
    };
    const double leveler = find ("processBlock/block:512/auto:1/bypass:0/ch:2");
    const double meter = find ("ebur128_momentary_shortterm/block:512");
    const double floorCost = find ("floor/block:512");
    if (leveler > 0.0 && meter > 0.0 && floorCost > 0.0)
    {
        std::printf ("\nstereo 48 kHz, 512-sample blocks, auto on, speech:\n");
        std::printf ("  processBlock / libebur128 (M+S, read every 100 ms) = %.2fx   (target <= 0.6x)\n",
                     leveler / meter);
        std::printf ("  processBlock / floor kernel                        = %.2fx   (target <= 1.3x)\n",
                     leveler / floorCost);
    }
    const auto paintCost = [&] (const std::string& name)
    {
        return summary.msPerRun.count (name) != 0 ? summary.msPerRun[name] : 0.0;
    };
    const double timers = idleTimerCpuShare();
    const double meterMs = paintCost ("paint_gain_meter/0"), graph = paintCost ("paint_graph/1");
    std::printf ("\neditor, 100 %%: whole window %.2f ms (75 %%: %.2f ms), gain meter %.3f ms, graph %.3f ms\n",
                 paintCost ("paint_window/percent:100"), paintCost ("paint_window/percent:75"), meterMs, graph);
    std::printf ("  open idle window: timers %.2f %% of one core + paints (20 graph, 30 meter a second) %.2f %%\n",
                 timers * 100.0, (20.0 * graph + 30.0 * meterMs) / 10.0);
    benchmark::Shutdown();
    home.deleteRecursively();
    return 0;
}
