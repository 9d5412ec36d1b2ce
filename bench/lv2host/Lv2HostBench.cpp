// The leveler's LV2 build next to the zero-latency dynamics plug-ins Debian ships, all driven by the same
// small lilv host over the same speech in the same run. Every plug-in gets the same features, the same port
// wiring and the same 512-sample blocks; the repetitions go round-robin so machine load hits all alike.
// The figure that counts is ours / the median of the others.
//
// Two measures: CPU time (default; noisy on a shared machine) and, with --callgrind, instructions per stereo
// frame counted by callgrind, which are deterministic and compare across runs and machines. In that mode the
// program runs itself once under callgrind with instrumentation off, switches it on around one pass per plug-in
// (client requests, so the warm-up and the host's set-up are not counted) and dumps one profile per plug-in,
// which it then reads back; the profiles stay on disk for callgrind_annotate.
#include "tests/support/ChildProcess.h"
#include "tests/support/DemoVoice.h"
#include "tests/support/Lv2UridMap.h"
#include "plugin/Processor.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <valgrind/callgrind.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifndef TARMENO_LV2_BUNDLE
#define TARMENO_LV2_BUNDLE ""
#endif

namespace
{
constexpr double rate = 48000.0;
constexpr double defaultClipSeconds = 120.0;
constexpr int blockSize = 512;
constexpr size_t atomCapacity = 64 * 1024;
constexpr const char* ourUri = "urn:zem:tarmeno";

/** One plug-in to measure: what the table calls it and its URI. */
struct Entry
{
    const char* label;
    const char* uri;
};

// Stereo variants where a plug-in comes in several; ours first.
const Entry entries[] = {
    { "Tarmeno (this build)", ourUri },
    { "x42 darc stereo", "http://gareus.org/oss/lv2/darc#stereo" },
    { "x42 dpl stereo", "http://gareus.org/oss/lv2/dpl#stereo" },
    { "LSP compressor stereo", "http://lsp-plug.in/plugins/lv2/compressor_stereo" },
    { "LSP dynamics processor stereo", "http://lsp-plug.in/plugins/lv2/dyna_processor_stereo" },
    { "LSP limiter stereo", "http://lsp-plug.in/plugins/lv2/limiter_stereo" },
    { "Calf compressor", "http://calf.sourceforge.net/plugins/Compressor" },
    { "ZAM compx2 stereo", "urn:zamaudio:ZamCompX2" },
};

double cpuSeconds (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

double median (std::vector<double> v)
{
    if (v.empty())
        return std::nan ("");
    std::sort (v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

//==============================================================================
/** The URID map and unmap every plug-in shares; mapping happens at instantiation, outside the timing. */
using UridMap = support::Lv2UridMap;

//==============================================================================
/** What this host offers: urid map and unmap, the block-length options, bounded (and, when asked, fixed and
    power-of-two) block lengths, all true of how it runs. */
class HostFeatures final
{
public:
    explicit HostFeatures (UridMap& urids)
    {
        const auto intType = urids.of (LV2_ATOM__Int);
        const auto floatType = urids.of (LV2_ATOM__Float);
        const auto option = [] (LV2_URID key, LV2_URID type, const void* value, uint32_t size)
        {
            return LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, key, size, type, value };
        };
        options[0] = option (urids.of (LV2_BUF_SIZE__maxBlockLength), intType, &block, sizeof (block));
        options[1] = option (urids.of (LV2_BUF_SIZE__minBlockLength), intType, &block, sizeof (block));
        options[2] = option (urids.of (LV2_BUF_SIZE__nominalBlockLength), intType, &block, sizeof (block));
        options[3] = option (urids.of (LV2_PARAMETERS__sampleRate), floatType, &sampleRate, sizeof (sampleRate));
        options[4] = LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };

        mapFeature = { LV2_URID__map, &urids.map };
        unmapFeature = { LV2_URID__unmap, &urids.unmap };
        optionsFeature = { LV2_OPTIONS__options, options };
        boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        fixedFeature = { LV2_BUF_SIZE__fixedBlockLength, nullptr };
        powerOf2Feature = { LV2_BUF_SIZE__powerOf2BlockLength, nullptr };
    }

    /** The null-terminated feature list for a plug-in, or empty with `missing` set if it needs what we lack. */
    std::vector<const LV2_Feature*> forPlugin (const LilvPlugin* plugin, std::string& missing) const
    {
        std::vector<const LV2_Feature*> list { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature };
        LilvNodes* required = lilv_plugin_get_required_features (plugin);
        LILV_FOREACH (nodes, i, required)
        {
            const std::string uri = lilv_node_as_uri (lilv_nodes_get (required, i));
            if (uri == LV2_BUF_SIZE__fixedBlockLength)
                list.push_back (&fixedFeature);
            else if (uri == LV2_BUF_SIZE__powerOf2BlockLength)
                list.push_back (&powerOf2Feature);
            else if (uri == LV2_CORE__hardRTCapable)
                continue;   // a property of the plug-in; nothing for the host to hand over
            else if (std::none_of (list.begin(), list.end(), [&] (const LV2_Feature* f) { return uri == f->URI; }))
                missing += (missing.empty() ? "" : ", ") + uri;
        }
        lilv_nodes_free (required);
        if (! missing.empty())
            return {};
        list.push_back (nullptr);
        return list;
    }

private:
    int32_t block = blockSize;
    float sampleRate = (float) rate;
    LV2_Options_Option options[5];
    LV2_Feature mapFeature {}, unmapFeature {}, optionsFeature {}, boundedFeature {}, fixedFeature {},
        powerOf2Feature {};
};

//==============================================================================
/** The port classes a host tells apart, looked up once. */
struct PortClasses
{
    explicit PortClasses (LilvWorld* world)
        : audio (lilv_new_uri (world, LV2_CORE__AudioPort)),
          control (lilv_new_uri (world, LV2_CORE__ControlPort)),
          cv (lilv_new_uri (world, LV2_CORE__CVPort)),
          atom (lilv_new_uri (world, LV2_ATOM__AtomPort)),
          input (lilv_new_uri (world, LV2_CORE__InputPort)),
          output (lilv_new_uri (world, LV2_CORE__OutputPort))
    {}

    ~PortClasses()
    {
        for (auto* n : { audio, control, cv, atom, input, output })
            lilv_node_free (n);
    }

    LilvNode *audio, *control, *cv, *atom, *input, *output;
};

//==============================================================================
/** One instantiated plug-in with every port wired, ready to run the clip block by block. */
class Instance final
{
public:
    Instance (const Entry& e, const LilvPlugin* p, LilvInstance* i, const PortClasses& classes, UridMap& urids)
        : entry (e),
          plugin (p),
          instance (i)
    {
        sequenceType = urids.of (LV2_ATOM__Sequence);
        chunkType = urids.of (LV2_ATOM__Chunk);

        const uint32_t ports = lilv_plugin_get_num_ports (plugin);
        audioBuffers.reserve (ports);   // inputs point at these: no reallocation while wiring
        atomBuffers.reserve (ports);
        std::vector<float> mins (ports), maxs (ports), defaults (ports);
        lilv_plugin_get_port_ranges_float (plugin, mins.data(), maxs.data(), defaults.data());
        controls.assign (ports, 0.0f);
        if (lilv_plugin_has_latency (plugin))
            latencyPort = (int) lilv_plugin_get_latency_port_index (plugin);

        for (uint32_t index = 0; index < ports; ++index)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index (plugin, index);
            const bool isInput = lilv_port_is_a (plugin, port, classes.input);
            if (lilv_port_is_a (plugin, port, classes.audio))
            {
                auto& buffer = audioBuffers.emplace_back ((size_t) blockSize, 0.0f);
                if (isInput)
                    inputs.push_back ({ &buffer, audioInputs++ });
                else
                    outputs.push_back (&buffer);
                lilv_instance_connect_port (instance, index, buffer.data());
            }
            else if (lilv_port_is_a (plugin, port, classes.control))
            {
                float value = defaults[index];
                if (! std::isfinite (value))
                    value = std::isfinite (mins[index]) ? mins[index] : 0.0f;
                controls[index] = isInput ? value : 0.0f;
                lilv_instance_connect_port (instance, index, &controls[index]);
            }
            else if (lilv_port_is_a (plugin, port, classes.atom))
            {
                auto& buffer = atomBuffers.emplace_back (atomCapacity / sizeof (uint64_t), 0);
                (isInput ? atomInputs : atomOutputs).push_back (reinterpret_cast<LV2_Atom_Sequence*> (buffer.data()));
                lilv_instance_connect_port (instance, index, buffer.data());
            }
            else
            {
                // CV and anything unknown: a zero buffer large enough for a block of floats or an empty event port.
                if (! lilv_port_is_a (plugin, port, classes.cv))
                    unknownPorts++;
                auto& buffer = atomBuffers.emplace_back (atomCapacity / sizeof (uint64_t), 0);
                lilv_instance_connect_port (instance, index, buffer.data());
            }
        }
        resetAtoms();
        lilv_instance_activate (instance);
    }

    ~Instance()
    {
        lilv_instance_deactivate (instance);
        lilv_instance_free (instance);
    }

    /** The whole clip through run(), 512 frames at a time. With `check`, the output level and finiteness. */
    void pass (const juce::AudioBuffer<float>& audio, bool check)
    {
        const int frames = audio.getNumSamples() / blockSize * blockSize;
        double sumIn = 0.0, sumOut = 0.0;
        for (int start = 0; start < frames; start += blockSize)
        {
            // The speech goes in as a host copies it; a mono plug-in gets the first channel, a third input zeros.
            for (auto& in : inputs)
                if (in.channel < 2)
                    std::memcpy (in.buffer->data(), audio.getReadPointer (in.channel, start),
                                 sizeof (float) * blockSize);
            resetAtoms();
            lilv_instance_run (instance, blockSize);

            if (check)
            {
                for (auto& in : inputs)
                    for (float v : *in.buffer)
                        sumIn += (double) v * v;
                for (auto* out : outputs)
                    for (float v : *out)
                    {
                        finite = finite && std::isfinite (v);
                        sumOut += (double) v * v;
                    }
            }
        }
        if (check)
            gainDb = 10.0 * std::log10 ((sumOut + 1.0e-30) / (sumIn + 1.0e-30));
    }

    float latency() const { return latencyPort >= 0 ? controls[(size_t) latencyPort] : 0.0f; }
    bool reportsLatency() const { return latencyPort >= 0; }
    bool hasLatency() const { return std::lround (latency()) != 0; }

    const Entry& entry;
    const LilvPlugin* plugin;
    int audioInputs = 0, unknownPorts = 0;
    bool finite = true;
    double gainDb = 0.0;
    std::vector<double> processNs, threadNs;   // CPU time per stereo frame, one per repetition

private:
    /** Empty input sequences, and output buffers whose size tells the plug-in the room it has. */
    void resetAtoms()
    {
        for (auto* seq : atomInputs)
        {
            seq->atom.type = sequenceType;
            seq->atom.size = sizeof (LV2_Atom_Sequence_Body);
            seq->body.unit = 0;
            seq->body.pad = 0;
        }
        for (auto* seq : atomOutputs)
        {
            seq->atom.type = chunkType;
            seq->atom.size = (uint32_t) (atomCapacity - sizeof (LV2_Atom));
        }
    }

    struct Input
    {
        std::vector<float>* buffer;
        int channel;
    };

    LilvInstance* instance;
    LV2_URID sequenceType = 0, chunkType = 0;
    int latencyPort = -1;
    std::vector<float> controls;
    std::vector<std::vector<float>> audioBuffers;
    std::vector<std::vector<uint64_t>> atomBuffers;   // 8-byte aligned, as atoms must be
    std::vector<Input> inputs;
    std::vector<std::vector<float>*> outputs;
    std::vector<LV2_Atom_Sequence*> atomInputs, atomOutputs;
};

//==============================================================================
/** The same processor called directly, without a host or wrapper: shows what the LV2 path adds. Not in the ratio. */
class DirectReference final
{
public:
    DirectReference() { processor.prepareToPlay (rate, blockSize); }

    void pass (const juce::AudioBuffer<float>& audio, bool check)
    {
        const int frames = audio.getNumSamples() / blockSize * blockSize;
        double sumIn = 0.0, sumOut = 0.0;
        for (int start = 0; start < frames; start += blockSize)
        {
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, audio, c, start, blockSize);
            if (check)
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        sumIn += (double) buffer.getSample (c, i) * buffer.getSample (c, i);
            processor.processBlock (buffer, midi);
            if (check)
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        sumOut += (double) buffer.getSample (c, i) * buffer.getSample (c, i);
        }
        if (check)
            gainDb = 10.0 * std::log10 ((sumOut + 1.0e-30) / (sumIn + 1.0e-30));
    }

    double gainDb = 0.0;

    std::vector<double> processNs, threadNs;

private:
    TarmenoProcessor processor;
    juce::AudioBuffer<float> buffer { 2, blockSize };
    juce::MidiBuffer midi;
};

void usage()
{
    std::printf ("usage: tarmeno_lv2_bench [--bundle DIR] [--reps N] [--only URI] [--seconds S]\n"
                 "       tarmeno_lv2_bench --callgrind [--out DIR] [--bundle DIR] [--only URI] [--seconds S]\n"
                 "  --bundle DIR  the Tarmeno.lv2 bundle to measure (default: %s)\n"
                 "  --reps N      timed passes per plug-in, round-robin (default 5)\n"
                 "  --only URI    just this plug-in of the list (for profiling one)\n"
                 "  --seconds S   length of the speech clip (default 120)\n"
                 "  --callgrind   instructions per stereo frame under callgrind instead of CPU time: one pass each,\n"
                 "                one profile per plug-in in DIR (default: a new folder under /tmp), for\n"
                 "                callgrind_annotate; needs valgrind on the PATH\n"
                 "Other plug-ins come from lilv's default search path (LV2_PATH).\n",
                 TARMENO_LV2_BUNDLE);
}

//==============================================================================
// The callgrind mode. The parent starts `valgrind --tool=callgrind` on this same program with --count; the child
// counts one pass per plug-in between client requests and dumps a profile named after the plug-in's slot; the
// parent reads the totals back.

/** What a counted pass prints for the parent: the slot, the reported latency and the frames of the pass. */
constexpr const char* countTag = "counted";
constexpr const char* directLabel = "Tarmeno processBlock";

/** Instructions (Ir) of one callgrind dump, by the label its client request gave it; -1 where it cannot tell. */
std::map<std::string, double> readDumps (const std::filesystem::path& folder)
{
    std::map<std::string, double> totals;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator (folder, error))
    {
        if (file.path().filename().string().rfind ("callgrind.out", 0) != 0)
            continue;
        std::ifstream in (file.path());
        std::string line, label;
        double total = -1.0;
        const std::string trigger = "desc: Trigger: Client Request: ";
        while (std::getline (in, line))
        {
            if (line.rfind (trigger, 0) == 0)
                label = line.substr (trigger.size());
            else if (line.rfind ("totals: ", 0) == 0 || (total < 0.0 && line.rfind ("summary: ", 0) == 0))
                total = std::atof (line.c_str() + line.find (' ') + 1);
        }
        if (! label.empty())
            totals[label] = total;
    }
    return totals;
}

std::string ownExecutable()
{
    std::error_code error;
    const auto path = std::filesystem::read_symlink ("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

/** Runs this program under callgrind with `childArgs`, its output to `log`. The exit status, or -1. */
int runUnderCallgrind (const std::filesystem::path& folder, const std::vector<std::string>& childArgs,
                       const std::filesystem::path& log)
{
    std::vector<std::string> args {
        "valgrind",           "--tool=callgrind", "-q",
        "--instr-atstart=no", "--dump-instr=yes", "--callgrind-out-file=" + (folder / "callgrind.out").string(),
        ownExecutable(),      "--count"
    };
    args.insert (args.end(), childArgs.begin(), childArgs.end());
    support::ChildProcess valgrind ({ args, support::Stream::toFile (log.string()), support::Stream::inherited(), {} });
    return valgrind.wait();
}

/** The folder for the profiles: `folderArg` (made if need be, with its old profiles removed), or a new one under
    the temporary folder. Empty, with the reason printed, if none can be had. */
std::filesystem::path profileFolder (const std::string& folderArg)
{
    if (folderArg.empty())
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarmeno-callgrind.XXXXXX").string();
        if (mkdtemp (pattern.data()) == nullptr)
        {
            std::fprintf (stderr, "cannot make a folder for the profiles\n");
            return {};
        }
        return pattern;
    }
    const std::filesystem::path folder = folderArg;
    std::error_code error;
    std::filesystem::create_directories (folder, error);
    for (const auto& file : std::filesystem::directory_iterator (folder, error))
        if (file.path().filename().string().rfind ("callgrind.out", 0) == 0)
            std::filesystem::remove (file.path(), error);   // old dumps would mix with this run's
    return folder;
}

/** One counted pass as the parent reads it back. */
struct CountedRow
{
    std::string label;
    double frames = 0.0, latency = 0.0;
    bool reportsLatency = false, ours = false;
    double perFrame = std::nan ("");
};

/** The child's lines in `log`, "counted <slot> <frames> <latency> <reports latency 0/1> <ours 0/1> <label>", with
    each slot's instructions per frame from `totals`; the child's other lines (skipped plug-ins) are printed. */
std::vector<CountedRow> readCountedPasses (const std::filesystem::path& log,
                                           const std::map<std::string, double>& totals)
{
    std::vector<CountedRow> rows;
    std::ifstream in (log);
    std::string line;
    while (std::getline (in, line))
    {
        std::istringstream fields (line);
        std::string tag, slot;
        CountedRow row;
        int reports = 0, isOurs = 0;
        if (! (fields >> tag >> slot >> row.frames >> row.latency >> reports >> isOurs) || tag != countTag)
        {
            std::printf ("%s\n", line.c_str());   // the child's own messages (skipped plug-ins)
            continue;
        }
        std::getline (fields >> std::ws, row.label);
        row.reportsLatency = reports != 0;
        row.ours = isOurs != 0;
        if (const auto it = totals.find ("slot-" + slot); it != totals.end() && it->second >= 0.0 && row.frames > 0.0)
            row.perFrame = it->second / row.frames;
        rows.push_back (row);
    }
    return rows;
}

/** What the ratios of the callgrind mode compare: ours, the other plug-ins and the cheapest with no latency. */
struct CountedFigures
{
    std::vector<double> others;
    double ours = std::nan (""), cheapest = std::nan ("");
    std::string cheapestLabel;
};

/** Prints the table of the counted passes and gathers the figures of the ratios. */
CountedFigures printCountedPasses (const std::vector<CountedRow>& rows)
{
    std::printf ("\nLV2 plug-ins in one lilv host under callgrind: demo voice, 48 kHz stereo, %d-sample blocks; "
                 "instructions per stereo frame, host and wrapper included\n\n",
                 blockSize);
    std::printf ("%-30s %9s %14s\n", "plug-in", "latency", "instr/frame");
    CountedFigures figures;
    for (const auto& row : rows)
    {
        const bool direct = row.label == directLabel;
        char latency[32];
        if (direct)
            std::snprintf (latency, sizeof (latency), "0");
        else if (row.reportsLatency)
            std::snprintf (latency, sizeof (latency), "%.0f%s", row.latency,
                           std::lround (row.latency) != 0 ? " *" : "");
        else
            std::snprintf (latency, sizeof (latency), "none");
        std::printf ("%-30s %9s %14.1f%s\n", row.label.c_str(), latency, row.perFrame,
                     direct ? "  (called directly, no host: not in the ratios)" : "");
        if (direct || std::isnan (row.perFrame))
            continue;
        if (row.ours)
        {
            figures.ours = row.perFrame;
            continue;
        }
        figures.others.push_back (row.perFrame);
        if (std::lround (row.latency) == 0 && (std::isnan (figures.cheapest) || row.perFrame < figures.cheapest))
        {
            figures.cheapest = row.perFrame;
            figures.cheapestLabel = row.label;
        }
    }
    std::printf ("* reports nonzero latency (frames) at its defaults; kept in the median\n");
    return figures;
}

/** Prints ours against the median and against the cheapest with no latency; 1 if a plug-in is missing. */
int printCountedRatios (const CountedFigures& figures, const std::filesystem::path& folder)
{
    const double m = median (figures.others), ours = figures.ours, cheapest = figures.cheapest;
    std::printf ("\nmedian of the %zu Debian plug-ins: %.1f instructions per frame\n", figures.others.size(), m);
    if (std::isnan (ours) || figures.others.empty())
    {
        std::printf ("ours / median: n/a (a plug-in is missing)\n");
        return 1;
    }
    std::printf ("ours / median: %.2fx (%s)\n", ours / m, ours < m ? "below the median" : "not below the median");
    if (! std::isnan (cheapest))
        std::printf ("ours / cheapest zero-latency plug-in (%s, %.1f): %.2fx (%s)\n", figures.cheapestLabel.c_str(),
                     cheapest, ours / cheapest, ours < cheapest ? "below it" : "not below it");
    std::printf ("\nprofiles: %s/callgrind.out.<n> (one per plug-in; `callgrind_annotate <file>` breaks one down)\n",
                 folder.c_str());
    return 0;
}

/** The parent's side: run the count, read the profiles, print instructions per frame and the two ratios. */
int callgrindReport (const std::string& folderArg, const std::vector<std::string>& childArgs)
{
    const auto folder = profileFolder (folderArg);
    if (folder.empty())
        return 1;

    std::printf ("counting under callgrind (one process, one pass per plug-in; this takes a few minutes)...\n");
    std::fflush (stdout);
    const auto log = folder / "passes.txt";
    const int status = runUnderCallgrind (folder, childArgs, log);
    if (status != 0)
    {
        std::fprintf (stderr, "the count under callgrind failed (status %d; is valgrind installed?), see %s\n", status,
                      log.c_str());
        return 1;
    }
    const auto rows = readCountedPasses (log, readDumps (folder));
    return printCountedRatios (printCountedPasses (rows), folder);
}

//==============================================================================
/** The command line. */
struct Options
{
    std::string bundle = TARMENO_LV2_BUNDLE;   // our bundle's folder; empty: whatever lilv finds
    int reps = 5;
    double clipSeconds = defaultClipSeconds;
    std::string only, out;
    bool callgrind = false, count = false;
    std::vector<std::string> childArgs;   // what the callgrind mode hands on to the counting run
};

/** Reads the command line into `options`: -1 to go on, or the exit status once the usage is printed (asked for,
    or an argument not understood). */
int readOptions (int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--bundle" && hasValue)
            options.bundle = argv[++i];
        else if (arg == "--reps" && hasValue)
            options.reps = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--only" && hasValue)
            options.only = argv[++i];
        else if (arg == "--seconds" && hasValue)
            options.clipSeconds = std::clamp (std::atof (argv[++i]), 1.0, 600.0);
        else if (arg == "--out" && hasValue)
            options.out = argv[++i];
        else if (arg == "--callgrind")
            options.callgrind = true;
        else if (arg == "--count")
            options.count = true;
        else
        {
            usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
        if (arg == "--bundle" || arg == "--only" || arg == "--seconds")
            options.childArgs.insert (options.childArgs.end(), { arg, argv[i] });
    }
    return -1;
}

/** The world of every plug-in lilv finds, with our plug-in described by `bundle` alone when one is given:
    another installed copy (say in ~/.lv2) would merge with the build's and could lend the instance its binary, so
    every bundle that describes our URI is dropped before the build's own is loaded. `ourBundleUri` takes the
    bundle's URI (empty without one). */
LilvWorld* loadWorld (std::string bundle, std::string& ourBundleUri)
{
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all (world);
    if (bundle.empty())
        return world;
    if (bundle.back() != '/')
        bundle += '/';
    LilvNode* uri = lilv_new_uri (world, ourUri);
    std::set<std::string> installed;
    if (const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri))
    {
        const LilvNodes* data = lilv_plugin_get_data_uris (plugin);
        LILV_FOREACH (nodes, i, data)
        {
            const std::string file = lilv_node_as_uri (lilv_nodes_get (data, i));
            installed.insert (file.substr (0, file.rfind ('/') + 1));
        }
    }
    lilv_node_free (uri);
    for (const auto& folder : installed)
    {
        LilvNode* node = lilv_new_uri (world, folder.c_str());
        lilv_world_unload_bundle (world, node);
        lilv_node_free (node);
    }
    LilvNode* bundleUri = lilv_new_file_uri (world, nullptr, bundle.c_str());
    ourBundleUri = lilv_node_as_uri (bundleUri);
    lilv_world_load_bundle (world, bundleUri);
    lilv_node_free (bundleUri);
    return world;
}

/** The list's entry instantiated and wired, or null with the reason printed: not found, needing features this host
    lacks, failing to instantiate, or (ours) not the build's binary. */
std::unique_ptr<Instance> instantiate (const Entry& entry, const LilvPlugins* all, LilvWorld* world,
                                       const std::string& ourBundleUri, const PortClasses& classes,
                                       const HostFeatures& features, UridMap& urids)
{
    LilvNode* uri = lilv_new_uri (world, entry.uri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (all, uri);
    lilv_node_free (uri);
    if (plugin == nullptr)
    {
        std::printf ("skipped %-30s not found (%s)\n", entry.label, entry.uri);
        return nullptr;
    }
    std::string missing;
    auto list = features.forPlugin (plugin, missing);
    if (list.empty())
    {
        std::printf ("skipped %-30s needs features this host lacks: %s\n", entry.label, missing.c_str());
        return nullptr;
    }
    LilvInstance* instance = lilv_plugin_instantiate (plugin, rate, list.data());
    if (instance == nullptr)
    {
        std::printf ("skipped %-30s instantiation failed\n", entry.label);
        return nullptr;
    }
    if (std::strcmp (entry.uri, ourUri) == 0)
    {
        // The binary must be the build's, whatever else is installed.
        const std::string library = lilv_node_as_uri (lilv_plugin_get_library_uri (plugin));
        char* path = lilv_file_uri_parse (library.c_str(), nullptr);
        const bool fromBuild = ourBundleUri.empty() || library.rfind (ourBundleUri, 0) == 0;
        std::printf ("%s %s: %s\n", fromBuild ? "measuring" : "NOT the build's binary, skipped", entry.uri, path);
        lilv_free (path);
        if (! fromBuild)
        {
            lilv_instance_free (instance);
            return nullptr;
        }
    }
    return std::make_unique<Instance> (entry, plugin, instance, classes, urids);
}

/** Every plug-in of the list (or just `only`) that can be measured, in the list's order. */
std::vector<std::unique_ptr<Instance>> instantiateAll (LilvWorld* world, const std::string& only,
                                                       const std::string& ourBundleUri, const HostFeatures& features,
                                                       UridMap& urids)
{
    const LilvPlugins* all = lilv_world_get_all_plugins (world);
    const PortClasses classes (world);
    std::vector<std::unique_ptr<Instance>> instances;
    for (const auto& entry : entries)
        if (only.empty() || only == entry.uri)
            if (auto instance = instantiate (entry, all, world, ourBundleUri, classes, features, urids))
                instances.push_back (std::move (instance));
    return instances;
}

/** The callgrind mode's counting run: one counted pass each, instrumented only while it runs, one profile per
    slot, and a line for the parent on each. */
void countPasses (std::vector<std::unique_ptr<Instance>>& instances, DirectReference& direct,
                  const juce::AudioBuffer<float>& audio, double framesTimed, const std::string& only)
{
    const auto counted = [&] (auto&& run, const std::string& slot)
    {
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_ZERO_STATS;
        run();
        CALLGRIND_DUMP_STATS_AT (("slot-" + slot).c_str());
        CALLGRIND_STOP_INSTRUMENTATION;
    };
    for (size_t slot = 0; slot < instances.size(); ++slot)
    {
        auto& inst = *instances[slot];
        counted ([&] { inst.pass (audio, false); }, std::to_string (slot));
        std::printf ("%s %zu %.0f %g %d %d %s\n", countTag, slot, framesTimed, (double) inst.latency(),
                     inst.reportsLatency() ? 1 : 0, std::strcmp (inst.entry.uri, ourUri) == 0 ? 1 : 0,
                     inst.entry.label);
    }
    if (only.empty() || only == ourUri)
    {
        counted ([&] { direct.pass (audio, false); }, "direct");
        std::printf ("%s direct %.0f 0 0 0 %s\n", countTag, framesTimed, directLabel);
    }
}

/** `reps` timed passes of each plug-in and of the direct call, round-robin, each rep starting one slot later. */
void timePasses (std::vector<std::unique_ptr<Instance>>& instances, DirectReference& direct,
                 const juce::AudioBuffer<float>& audio, double framesTimed, int reps)
{
    const auto timed = [&] (auto&& run, std::vector<double>& processNs, std::vector<double>& threadNs)
    {
        const double p0 = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID), t0 = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
        run();
        const double t1 = cpuSeconds (CLOCK_THREAD_CPUTIME_ID), p1 = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID);
        processNs.push_back (1.0e9 * (p1 - p0) / framesTimed);
        threadNs.push_back (1.0e9 * (t1 - t0) / framesTimed);
    };
    const size_t slots = instances.size() + 1;
    for (int rep = 0; rep < reps; ++rep)
        for (size_t k = 0; k < slots; ++k)
        {
            const size_t slot = (k + (size_t) rep) % slots;   // rotate who goes first
            if (slot == instances.size())
            {
                timed ([&] { direct.pass (audio, false); }, direct.processNs, direct.threadNs);
                continue;
            }
            auto& inst = *instances[slot];
            timed ([&] { inst.pass (audio, false); }, inst.processNs, inst.threadNs);
        }
}

/** Prints the table of the timed passes, the median of the others and ours against it; 1 if a plug-in is
    missing. */
int printTimes (const std::vector<std::unique_ptr<Instance>>& instances, const DirectReference& direct,
                double clipSeconds, int reps)
{
    const double realtimeNs = 1.0e9 / rate;
    std::printf ("\nLV2 plug-ins in one lilv host: demo voice, 48 kHz stereo, %d-sample blocks, %.0f s, "
                 "median of %d passes (CPU time of the process; thread-only in brackets)\n\n",
                 blockSize, clipSeconds, reps);
    std::printf ("%-30s %9s %12s %11s %14s %9s\n", "plug-in", "latency", "ns/frame", "x realtime", "(thread ns)",
                 "out/in dB");
    std::vector<double> others, othersWithoutLatency;
    double ours = std::nan ("");
    bool anyLatency = false;
    for (auto& inst : instances)
    {
        const double ns = median (inst->processNs);
        const bool isOurs = std::strcmp (inst->entry.uri, ourUri) == 0;
        if (isOurs)
            ours = ns;
        else
        {
            others.push_back (ns);
            if (! inst->hasLatency())
                othersWithoutLatency.push_back (ns);
        }
        char latency[32];
        if (inst->reportsLatency())
            std::snprintf (latency, sizeof (latency), "%.0f%s", (double) inst->latency(),
                           inst->hasLatency() ? " *" : "");
        else
            std::snprintf (latency, sizeof (latency), "none");
        anyLatency = anyLatency || inst->hasLatency();
        std::printf ("%-30s %9s %12.2f %10.0fx %14.2f %9.1f%s%s\n", inst->entry.label, latency, ns, realtimeNs / ns,
                     median (inst->threadNs), inst->gainDb, inst->finite ? "" : "  (non-finite output!)",
                     inst->unknownPorts > 0 ? "  (ports of unknown type got zero buffers)" : "");
    }
    const double directNs = median (direct.processNs);
    std::printf ("%-30s %9s %12.2f %10.0fx %14.2f %9.1f  (called directly, no host: not in the ratio)\n",
                 "Tarmeno processBlock", "0", directNs, realtimeNs / directNs, median (direct.threadNs), direct.gainDb);
    if (anyLatency)
        std::printf ("* reports nonzero latency (frames) at its defaults; kept in the median\n");

    const double m = median (others);
    std::printf ("\nmedian of the %zu Debian plug-ins: %.2f ns/frame\n", others.size(), m);
    if (std::isnan (ours) || others.empty())
    {
        std::printf ("ours / median: n/a (a plug-in is missing)\n");
        return 1;
    }
    std::printf ("ours / median: %.2fx (%s)\n", ours / m,
                 ours < m ? "cheaper than the median" : "not cheaper than the median");
    if (othersWithoutLatency.size() != others.size() && ! othersWithoutLatency.empty())
        std::printf ("  for comparison, median of the %zu reporting no latency: %.2f ns/frame, ours / that: %.2fx\n",
                     othersWithoutLatency.size(), median (othersWithoutLatency), ours / median (othersWithoutLatency));
    return 0;
}
}   // namespace

//==============================================================================
int main (int argc, char** argv)
{
    Options options;
    if (const int status = readOptions (argc, argv, options); status >= 0)
        return status;
    if (options.callgrind)
        return callgrindReport (options.out, options.childArgs);
    if (options.count && ! RUNNING_ON_VALGRIND)
    {
        std::fprintf (stderr, "--count is the callgrind mode's own run; use --callgrind\n");
        return 2;
    }

    // As audio hosts do on their processing thread: subnormals flushed, for every plug-in alike.
#if defined(__SSE__)
    _mm_setcsr (_mm_getcsr() | 0x8040);
#endif

    const int frames = (int) (options.clipSeconds * rate);
    const auto audio = demo_voice::load (rate, 2, frames);
    if (audio.getNumSamples() != frames)
    {
        std::fprintf (stderr, "cannot read resources/demo-voice.flac\n");
        return 1;
    }

    std::string ourBundleUri;
    LilvWorld* world = loadWorld (options.bundle, ourBundleUri);
    UridMap urids;
    HostFeatures features (urids);
    auto instances = instantiateAll (world, options.only, ourBundleUri, features, urids);

    // The direct call rides in the same round-robin, last, so it sees the same load.
    juce::ScopedJuceInitialiser_GUI framework;
    DirectReference direct;

    // Warm-up: one pass each, which also checks that each plug-in processed the speech.
    for (auto& inst : instances)
        inst->pass (audio, true);
    direct.pass (audio, true);

    const double framesTimed = (double) (frames / blockSize * blockSize);
    int status = 0;
    if (options.count)
        countPasses (instances, direct, audio, framesTimed, options.only);
    else
    {
        timePasses (instances, direct, audio, framesTimed, options.reps);
        status = printTimes (instances, direct, options.clipSeconds, options.reps);
    }
    instances.clear();
    lilv_world_free (world);
    return status;
}
